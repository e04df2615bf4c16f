// vesk backup and vesk restore with the real programs: a backup taken while the service and the
// administration commands write, restored into a new home whose service logs every robot in.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "ServiceHelpers.hpp"
#include "robots/HomeLock.hpp"

using namespace vesk::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

bool Contains(const std::string& text, const std::string& what) {
    return text.find(what) != std::string::npos;
}

class BackupTest : public TLabHomeTest {
  protected:
    std::string Accounts() const override {
        return "robot1:robotpass1\nrobot2:robotpass2\nrobot3:robotpass3\nalice:alicepass\n"
               "boss:bosspass\n";
    }

    // Runs vesk on home; its output, with the exit code in code.
    std::string VeskOn(const std::string& home, std::vector<std::string> args, int& code) {
        args.insert(args.begin(), {Bin + "vesk", "--home", home});
        return RunProgram(args, Dir.Path, {}, {}, &code);
    }
};

TEST_F(BackupTest, ABackupTakenWhileTheServiceWritesRestoresEveryRobotAndUser) {
    Vesk({"settings", "SaveInterval", "1"});
    StartService();
    // A user the service writes on its own, and an account added while it runs: a plain copy of
    // the database file (its write-ahead log aside) would miss both.
    ASSERT_EQ(Chat("alice", "robot1", {"/time"}, 1).size(), 1u);
    ASSERT_TRUE(WaitUntil([&] { return QueryNumber(Home, "SELECT COUNT(*) FROM Users") >= 1; }));
    Vesk({"account", "add", "--provider", "lab", "--robot", "robot3", "--owner", "boss"},
         "robotpass3\n");

    // Settings keep being written while the backups are taken.
    std::atomic<bool> writing{true};
    std::jthread writer([&] {
        for (int i = 0; writing; ++i) Vesk({"settings", "LoginGap", std::to_string(10 + i % 50)});
    });
    const std::string backup = Dir.Path + "vesk.backup";
    int code = -1;
    for (int round = 0; round < 3; ++round) {
        const std::string out = VeskOn(Home, {"backup", backup}, code);
        ASSERT_EQ(code, 0) << out;
        EXPECT_TRUE(Contains(out, "3 accounts")) << out;
    }
    writing = false;
    writer.join();
    EXPECT_EQ(StopService(), 0) << Service->Text();

    // One private file, whole.
    struct stat st {};
    ASSERT_EQ(::stat(backup.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(fs::exists(backup + ".partial"));
    EXPECT_FALSE(fs::exists(backup + "-wal"));
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(backup.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* check = nullptr;
    sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &check, nullptr);
    ASSERT_EQ(sqlite3_step(check), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(check, 0)), "ok");
    sqlite3_finalize(check);
    sqlite3_close(db);

    // A new home, on another machine say: the pass phrase comes with the backup.
    const std::string original = Home;
    Home = Dir.Path + "restored/";
    std::string out = VeskOn(Home, {"restore", backup}, code);
    ASSERT_EQ(code, 0) << out;
    EXPECT_TRUE(Contains(out, "1 providers, 3 accounts and 1 users")) << out;
    EXPECT_EQ(ReadFile(Home + "vesk.conf"), ReadFile(original + "vesk.conf"));
    EXPECT_EQ(QueryNumber(Home, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'VeskBackup'"), 0);
    StartService({}, {}, 3);
    for (const char* robot : {"robot1", "robot2", "robot3"})
        EXPECT_EQ(Chat("alice", robot, {"/time"}, 1).size(), 1u) << robot;
    EXPECT_EQ(StopService(), 0) << Service->Text();
}

TEST_F(BackupTest, RefusesWhatItCannotDoAndSaysWhy) {
    const std::string backup = Dir.Path + "vesk.backup";
    int code = -1;
    ASSERT_TRUE(Contains(VeskOn(Home, {"backup", backup}, code), "written to"));
    ASSERT_EQ(code, 0);
    const std::string fleet = Dir.Path + "fleet/";
    fs::create_directories(fleet);
    std::ofstream(fleet + "vesk.conf")
        << "[Database]\nUrl = postgresql://vesk:secret@127.0.0.1:1/vesk\n";
    struct Case {
        std::string Home;
        std::vector<std::string> Args;
        int Code;
        std::string Error;
    };
    const std::vector<Case> cases = {
        // A home with robots is never overwritten.
        {Home, {"restore", backup}, 1, "already holds 1 providers, 2 accounts"},
        {Dir.Path + "new/", {"restore", Home + "vesk.conf"}, 1, "is not a backup"},
        {Dir.Path + "new/", {"restore", Dir.Path + "missing"}, 1, "no backup file"},
        {fleet, {"backup", Dir.Path + "fleet.backup"}, 1, "pg_dump --format=custom"},
        {Home, {"backup"}, 2, "usage: vesk backup FILE"},
        {Home, {"restore", backup, "--force"}, 2, "unknown option --force"},
    };
    for (const Case& c : cases) {
        const std::string out = VeskOn(c.Home, c.Args, code);
        EXPECT_EQ(code, c.Code) << out;
        EXPECT_TRUE(Contains(out, c.Error)) << out;
        EXPECT_FALSE(Contains(out, "secret")) << out;
    }
    EXPECT_FALSE(fs::exists(Dir.Path + "new/"));
    EXPECT_FALSE(fs::exists(Dir.Path + "fleet.backup"));
    EXPECT_EQ(QueryNumber(Home, "SELECT COUNT(*) FROM Accounts"), 2);

    // A home made and never used takes a backup, like the package's fresh /var/lib/vesk, but not
    // while whoever runs its robots (here the window) holds its lock.
    const std::string fresh = Dir.Path + "fresh/";
    RunProgram({Bin + "vesk", "--init-home", fresh}, Dir.Path);
    {
        vesk::THomeLock window(fresh);
        ASSERT_TRUE(window.TryTake(vesk::kDesktopHolder));
        const std::string refused = VeskOn(fresh, {"restore", backup}, code);
        EXPECT_EQ(code, 1) << refused;
        EXPECT_TRUE(Contains(refused, "the desktop program (process " + std::to_string(::getpid()) +
                                          ") runs on " + fresh + "; stop it first"))
            << refused;
        EXPECT_EQ(QueryNumber(fresh, "SELECT COUNT(*) FROM Accounts"), 0);
    }
    const std::string out = VeskOn(fresh, {"restore", backup}, code);
    EXPECT_EQ(code, 0) << out;
    EXPECT_EQ(QueryNumber(fresh, "SELECT COUNT(*) FROM Accounts"), 2);
}

}  // namespace
