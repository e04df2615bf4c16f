// The dispatcher with the embedded Python host: its workers run one script host, so a script
// that loops to its time limit for one sender holds neither the built-in commands nor the other
// senders, and each run sees its own record.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "conversation/DispatcherFixture.hpp"
#include "scripting/f_IMPythonScript.hpp"
#include "storage/Metrics.hpp"

using namespace vesk;
using namespace vesk::test;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

namespace {

// "spin" loops until the time limit interrupts it, checking all the while that the record it
// sees is still its own although other runs of the same host interleave with it.
const char* const kSpinScript = R"(import Vesk

def handle():
    if Vesk.ListParamCount() > 0 and Vesk.ListParam(0) == "spin":
        me = UserID.Value
        while True:
            if UserID.Value != me:
                Vesk.InstantMessage("saw " + UserID.Value)
                return
    Vesk.InstantMessage("hi " + UserID.Value)

handle()
)";

std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto p = text.find(part); p != std::string::npos; p = text.find(part, p + 1)) ++n;
    return n;
}

class PythonDispatcherTest : public DispatcherTest {
  protected:
    void StartPython(const std::string& source, std::chrono::milliseconds limit,
                     TIMProcessOptions options = {}) {
        auto host = std::make_unique<TIMPythonScript>(source, "Script.py", *Home.Logger);
        host->SetTimeLimit(limit);
        Process = std::make_unique<TIMProcess>(Dispatch, Alice, Service, std::move(host), nullptr,
                                               *Home.Logger, options);
    }
    void Push(const std::string& text, const std::string& user) {
        Dispatch->Push(NewTransmitPacket(Reply, Message(text, user == "boss", "robot1", user)));
    }
    // The next packets handed back, as user and answers.
    std::vector<std::string> Next(int count) {
        std::vector<std::string> got;
        for (int i = 0; i < count; ++i) {
            auto p = Await(*Reply);
            if (!p) {
                ADD_FAILURE() << "no packet arrived";
                break;
            }
            std::string line = p->ContactInfo->UserID + ":";
            for (const auto& answer : p->ContactInfo->Answers) line += " " + answer;
            got.push_back(line);
        }
        return got;
    }
};

TEST_F(PythonDispatcherTest, AScriptLoopingToItsLimitHoldsNeitherCommandsNorOtherSenders) {
    StartPython(kSpinScript, 3000ms, {.SlowRun = 3000ms, .SlowSenderBlock = 60s});
    Push("spin", "slow");
    Push("hello", "quick");
    Push("/date", "other");
    Push("hello", "second");
    // The others are answered before the looping run ends, each with its own name.
    const std::vector<std::string> first = Next(3);
    EXPECT_THAT(first, UnorderedElementsAre(
                           "other: Gregorian : " + FormatDateTime("yyyy/mm/dd", DateTimeNow()),
                           "quick: hi quick", "second: hi second"));
    // The looping run never saw another record, and ended at its limit.
    EXPECT_THAT(Next(1), ElementsAre("slow:"));
    const std::string log = Home.Log();
    EXPECT_EQ(Count(log, "timed out after 3000 ms"), 1u) << log;
    EXPECT_NE(log.find("User : slow blocked for 60 s"), std::string::npos) << log;
}

TEST_F(PythonDispatcherTest, TwoLoopingSendersEachEndAtTheirLimit) {
    const auto timeoutsBefore = Metrics().ScriptTimeouts.load();
    StartPython(kSpinScript, 1000ms);
    Push("spin", "slow1");
    Push("spin", "slow2");
    Push("hello", "quick");
    EXPECT_THAT(Next(1), ElementsAre("quick: hi quick"));
    EXPECT_THAT(Next(2), UnorderedElementsAre("slow1:", "slow2:"));
    // The interruption of one run never lands in the next run on that thread.
    Push("hello", "slow1");
    EXPECT_THAT(Next(1), ElementsAre("slow1: hi slow1"));
    // (The log writes the second, identical line as a repeat count later.)
    EXPECT_EQ(Metrics().ScriptTimeouts.load() - timeoutsBefore, 2u);
    EXPECT_NE(Home.Log().find("timed out after 1000 ms"), std::string::npos);
}

// A script declines timer records by setting VeskTimerTicks to False; the dispatcher then spares
// it those runs. Anything else, or no such name, keeps every run.
TEST_F(PythonDispatcherTest, TimerRecordsRunTheScriptUnlessItDeclinesThem) {
    struct Case {
        std::string Declaration;
        std::string Runs;  // what the user message counts after four timer records
    };
    const Case cases[] = {
        {"", "5"},
        {"VeskTimerTicks = False\n", "2"},
        {"VeskTimerTicks = 0\n", "5"},
        {"VeskTimerTicks = True\n", "5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Declaration);
        StartPython(
            "import Vesk\n"
            "try:\n    runs += 1\nexcept NameError:\n    runs = 1\n" +
                c.Declaration + "if UserID.Value:\n    Vesk.InstantMessage(str(runs))\n",
            5000ms);
        for (int tick = 0; tick < 4; ++tick) {
            auto r = Message("");
            r->UserID.clear();
            r->Flags = cfTimer;
            auto p = Send(std::move(r));
            ASSERT_TRUE(p);
            EXPECT_THAT(p->ContactInfo->Answers, IsEmpty());
        }
        EXPECT_THAT(Answers("count"), ElementsAre(c.Runs));
        Process.reset();
    }
}

}  // namespace

namespace {

// Slow senders together hold every worker but one: the last is kept for the senders whose runs
// are quick, so four senders looping to the limit leave a known quick sender answered at once.
TEST_F(PythonDispatcherTest, SlowSendersLeaveAWorkerForTheQuickOnes) {
    StartPython(kSpinScript, 3000ms, {.Workers = 4});
    Push("hello", "quick");
    EXPECT_THAT(Next(1), ElementsAre("quick: hi quick"));
    for (const char* slow : {"slow1", "slow2", "slow3", "slow4"}) Push("spin", slow);
    // Long enough for the looping runs to take every worker they may (one a quarter second).
    std::this_thread::sleep_for(1500ms);
    Push("hello", "quick");
    Push("hello", "quick");
    // Answered before any looping run ends.
    EXPECT_THAT(Next(2), ElementsAre("quick: hi quick", "quick: hi quick"));
    EXPECT_THAT(Next(4), UnorderedElementsAre("slow1:", "slow2:", "slow3:", "slow4:"));
}

}  // namespace
