// The real `vesk -service` against hostile peers on the lab server: robots and other programs
// that answer each other, senders whose messages make the script run to its limit, a server that
// floods packets the robots have no use for, and a crowd of distinct senders.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <fstream>
#include <iostream>
#include <memory>

#include "ServiceHelpers.hpp"
#include "storage/TempHome.hpp"

using namespace vesk::test;
using namespace std::chrono_literals;

namespace {

const std::string kBin = std::string(VESK_BINARY_DIR) + "/bin/";

class HostileTest : public TOpenLabHomeTest {
  protected:
    // A lab user that sends every message it gets back to its sender.
    std::unique_ptr<TLabProcess> EchoBot(const std::string& user) {
        auto bot =
            std::make_unique<TLabProcess>(std::vector<std::string>{kBin + "vesk-lab-chat", "--port",
                                                                   Port, "--user", user, "--echo"},
                                          Dir.Path + user + ".out", std::string(),
                                          std::vector<std::string>{"VESK_LAB_PASSWORD=userpass"});
        EXPECT_TRUE(bot->WaitFor("logged in as " + user)) << bot->Text();
        return bot;
    }

    // Messages the lab server relayed from one id to another.
    int Relayed(const std::string& from, const std::string& to) const {
        return Count(Server->Text(), "relay " + from + " -> " + to + ":");
    }

    // Waits until the relays from one id to another stop growing for a few seconds.
    int SettledRelays(const std::string& from, const std::string& to) const {
        int last = -1;
        for (int round = 0; round < 30; ++round) {
            const int now = Relayed(from, to);
            if (now == last) return now;
            last = now;
            std::this_thread::sleep_for(3s);
        }
        return -1;
    }

    using TDatabaseLock = std::unique_ptr<sqlite3, decltype(&sqlite3_close)>;

    // An outage of the database (held locked until the handle goes), then the lab server
    // restarted with senders ("robot*:N") as the robots log in again, until a lookup has failed.
    // Null when any step did not happen.
    TDatabaseLock Outage(const std::string& senders) {
        sqlite3* db = nullptr;
        sqlite3_open((Home + "data/VeskDB.db").c_str(), &db);
        TDatabaseLock lock(db, &sqlite3_close);
        if (sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) != SQLITE_OK)
            return {nullptr, &sqlite3_close};
        StartServer({"--senders", senders});
        const bool down =
            WaitUntil([&] { return RobotLogins() >= 2; }, 60s) &&
            WaitUntil([&] { return Log().find("Users are not looked up") != std::string::npos; },
                      30s);
        EXPECT_TRUE(down) << Server->Text() << Log();
        return down ? std::move(lock) : TDatabaseLock(nullptr, &sqlite3_close);
    }

    void Sql(const std::string& sql) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((Home + "data/VeskDB.db").c_str(), &db), SQLITE_OK);
        char* error = nullptr;
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
            << (error ? error : "");
        sqlite3_free(error);
        sqlite3_close(db);
    }
};

}  // namespace

TEST_F(HostileTest, RobotsOfOneServiceNeverAnswerEachOther) {
    StartService();
    Chat("boss", "robot1", {"/send robot2 hello robot"}, 1);
    ASSERT_TRUE(WaitUntil([&] { return Relayed("robot1", "robot2") >= 1; })) << Server->Text();
    ASSERT_TRUE(WaitUntil([&] {
        return Log().find(
                   "Robot robot2: messages from robot1, a robot of this service, are not "
                   "answered") != std::string::npos;
    })) << Log();
    EXPECT_EQ(SettledRelays("robot1", "robot2"), 1);
    EXPECT_EQ(Relayed("robot2", "robot1"), 0);
    EXPECT_EQ(StopService(), 0);
    // Neither robot became a user of the other.
    EXPECT_EQ(QueryNumber(Home, "select count(*) from Users where username like 'robot%'"), 0);
}

