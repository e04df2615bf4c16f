// The Debian package as an operator gets it: built by scripts/package from this build folder,
// its contents and lintian's report checked, then unpacked into a folder and run from there
// against the lab server.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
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

// gtest makes a new fixture object for each test, so the package, the unpacked tree and the reason
// for a failed setup are static members that SetUpTestSuite fills once. The tests share the folder
// too: what one of them writes below Dir->Path or Root is there for the tests after it.
class PackageTest : public ::testing::Test {
  protected:
    // One package for every case: building it is the slow part.
    static void SetUpTestSuite() {
        // Made first because the package, the output of each step and the unpacked tree go into
        // it.
        Dir = std::make_unique<TTempDir>();
        std::string output;
        // The script gets the finished build folder and --no-build, so the package holds the same
        // binaries as the build under test. The limit is 900 s instead of the usual 120 s because
        // packing and checking take much longer than the other steps.
        const auto built =
            RunStep({"/bin/bash", std::string(VESK_SOURCE_DIR) + "/scripts/package", "--build-dir",
                     VESK_BINARY_DIR, "--out", Dir->Path, "--no-build"},
                    Dir->Path, output, {}, 900s);
        // The failure is stored here and reported by SetUp, so each test shows the script's output
        // as its own reason. Deb and Root stay empty after this return, and a test body must not
        // run with them: paths built from an empty Root would start at "usr/bin/" in the current
        // folder.
        if (!built) {
            Failure = built.message();
            return;
        }
        // The file name contains the version and more text after it, so the package is found by
        // its extension and not by a full name.
        for (const auto& entry : fs::directory_iterator(Dir->Path))
            if (entry.path().extension() == ".deb") Deb = entry.path().string();
        Root = Dir->Path + "root/";
        // The order of the two conditions matters. Without a package, dpkg-deb is not started, and
        // output still holds what the packaging script printed, which then goes into the message.
        // If unpacking itself fails, RunStep has replaced output with dpkg-deb's own text.
        if (Deb.empty() || !RunStep({"/usr/bin/dpkg-deb", "-x", Deb, Root}, Dir->Path, output))
            Failure = "no package to unpack in " + Dir->Path + ":\n" + output;
    }
    // Lets go of the folder when the last test of the suite has ended, not when the static members
    // are destroyed at program exit.
    static void TearDownTestSuite() { Dir.reset(); }

    void SetUp() override {
        // A fatal failure in SetUp makes gtest skip the test body, so the tests may use Deb and
        // Root without checking them again.
        if (!Failure.empty()) GTEST_FAIL() << Failure;
    }

    static std::string Bin(const std::string& program) { return Root + "usr/bin/" + program; }

    static inline std::unique_ptr<TTempDir> Dir;
    static inline std::string Deb, Root, Failure;
};

