// The Debian package as an operator gets it: built by scripts/package from this build folder,
// its contents and lintian's report checked, then unpacked into a folder and run from there
// against the lab server.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <utility>

#include <unistd.h>
#include <sstream>

#include "integration/LabProcess.hpp"
#include "storage/TempHome.hpp"
#include "vesk/Version.hpp"

using namespace vesk::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Runs argv to its end (generous limit: the machine may be busy); its output, or a failure.
::testing::AssertionResult RunStep(const std::vector<std::string>& argv, const std::string& dir,
                                   std::string& output, const std::vector<std::string>& env = {},
                                   std::chrono::seconds limit = 120s) {
    // All calls in this test program share the counter, so the steps write step1.out, step2.out
    // and so on, and the output of an earlier step stays in the folder when a later one fails. dir
    // is joined to the name as it is, so it has to end in a slash.
    static int counter = 0;
    TLabProcess p(argv, dir + "step" + std::to_string(++counter) + ".out", {}, env);
    const int code = p.Wait(limit);
    // The text is taken after Wait, when the process has had its chance to finish, and before the
    // exit code is looked at. The caller therefore has the output after a failed step too and can
    // print it.
    output = p.Text();
    if (code == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << argv[0] << " ended with " << code << ":\n" << output;
}

// Splits at each line feed. A final line feed adds no empty line: "a\nb\n" gives two lines, and an
// empty text gives none.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

bool Contains(const std::string& text, const std::string& what) {
    return text.find(what) != std::string::npos;
}

// The binary packages the source makes, each with its debug symbols but vesk-dev (no programs).
const std::vector<std::string> kPackages = {"vesk", "vesk-desktop", "vesk-dev", "vesk-lab"};

class PackageTest : public ::testing::Test {
  protected:
    // One build for every case: it is the slow part.
    static void SetUpTestSuite() {
        Dir = std::make_unique<TTempDir>();
        std::string output;
        const auto built =
            RunStep({"/bin/bash", std::string(VESK_SOURCE_DIR) + "/scripts/package", "--build-dir",
                     VESK_BINARY_DIR, "--out", Dir->Path, "--no-build"},
                    Dir->Path, output, {}, 900s);
        if (!built) {
            Failure = built.message();
            return;
        }
        for (const auto& entry : fs::directory_iterator(Dir->Path)) {
            const std::string name = entry.path().filename().string();
            if (entry.path().extension() == ".deb") Debs[name.substr(0, name.find('_'))] = name;
        }
        // Installed together, as an operator with a desktop would.
        Root = Dir->Path + "root/";
        for (const auto& name : kPackages)
            if (!Debs.count(name) ||
                !RunStep({"/usr/bin/dpkg-deb", "-x", Dir->Path + Debs[name], Root}, Dir->Path,
                         output))
                Failure = "no package " + name + " to unpack in " + Dir->Path + ":\n" + output;
    }
    static void TearDownTestSuite() { Dir.reset(); }

    void SetUp() override {
        // A fatal failure in SetUp makes gtest skip the test body, so the tests may use Deb and
        // Root without checking them again.
        if (!Failure.empty()) GTEST_FAIL() << Failure;
    }

    static std::string Bin(const std::string& program) { return Root + "usr/bin/" + program; }

    // argv under the process-level part of the packaged unit's sandbox (no systemd runs the
    // tests): no new privileges and, for root, no capabilities (setpriv), then the unit's umask,
    // MemoryDenyWriteExecute and its system call and address family filters
    // (unit-sandbox.py). The mount namespace settings are systemd's alone and not applied.
    static std::vector<std::string> Sandboxed(const std::vector<std::string>& argv) {
        std::vector<std::string> wrapped{"/usr/bin/setpriv", "--no-new-privs"};
        if (::geteuid() == 0)
            wrapped.insert(wrapped.end(), {"--bounding-set=-all", "--inh-caps=-all"});
        wrapped.insert(
            wrapped.end(),
            {"/usr/bin/python3", std::string(VESK_SOURCE_DIR) + "/tests/package/unit-sandbox.py",
             Root + "lib/systemd/system/vesk.service", "--"});
        wrapped.insert(wrapped.end(), argv.begin(), argv.end());
        return wrapped;
    }
    static std::string Deb(const std::string& package) { return Dir->Path + Debs[package]; }

    // The files a package holds, without the leading "./".
    static std::set<std::string> Files(const std::string& package) {
        std::string listing;
        EXPECT_TRUE(RunStep({"/usr/bin/dpkg-deb", "-c", Deb(package)}, Dir->Path, listing));
        std::set<std::string> files;
        for (const auto& line : Lines(listing)) {
            const auto at = line.find(" ./");
            if (at != std::string::npos && line.back() != '/') files.insert(line.substr(at + 3));
        }
        return files;
    }

    static std::string Field(const std::string& package, const std::string& field) {
        std::string value;
        EXPECT_TRUE(RunStep({"/usr/bin/dpkg-deb", "-f", Deb(package), field}, Dir->Path, value));
        return value;
    }

    // systemd's own measure of a unit's sandbox: 4.0 or lower is "OK".
    static double Exposure(const std::string& unit) {
        std::string report;
        EXPECT_TRUE(RunStep({"/usr/bin/systemd-analyze", "security", "--offline=true", unit},
                            Dir->Path, report));
        const std::string overall =
            "Overall exposure level for " + fs::path(unit).filename().string() + ": ";
        const auto at = report.find(overall);
        if (at == std::string::npos) {
            ADD_FAILURE() << report;
            return 10;
        }
        return std::stod(report.substr(at + overall.size()));
    }

    static inline std::unique_ptr<TTempDir> Dir;
    static inline std::map<std::string, std::string> Debs;
    static inline std::string Root, Failure;
};

TEST_F(PackageTest, EachPackageHoldsItsPartAndItsDebugSymbols) {
    for (const auto& package : kPackages) {
        ASSERT_TRUE(Debs.count(package)) << package;
        EXPECT_EQ(Debs[package].rfind(package + "_" + std::string(vesk::kVersion) + "_", 0), 0u)
            << Debs[package];
        EXPECT_TRUE(Files(package).count("usr/share/doc/" + package + "/copyright")) << package;
        if (package == "vesk-dev") continue;
        // A watchdog's core dump needs the symbols of the exact build.
        ASSERT_TRUE(Debs.count(package + "-dbgsym")) << package;
        bool symbols = false;
        for (const auto& file : Files(package + "-dbgsym"))
            symbols |= file.rfind("usr/lib/debug/.build-id/", 0) == 0;
        EXPECT_TRUE(symbols) << package;
    }
    const std::map<std::string, std::vector<std::string>> contents = {
        {"vesk",
         {"usr/bin/vesk", "usr/bin/vesk-aiml", "usr/lib/vesk/YMSG12ENCRYPT.so",
          "usr/libexec/vesk/init-service-home", "usr/share/vesk/home/data/schema.sql",
          "usr/share/vesk/home/startup.xml", "usr/share/vesk/home/vesk.conf",
          "usr/share/vesk/home/Scripts/Script.py", "usr/share/vesk/home/aiml/vesk-default.aiml",
          "lib/systemd/system/vesk.service", "usr/lib/sysusers.d/vesk.conf",
          "usr/share/man/man1/vesk.1.gz", "usr/share/man/man1/vesk-aiml.1.gz",
          "usr/share/bash-completion/completions/vesk"}},
        {"vesk-desktop",
         {"usr/libexec/vesk/vesk-desktop", "usr/share/applications/vesk.desktop",
          "usr/share/icons/hicolor/scalable/apps/vesk.svg",
          "usr/share/icons/hicolor/48x48/apps/vesk.png"}},
        {"vesk-dev",
         {"usr/include/vesk/plugin.h", "usr/share/doc/vesk-dev/examples/sample_plugin.c"}},
        {"vesk-lab",
         {"usr/bin/vesk-lab-server", "usr/bin/vesk-lab-chat", "usr/bin/vesk-lab-weather",
          "usr/share/man/man1/vesk-lab-server.1.gz", "usr/share/man/man1/vesk-lab-chat.1.gz",
          "usr/share/man/man1/vesk-lab-weather.1.gz"}},
    };
    std::map<std::string, std::string> owner;
    for (const auto& package : kPackages)
        for (const auto& file : Files(package)) {
            // Nothing of a checkout's own home or of the build's other programs.
            for (const char* stray :
                 {"VeskDB.db", "/Logs", "vesk-desktop-shots", "plugin.so", ".gitkeep"})
                EXPECT_FALSE(Contains(file, stray)) << file;
            // Each package has its own copyright and changelog.
            if (file.rfind("usr/share/doc/" + package + "/", 0) == 0 &&
                !Contains(file, "/examples/"))
                continue;
            EXPECT_TRUE(owner.emplace(file, package).second)
                << file << " in " << owner[file] << " and " << package;
        }
    for (const auto& [package, files] : contents)
        for (const auto& file : files) EXPECT_EQ(owner[file], package) << file;
}

TEST_F(PackageTest, OnlyTheDesktopPackageNeedsQt) {
    // Dependencies come from the binaries; a server gets the service without a window toolkit.
    const std::string service = Field("vesk", "Depends");
    for (const char* dependency : {"libc6", "libpython3", "libsqlite3", "libpq5", "libcurl4",
                                   "libsystemd0", "systemd-sysusers", "debconf"})
        EXPECT_TRUE(Contains(service, dependency)) << service;
    EXPECT_FALSE(Contains(service, "qt")) << service;
    EXPECT_FALSE(Contains(Field("vesk", "Recommends"), "qt"));
    const std::string desktop = Field("vesk-desktop", "Depends");
    for (const char* dependency : {"libqt6widgets6", "vesk (= "})
        EXPECT_TRUE(Contains(desktop, dependency)) << desktop;
    EXPECT_TRUE(Contains(Field("vesk-lab", "Depends"), "vesk (= ")) << "the login component";
    EXPECT_EQ(Field("vesk-dev", "Architecture"), "all\n");
}

TEST_F(PackageTest, MaintainerScriptsMakeTheUserAndTheHomeAndPurgeAsks) {
    // The user comes first, then the home made as that user.
    std::string output;
    const std::string control = Dir->Path + "control/";
    ASSERT_TRUE(RunStep({"/usr/bin/dpkg-deb", "-e", Deb("vesk"), control}, Dir->Path, output));
    const std::string postinst = ReadFile(control + "postinst");
    ASSERT_TRUE(Contains(postinst, "systemd-sysusers")) << postinst;
    EXPECT_LT(
        postinst.find("systemd-sysusers"),
        postinst.find("runuser -u vesk -- /usr/libexec/vesk/init-service-home /var/lib/vesk"));
    EXPECT_TRUE(Contains(Field("vesk", "Description"), "Purging"));

    // The purge of the postrm (what debhelper adds after it talks to the system's systemd) in a
    // root of its own, with a debconf database there: the home goes only when the answer is yes.
    const std::string postrm = ReadFile(control + "postrm");
    const auto added = postrm.find("# Automatically added");
    ASSERT_NE(added, std::string::npos) << postrm;
    const std::string purge = Dir->Path + "purge.sh";
    std::ofstream(purge) << postrm.substr(0, added);
    fs::permissions(purge, fs::perms::owner_all);
    struct Case {
        bool Templates;
        std::string Answer;
        bool Removed;
    };
    for (const Case& c : {Case{false, "", false}, Case{true, "", false}, Case{true, "false", false},
                          Case{true, "true", true}}) {
        const std::string root = Dir->Path + "purge-root/";
        fs::remove_all(root);
        fs::create_directories(root + "var/lib/vesk/data");
        fs::create_directories(root + "var/cache/debconf");
        fs::create_directories(root + "etc");
        fs::copy_file("/etc/debconf.conf", root + "etc/debconf.conf");
        std::ofstream(root + "var/lib/vesk/data/VeskDB.db") << "robots";
        const std::vector<std::string> env{"DPKG_ROOT=" + root, "DEBIAN_FRONTEND=noninteractive"};
        if (c.Templates) {
            ASSERT_TRUE(RunStep({"/usr/bin/perl", "-MDebconf::Db", "-MDebconf::Template", "-e",
                                 "Debconf::Db->load; Debconf::Template->load($ARGV[0], 'vesk'); "
                                 "Debconf::Db->save",
                                 control + "templates"},
                                Dir->Path, output, env));
        }
        if (!c.Answer.empty()) {
            const std::string answer = Dir->Path + "answer";
            std::ofstream(answer) << "vesk vesk/purge_home boolean " << c.Answer << "\n";
            ASSERT_TRUE(
                RunStep({"/usr/bin/debconf-set-selections", answer}, Dir->Path, output, env));
        }
        ASSERT_TRUE(RunStep({purge, "purge"}, Dir->Path, output, env));
        EXPECT_EQ(fs::exists(root + "var/lib/vesk"), !c.Removed) << c.Answer << output;
        EXPECT_EQ(Contains(output, "/var/lib/vesk is kept"), !c.Removed) << output;
    }
    // Nothing reached the system's own debconf database.
    EXPECT_FALSE(Contains(ReadFile("/var/cache/debconf/config.dat"), "vesk/purge_home"));
}

TEST_F(PackageTest, TheUnitRunsTheServiceAsItsOwnUserInItsStateFolder) {
    const std::string unitFile = Root + "lib/systemd/system/vesk.service";
    const auto unit = Lines(ReadFile(unitFile));
    std::vector<std::string> expected = {
        "Type=notify", "NotifyAccess=main", "WatchdogSec=60", "User=vesk", "Group=vesk",
        "StateDirectory=vesk", "StateDirectoryMode=0750", "ExecStart=/usr/bin/vesk -service",
        "ExecReload=/bin/kill -HUP $MAINPID", "Environment=VESK_HOME=/var/lib/vesk",
        "WantedBy=multi-user.target",
        // The first start makes the home (see RunsFromTheUnpackedRootAndARobotAnswers).
        "ExecStartPre=/usr/libexec/vesk/init-service-home /var/lib/vesk"};
    // The sandbox is the one -install writes too.
    const auto sandbox =
        Lines(ReadFile(std::string(VESK_SOURCE_DIR) + "/packaging/unit-sandbox.conf"));
    ASSERT_GT(sandbox.size(), 10u);
    expected.insert(expected.end(), sandbox.begin(), sandbox.end());
    for (const auto& line : expected)
        EXPECT_NE(std::find(unit.begin(), unit.end(), line), unit.end()) << "missing " << line;
    EXPECT_TRUE(Contains(ReadFile(Root + "usr/lib/sysusers.d/vesk.conf"),
                         "u vesk - \"Vesk robot server\" /var/lib/vesk /usr/sbin/nologin"));

    EXPECT_LE(Exposure(unitFile), 4.0);
}

// The unit -install writes has the same sandbox, and is refused for the packaged unit's home.
TEST_F(PackageTest, InstallWritesAnEquallyHardenedUnitButNotForThePackagedHome) {
    const std::string units = Dir->Path + "units/";
    fs::create_directories(units);
    const std::string home = Dir->Path + "installed-home/";
    std::string output;
    ASSERT_TRUE(RunStep({Bin("vesk"), "--init-home", home}, Dir->Path, output));
    const std::vector<std::string> env{"VESK_SYSTEMD_DIR=" + units};
    ASSERT_TRUE(RunStep({Bin("vesk"), "--home", home, "-install"}, Dir->Path, output, env));
    EXPECT_LE(Exposure(units + "VeskService.service"), 4.0);
    EXPECT_FALSE(
        RunStep({Bin("vesk"), "--home", "/var/lib/vesk", "-install"}, Dir->Path, output, env));
    EXPECT_TRUE(Contains(output, "served by the packaged unit vesk.service")) << output;
}

// What the robots' test relies on: the sandbox is in force for the program it runs.
TEST_F(PackageTest, TheUnitSandboxRefusesWhatTheUnitForbids) {
    const std::string probe =
        "import ctypes, mmap, os, socket\n"
        "libc = ctypes.CDLL(None, use_errno=True)\n"
        "def probe(name, call):\n"
        "    try:\n"
        "        call()\n"
        "        print(name, 'allowed')\n"
        "    except OSError:\n"
        "        print(name, 'refused')\n"
        "probe('inet', lambda: socket.socket(socket.AF_INET, socket.SOCK_STREAM))\n"
        "probe('netlink', lambda: socket.socket(socket.AF_NETLINK, socket.SOCK_RAW))\n"
        "probe('writable-executable', lambda: mmap.mmap(-1, 4096, prot=7))\n"
        "print('ptrace', 'refused' if libc.ptrace(0, 0, 0, 0) else 'allowed')\n"
        "print('umask', oct(os.umask(0)))\n"
        "print('capabilities', open('/proc/self/status').read().split('CapEff:')[1].split()[0])\n";
    std::string output;
    ASSERT_TRUE(RunStep(Sandboxed({"/usr/bin/python3", "-c", probe}), Dir->Path, output));
    EXPECT_EQ(output,
              "inet allowed\nnetlink refused\nwritable-executable refused\nptrace refused\n"
              "umask 0o77\ncapabilities 0000000000000000\n");
}

TEST_F(PackageTest, LintianReportsNoErrorNoWarningAndNoHardeningTag) {
    const std::string report = ReadFile(Dir->Path + "lintian.txt");
    for (const auto& line : Lines(report)) {
        EXPECT_NE(line.rfind("E: ", 0), 0u) << line;
        EXPECT_NE(line.rfind("W: ", 0), 0u) << line;
        EXPECT_FALSE(Contains(line, "hardening-")) << line;
    }
    // Stack protector, fortified functions, full RELRO and immediate binding, seen in the service.
    std::string headers, symbols;
    ASSERT_TRUE(RunStep({"/usr/bin/readelf", "-d", "-l", Bin("vesk")}, Dir->Path, headers));
    EXPECT_TRUE(Contains(headers, "GNU_RELRO")) << headers;
    EXPECT_TRUE(Contains(headers, "BIND_NOW") || Contains(headers, "Flags: NOW")) << headers;
    ASSERT_TRUE(RunStep({"/usr/bin/nm", "-D", Bin("vesk")}, Dir->Path, symbols));
    EXPECT_TRUE(Contains(symbols, "__stack_chk_fail"));
    EXPECT_TRUE(Contains(symbols, "_chk@"));
}

TEST_F(PackageTest, TheDesktopEntryNamesTheProgramAndAnInstalledIcon) {
    const auto entry = Lines(ReadFile(Root + "usr/share/applications/vesk.desktop"));
    for (const char* line : {"[Desktop Entry]", "Type=Application", "Exec=vesk", "Icon=vesk"})
        EXPECT_NE(std::find(entry.begin(), entry.end(), line), entry.end()) << "missing " << line;
    // Icon=vesk is a name without folder or extension, which a desktop looks up in the installed
    // icon theme. The entry is of use only if an icon file of that name is there.
    EXPECT_TRUE(fs::exists(Root + "usr/share/icons/hicolor/256x256/apps/vesk.png"));
}

// The completion as bash runs it, with the two helpers of the bash-completion package stubbed.
TEST_F(PackageTest, BashCompletesCommandsVerbsAndOptions) {
    const std::string script = Dir->Path + "complete.sh";
    std::ofstream(script)
        << "_init_completion() { words=(\"${COMP_WORDS[@]}\"); cword=$COMP_CWORD;\n"
           "  cur=${words[cword]}; prev=${words[cword-1]}; }\n"
           "_filedir() { COMPREPLY=(DIRS); }\n"
           "source '"
        << Root << "usr/share/bash-completion/completions/vesk'\n"
        << "complete -p vesk >/dev/null || exit 3\n"
           "COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1)); _vesk; echo \"${COMPREPLY[*]}\"\n";
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"vesk", "pro"}, "provider"},
        {{"vesk", "-ser"}, "-service"},
        {{"vesk", "--home", "/srv/v", "acc"}, "account"},
        {{"vesk", "--home", ""}, "DIRS"},
        {{"vesk", "provider", "a"}, "add"},
        {{"vesk", "provider", "add", "--socks-v"}, "--socks-version"},
        {{"vesk", "account", "add", "--pro"}, "--provider"},
        {{"vesk", "account", "set", "--pa"}, "--password"},
        {{"vesk", "settings", "RunM"}, "RunMode"},
        {{"vesk", "status", "--"}, "--local --watch"},
        {{"vesk", "account", "set", "--inv"}, "--invisible"},
        {{"vesk", "settings", "LeaseT"}, "LeaseTime"},
        {{"vesk", "db", ""}, "copy init"},
        {{"vesk", "passphrase", "change", "--"}, "--ask"},
        {{"vesk", "back"}, "backup"},
        {{"vesk", "--home", "/srv/v", "restore", ""}, "DIRS"},
    };
    for (const auto& [words, expected] : cases) {
        std::vector<std::string> argv{"/bin/bash", script};
        argv.insert(argv.end(), words.begin(), words.end());
        std::string output;
        ASSERT_TRUE(RunStep(argv, Dir->Path, output));
        EXPECT_EQ(output, expected + "\n") << ::testing::PrintToString(words);
    }
}