TEST_F(HostileTest, AnswerLoopWithAnotherProgramIsCutOnceWithOneLogLine) {
    StartService();
    auto bot = EchoBot("echo1");
    Chat("boss", "robot1", {"/send echo1 hello robot"}, 1);
    ASSERT_TRUE(WaitUntil(
        [&] {
            return Log().find("Conversation of robot robot1 with echo1 cut") != std::string::npos;
        },
        60s))
        << "the loop was not cut: " << Relayed("robot1", "echo1") << " answers";
    const int answers = SettledRelays("robot1", "echo1");
    const int echoes = SettledRelays("echo1", "robot1");
    std::cout << "loop cut after " << answers << " answers of the robot and " << echoes
              << " of the other program\n";
    EXPECT_GT(answers, 20);
    EXPECT_LT(answers, 60);
    // Other people still get their answers.
    EXPECT_FALSE(Chat("boss", "robot1", {"/date"}, 1).empty());
    EXPECT_EQ(StopService(), 0);
    const std::string log = Log();
    EXPECT_EQ(Count(log, "Conversation of robot robot1 with echo1 cut"), 1) << log;
    EXPECT_EQ(Count(log, "User : echo1 block message !"), 0);
}

TEST_F(HostileTest, BroadcastReachesNoRobotOfTheServiceAndItsLoopsAreCut) {
    // A home from before robots were told apart: robot1 and echo2 are stored users.
    Sql("insert into Users (username, Provider) values ('robot1', 1), ('echo2', 1)");
    StartService();
    auto bot = EchoBot("echo2");
    Chat("boss", "robot2", {"/broadcast hi all"}, 0, 5);
    ASSERT_TRUE(WaitUntil(
        [&] {
            return Log().find("Conversation of robot robot2 with echo2 cut") != std::string::npos;
        },
        60s))
        << "the loop was not cut: " << Relayed("robot2", "echo2") << " answers";
    EXPECT_EQ(Relayed("robot2", "robot1"), 0);
    const int answers = SettledRelays("robot2", "echo2");
    std::cout << "broadcast loop cut after " << answers << " answers of the robot\n";
    EXPECT_LT(answers, 60);
    EXPECT_EQ(StopService(), 0);
}

TEST_F(HostileTest, ASlowSenderIsBlockedAndNeverHoldsTheOthers) {
    std::ofstream(Home + "Scripts/Script.py") << "import Vesk\n"
                                                 "text = RAWInstantMessage.Value\n"
                                                 "if text == 'loop':\n"
                                                 "    while True:\n"
                                                 "        pass\n"
                                                 "elif UserID.Value:\n"
                                                 "    Vesk.InstantMessage('scripted ' + text)\n";
    Vesk({"settings", "ScriptTimeout", "2"});
    StartService();
    // Six messages that each run the script to its limit, sent at once.
    Chat("mallory", "robot1", {"loop", "loop", "loop", "loop", "loop", "loop"}, 0, 5);
    ASSERT_TRUE(WaitUntil([&] { return Relayed("mallory", "robot1") == 6; })) << Server->Text();
    using Clock = std::chrono::steady_clock;
    auto started = Clock::now();
    auto date = Chat("alice", "robot2", {"/date"}, 1, 20);
    const auto dateMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    EXPECT_FALSE(date.empty());
    started = Clock::now();
    auto scripted = Chat("bob", "robot2", {"hello"}, 1, 20);
    const auto scriptMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    EXPECT_FALSE(scripted.empty());
    std::cout << "while one sender's script times out: /date of another robot answered in "
              << dateMs << " ms, its script in " << scriptMs << " ms\n";
    ASSERT_TRUE(WaitUntil(
        [&] { return Log().find("User : mallory blocked for 60 s") != std::string::npos; }));
    // Blocked: a command of theirs gets no answer either, while everybody else's does.
    Chat("mallory", "robot1", {"/date"}, 0, 5);
    EXPECT_FALSE(Chat("boss", "robot1", {"/date"}, 1).empty());
    EXPECT_EQ(Relayed("robot1", "mallory"), 0);
    EXPECT_EQ(StopService(), 0);
    // One run to the limit, then the waiting five were dropped with the block.
    EXPECT_EQ(Count(Log(), "timed out after 2000 ms"), 1) << Log();
}

