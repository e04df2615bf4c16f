/*
 * Checks the status texts shown for robots and the systemd unit that is generated, installed and
 * removed for the service. The StatusView tests hand comma-separated status lines to StatusTable
 * and seconds to DurationText, then look at cells or whole phrases. The ServiceUnit tests first
 * examine the text from ServiceUnitText, then let InstallService and UninstallService work in a
 * temporary folder named by VESK_SYSTEMD_DIR. That variable has to be set before the first
 * install, and each of those tests removes it and the folder at its end, because they all use the
 * same folder name within one process.
 */
#include <gtest/gtest.h>

#include <ctime>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include "shell/Admin.hpp"
#include "shell/ServiceUnit.hpp"
#include "shell/f_MainSrv.hpp"
#include "storage/TempHome.hpp"

using namespace vesk;
namespace fs = std::filesystem;

TEST(StatusView, DurationsShowDaysOnlyWhenThereAreAny) {
    struct Case {
        long long seconds;
        const char* text;
    };
    // Parts are not padded with zeros: 3725 is 3600 + 2 * 60 + 5 and gives 1:2:5. The day part
    // starts at exactly 86400, and 90061 is one day plus 3600 + 60 + 1. The word "day" stays
    // singular for three days too.
    for (auto c : {Case{0, "0:0:0"}, Case{3725, "1:2:5"}, Case{86399, "23:59:59"},
                   Case{86400, "1 day - 0:0:0"}, Case{90061, "1 day - 1:1:1"},
                   Case{3 * 86400 + 61, "3 day - 0:1:1"}})
        EXPECT_EQ(DurationText(c.seconds), c.text) << c.seconds;
}

TEST(StatusView, LinesBecomeRowsWithTheWindowTexts) {
    // bot4 has five fields instead of seven and is the line that gets dropped. In bot5 the owner's
    // comma is written %2C, so splitting at commas does not cut the field.
    std::string table =
        StatusTable({"bot1,owner1,1,3,12,0,3725", "bot2,,1,5,1,0,90061", "bot3,o,2,129,4,0,12",
                     "bot4,o,1,1,5", "bot5,o%2Cp,1,1,0,0,9"});
    std::istringstream lines(table);
    std::vector<std::string> rows;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream cells(line);
        // Splitting at white space makes the check independent of column widths. It also breaks "1
        // day - 1:1:1" into four pieces, which is why the bot2 row below has more cells than the
        // others.
        std::string joined, cell;
        while (cells >> cell) joined += (joined.empty() ? "" : "|") + cell;
        rows.push_back(joined);
    }
    // A cut line is left out; a comma inside a field stays in its column.
    ASSERT_EQ(rows.size(), 5u);
    // The header and four of the five robots make up the five rows.
    EXPECT_EQ(rows[0],
              "Robot|Owner|Provider|Status|Total|Message|Total|Block|Message|Total|Duration");
    EXPECT_EQ(rows[1], "bot1|owner1|Yahoo|Verifed|12|0|1:2:5");
    // An empty owner leaves its cell empty; the state code is read by its low seven bits.
    EXPECT_EQ(rows[2], "bot2|Yahoo|Login|1|0|1|day|-|1:1:1");
    // 129 is 128 + 1, so its low seven bits give 1, the same state as bot5 below. Provider 1 is
    // shown by name, provider 2 by its number.
    EXPECT_EQ(rows[3], "bot3|o|2|Connected|4|0|0:0:12");
    EXPECT_EQ(rows[4], "bot5|o,p|Yahoo|Connected|0|0|0:0:9");
}

// A robot waiting to connect again has an eighth field, the time of its next attempt.
TEST(StatusView, AWaitingRobotShowsItsStateByNameAndItsNextAttempt) {
    // Ten minutes ahead keeps the attempt in the future however slowly the test runs. The time
    // left depends on the moment of the call, so the expected text stops at "(in ".
    const std::time_t at = std::time(nullptr) + 600;
    std::tm local{};
    ::localtime_r(&at, &local);
    char clock[16];
    std::strftime(clock, sizeof clock, "%H:%M:%S", &local);
    const std::string when = std::to_string(at);
    // bot3 has the waiting state 7 but no eighth field, and bot6 has 0 there with a provider name
    // after it. Both must still show their state in words.
    const std::string table =
        StatusTable({"bot1,o,1,7,0,0,5," + when, "bot2,o,1,8,0,0,5," + when, "bot3,o,1,7,0,0,5",
                     "bot4,o,1,0,0,0,0," + when + ",lab server", "bot5,o,1,9,0,0,0," + when,
                     "bot6,o,1,11,0,0,0,0,revival"});
    for (const std::string& text : std::vector<std::string>{
             "Closed, waiting, login at " + std::string(clock) + " (in ",
             "Logged in elsewhere, waiting, login at " + std::string(clock),
             // The paced first login, and the provider's name from the ninth field.
             "lab server  Waiting, login at " + std::string(clock),
             "Wrong password, waiting for an edit of its account or login at " + std::string(clock),
             "revival     Unknown id"})
        EXPECT_NE(table.find(text), std::string::npos) << text << "\n" << table;
    // With a space on both sides only a cell holding the bare number matches, not a 7 inside a
    // clock time. It covers bot3, whose state none of the phrases above looks for separately.
    EXPECT_EQ(table.find(" 7 "), std::string::npos) << table;
}

