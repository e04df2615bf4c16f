// The real `vesk -service` against the lab server while the operator's code is at fault for one
// user: senders whose every script run is long, and a plug-in whose Process hangs. Each test
// asserts what another user sees.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ServiceHelpers.hpp"

using namespace vesk::test;
using namespace std::chrono_literals;

namespace {

class OperatorCodeTest : public TOpenLabHomeTest {
  protected:
    // "slow" loops until the script's limit; "!..." is for the plug-in alone; anything else is
    // answered by the script.
    void PrepareHome() override {
        std::ofstream(Home + "Scripts/Script.py")
            << "import Vesk\n"
               "if UserID.Value:\n"
               "    if RAWInstantMessage.Value == 'slow':\n"
               "        while True:\n"
               "            pass\n"
               "    elif not RAWInstantMessage.Value.startswith('!'):\n"
               "        Vesk.InstantMessage('script ' + RAWInstantMessage.Value)\n";
    }

    void UsePlugin(const std::string& name) {
        std::filesystem::copy_file(
            std::string(VESK_BINARY_DIR) + "/tests/conversation/plugins/" + name + ".so",
            Home + "plugin/plugin.so", std::filesystem::copy_options::overwrite_existing);
    }
};

}  // namespace

// Four senders whose runs loop to the limit hold all the script's workers but one: a user who
// has talked before is answered meanwhile, long before those runs end.
TEST_F(OperatorCodeTest, SlowSendersLeaveAWorkerForTheOthers) {
    Vesk({"settings", "ScriptTimeout", "20"});
    Vesk({"settings", "SlowSenderBlock", "0"});
    StartService();
    ASSERT_EQ(Chat("quick", "robot2", {"hi"}, 1), std::vector<std::string>{"robot2: script hi"});
    for (const char* slow : {"slow1", "slow2", "slow3", "slow4"})
        Chat(slow, "robot1", {"slow", "slow"}, 0, 5);
    std::this_thread::sleep_for(2s);  // each looping run has taken the worker it may
    // Without the kept worker: nothing until the first looping run ends, 20 s after it began.
    EXPECT_EQ(Chat("quick", "robot2", {"again"}, 1, 10),
              std::vector<std::string>{"robot2: script again"});
    Service->Signal(SIGKILL);  // the looping runs would hold the stop for its 5 s
    Service->Wait();
}

// While one user's Process call hangs past its limit, another user's messages to another robot
// go on through the script without the plug-in, and find it again once the call returns.
TEST_F(OperatorCodeTest, AHungPluginLeavesTheOtherUsersAnswered) {
    UsePlugin("hang");
    Vesk({"settings", "ScriptTimeout", "2"});  // the plug-in's hang limit with it
    StartService();
    EXPECT_EQ(Chat("bob", "robot2", {"hello"}, 2),
              (std::vector<std::string>{"robot2: script hello", "robot2: quick"}));
    Chat("alice", "robot1", {"!hang"}, 0, 5);
    const std::string hung = "plugin.so has not returned from Process for ";
    ASSERT_TRUE(WaitUntil([&] { return Log().find(hung) != std::string::npos; })) << Log();
    // Without the bypass: no answer at all while the call hangs.
    EXPECT_EQ(Chat("bob", "robot2", {"hello", "again"}, 2, 10),
              (std::vector<std::string>{"robot2: script hello", "robot2: script again"}));
    std::ofstream(Home + "plugin/release").flush();
    ASSERT_TRUE(WaitUntil([&] {
        return Log().find("returned from Process after") != std::string::npos;
    })) << Log();
    EXPECT_EQ(Chat("bob", "robot2", {"back"}, 2),
              (std::vector<std::string>{"robot2: script back", "robot2: quick"}));
    EXPECT_EQ(StopService(), 0);
    const std::string log = Log();
    EXPECT_EQ(Count(log, hung), 1) << log;
    EXPECT_EQ(Count(log, "returned from Process after"), 1) << log;
}
