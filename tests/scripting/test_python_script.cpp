#include <chrono>
#include <cstdint>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "scripting/PythonTestSupport.hpp"
#include "scripting/f_IMPythonScript.hpp"

namespace vesk::test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// This is the whole of what an owner is told. The tests compare it exactly, so the traceback must
// go to the log and not into the chat.
const char* const ErrorLine = "*** An error has occurred in the python script";

// What one run of a script leaves on the default message record.
struct TEffectCase {
    // Becomes the last part of the test's name, so it has to be unique in its table and may hold
    // only characters that gtest accepts there.
    const char* Name;
    const char* Script;
    TStringList Answers;
    // The defaults from here on are those of a record no script has touched, so a case spells out
    // values only as far as the last one it changes.
    bool IsAlice = false;
    bool DoNotSend = false;
    std::string Status{};
    // Unsigned as in the record, while the script sees a signed number: -5 is stored as 4294967291
    // and read back as -5.
    std::uint32_t Time = 0;
};

class ScriptEffects : public PythonHostTest, public ::testing::WithParamInterface<TEffectCase> {};

TEST_P(ScriptEffects, ChangeTheRecordAsTheScriptSays) {
    const TEffectCase& c = GetParam();
    TIMPythonScript host(c.Script, "effects.py", *Logger);
    TIMTransmitPacket packet = MessagePacket();
    host.RunScript(packet);
    const TIMContactInfo& record = *packet.ContactInfo;
    EXPECT_THAT(record.Answers, ElementsAreArray(c.Answers));
    EXPECT_EQ(record.IsAlice, c.IsAlice);
    EXPECT_EQ(record.DoNotSend, c.DoNotSend);
    EXPECT_EQ(record.Status, c.Status);
    EXPECT_EQ(record.Time, c.Time);
    // The read-only fields never change.
    EXPECT_EQ(record.UserID, "alice");
    EXPECT_EQ(record.RobotID, "robot1");
    EXPECT_EQ(record.Owner, "boss");
    EXPECT_EQ(record.RAWInstantMessage, "hello world");
    EXPECT_EQ(record.Provider, ptYahoo);
    EXPECT_EQ(record.Introduce, TIntroduce::Seen);
    EXPECT_EQ(record.HWNDApp, 77);
    EXPECT_THAT(record.ListParam, ElementsAre("hello", "world"));
    EXPECT_THAT(LogLines("Error in Script"), IsEmpty());
}

// Some rules these cases fix: InstantMessage returns the index of the line it added, so two calls
// give 0 and 1. Value is found in any mix of capitals, as value, VALUE and vAlUe show. IsAlice
// takes any truth value, and Status turns the number 42 into "42". Assigning to a read-only
// variable is ignored without an error, so the script goes on and still reads the old value.
// sys.exit() without a code ends the run quietly and keeps the lines sent before it.
INSTANTIATE_TEST_SUITE_P(
    Python, ScriptEffects,
    ::testing::Values(
        TEffectCase{"TwoLinesInOrder",
                    "import Vesk\nVesk.InstantMessage('first')\nVesk.InstantMessage('second')\n",
                    {"first", "second"}},
        TEffectCase{"InstantMessageAnswersTheLineIndex",
                    "import Vesk\na = Vesk.InstantMessage('x')\nb = Vesk.InstantMessage('y')\n"
                    "Vesk.InstantMessage(repr((a, b)))\n",
                    {"x", "y", "(0, 1)"}},
        TEffectCase{"NoScriptOutputLeavesTheRecordAlone", "x = 1\n", {}},
        TEffectCase{"IsAlice", "IsAlice.Value = True\n", {}, true},
        TEffectCase{"IsAliceTakesAnyTruthValue", "IsAlice.value = 'yes'\n", {}, true},
        TEffectCase{"DoNotSendKeepsTheLinesButFlagsThem",
                    "import Vesk\nVesk.InstantMessage('quiet')\nDoNotSend.VALUE = 1\n",
                    {"quiet"},
                    false,
                    true},
        TEffectCase{
            "Status", "Status.Value = 'Out for lunch'\n", {}, false, false, "Out for lunch"},
        TEffectCase{"StatusFromANumber", "Status.vAlUe = 42\n", {}, false, false, "42"},
        TEffectCase{"TimeIsASigned32BitInteger",
                    "import Vesk\nTime.Value = -5\nVesk.InstantMessage(str(Time.Value))\n",
                    {"-5"},
                    false,
                    false,
                    "",
                    static_cast<std::uint32_t>(-5)},
        TEffectCase{"ReadsEveryField",
                    "import Vesk\n"
                    "Vesk.InstantMessage('|'.join(repr(v.Value) for v in (UserID, HWNDApp, "
                    "RobotID, RAWInstantMessage, Owner, Provider, VeskState, Time, Introduce, "
                    "Status, DoNotSend, IsAlice)))\n",
                    {"'alice'|77|'robot1'|'hello world'|'boss'|1|None|0|1|''|False|False"}},
        TEffectCase{"Words",
                    "import Vesk\nn = Vesk.ListParamCount()\n"
                    "Vesk.InstantMessage('%d %s %s' % (n, Vesk.ListParam(0), Vesk.ListParam(1)))\n",
                    {"2 hello world"}},
        TEffectCase{"ReadOnlyAssignmentsChangeNothing",
                    "import Vesk\n"
                    "UserID.Value = 'mallory'\nHWNDApp.Value = 1\nRobotID.Value = 'x'\n"
                    "RAWInstantMessage.Value = 'x'\nOwner.Value = 'mallory'\nProvider.Value = 9\n"
                    "VeskState.Value = 3\nIntroduce.Value = 9\n"
                    "Vesk.InstantMessage('%s %s %s %r' % (UserID.Value, Owner.Value, "
                    "Provider.Value, VeskState.Value))\n",
                    {"alice boss 1 None"}},
        TEffectCase{"AQuietExitEndsTheRun",
                    "import sys, Vesk\nVesk.InstantMessage('a')\nsys.exit()\n"
                    "Vesk.InstantMessage('b')\n",
                    {"a"}},
        TEffectCase{"VariablesPrintTheirValue",
                    "import Vesk\nVesk.InstantMessage(str(UserID) + ' ' + repr(Introduce))\n",
                    {"alice <Vesk variable 1>"}}),
    [](const auto& info) { return std::string(info.param.Name); });