TEST_F(PackageTest, HoldsTheProgramsTheirFilesAndTheService) {
    const std::string name = fs::path(Deb).filename().string();
    // rfind with position 0 can match at the very start only, so this is a test for a prefix. The
    // underscore after the version closes it: for version 1.0, a name that starts with
    // "vesk_1.0.1_" does not pass.
    EXPECT_EQ(name.rfind("vesk_" + std::string(vesk::kVersion) + "_", 0), 0u) << name;
    std::string listing;
    ASSERT_TRUE(RunStep({"/usr/bin/dpkg-deb", "-c", Deb}, Dir->Path, listing));
    std::set<std::string> files;
    // dpkg-deb lists the contents as tar does, with the path last, as in "... ./usr/bin/vesk".
    // Skipping three characters (space, dot, slash) leaves "usr/bin/vesk". Folders keep their
    // closing slash, so a folder cannot stand in for a file of the same name in the exact lookups
    // below.
    for (const auto& line : Lines(listing)) {
        const auto at = line.find(" ./");
        if (at != std::string::npos) files.insert(line.substr(at + 3));
    }
    for (const char* file : {"usr/bin/vesk",
                             "usr/bin/vesk-aiml",
                             "usr/bin/vesk-lab-server",
                             "usr/bin/vesk-lab-chat",
                             "usr/bin/vesk-lab-weather",
                             "usr/lib/vesk/YMSG12ENCRYPT.so",
                             "usr/libexec/vesk/vesk-desktop",
                             "usr/libexec/vesk/init-service-home",
                             "usr/share/vesk/home/data/schema.sql",
                             "usr/share/vesk/home/startup.xml",
                             "usr/share/vesk/home/vesk.conf",
                             "usr/share/vesk/home/Scripts/Script.py",
                             "usr/share/vesk/home/aiml/vesk-default.aiml",
                             "usr/include/vesk/plugin.h",
                             "lib/systemd/system/vesk.service",
                             "usr/lib/sysusers.d/vesk.conf",
                             "usr/share/man/man1/vesk.1.gz",
                             "usr/share/man/man1/vesk-aiml.1.gz",
                             "usr/share/man/man1/vesk-lab-server.1.gz",
                             "usr/share/man/man1/vesk-lab-chat.1.gz",
                             "usr/share/man/man1/vesk-lab-weather.1.gz",
                             "usr/share/bash-completion/completions/vesk",
                             "usr/share/applications/vesk.desktop",
                             "usr/share/icons/hicolor/scalable/apps/vesk.svg",
                             "usr/share/icons/hicolor/48x48/apps/vesk.png",
                             "usr/share/doc/vesk/copyright",
                             "usr/share/doc/vesk/changelog.gz"})
        EXPECT_TRUE(files.count(file)) << "missing " << file;
    // Nothing of a checkout's own home or of the build's other programs.
    for (const auto& file : files)
        for (const char* stray :
             {"VeskDB.db", "/Logs", "vesk-desktop-shots", "plugin.so", ".gitkeep"})
            EXPECT_FALSE(Contains(file, stray)) << file;

    // Dependencies come from the binaries.
    std::string depends;
    // The names are looked for as parts of the field, so version limits and longer package names
    // still match: "libpython3" is found in a name that goes on with a minor version.
    ASSERT_TRUE(RunStep({"/usr/bin/dpkg-deb", "-f", Deb, "Depends"}, Dir->Path, depends));
    for (const char* dependency : {"libc6", "libpython3", "libsqlite3", "libqt6widgets6", "libpq5",
                                   "libcurl4", "systemd-sysusers"})
        EXPECT_TRUE(Contains(depends, dependency)) << depends;

    // The user comes first, then the home made as that user; purge removes the home.
    std::string ignored;
    const std::string control = Dir->Path + "control/";
    // -e unpacks the maintainer scripts, which the -x of SetUpTestSuite leaves out, into a folder
    // of their own.
    ASSERT_TRUE(RunStep({"/usr/bin/dpkg-deb", "-e", Deb, control}, Dir->Path, ignored));
    const std::string postinst = ReadFile(control + "postinst");
    ASSERT_TRUE(Contains(postinst, "systemd-sysusers")) << postinst;
    // Compares where each text first occurs in the script; the smaller position runs earlier. The
    // order matters because runuser needs the vesk user to exist. The assertion above makes sure
    // that the first position is a real one.
    EXPECT_LT(
        postinst.find("systemd-sysusers"),
        postinst.find("runuser -u vesk -- /usr/libexec/vesk/init-service-home /var/lib/vesk"));
    EXPECT_TRUE(Contains(ReadFile(control + "postrm"), "rm -rf /var/lib/vesk"));
}

TEST_F(PackageTest, TheUnitRunsTheServiceAsItsOwnUserInItsStateFolder) {
    // The unit is compared line by line and each line as a whole, so "User=vesk" is not satisfied
    // by a longer user name, nor by a setting that is commented out.
    const auto unit = Lines(ReadFile(Root + "lib/systemd/system/vesk.service"));
    for (const char* line :
         {"Type=notify", "NotifyAccess=main", "WatchdogSec=60", "User=vesk", "Group=vesk",
          "StateDirectory=vesk", "ExecStart=/usr/bin/vesk -service",
          "ExecReload=/bin/kill -HUP $MAINPID", "Environment=VESK_HOME=/var/lib/vesk",
          "NoNewPrivileges=yes", "PrivateTmp=yes", "ProtectSystem=strict", "UMask=0077",
          "WantedBy=multi-user.target"})
        EXPECT_NE(std::find(unit.begin(), unit.end(), line), unit.end()) << "missing " << line;
    // The first start makes the home (see RunsFromTheUnpackedRootAndARobotAnswers).
    EXPECT_NE(std::find(unit.begin(), unit.end(),
                        "ExecStartPre=/usr/libexec/vesk/init-service-home /var/lib/vesk"),
              unit.end());
    EXPECT_TRUE(Contains(ReadFile(Root + "usr/lib/sysusers.d/vesk.conf"),
                         "u vesk - \"Vesk robot server\" /var/lib/vesk /usr/sbin/nologin"));
}

