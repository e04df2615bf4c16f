// The robots host in the test's process against the lab server: the workers it makes run by
// the configuration it is given, log to the log it is given and count into the totals it is
// given.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio.hpp>

#include "CaptureLog.hpp"
#include "LabServerProcess.hpp"
#include "SilentPort.hpp"
#include "integration/LabProcess.hpp"
#include "robots/RobotsHost.hpp"
#include "storage/OutsideSettings.hpp"
#include "storage/TempHome.hpp"
#include "storage/f_IMDatabase.hpp"
#include "storage/f_SharedMemory.hpp"

using namespace std::chrono_literals;

namespace vesk::test {
namespace {

// The owner's "spin" loops until the script's limit interrupts it; every other message is
// answered "hi".
const char* const kScript =
    "import Vesk\n"
    "if Vesk.ListParamCount() > 0 and Vesk.ListParam(0) == 'spin':\n"
    "    while True:\n"
    "        pass\n"
    "Vesk.InstantMessage('hi')\n";

class RobotsHostTest : public ::testing::Test {
  protected:
    RobotsHostTest()
        : Lab({"robot1:robotpass1", "mute:mutepass", "alice:alicepass", "boss:bosspass"}) {
        RunProgram({Bin + "vesk", "--init-home", Home}, Dir.Path);
        Vesk({"provider", "add", "--name", "lab", "--host", "127.0.0.1", "--port",
              std::to_string(Lab.Port)});
        Vesk({"account", "add", "--provider", "lab", "--robot", "robot1", "--owner", "boss"},
             "robotpass1\n");
        std::ofstream(Home + "Scripts/Script.py", std::ios::trunc) << kScript;
        Db = std::make_unique<TIMDatabase>(Home + "data/VeskDB.db");
        Config = TRobotsConfig::ForHome(Home);
        // The stored passwords open with the pass phrase of this home.
        const TOutsideSettings conf = ReadOutsideSettings(Home);
        Config.PassPhrases = {conf.CipherPassPhrase, conf.PendingCipherPassPhrase};
        Config.RunMode = rmService;
        Config.StatusBlockName = "/vesk-robots-host-test-" + std::to_string(::getpid());
        Config.LoginGap = 0ms;
    }
    ~RobotsHostTest() override {
        OnLoop([this] {
            Host.reset();
            return true;
        });
        Work.reset();
        TSharedMemory::Unlink(Config.StatusBlockName);
    }

    void Vesk(std::vector<std::string> args, const std::string& input = {}) {
        args.insert(args.begin(), {Bin + "vesk", "--home", Home});
        RunProgram(args, Dir.Path, input);
    }
    // Runs f on the loop's thread, where the host lives, and waits for it.
    bool OnLoop(std::function<bool()> f) {
        std::packaged_task<bool()> task(std::move(f));
        auto done = task.get_future();
        asio::post(Io, [&task] { task(); });
        return done.get();
    }
    bool Start(std::uint8_t hostMode = rmService) {
        return OnLoop([this, hostMode] {
            Host = std::make_unique<TRobotsHost>(
                Io, hostMode, Config, *Db, Log,
                TIMWatcherTotals{Messages, Blocked, AdaptiveInterval}, "test");
            return Host->Start();
        });
    }
    // What user's messages to robot1 got back, one line per answer.
    std::vector<std::string> Chat(const std::string& user, const std::string& text, int expect,
                                  int timeout = 20) {
        std::string out;
        RunLabChat(Lab.Port, user, user + "pass",
                   {"--to", "robot1", "--say", text, "--expect", std::to_string(expect),
                    "--timeout", std::to_string(timeout)},
                   out);
        std::vector<std::string> answers;
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);)
            if (line.rfind("robot1: ", 0) == 0) answers.push_back(line.substr(8));
        return answers;
    }

    const std::string Bin = std::string(VESK_BINARY_DIR) + "/bin/";
    TTempDir Dir;
    std::string Home = Dir.Path + "home/";
    TLabServerProcess Lab;
    std::unique_ptr<TIMDatabase> Db;
    TRobotsConfig Config;
    TCaptureLog Log;
    std::atomic<std::uint32_t> Messages{0}, Blocked{0};
    std::atomic<double> AdaptiveInterval{0};
    asio::io_context Io;
    asio::executor_work_guard<asio::io_context::executor_type> Work = asio::make_work_guard(Io);
    std::jthread Loop{[this] { Io.run(); }};
    std::unique_ptr<TRobotsHost> Host;  // the loop's
};