// A script that fails: owners get the error line, others do not; the lines before the failure
// stay; the log gets one line with the traceback.
struct TErrorCase {
    const char* Name;
    const char* Script;
    // Lines the script sends before it fails. They stay in the answers, and for an owner the error
    // line comes after them.
    TStringList AnswersBefore;
    // A part of the log line that is particular to this failure, such as the exception's name or
    // its place in the script.
    const char* LogMentions;
};

class ScriptErrors : public PythonHostTest, public ::testing::WithParamInterface<TErrorCase> {};

TEST_P(ScriptErrors, OwnerIsToldAndTheLogGetsTheTraceback) {
    const TErrorCase& c = GetParam();
    TIMPythonScript host(c.Script, "failing.py", *Logger);

    TIMTransmitPacket stranger = MessagePacket();
    host.RunScript(stranger);
    EXPECT_THAT(stranger.ContactInfo->Answers, ElementsAreArray(c.AnswersBefore));

    TIMTransmitPacket owner = MessagePacket(MakeOwner);
    host.RunScript(owner);
    TStringList expected = c.AnswersBefore;
    expected.push_back(ErrorLine);
    EXPECT_THAT(owner.ContactInfo->Answers, ElementsAreArray(expected));

    // The second run meets the same error: it is counted, not written again.
    const auto lines = LogLines("Error in Script !");
    ASSERT_THAT(lines, SizeIs(1));
    for (const auto& line : lines) {
        EXPECT_THAT(line, HasSubstr("Error in Script ! "));
        EXPECT_THAT(line, HasSubstr(c.LogMentions));
        EXPECT_EQ(line.find('\n'), std::string::npos);
    }
}