TEST(ServiceUnit, RunsSandboxedAsTheGivenUserAndEscapesPaths) {
    // The program path, the home and the instance name each contain characters that need escaping,
    // so every place where one is written into the unit is tested: 100%$x must become 100%%$$x,
    // and 50%"q" must become 50%%\"q\".
    const std::string text = ServiceUnitText("/opt/my vesk/100%$x/vesk", "/srv/vesk home/50%\"q\"/",
                                             "robots", "staff", "db-%a");
    for (const char* line : {
             "Description=Providers connect Vesk to Yahoo Messenger , ...\n",
             "User=robots\nGroup=staff\n",
             // A literal % is doubled (systemd specifiers), $ too in the command line; quotes
             // and backslashes get C escapes.
             "ExecStart=\"/opt/my vesk/100%%$$x/vesk\" -service --instance \"db-%%a\"\n",
             "Environment=\"VESK_HOME=/srv/vesk home/50%%\\\"q\\\"/\"\n",
             "ReadWritePaths=\"/srv/vesk home/50%%\\\"q\\\"/\"\n",
             "ExecReload=/bin/kill -HUP $MAINPID\n",
             // Readiness and the watchdog through sd_notify.
             "Type=notify\nNotifyAccess=main\nWatchdogSec=60\n",
             "WantedBy=multi-user.target\n",
         })
        EXPECT_NE(text.find(line), std::string::npos) << line << "\nin:\n" << text;
    // The sandbox of the packaged unit, line for line.
    std::ifstream sandbox(std::string(VESK_SOURCE_DIR) + "/packaging/unit-sandbox.conf");
    // Counting the lines guards against an empty check: if the file could not be opened, the loop
    // would not run once and the test would pass without comparing anything.
    int lines = 0;
    for (std::string line; std::getline(sandbox, line); ++lines)
        EXPECT_NE(text.find("\n" + line + "\n"), std::string::npos) << line << "\nin:\n" << text;
    EXPECT_GT(lines, 10);
}

// ProtectHome= would hide a home below /home or /root: the unit shows only that home there.
TEST(ServiceUnit, AHomeInAUsersFolderIsBoundIntoAnEmptyViewOfThem) {
    struct Case {
        std::string Home;
        bool Hidden;
    };
    // /homes/vesk/ begins with the same letters as /home but does not lie below it, so the
    // comparison has to respect whole folder names.
    for (const Case& c : {Case{"/home/ann/vesk/", true}, Case{"/root/vesk/", true},
                          Case{"/srv/vesk/", false}, Case{"/homes/vesk/", false}}) {
        const std::string text = ServiceUnitText("/usr/bin/vesk", c.Home, "ann", "ann");
        // The two checks together demand exactly one of the forms: the bound home or the plain
        // ProtectHome=yes.
        EXPECT_EQ(
            text.find("ProtectHome=tmpfs\nBindPaths=\"" + c.Home + "\"\n") != std::string::npos,
            c.Hidden)
            << text;
        EXPECT_EQ(text.find("ProtectHome=yes\n") != std::string::npos, !c.Hidden) << text;
    }
}