TEST_F(PackageTest, RunsFromTheUnpackedRootAndARobotAnswers) {
    std::string output;
    ASSERT_TRUE(RunStep({Bin("vesk"), "--version"}, Dir->Path, output));
    EXPECT_EQ(output, "vesk " + std::string(vesk::kVersion) + "\n");
    // An installed vesk without --home works on the service's home.
    ASSERT_TRUE(RunStep({Bin("vesk"), "--help"}, Dir->Path, output));
    EXPECT_TRUE(Contains(output, "else /var/lib/vesk/")) << output;

    // The service's home, as its first start makes it: from the unpacked template (marked
    // here) and login component, with the robots run by the service.
    ::unsetenv("VESK_TEMPLATE_HOME");
    ::unsetenv("VESK_HOME");
    std::ofstream(Root + "usr/share/vesk/home/unpacked-template.txt") << "mark\n";
    const std::string home = Dir->Path + "home/";
    const std::string initServiceHome = Root + "usr/libexec/vesk/init-service-home";
    ASSERT_TRUE(RunStep({initServiceHome, home}, Dir->Path, output));
    EXPECT_TRUE(fs::exists(home + "unpacked-template.txt"));
    EXPECT_TRUE(fs::exists(home + "data/VeskDB.db"));
    EXPECT_TRUE(fs::exists(home + "Scripts/Script.py"));
    EXPECT_EQ(ReadFile(home + "YMSG12ENCRYPT.so"),
              ReadFile(Root + "usr/lib/vesk/YMSG12ENCRYPT.so"));

    // The unpacked lab server checks logins with the unpacked login component.
    std::ofstream(Dir->Path + "accounts") << "robot1:robotpass1\nalice:alicepass\nboss:bosspass\n";
    TLabProcess server({Bin("vesk-lab-server"), "--accounts", Dir->Path + "accounts", "--verbose"},
                       Dir->Path + "server.out");
    const std::string port = std::to_string(server.Port());
    auto vesk = [&](std::vector<std::string> args, const std::string& input = {}) {
        args.insert(args.begin(), {Bin("vesk"), "--home", home});
        return RunProgram(args, Dir->Path, input);
    };
    vesk({"provider", "add", "--name", "lab", "--host", "127.0.0.1", "--port", port});
    vesk({"account", "add", "--provider", "lab", "--robot", "robot1", "--owner", "boss"},
         "robotpass1\n");
    EXPECT_TRUE(Contains(vesk({"settings"}), "RunMode = 2\n"));

    // Under the packaged unit's sandbox, every route answers: a built-in command, the embedded
    // Python script, the AIML engine and a native plug-in (none may need memory that is both
    // writable and executable, or a system call outside the unit's filter).
    fs::copy_file(std::string(VESK_BINARY_DIR) + "/lib/plugin.so", home + "plugin/plugin.so");
    TLabProcess service(Sandboxed({Bin("vesk"), "--home", home, "-service"}),
                        Dir->Path + "service.out");
    ASSERT_TRUE(server.WaitFor("login robot1", 60s)) << server.Text() << service.Text();
    for (const auto& [say, answer] : std::vector<std::pair<std::string, std::string>>{
             {"/date", "robot1: Gregorian : "},
             {"help", "Just talk to me and I will answer."},
             {"what is your name", "<b>Alice :</b>"},
             {"!ping", "robot1: pong"}}) {
        std::string chat;
        ASSERT_TRUE(RunStep({Bin("vesk-lab-chat"), "--port", port, "--user", "alice", "--to",
                             "robot1", "--say", say, "--expect", "1", "--timeout", "60"},
                            Dir->Path, chat, {"VESK_LAB_PASSWORD=alicepass"}));
        EXPECT_TRUE(Contains(chat, answer)) << say << ":\n" << chat << service.Text();
    }
    // A reload loads the script, the bot and the plug-in again inside the sandbox.
    service.Signal(SIGHUP);
    std::string chat;
    ASSERT_TRUE(RunStep({Bin("vesk-lab-chat"), "--port", port, "--user", "alice", "--to", "robot1",
                         "--say", "!ping", "--expect", "1", "--timeout", "60"},
                        Dir->Path, chat, {"VESK_LAB_PASSWORD=alicepass"}));
    EXPECT_TRUE(Contains(chat, "robot1: pong")) << chat << service.Text();
    service.Signal(SIGTERM);
    EXPECT_EQ(service.Wait(60s), 0) << service.Text();
    EXPECT_FALSE(Contains(service.Text(), "rror")) << service.Text();

    // Later starts leave the home as it is.
    vesk({"settings", "RunMode", "1"});
    ASSERT_TRUE(RunStep({initServiceHome, home}, Dir->Path, output));
    EXPECT_TRUE(Contains(vesk({"settings"}), "RunMode = 1\n"));
    EXPECT_TRUE(Contains(vesk({"provider", "list"}), "lab"));
}

}  // namespace