// Some limits behind these cases: the default record has two words, so ListParam accepts 0 and 1
// and fails at 2 and at -1. Time holds 32 bits, so 2 ** 40 does not fit and raises an
// OverflowError instead of being cut off. sys.exit(3) counts as a failure because of its code,
// unlike the plain sys.exit() of the effects table. The script with a syntax error can still be
// made into a host; the error shows when it is run.
INSTANTIATE_TEST_SUITE_P(
    Python, ScriptErrors,
    ::testing::Values(
        TErrorCase{"Raise",
                   "import Vesk\nVesk.InstantMessage('before')\nraise ValueError('boom')\n"
                   "Vesk.InstantMessage('after')\n",
                   {"before"},
                   "line 3, in <module> | "},
        TErrorCase{"ListParamPastTheEnd", "import Vesk\nVesk.ListParam(2)\n", {}, "IndexError"},
        TErrorCase{"ListParamNegative", "import Vesk\nVesk.ListParam(-1)\n", {}, "IndexError"},
        TErrorCase{"InstantMessageNeedsAString",
                   "import Vesk\nVesk.InstantMessage(5)\n",
                   {},
                   "TypeError: InstantMessage() argument 1 must be str, not int"},
        TErrorCase{"InstantMessageNeedsOneArgument",
                   "import Vesk\nVesk.InstantMessage('a', 'b')\n",
                   {},
                   "TypeError"},
        TErrorCase{
            "ListParamNeedsAnInteger", "import Vesk\nVesk.ListParam('0')\n", {}, "TypeError"},
        TErrorCase{"ListParamCountTakesNoArgument",
                   "import Vesk\nVesk.ListParamCount(1)\n",
                   {},
                   "TypeError"},
        TErrorCase{"TimeNeedsAnInteger", "Time.Value = 'soon'\n", {}, "TypeError"},
        TErrorCase{"TimeBeyond32Bits", "Time.Value = 2 ** 40\n", {}, "OverflowError"},
        TErrorCase{"VariablesHaveOnlyValue", "UserID.Text = 'x'\n", {}, "AttributeError"},
        TErrorCase{"ExitWithAFailureCode", "import sys\nsys.exit(3)\n", {}, "SystemExit: 3"},
        TErrorCase{"SyntaxError", "import Vesk\nif True\n    pass\n", {}, "SyntaxError"}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST_F(PythonHostTest, SyntaxErrorFailsEveryRun) {
    TIMPythonScript host("import Vesk\nVesk.InstantMessage('never'\n", "broken.py", *Logger);
    for (int run = 0; run < 3; ++run) {
        TIMTransmitPacket packet = MessagePacket(MakeOwner);
        host.RunScript(packet);
        EXPECT_THAT(packet.ContactInfo->Answers, ElementsAre(ErrorLine));
    }
    const auto lines = LogLines("Error in Script !");
    ASSERT_THAT(lines, SizeIs(1));  // the same error again is only counted
    EXPECT_THAT(lines[0], HasSubstr("broken.py"));
}

TEST_F(PythonHostTest, RunPastTheTimeLimitIsInterruptedLikeAFailure) {
    struct Case {
        const char* Name;
        const char* Script;
    } cases[] = {
        {"endless loop", "import Vesk\nVesk.InstantMessage('started')\nwhile True:\n    pass\n"},
        // Catching the interruption once does not help: it comes again a second later.
        {"catching loop",
         "import Vesk\nVesk.InstantMessage('started')\ntry:\n    while True:\n        pass\n"
         "except TimeoutError:\n    pass\nwhile True:\n    pass\n"},
    };
    for (const auto& c : cases) {
        TIMPythonScript host(c.Script, "slow.py", *Logger);
        host.SetTimeLimit(std::chrono::milliseconds(200));
        TIMTransmitPacket owner = MessagePacket(MakeOwner);
        host.RunScript(owner);
        EXPECT_THAT(owner.ContactInfo->Answers, ElementsAre("started", ErrorLine)) << c.Name;
        // The next run has its full time again and nothing left over from the last one.
        TIMPythonScript quick("import Vesk\nVesk.InstantMessage('done')\n", "quick.py", *Logger);
        TIMTransmitPacket next = MessagePacket(MakeOwner);
        quick.RunScript(next);
        EXPECT_THAT(next.ContactInfo->Answers, ElementsAre("done")) << c.Name;
    }
    const auto lines = LogLines("Error in Script !");
    ASSERT_THAT(lines, SizeIs(2));
    for (const auto& line : lines) EXPECT_THAT(line, HasSubstr("timed out after 200 ms"));
}

TEST_F(PythonHostTest, GlobalsPersistBetweenRuns) {
    TIMPythonScript host(
        "import Vesk\n"
        "try:\n    count += 1\nexcept NameError:\n    count = 1\n"
        "seen = globals().setdefault('seen', {})\n"
        "seen[UserID.Value] = seen.get(UserID.Value, 0) + 1\n"
        "Vesk.InstantMessage('%d %d' % (count, seen[UserID.Value]))\n",
        "counter.py", *Logger);
    TStringList answers;
    for (const char* user : {"alice", "bob", "alice"}) {
        TIMTransmitPacket packet = MessagePacket([&](TIMContactInfo& r) { r.UserID = user; });
        host.RunScript(packet);
        ASSERT_THAT(packet.ContactInfo->Answers, SizeIs(1));
        answers.push_back(packet.ContactInfo->Answers[0]);
    }
    EXPECT_THAT(answers, ElementsAre("1 1", "2 1", "3 2"));
}

TEST_F(PythonHostTest, RebindingAVariableNameLastsOnlyOneRun) {
    TIMPythonScript host("import Vesk\nVesk.InstantMessage(UserID.Value)\nUserID = 'gone'\n",
                         "rebind.py", *Logger);
    for (int run = 0; run < 2; ++run) {
        TIMTransmitPacket packet = MessagePacket();
        host.RunScript(packet);
        EXPECT_THAT(packet.ContactInfo->Answers, ElementsAre("alice"));
    }
    EXPECT_THAT(LogLines("Error in Script"), IsEmpty());
}

TEST_F(PythonHostTest, TimerRecordHasNoUserAndNoWords) {
    TIMPythonScript host(
        "import Vesk\n"
        "Vesk.InstantMessage('[%s] %d %d' % (UserID.Value, Vesk.ListParamCount(), "
        "Introduce.Value))\n"
        "Vesk.ListParam(0)\n",
        "timer.py", *Logger);
    TIMTransmitPacket packet = MessagePacket([](TIMContactInfo& r) {
        r.Flags = cfTimer;
        r.UserID.clear();
        r.Introduce = TIntroduce::None;
        r.RAWInstantMessage.clear();
        r.MessageText.clear();
        r.ListParam.clear();
    });
    host.RunScript(packet);
    EXPECT_THAT(packet.ContactInfo->Answers, ElementsAre("[] 0 0"));
    const auto lines = LogLines("Error in Script !");
    ASSERT_THAT(lines, SizeIs(1));
    EXPECT_THAT(lines[0], HasSubstr("IndexError"));
}

TEST_F(PythonHostTest, BytesThatAreNotUtf8GoBackUnchanged) {
    TIMPythonScript host(
        "import Vesk\nVesk.InstantMessage(RAWInstantMessage.Value)\n"
        "Vesk.InstantMessage(UserID.Value.upper())\nStatus.Value = RAWInstantMessage.Value\n",
        "bytes.py", *Logger);
    TIMTransmitPacket packet = MessagePacket([](TIMContactInfo& r) {
        r.RAWInstantMessage = "caf\xe9 \xff";
        r.UserID = "jos\xc3\xa9";
    });
    host.RunScript(packet);
    EXPECT_THAT(packet.ContactInfo->Answers, ElementsAre("caf\xe9 \xff", "JOS\xc3\x89"));
    EXPECT_EQ(packet.ContactInfo->Status, "caf\xe9 \xff");
    EXPECT_THAT(LogLines("Error in Script"), IsEmpty());
}

TEST_F(PythonHostTest, ModuleFunctionsCarryTheirDocumentation) {
    TIMPythonScript host(
        "import Vesk\n"
        "for f in (Vesk.InstantMessage, Vesk.ListParam, Vesk.ListParamCount):\n"
        "    Vesk.InstantMessage(f.__doc__)\n",
        "doc.py", *Logger);
    TIMTransmitPacket packet = MessagePacket();
    host.RunScript(packet);
    EXPECT_THAT(packet.ContactInfo->Answers,
                ElementsAre("Function InstantMessage(String)", "Function ListParam(Idx)",
                            "Function ListParamCount"));
}

TEST_F(PythonHostTest, DefaultHostReadsTheHomeScript) {
    WriteHomeScript("import Vesk\nVesk.InstantMessage('from home')\n");
    TIMPythonScript host(Home / "Scripts" / "Script.py", *Logger);
    TIMTransmitPacket packet = MessagePacket();
    host.RunScript(packet);
    EXPECT_THAT(packet.ContactInfo->Answers, ElementsAre("from home"));
    EXPECT_THAT(LogLines("Error in loading Script !"), IsEmpty());
}

TEST_F(PythonHostTest, MissingScriptRunsAnEmptyProgram) {
    TIMPythonScript host(Home / "Scripts" / "Script.py",
                         *Logger);  // no Scripts/Script.py in this home
    EXPECT_THAT(LogLines("Error in loading Script !"), SizeIs(1));
    TIMTransmitPacket packet = MessagePacket(MakeOwner);
    host.RunScript(packet);
    EXPECT_THAT(packet.ContactInfo->Answers, IsEmpty());
    EXPECT_FALSE(packet.ContactInfo->IsAlice);
    EXPECT_THAT(LogLines("Error in Script !"), IsEmpty());
}

TEST_F(PythonHostTest, UnreadableScriptIsReportedLikeAMissingOne) {
    TIMPythonScript host(Home / "Scripts", *Logger);  // a directory: opens, but cannot be read
    EXPECT_THAT(LogLines("Error in loading Script !"), SizeIs(1));
    TIMTransmitPacket packet = MessagePacket(MakeOwner);
    host.RunScript(packet);
    EXPECT_THAT(packet.ContactInfo->Answers, IsEmpty());
}

}  // namespace
}  // namespace vesk::test