// The package's unit serves its home: a second unit for it would only fail on the home's lock.
TEST(ServiceUnit, InstallRefusesTheHomeOfThePackagedUnitAndHintsNameTheUnitOfTheHome) {
    test::TTempHome home;
    test::TTempDir root;
    fs::create_directories(root.Path + "usr/bin");
    fs::create_directories(root.Path + "lib/systemd/system");
    // The stream is a temporary and closes at the end of this statement, so the unit is complete
    // on disk before PackagedServiceHome reads it.
    std::ofstream(root.Path + "lib/systemd/system/vesk.service")
        << "[Service]\nUser=vesk\nEnvironment=VESK_HOME=" << home.Path << "\n";
    const fs::path dir = fs::temp_directory_path() / ("vesk-units-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    ::setenv("VESK_SYSTEMD_DIR", dir.c_str(), 1);
    // Only the folder exists, no program file. The unit is found from the path alone: usr/bin/vesk
    // leads to lib/systemd/system/vesk.service under the same root.
    const std::string packaged = root.Path + "usr/bin/vesk";
    EXPECT_EQ(PackagedServiceHome(packaged), home.Path);
    EXPECT_EQ(PackagedServiceHome(root.Path + "elsewhere/bin/vesk"), "");
    // The same folder however it is written.
    for (const std::string& same : {home.Path, home.Path + ".", home.Path + "data/.."}) {
        try {
            InstallService(packaged, same);
            ADD_FAILURE() << same << " accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("served by the packaged unit vesk.service"),
                      std::string::npos)
                << e.what();
        }
    }
    // This has to stand before the accepted installs below, which may write a unit into the same
    // folder.
    EXPECT_FALSE(fs::exists(dir / "VeskService.service"));
    // Another home, or a program of another installation, is installed as before.
    test::TTempHome other;
    EXPECT_NO_THROW(InstallService(packaged, other.Path));
    EXPECT_NO_THROW(InstallService("/opt/vesk/bin/vesk", home.Path));
    // The build tree's programs have no packaged unit beside them.
    EXPECT_EQ(ServiceUnitFor(home.Path), "VeskService");
    ::unsetenv("VESK_SYSTEMD_DIR");
    fs::remove_all(dir);
}

TEST(ServiceUnit, InstallWritesAndUninstallRemovesTheUnit) {
    test::TTempHome home;
    const fs::path dir = fs::temp_directory_path() / ("vesk-units-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    ::setenv("VESK_SYSTEMD_DIR", dir.c_str(), 1);
    const fs::path unit = dir / "VeskService.service";

    // The home's owner runs the service unless another user is named.
    EXPECT_NE(InstallService("/usr/bin/vesk", home.Path).find("installed"), std::string::npos);
    std::ifstream in(unit);
    std::stringstream text;
    text << in.rdbuf();
    // This process has just made the home, so its owner is the current user.
    const passwd* owner = ::getpwuid(::getuid());
    const group* ownerGroup = ::getgrgid(::getgid());
    // A user id without an account entry gives null here; the test then stops before the names are
    // read.
    ASSERT_TRUE(owner && ownerGroup);
    EXPECT_EQ(text.str(),
              ServiceUnitText("/usr/bin/vesk", home.Path, owner->pw_name, ownerGroup->gr_name));
    // Installing again over an existing unit is allowed and replaces its text.
    InstallService("/usr/bin/vesk", home.Path, "nobody");
    std::ifstream again(unit);
    std::stringstream nobody;
    nobody << again.rdbuf();
    EXPECT_NE(nobody.str().find("User=nobody\n"), std::string::npos) << nobody.str();

    EXPECT_NE(UninstallService().find("uninstalled"), std::string::npos);
    EXPECT_FALSE(fs::exists(unit));
    // Removing a unit that is not there is reported in the returned text and not thrown.
    EXPECT_NE(UninstallService().find("was not installed"), std::string::npos);
    ::unsetenv("VESK_SYSTEMD_DIR");
    fs::remove_all(dir);
}

TEST(ServiceUnit, InstallRefusesAHomeItCannotRun) {
    test::TTempDir empty;
    const fs::path dir = fs::temp_directory_path() / ("vesk-units-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    ::setenv("VESK_SYSTEMD_DIR", dir.c_str(), 1);
    struct Case {
        std::string Home, User, Error;
    };
    test::TTempHome home;
    // Each case gets one step further: no folder, a folder without a database, then a usable home
    // where only the user can be at fault.
    for (const Case& c : {Case{empty.Path + "missing/", "", "does not exist"},
                          Case{empty.Path, "", "has no database"},
                          Case{home.Path, "no-such-user-here", "No user"}}) {
        try {
            InstallService("/usr/bin/vesk", c.Home, c.User);
            ADD_FAILURE() << c.Home << " accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.Error), std::string::npos) << e.what();
        }
    }
    // None of the refusals may leave a unit behind.
    EXPECT_FALSE(fs::exists(dir / "VeskService.service"));
    ::unsetenv("VESK_SYSTEMD_DIR");
    fs::remove_all(dir);
}