TEST_F(PackageTest, LintianReportsNoErrorAndNoWarning) {
    // The packaging run in SetUpTestSuite leaves this report in its --out folder, so lintian is
    // not started again here.
    const std::string report = ReadFile(Dir->Path + "lintian.txt");
    for (const auto& line : Lines(report)) {
        EXPECT_NE(line.rfind("E: ", 0), 0u) << line;
        EXPECT_NE(line.rfind("W: ", 0), 0u) << line;
    }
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
    // The stubs stand in for what the completion expects to find loaded: _init_completion takes
    // the words from COMP_WORDS, and _filedir answers the fixed word DIRS, which shows that the
    // completion went on to folder names. Exit code 3 means that sourcing the file registered
    // nothing for vesk. The stream is a temporary, so the file is written and closed at the end of
    // this statement, before bash reads it.
    std::ofstream(script)
        << "_init_completion() { words=(\"${COMP_WORDS[@]}\"); cword=$COMP_CWORD;\n"
           "  cur=${words[cword]}; prev=${words[cword-1]}; }\n"
           "_filedir() { COMPREPLY=(DIRS); }\n"
           "source '"
        << Root << "usr/share/bash-completion/completions/vesk'\n"
        << "complete -p vesk >/dev/null || exit 3\n"
           "COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1)); _vesk; echo \"${COMPREPLY[*]}\"\n";
    // Each case holds the words typed so far and the one answer expected. The last word is the one
    // being completed, and an empty one means that the cursor stands after a space. For vesk
    // --home /srv/v acc there are four arguments, so COMP_CWORD is 3, cur is "acc" and prev is
    // "/srv/v"; the folder must not be taken for the command.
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
        {{"vesk", "status", "--"}, "--watch"},
        {{"vesk", "passphrase", "change", "--"}, "--ask"},
    };
    for (const auto& [words, expected] : cases) {
        std::vector<std::string> argv{"/bin/bash", script};
        argv.insert(argv.end(), words.begin(), words.end());
        std::string output;
        ASSERT_TRUE(RunStep(argv, Dir->Path, output));
        // The script prints all candidates on one line with spaces between them, so the exact
        // comparison also fails when a second candidate is offered.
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
    // The mark exists in this unpacked copy alone. Finding it in the new home proves that the home
    // was made from here and not from the template of the source tree or of an installed vesk.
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
    // No port is given; the test asks the process for the one it uses and hands it to the provider
    // and to the chat program. The server is declared before the service and so is destroyed after
    // it.
    TLabProcess server({Bin("vesk-lab-server"), "--accounts", Dir->Path + "accounts", "--verbose"},
                       Dir->Path + "server.out");
    const std::string port = std::to_string(server.Port());
    // Puts the program and --home in front of each command, so {"settings"} runs as vesk --home
    // <home> settings and does not fall back on /var/lib/vesk. args is taken by value because the
    // insertion changes it.
    auto vesk = [&](std::vector<std::string> args, const std::string& input = {}) {
        args.insert(args.begin(), {Bin("vesk"), "--home", home});
        return RunProgram(args, Dir->Path, input);
    };
    vesk({"provider", "add", "--name", "lab", "--host", "127.0.0.1", "--port", port});
    vesk({"account", "add", "--provider", "lab", "--robot", "robot1", "--owner", "boss"},
         "robotpass1\n");
    // This is the value a new home starts with. The last part of the test changes it to 1 to tell
    // a kept home from one made again.
    EXPECT_TRUE(Contains(vesk({"settings"}), "RunMode = 2\n"));

    TLabProcess service({Bin("vesk"), "--home", home, "-service"}, Dir->Path + "service.out");
    // The chat must not start before the robot is logged in, so the test waits until the server
    // reports it. Both outputs are printed on failure because either side can be the cause.
    ASSERT_TRUE(server.WaitFor("login robot1", 60s)) << server.Text() << service.Text();
    std::string chat;
    ASSERT_TRUE(RunStep({Bin("vesk-lab-chat"), "--port", port, "--user", "alice", "--to", "robot1",
                         "--say", "/date", "--expect", "1", "--timeout", "60"},
                        Dir->Path, chat, {"VESK_LAB_PASSWORD=alicepass"}));
    // The date differs from day to day, so only the fixed start of the answer is checked.
    EXPECT_TRUE(Contains(chat, "robot1: Gregorian : ")) << chat;
    // systemd stops a service with SIGTERM by default, so this is an ordinary stop, and it has to
    // end with code 0. It also ends the service before the steps below change the same home.
    service.Signal(SIGTERM);
    EXPECT_EQ(service.Wait(60s), 0) << service.Text();

    // Later starts leave the home as it is.
    vesk({"settings", "RunMode", "1"});
    // Runs the same program on a home that is already there. Had it made the home again, RunMode
    // would be back at 2 and the provider "lab" would be gone.
    ASSERT_TRUE(RunStep({initServiceHome, home}, Dir->Path, output));
    EXPECT_TRUE(Contains(vesk({"settings"}), "RunMode = 1\n"));
    EXPECT_TRUE(Contains(vesk({"provider", "list"}), "lab"));
}

}  // namespace