TEST_F(HostileTest, PacketsNobodyReadsDoNotFillTheMemory) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "memory bounds are measured without AddressSanitizer";
#endif
    std::ofstream(Home + "Scripts/Script.py") << "import time\n"
                                                 "if RAWInstantMessage.Value == 'nap':\n"
                                                 "    time.sleep(10)\n";
    // 8,000 packets of service 241 with 60 KB each (480 MB) for robot1, while the script naps.
    StartServer({"--flood-241", "robot1:8000"});
    StartService();
    Chat("alice", "robot1", {"nap"}, 0, 5);
    ASSERT_TRUE(Server->WaitFor("hostile packets sent to robot1", 120s)) << Server->Text();
    EXPECT_FALSE(Chat("boss", "robot1", {"/date"}, 1, 30).empty());
    const long peakKb = PeakMemoryKb();
    std::cout << "peak resident memory under the 241 flood: " << peakKb / 1024 << " MB\n";
    EXPECT_GT(peakKb, 0);
    EXPECT_LT(peakKb, 100 * 1024);
    EXPECT_EQ(StopService(), 0);
}

TEST_F(HostileTest, TwoHundredThousandSendersStayWithinTheUserLimit) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "memory bounds are measured without AddressSanitizer";
#endif
    // No script and no chat engine: the users in memory are what is measured.
    std::ofstream(Home + "Scripts/Script.py") << "pass\n";
    StartServer({"--senders", "robot1:200000"});
    StartService();
    ASSERT_TRUE(Server->WaitFor("hostile packets sent to robot1", 300s)) << Server->Text();
    // Every sender has been seen once its message is counted.
    ASSERT_TRUE(WaitUntil(
        [&] { return Log().find("reached UserLimit (100000)") != std::string::npos; }, 120s));
    EXPECT_FALSE(Chat("boss", "robot1", {"/date"}, 1, 120).empty());
    const long peakKb = PeakMemoryKb();
    std::cout << "peak resident memory with 200,000 distinct senders: " << peakKb / 1024 << " MB\n";
    EXPECT_GT(peakKb, 0);
    EXPECT_LT(peakKb, 120 * 1024);  // 154 MB without the limit
    EXPECT_EQ(StopService(), 0);
    EXPECT_EQ(QueryNumber(Home, "select count(*) from Users where username like 'sender%'"),
              200000);
}

// A crowd of new senders during a database outage: nobody can be looked up, so both robots hold
// their reads (one shared look at the watcher for all of them). Once the database is back they
// read on, answer the crowd and their owner.
TEST_F(HostileTest, RobotsHeldByANewCrowdInAnOutageReadOnOnceItIsOver) {
    std::ofstream(Home + "Scripts/Script.py") << "pass\n";
    StartService();
    // The robots log in again to a server that has 1,500 strangers write to each.
    TDatabaseLock lock = Outage("robot*:1500");
    ASSERT_TRUE(lock);
    lock.reset();
    ASSERT_TRUE(WaitUntil(
        [&] { return Log().find("Users are looked up again") != std::string::npos; }, 30s))
        << Log();
    // Each robot first greets the crowd it was holding; its owner is answered then.
    for (const std::string robot : {"robot1", "robot2"})
        EXPECT_TRUE(WaitUntil([&] { return !Chat("boss", robot, {"/date"}, 1, 5).empty(); }, 90s))
            << robot << "\n"
            << Log();
    EXPECT_EQ(StopService(), 0);
}

// One robot's crowd in an outage holds that robot's reads only: the other, with a new sender of
// its own waiting for the lookup too, still reads on and answers a user it knows.
TEST_F(HostileTest, OneRobotsCrowdInAnOutageHoldsNoOtherRobot) {
    std::ofstream(Home + "Scripts/Script.py") << "pass\n";
    StartService();
    ASSERT_FALSE(Chat("boss", "robot2", {"/date"}, 1).empty());  // boss is known from now on
    TDatabaseLock lock = Outage("robot1:1500");
    ASSERT_TRUE(lock);
    Chat("carol", "robot2", {"hello"}, 0, 2);
    EXPECT_FALSE(Chat("boss", "robot2", {"/date"}, 1, 10).empty()) << Log();
    lock.reset();
    EXPECT_EQ(StopService(), 0);
}
