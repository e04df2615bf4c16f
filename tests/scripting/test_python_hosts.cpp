#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "scripting/PythonTestSupport.hpp"
#include "scripting/f_IMPythonScript.hpp"

namespace vesk::test {
namespace {

using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The first run finds no count and sets it to 1, and each later run adds one. The answer therefore
// tells how many runs these globals have seen.
const char* const CounterScript =
    "import Vesk\n"
    "try:\n    count += 1\nexcept NameError:\n    count = 1\n"
    "Vesk.InstantMessage(str(count))\n";

// Makes a new record for each call, so that only the host carries anything from one call to the
// next. Gives the first answer, or an empty string when the script sent none.
std::string RunOnce(TIMPythonScript& host) {
    TIMTransmitPacket packet = MessagePacket();
    host.RunScript(packet);
    return packet.ContactInfo->Answers.empty() ? "" : packet.ContactInfo->Answers.front();
}

TEST_F(PythonHostTest, EachHostHasItsOwnGlobals) {
    TIMPythonScript first(CounterScript, "first.py", *Logger);
    TIMPythonScript second(CounterScript, "second.py", *Logger);
    EXPECT_EQ(RunOnce(first), "1");
    EXPECT_EQ(RunOnce(first), "2");
    EXPECT_EQ(RunOnce(second), "1");
    EXPECT_EQ(RunOnce(first), "3");
}

TEST_F(PythonHostTest, InterpreterOutlivesEveryHost) {
    // Robots are started and stopped again and again in one process.
    for (int round = 0; round < 20; ++round) {
        TIMPythonScript host(CounterScript, "round.py", *Logger);
        ASSERT_EQ(RunOnce(host), "1") << "round " << round;
    }
    auto survivor = std::make_unique<TIMPythonScript>(CounterScript, "survivor.py", *Logger);
    {
        TIMPythonScript shortLived("def f():\n    return f\nkeep = f\n", "cycle.py", *Logger);
        RunOnce(shortLived);
    }
    EXPECT_EQ(RunOnce(*survivor), "1");
    EXPECT_THAT(LogLines("Error in Script"), IsEmpty());
}

TEST_F(PythonHostTest, RunsFromOneThreadAfterAnother) {
    TIMPythonScript host(CounterScript, "threads.py", *Logger);
    std::vector<std::string> answers;
    for (int turn = 0; turn < 3; ++turn) {
        std::jthread worker([&] { answers.push_back(RunOnce(host)); });
    }
    answers.push_back(RunOnce(host));  // and the thread that made the host
    EXPECT_THAT(answers, ElementsAre("1", "2", "3", "4"));
}

// Long scripts on two threads: the GIL passes between them mid-run, and each run must keep
// working on its own record.
TEST_F(PythonHostTest, HostsOnTwoThreadsAtOnceKeepTheirOwnRecords) {
    const char* script =
        "import Vesk\n"
        "total = 0\n"
        "for i in range(20000):\n"
        "    total += Vesk.ListParamCount() + len(UserID.Value)\n"
        "Vesk.InstantMessage('%s %d' % (UserID.Value, total))\n";
    TIMPythonScript first(script, "first.py", *Logger);
    TIMPythonScript second(script, "second.py", *Logger);
    auto worker = [](TIMPythonScript& host, const std::string& user, std::size_t words,
                     std::vector<std::string>& answers) {
        for (int run = 0; run < 10; ++run) {
            TIMTransmitPacket packet = MessagePacket([&](TIMContactInfo& r) {
                r.UserID = user;
                r.ListParam.assign(words, "w");
            });
            host.RunScript(packet);
            answers.insert(answers.end(), packet.ContactInfo->Answers.begin(),
                           packet.ContactInfo->Answers.end());
        }
    };
    std::vector<std::string> firstAnswers;
    std::vector<std::string> secondAnswers;
    {
        std::jthread a(worker, std::ref(first), "ann", 1, std::ref(firstAnswers));
        std::jthread b(worker, std::ref(second), "bartholomew", 3, std::ref(secondAnswers));
    }
    EXPECT_THAT(firstAnswers, ::testing::SizeIs(10));
    EXPECT_THAT(firstAnswers, Each(std::string("ann ") + std::to_string(20000 * (1 + 3))));
    EXPECT_THAT(secondAnswers, ::testing::SizeIs(10));
    EXPECT_THAT(secondAnswers,
                Each(std::string("bartholomew ") + std::to_string(20000 * (3 + 11))));
    EXPECT_THAT(LogLines("Error in Script"), IsEmpty());
}

TEST_F(PythonHostTest, OneHostCalledFromTwoThreadsRunsOneAtATime) {
    TIMPythonScript host(
        "import Vesk\n"
        "try:\n    count += 1\nexcept NameError:\n    count = 1\n"
        "mine = count\n"
        "for i in range(2000):\n    pass\n"
        "Vesk.InstantMessage(str(count == mine))\n",
        "shared.py", *Logger);
    std::vector<std::string> left;
    std::vector<std::string> right;
    {
        std::jthread a([&] {
            for (int i = 0; i < 50; ++i) left.push_back(RunOnce(host));
        });
        std::jthread b([&] {
            for (int i = 0; i < 50; ++i) right.push_back(RunOnce(host));
        });
    }
    EXPECT_THAT(left, Each(std::string("True")));
    EXPECT_THAT(right, Each(std::string("True")));
    EXPECT_EQ(RunOnce(host), "True");
    EXPECT_THAT(LogLines("Error in Script"), IsEmpty());
}

// Once a run has taken OverlapAfter, a run on another thread starts beside it: here the second
// run releases the first, which would otherwise loop to its time limit. Each sees its own record.
TEST_F(PythonHostTest, ARunThatTakesLongLetsAnotherThreadRunBesideIt) {
    TIMPythonScript host(
        "import Vesk\n"
        "if 'released' not in globals():\n    released = False\n"
        "if Vesk.ListParam(0) == 'wait':\n"
        "    while not released:\n        pass\n"
        "    Vesk.InstantMessage('released ' + UserID.Value)\n"
        "else:\n"
        "    released = True\n"
        "    Vesk.InstantMessage('release ' + UserID.Value)\n",
        "overlap.py", *Logger);
    host.SetTimeLimit(std::chrono::seconds(30));
    host.SetOverlapAfter(std::chrono::milliseconds(50));
    auto run = [&host](const std::string& user, const std::string& word) {
        TIMTransmitPacket packet = MessagePacket([&](TIMContactInfo& r) {
            r.UserID = user;
            r.ListParam = {word};
        });
        host.RunScript(packet);
        return packet.ContactInfo->Answers;
    };
    TStringList waiting;
    std::jthread first([&] { waiting = run("ann", "wait"); });
    // Whichever starts first, the two runs end: "go" either runs before "wait" or beside it.
    EXPECT_THAT(run("bob", "go"), ElementsAre("release bob"));
    first.join();
    EXPECT_THAT(waiting, ElementsAre("released ann"));
    EXPECT_THAT(LogLines("Error in Script"), IsEmpty());
}

// A variable the script keeps past its run (here in a module everybody shares) must not reach
// a record that has moved on.
TEST_F(PythonHostTest, VariableKeptPastItsRunRaisesInsteadOfReadingAStaleRecord) {
    TIMPythonScript keeper("import Vesk\nVesk.kept = UserID\n", "keeper.py", *Logger);
    RunOnce(keeper);
    TIMPythonScript reader(
        "import Vesk\n"
        "try:\n    Vesk.kept.Value\nexcept RuntimeError:\n    Vesk.InstantMessage('stale')\n",
        "reader.py", *Logger);
    EXPECT_EQ(RunOnce(reader), "stale");
}

}  // namespace
}  // namespace vesk::test