TEST_F(RobotsHostTest, TheWorkersRunByTheConfigurationTheHostIsGiven) {
    TSilentPort silent;
    Vesk({"provider", "add", "--name", "silent", "--host", "127.0.0.1", "--port",
          std::to_string(silent.Port)});
    Vesk({"account", "add", "--provider", "silent", "--robot", "mute", "--owner", "boss"},
         "mutepass\n");
    Config.NetworkTimeout = 1s;
    Config.ScriptTimeout = 1s;
    Config.Watcher.RestrictionMsg = 2;  // a fixed minute between two messages of a user
    Config.Watcher.MIntervalRecMsg = 60;
    ASSERT_TRUE(Start());
    ASSERT_TRUE(Lab.WaitLine("login robot1", 60s)) << Log.Text();

    // The watcher's flood limit, counted into the totals the host was given.
    EXPECT_EQ(Chat("alice", "hello", 1), std::vector<std::string>{"hi"});
    EXPECT_TRUE(Chat("alice", "hello again", 1, 2).empty());
    EXPECT_EQ(Log.Count("User : alice block message !"), 1) << Log.Text();
    EXPECT_EQ(Messages, 2u);
    EXPECT_EQ(Blocked, 1u);
    // The script's limit: the owner's endless run is interrupted after a second.
    EXPECT_EQ(Chat("boss", "spin", 1),
              std::vector<std::string>{"*** An error has occurred in the python script"});
    EXPECT_EQ(Log.Count("Error in Script ! timed out after 1000 ms"), 1) << Log.Text();
    // The network's limit: the robot on the silent server gives its login step up.
    EXPECT_TRUE(Log.Await("Robot mute: verify timed out after 1 s")) << Log.Text();
    // The status of both robots in the block the configuration names (zeroed by this open until
    // the next publish).
    TSharedMemStringList status(Config.StatusBlockName, kStatusBlockSize);
    for (int i = 0; i < 200 && status.Lines.size() < 2; ++i) {
        std::this_thread::sleep_for(25ms);
        status.ReadLines(kStatusBlockOffset);
    }
    ASSERT_EQ(status.Lines.size(), 2u);
    EXPECT_EQ(status.Lines[0].rfind("robot1,boss,1,5,", 0), 0u) << status.Lines[0];
    EXPECT_EQ(status.Lines[1].rfind("mute,boss,1,", 0), 0u) << status.Lines[1];

    EXPECT_TRUE(OnLoop([this] { return Host->Stop(); }));
    EXPECT_EQ(Log.Count("Robots Stoped"), 1);
}

TEST_F(RobotsHostTest, AnotherHostsRunModeRunsNothing) {
    EXPECT_FALSE(Start(rmApplication));
    EXPECT_TRUE(Host->Robots().Items().empty());
    EXPECT_FALSE(OnLoop([this] { return Host->Stop(); }));
    EXPECT_EQ(Log.Count("Robots Started"), 0);
}

TEST(RobotsConfig, TheLimitsDerivedFromTheScriptsLimit) {
    struct TCase {
        std::chrono::seconds ScriptTimeout;
        std::chrono::milliseconds Plugin, Stuck;
    } cases[] = {{0s, 5s, 70s}, {1s, 1s, 11s}, {30s, 30s, 40s}};
    for (const TCase& c : cases) {
        TRobotsConfig config;
        config.ScriptTimeout = c.ScriptTimeout;
        EXPECT_EQ(config.PluginHangLimit(), c.Plugin) << c.ScriptTimeout.count();
        EXPECT_EQ(config.DispatcherStuckLimit(), c.Stuck) << c.ScriptTimeout.count();
    }
    TRobotsConfig config;
    config.LeaseTime = 0s;
    config.LeaseRenewal = 10s;
    EXPECT_EQ(config.Lease(), 1s);
    EXPECT_EQ(config.Renewal(), 10s);
}

}  // namespace
}  // namespace vesk::test
