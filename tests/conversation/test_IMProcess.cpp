/*
 * Exercises the dispatcher through the queues around it: a test starts it, pushes or sends contact
 * records, and checks the packets that come back, the script's runs, the broadcasts and the log.
 * The first tests cover the built-in commands and their argument errors, then who may use them,
 * suspension, and routing to the script, the service queue or the chat engine's queue. The later
 * ones close a gate in the script to hold a run in progress, queue more records behind it, and
 * check turn order, blocking, backlog limits and overlapping workers. Those depend on the first
 * run being inside the script before the rest is pushed. Joining words and formatting uptime are
 * tested directly, without a dispatcher.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <map>
#include <numeric>

#include "conversation/DispatcherFixture.hpp"
#include "conversation/PersianDate.hpp"

using namespace vesk;
using namespace vesk::test;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// Expected ahead of the current date when the date argument cannot be used; the conversion then
// falls back to today instead of giving up.
const std::string kHint = "Please use the format : yyyy/mm/dd";

// Reads the clock at every call, so two calls around midnight can differ; the tests that compare
// with it have to allow for that or accept the small risk.
std::string Today() {
    return FormatDateTime("yyyy/mm/dd", DateTimeNow());
}
std::string SolarToday() {
    return SolarDateText(DateTimeNow());
}

// "yyyy/mm/dd hh:nn:ss" back to a date-time.
TDateTime ParseStamp(const std::string& text) {
    TDateParts p;
    // Receives a character only if something follows the seconds, which is how trailing text is
    // detected.
    char tail = 0;
    // A complete stamp gives exactly 6 conversions. Fewer means that a field is missing, and 7
    // means that %c matched something after the seconds, so "2009/03/21 10:20:30x" is refused too.
    if (std::sscanf(text.c_str(), "%d/%d/%d %d:%d:%d%c", &p.Year, &p.Month, &p.Day, &p.Hour,
                    &p.Minute, &p.Second, &tail) != 6)
        throw std::invalid_argument("not a time stamp: " + text);
    return EncodeDateTime(p);
}

// "hh:nn.ss"
bool IsUptime(const std::string& s) {
    // Each '0' stands for any digit and the other characters must match as they are: "01:23.45"
    // passes, "1:23.45" fails on its length and "01.23.45" on its third character.
    const std::string shape = "00:00.00";
    if (s.size() != shape.size()) return false;
    // The cast to unsigned char is needed because isdigit has undefined behaviour for a negative
    // char.
    for (size_t i = 0; i < s.size(); ++i)
        if (shape[i] == '0' ? !std::isdigit(static_cast<unsigned char>(s[i])) : s[i] != shape[i])
            return false;
    return true;
}

}  // namespace

TEST_F(DispatcherTest, DateAnswers) {
    Start();
    struct Case {
        std::string Text;
        // A function and not a fixed list, because today's date has to be worked out when the
        // answer is checked, not when the table is built.
        std::function<TStringList()> Expected;
    };
    // "gs" converts Gregorian to solar and "sg" the other way; without either the answer is
    // today's Gregorian date. The pair 1387/12/30 and 1388/01/01 crosses a solar new year, on
    // 2009/03/20 and 2009/03/21. The surplus digit in "1388/01/015" is ignored, so it answers as
    // 1388/01/01 does. The incomplete "1388/1/" gives today without the hint, whereas "notadate"
    // and the impossible 2009/02/30 give the hint first. An unknown direction, or a date without
    // one, gets no answer at all.
    const std::vector<Case> cases = {
        {"/date", [] { return TStringList{"Gregorian : " + Today()}; }},
        {"/DATE", [] { return TStringList{"Gregorian : " + Today()}; }},
        {"/Date", [] { return TStringList{"Gregorian : " + Today()}; }},
        {"/date sg", [] { return TStringList{"Gregorian : " + Today()}; }},
        {"/date gs", [] { return TStringList{"Solar : " + SolarToday()}; }},
        {"/date GS 2009/03/21", [] { return TStringList{"Solar : 1388/01/01"}; }},
        {"/date gs 2000/01/01", [] { return TStringList{"Solar : 1378/10/11"}; }},
        {"/date sg 1388/01/01", [] { return TStringList{"Gregorian : 2009/03/21"}; }},
        {"/date sg 1387/12/30", [] { return TStringList{"Gregorian : 2009/03/20"}; }},
        {"/date SG 1388/01/015", [] { return TStringList{"Gregorian : 2009/03/21"}; }},
        {"/date sg 1388/1/", [] { return TStringList{"Gregorian : " + Today()}; }},
        {"/date gs notadate",
         [] {
             return TStringList{kHint, "Solar : " + SolarToday()};
         }},
        {"/date gs 2009/02/30",
         [] {
             return TStringList{kHint, "Solar : " + SolarToday()};
         }},
        {"/date sg abcd/01/01",
         [] {
             return TStringList{kHint, "Gregorian : " + Today()};
         }},
        {"/date sg 99999/01/01",
         [] {
             return TStringList{kHint, "Gregorian : " + Today()};
         }},
        {"/date xyz", [] { return TStringList{}; }},
        {"/date 1388/01/01", [] { return TStringList{}; }},
        {"/dates", [] { return TStringList{"script"}; }},  // ordinary text
    };
    for (const auto& c : cases) {
        // Taken both before and after the answer, so that a run across midnight matches one of the
        // two.
        const TStringList before = c.Expected();
        const TStringList got = Answers(c.Text);
        const TStringList after = c.Expected();
        EXPECT_TRUE(got == before || got == after)
            << c.Text << " answered " << ::testing::PrintToString(got);
    }
}

TEST_F(DispatcherTest, TimeAnswersWithOffsets) {
    Start();
    struct Case {
        std::string Text;
        std::string Prefix;  // empty: the local server time
        // Expected distance from the base time; for an offset the base is UTC, for the bare
        // command it is local time.
        long long Minutes;
    };
    // A minus on the hour applies to the minutes as well: "-03:30" is -(3 * 60 + 30) = -210. It
    // must survive an hour of zero, so "-0:30" is -30 and not +30. The minutes may carry a sign of
    // their own, as in "+00:-30", and an offset may exceed a day: 48 hours are 2880 minutes. The
    // prefix repeats the argument exactly as it was typed.
    const Case cases[] = {
        {"/time", "Server Time : ", 0},
        {"/TIME +03:30", "Date & Time (+03:30) : ", 210},
        {"/time -03:30", "Date & Time (-03:30) : ", -210},
        {"/time 03:30", "Date & Time (03:30) : ", 210},
        {"/time -0:30", "Date & Time (-0:30) : ", -30},
        {"/time +00:-30", "Date & Time (+00:-30) : ", -30},
        {"/time +48:00", "Date & Time (+48:00) : ", 2880},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Text);
        const TStringList got = Answers(c.Text);
        ASSERT_EQ(got.size(), 1u);
        // rfind with position 0 can only match at the start, so this is a "starts with" check. It
        // has to stop the test on failure, since the next line cuts off the prefix by its length.
        ASSERT_EQ(got[0].rfind(c.Prefix, 0), 0u) << got[0];
        const TDateTime stamp = ParseStamp(got[0].substr(c.Prefix.size()));
        // The offsets count from UTC, so comparing them with local time would fail wherever the
        // server's zone is not UTC.
        const TDateTime base = c.Text == "/time" ? DateTimeNow() : DateTimeNowUtc();
        // A generous minute covers the time between the answer and this check.
        EXPECT_LT(std::fabs(stamp - (base + c.Minutes / 1440.0)), 60.0 / 86400) << got[0];
    }
}

TEST_F(DispatcherTest, BadTimeArguments) {
    Start();
    // In the rows below, an argument with characters other than digits, signs and a colon gets
    // these two lines; one made of the right characters that still gives no usable hour and minute
    // gets the other answer.
    const TStringList formatLines = {"Please use the format : /time [+/-Hour:Minute]",
                                     "For example : /Time +03:30 "};
    const TStringList what = {"What are you doing ?!"};
    // The large hours probe separate limits. 99999999999 exceeds a 32-bit integer; 999999999 fits,
    // but is some 114,000 years. -99999999 hours go back about 11,400 years. -2147483648 has no
    // positive counterpart in 32 bits, so code that negates the hour must not meet it unchecked.
    const std::pair<std::string, TStringList> cases[] = {
        {"/time abc", formatLines},
        {"/time +3:xx", formatLines},
        {"/time 3.5", formatLines},
        {"/time +3", what},
        {"/time :", what},
        {"/time 03:", what},
        {"/time :30", what},
        {"/time +03:30:00", what},
        {"/time +-3:00", what},
        {"/time +99999999999:00", what},  // does not fit the hour's integer
        {"/time +999999999:00", what},    // fits, but lands past year 9999
        {"/time -2147483648:00", what},   // the most negative hour
        {"/time -99999999:00", what},     // before year 1
        {"/time \"\"", what},             // an empty word
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(Answers(text), expected) << text;
}

TEST_F(DispatcherTest, OwnerCommands) {
    Start();
    struct Case {
        std::string Text;
        TStringList Expected;
        // Stays the sender's name except after a complete /send, which readdresses the record to
        // the named user.
        std::string UserID;  // where the answer goes
        std::string Status;
    };
    // Unquoted words are joined again with single blanks, while a quoted word keeps its inner
    // ones: "two  words" arrives with both blanks. "/send bob" has no text, so it neither answers
    // nor readdresses the record. "/plugin init" reports success even with no plug-in there, so
    // only the plain "/plugin" answer tells whether one is ready.
    const Case cases[] = {
        {"/send bob hello  big   world", {"<OWENER> hello big world"}, "bob", ""},
        {"/SEND bob \"two  words\"", {"<OWENER> two  words"}, "bob", ""},
        {"/send bob", {}, "boss", ""},
        {"/status Gone  fishing", {"OK , Status changed."}, "boss", "Gone fishing"},
        {"/status", {}, "boss", ""},
        {"/plugin", {"OK , plugin is not ready."}, "boss", ""},
        {"/plugin other", {"OK , plugin is not ready."}, "boss", ""},
        {"/plugin init", {"Ok , plugin is initialized."}, "boss", ""},
        {"/plugin FINAL", {"Ok , plugin is finalized."}, "boss", ""},
        {"/broadcast", {}, "boss", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Text);
        auto p = Send(c.Text, true);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->ContactInfo->Answers, c.Expected);
        EXPECT_EQ(p->ContactInfo->UserID, c.UserID);
        EXPECT_EQ(p->ContactInfo->Status, c.Status);
    }
    // Without a plug-in nothing was ever initialised: uptime counts from the service's start,
    // not from the zero date (which would show the time of day).
    const TStringList uptime = Answers("/uptime", true);
    ASSERT_EQ(uptime.size(), 1u);
    EXPECT_TRUE(IsUptime(uptime[0])) << uptime[0];
    // The hours must be zero, which holds because the dispatcher was started moments ago.
    EXPECT_EQ(uptime[0].substr(0, 3), "00:") << uptime[0];
    // A /broadcast without any text must not reach the starter.
    EXPECT_TRUE(Broadcasts.empty());
    EXPECT_THAT(Scripted->Snapshot(), IsEmpty());  // commands never reach the script
}

// The same words from someone who is not the owner go to the script like any message, and the
// record keeps its sender and its empty status.
TEST_F(DispatcherTest, OwnerCommandsFromOthersAreOrdinaryText) {
    Start();
    for (const char* text : {"/send bob hello", "/status away", "/plugin init", "/uptime",
                             "/broadcast hi all", "/suspend", "/resume"}) {
        SCOPED_TRACE(text);
        auto p = Send(text, false);
        ASSERT_TRUE(p);
        EXPECT_THAT(p->ContactInfo->Answers, ElementsAre("script"));
        EXPECT_EQ(p->ContactInfo->UserID, "visitor");
        EXPECT_EQ(p->ContactInfo->Status, "");
    }
    // One run for each of the seven texts above; extend both together.
    EXPECT_EQ(Scripted->Snapshot().size(), 7u);
    EXPECT_TRUE(Broadcasts.empty());
    // The non-owner's /suspend suspended nothing.
    EXPECT_THAT(Answers("/date"), ElementsAre("Gregorian : " + Today()));
}

TEST_F(DispatcherTest, BroadcastHandsItsArgumentsToTheStarter) {
    Start();
    auto p = Send(Message("/Broadcast hello   all \"of you\"", true, "robot7"));
    ASSERT_TRUE(p);
    EXPECT_THAT(p->ContactInfo->Answers, IsEmpty());
    // Must stop the test if nothing was recorded, because the lines below index the first entry.
    ASSERT_EQ(Broadcasts.size(), 1u);
    // The words after the command, joined with single blanks and without the quotes.
    EXPECT_EQ(Broadcasts[0].Text, "hello all of you");
    EXPECT_EQ(Broadcasts[0].Owner, "boss");
    EXPECT_EQ(Broadcasts[0].Robot, "robot7");
    EXPECT_EQ(Broadcasts[0].Provider, ptYahoo);
    // The starter is given the queue the command's own answer goes to, so that it knows where to
    // deliver.
    EXPECT_EQ(Broadcasts[0].Buffer, Reply);

    // A starter that fails does not stop the dispatcher; the command still comes back.
    BroadcastThrows = true;
    p = Send("/broadcast again", true);
    ASSERT_TRUE(p);
    EXPECT_THAT(p->ContactInfo->Answers, IsEmpty());
    EXPECT_THAT(Answers("/date"), ElementsAre("Gregorian : " + Today()));
    EXPECT_NE(Home.Log().find("Error in dispatcher: no database"), std::string::npos);
}

// One dispatcher serves every robot: a step's answers depend on what came before.
TEST_F(DispatcherTest, SuspendAndResume) {
    Start();
    struct Step {
        std::string Text;
        bool Owner;
        std::string Robot;
        std::function<TStringList()> Expected;
        // Whether this step must add a run of the script.
        bool Scripted;
    };
    // The owner's /suspend on robot1 silences robot2 as well. Meanwhile /date and /time go
    // unanswered even for the owner, but /send and /plugin still work. A second /suspend does not
    // stack: one /resume is enough, as robot1's /date shows next. A /resume while running gives
    // the usual answer and changes nothing.
    const std::vector<Step> steps = {
        {"/suspend", false, "robot1", [] { return TStringList{"script"}; }, true},
        {"/suspend", true, "robot1", [] { return TStringList{"Vesk is suspended"}; }, false},
        {"/date", false, "robot2", [] { return TStringList{}; }, false},
        {"/time", true, "robot2", [] { return TStringList{}; }, false},
        {"hello alice", false, "robot2", [] { return TStringList{}; }, false},
        {"/send bob hi", true, "robot2", [] { return TStringList{"<OWENER> hi"}; }, false},
        {"/plugin", true, "robot2", [] { return TStringList{"OK , plugin is not ready."}; }, false},
        {"/suspend", true, "robot2", [] { return TStringList{"Vesk is suspended"}; }, false},
        {"/resume", true, "robot2", [] { return TStringList{"Vesk is resume"}; }, false},
        {"/date", false, "robot1", [] { return TStringList{"Gregorian : " + Today()}; }, false},
        {"/resume", true, "robot1", [] { return TStringList{"Vesk is resume"}; }, false},
        {"hello", false, "robot1", [] { return TStringList{"script"}; }, true},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.Text + " from " + (s.Owner ? "the owner of " : "a user of ") + s.Robot);
        // Runs are compared as a difference within the step, because the script's list keeps
        // growing over the whole test.
        const size_t ran = Scripted->Snapshot().size();
        const TStringList before = s.Expected();
        auto p = Send(Message(s.Text, s.Owner, s.Robot));  // never the chat engine's queue
        ASSERT_TRUE(p);
        EXPECT_TRUE(p->ContactInfo->Answers == before || p->ContactInfo->Answers == s.Expected())
            << ::testing::PrintToString(p->ContactInfo->Answers);
        EXPECT_EQ(Scripted->Snapshot().size(), ran + (s.Scripted ? 1 : 0));
    }
    EXPECT_EQ(Alice->Count(), 0u);
}

// A record of the protocol kind must come back as it went in, whatever its text says and whether
// or not the dispatcher is suspended.
TEST_F(DispatcherTest, ProtocolRecordsPassUntouched) {
    Start();
    for (bool suspended : {false, true}) {
        SCOPED_TRACE(suspended ? "suspended" : "running");
        if (suspended) {
            ASSERT_THAT(Answers("/suspend", true), ElementsAre("Vesk is suspended"));
        }
        // As messages from the owner these would answer a date, suspend the dispatcher, reach the
        // chat engine and reach the service queue, so each one would show if the record's kind
        // were ignored.
        for (const char* text : {"/date", "/suspend", "hello alice", "/service weather x"}) {
            auto r = Message(text, true);
            r->Kind = mkProtocol;
            // An answer put in beforehand shows both that nothing is added and that nothing is
            // cleared.
            r->Answers = {"login step"};
            auto p = Send(std::move(r));
            ASSERT_TRUE(p);
            EXPECT_THAT(p->ContactInfo->Answers, ElementsAre("login step")) << text;
        }
    }
    EXPECT_THAT(Scripted->Snapshot(), IsEmpty());
    EXPECT_EQ(Alice->Count(), 0u);
    EXPECT_EQ(Service->Count(), 0u);
}

TEST_F(DispatcherTest, RoutesToServiceAndChatEngine) {
    Start();
    // The packet is awaited on the service queue, not on the reply queue. It still carries the
    // reply queue, which whoever takes it needs to send the result back.
    auto p = Send(Message("/SERVICE weather Iran Tehran"), Service);
    ASSERT_TRUE(p);
    EXPECT_THAT(p->ContactInfo->Answers, IsEmpty());
    EXPECT_EQ(p->ReplyBuffer, Reply);

    // The script runs before the record is handed on, so its answer is already in the record when
    // the chat engine's queue receives it.
    p = Send(Message("hello alice"), Alice);
    ASSERT_TRUE(p);
    EXPECT_THAT(p->ContactInfo->Answers, ElementsAre("script"));
    EXPECT_EQ(p->ReplyBuffer, Reply);

    // While suspended /service is ordinary text, and nothing goes to the chat engine.
    ASSERT_THAT(Answers("/suspend", true), ElementsAre("Vesk is suspended"));
    EXPECT_THAT(Answers("/service weather Iran Tehran"), IsEmpty());
    EXPECT_EQ(Service->Count(), 0u);
}

// A text of nothing but white space splits into no words, so the check for a command cannot assume
// a first word. The record still goes to the script.
TEST_F(DispatcherTest, EmptyWordListsAreNotCommands) {
    Start();
    for (const char* text : {"", "   ", "\t\r\n"}) {
        auto r = Message(text);
        r->Flags = cfTimer;
        auto p = Send(std::move(r));
        ASSERT_TRUE(p);
        EXPECT_THAT(p->ContactInfo->ListParam, IsEmpty());
        EXPECT_THAT(p->ContactInfo->Answers, ElementsAre("script")) << text;
    }
    EXPECT_EQ(Scripted->Snapshot().size(), 3u);
}

// Without a script the text that otherwise goes on to the chat engine comes back unanswered, while
// the built-in commands work as before.
TEST_F(DispatcherTest, WithoutScriptMessagesGoStraightBack) {
    Start(false);
    EXPECT_THAT(Answers("hello alice"), IsEmpty());
    EXPECT_THAT(Answers("/date"), ElementsAre("Gregorian : " + Today()));
}

// A failing run must neither end the dispatcher nor lose the record. The owner is told of the
// error in an answer; another sender gets the record back with no answers, and the cause goes to
// the log.
TEST_F(DispatcherTest, ScriptFailuresStayInsideTheDispatcher) {
    Start();
    EXPECT_THAT(Answers("boom", true),
                ElementsAre("*** An error has occurred in the python script"));
    EXPECT_THAT(Answers("boom", false), IsEmpty());
    EXPECT_THAT(Answers("odd-throw", true),
                ElementsAre("*** An error has occurred in the python script"));
    EXPECT_THAT(Answers("still here"), ElementsAre("script"));
    EXPECT_NE(Home.Log().find("Error in Script ! script failed"), std::string::npos);
}

TEST_F(DispatcherTest, UnknownKindsAreDroppedAndOrderIsKept) {
    Start();
    auto odd = Message("hello");
    // A value that is neither a message nor a protocol record. The packet must vanish without a
    // reply: a stray one would be read first by the loop at the end and shift the sequence.
    odd->Kind = static_cast<TContactKind>(7);
    Dispatch->Push(NewTransmitPacket(Reply, std::move(odd)));
    Dispatch->Push(NewTransmitPacket(Reply, nullptr));  // a packet without a record
    constexpr int kCount = 500;
    // Mixes three paths for one sender: i = 0 is a command, i = 2 goes to the script and i = 3 is
    // a protocol record that merely says /date. A path that overtook another would show as a wrong
    // index.
    for (int i = 0; i < kCount; ++i) {
        auto r = Message(i % 3 == 0 ? "/date" : "n" + std::to_string(i));
        r->Kind = i % 2 ? mkProtocol : mkMessage;
        // Serves here only as a sequence number that travels with the record.
        r->AnswerIndex = i;
        Dispatch->Push(NewTransmitPacket(Reply, std::move(r)));
    }
    for (int i = 0; i < kCount; ++i) {
        auto p = Await(*Reply);
        ASSERT_TRUE(p);
        ASSERT_EQ(p->ContactInfo->AnswerIndex, i);
    }
}

// The second argument is the index of the first word to join. An index at or past the end gives an
// empty text, so callers need not check the count first.
TEST(JoinParams, JoinsWithSingleBlanks) {
    const TStringList words = {"/send", "bob", "", "a", "b  c", ""};
    // The empty word between "bob" and "a" leaves two blanks there, and blanks that empty words
    // would leave at either end are dropped. Starting from 2, the list begins and ends with an
    // empty word and still gives "a b  c".
    EXPECT_EQ(TIMProcess::JoinParams(words, 1), "bob  a b  c");
    EXPECT_EQ(TIMProcess::JoinParams(words, 2), "a b  c");
    EXPECT_EQ(TIMProcess::JoinParams(words, 5), "");
    EXPECT_EQ(TIMProcess::JoinParams(words, 6), "");
    EXPECT_EQ(TIMProcess::JoinParams(words, 99), "");
}

// One sender's slow messages take their turn with everybody else's: built-in commands are
// answered while the script is busy, the next run is another sender's, the owner goes first,
// and each sender's records keep their order. (One worker: the turns are exact.)
TEST_F(DispatcherTest, SendersTakeTurnsAtTheScriptAndCommandsNeverWait) {
    Start(true, {.Workers = 1});
    // With the gate closed, a run whose text starts with "hold" stays inside the script until the
    // gate opens again.
    Scripted->SetGate(false);
    auto send = [&](const std::string& text, const std::string& user) {
        Dispatch->Push(NewTransmitPacket(Reply, Message(text, user == "boss", "robot1", user)));
    };
    send("hold 1", "slow");
    // Without this wait the records pushed next could be queued before the first run begins, and
    // the owner's message would then go ahead of it.
    ASSERT_TRUE(Scripted->AwaitHolding());
    for (int i = 2; i <= 4; ++i) send("hold " + std::to_string(i), "slow");
    send("hello", "quick");
    send("/date", "slow");  // behind the sender's own messages
    send("hi", "boss");
    send("/date", "other");

    // The script is still busy with the first message: the other sender's command is answered.
    auto date = Await(*Reply);
    ASSERT_TRUE(date);
    EXPECT_EQ(date->ContactInfo->UserID, "other");
    EXPECT_THAT(date->ContactInfo->Answers, ElementsAre("Gregorian : " + Today()));

    Scripted->SetGate(true);
    std::vector<std::string> order;
    // Eight records were pushed and one has been answered, which leaves seven.
    for (int i = 0; i < 7; ++i) {
        auto p = Await(*Reply);
        ASSERT_TRUE(p);
        order.push_back(p->ContactInfo->UserID + ":" + p->ContactInfo->MessageText);
    }
    // After the held run the owner comes first, then the other waiting sender, and only then the
    // rest of the slow one. That sender's /date never enters the script but still leaves last,
    // behind the messages sent before it.
    EXPECT_THAT(Scripted->Snapshot(),
                ElementsAre("hold 1", "hi", "hello", "hold 2", "hold 3", "hold 4"));
    EXPECT_THAT(order, ElementsAre("slow:hold 1", "boss:hi", "quick:hello", "slow:hold 2",
                                   "slow:hold 3", "slow:hold 4", "slow:/date"));
}

TEST_F(DispatcherTest, ASenderWhoseMessageRanToTheLimitIsIgnoredForAWhile) {
    // One millisecond makes the held run count as slow without a real time limit being reached,
    // and a block of 60 seconds cannot run out during the test.
    Start(true, {.SlowRun = std::chrono::milliseconds(1),
                 .SlowSenderBlock = std::chrono::seconds(60),
                 .Workers = 1});
    Scripted->SetGate(false);
    auto send = [&](const std::string& text, const std::string& user) {
        Dispatch->Push(NewTransmitPacket(Reply, Message(text, user == "boss", "robot1", user)));
    };
    send("hold nap", "slow");
    ASSERT_TRUE(Scripted->AwaitHolding());
    // Queued before the block begins, so this is the one waiting message that the log line counts
    // as dropped.
    send("waiting", "slow");
    send("nap", "boss");  // the owner is never blocked
    send("/date", "other");
    auto marker = Await(*Reply);  // everything before it is in its lane now
    ASSERT_TRUE(marker);
    EXPECT_EQ(marker->ContactInfo->UserID, "other");
    Scripted->SetGate(true);
    auto first = Await(*Reply);
    ASSERT_TRUE(first);
    // The message that causes the block is itself still answered.
    EXPECT_EQ(first->ContactInfo->MessageText, "hold nap");
    auto owner = Await(*Reply);
    ASSERT_TRUE(owner);
    EXPECT_EQ(owner->ContactInfo->UserID, "boss");
    // Later messages of the blocked sender are dropped at once, commands included; others are
    // answered.
    send("/date", "slow");
    send("again", "slow");
    // Pushed last, so its answer also shows that the two records before it have been dealt with.
    send("/time", "boss");
    auto next = Await(*Reply);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->ContactInfo->UserID, "boss");
    EXPECT_EQ(Reply->Count(), 0u);
    // Neither "waiting" nor "again" ever ran, whether queued before the block or sent after it.
    EXPECT_THAT(Scripted->Snapshot(), ElementsAre("hold nap", "nap"));
    const std::string log = Home.Log();
    EXPECT_NE(log.find("User : slow blocked for 60 s: the script ran to its time limit on their "
                       "message; 1 waiting messages dropped"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("User : boss blocked"), std::string::npos);
}

TEST_F(DispatcherTest, OneSendersBacklogIsBoundedAndTheOthersStillGetIn) {
    // The share of one sender is a quarter of the limit, 8 / 4 = 2.
    Start(true, {.QueueLimit = 8, .Workers = 1});
    Scripted->SetGate(false);
    auto send = [&](const std::string& text, const std::string& user) {
        Dispatch->Push(NewTransmitPacket(Reply, Message(text, user == "boss", "robot1", user)));
    };
    send("hold", "flood");
    // The held record has left its lane by then, so it takes none of the two places; f0 and f1
    // fill them, and f2 to f9 are dropped.
    ASSERT_TRUE(Scripted->AwaitHolding());
    for (int i = 0; i < 10; ++i) send("f" + std::to_string(i), "flood");
    send("q", "quick");
    send("b", "boss");
    send("/date", "quick");  // behind its own message
    send("/date", "other");
    auto marker = Await(*Reply);  // everything before it is in its lane now
    ASSERT_TRUE(marker);
    EXPECT_EQ(marker->ContactInfo->UserID, "other");
    Scripted->SetGate(true);
    std::vector<std::string> seen;
    // Six are left: the held one, the owner's, f0 and f1, and the two from "quick". Waiting for
    // more would fail, since dropped records send no reply.
    for (int i = 0; i < 6; ++i) {
        auto p = Await(*Reply);
        ASSERT_TRUE(p);
        seen.push_back(p->ContactInfo->UserID + ":" + p->ContactInfo->MessageText);
    }
    // A lane holds a quarter of the limit: two of the flood wait, the rest are dropped.
    EXPECT_THAT(seen, ElementsAre("flood:hold", "boss:b", "quick:q", "flood:f0", "quick:/date",
                                  "flood:f1"));
    EXPECT_NE(Home.Log().find("Queue full: the dispatch queue holds 2 records of flood"),
              std::string::npos);
}

// While one sender's run takes long, another worker serves the other senders; the slow sender's
// next message still waits behind its own.
TEST_F(DispatcherTest, ALongRunDoesNotHoldTheOtherSenders) {
    // Once a run has lasted 20 ms another worker may step in, so the other senders do not have to
    // wait for the gate.
    Start(true, {.Workers = 3, .OverlapAfter = std::chrono::milliseconds(20)});
    Scripted->SetGate(false);
    auto send = [&](const std::string& text, const std::string& user) {
        Dispatch->Push(NewTransmitPacket(Reply, Message(text, user == "boss", "robot1", user)));
    };
    send("hold 1", "slow");
    ASSERT_TRUE(Scripted->AwaitHolding());
    // A free worker must not take this one, because its sender's first message is still running.
    send("hold 2", "slow");
    send("hello", "quick");
    send("hi", "boss");
    send("/date", "other");
    std::vector<std::string> answered;
    // The gate is still closed, so these three replies can only come from other senders. Their
    // order is left open because the workers race.
    for (int i = 0; i < 3; ++i) {
        auto p = Await(*Reply);
        ASSERT_TRUE(p);
        answered.push_back(p->ContactInfo->UserID + ":" + p->ContactInfo->MessageText);
    }
    // All while the first run still holds.
    EXPECT_THAT(answered, ::testing::UnorderedElementsAre("other:/date", "quick:hello", "boss:hi"));
    EXPECT_THAT(Scripted->Snapshot(), ::testing::UnorderedElementsAre("hold 1", "hello", "hi"));
    Scripted->SetGate(true);
    // Opening the gate lets the first run end; only then may the second begin, so these two
    // replies have a fixed order.
    auto first = Await(*Reply);
    auto second = Await(*Reply);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->ContactInfo->MessageText, "hold 1");
    EXPECT_EQ(second->ContactInfo->MessageText, "hold 2");
}

// Workers that overlap all the time (no wait before a second one steps in) still keep each
// sender's records in order, on several robots, with the drain of the intake in between.
TEST_F(DispatcherTest, EachSendersOrderHoldsWhileWorkersOverlap) {
    Start(true, {.Workers = 4, .OverlapAfter = std::chrono::milliseconds(0)});
    constexpr int kUsers = 6;
    constexpr int kEach = 120;
    // Each round pushes one record for every user, so the senders are closely mixed in the intake
    // while each one's index rises from 0 to 119.
    for (int i = 0; i < kEach; ++i) {
        for (int u = 0; u < kUsers; ++u) {
            // Now and then a run naps, so that other workers get ahead of it.
            const std::string text = (i % 2 == 0 && i % 3 == u % 3 ? "/date "
                                      : (i + u) % 17 == 0          ? "nap "
                                                                   : "m ") +
                                     std::to_string(i);
            // User 0 is the owner, so the order is also checked for the sender who goes first, and
            // the users are spread over two robots.
            auto r = Message(text, u == 0, "robot" + std::to_string(u % 2),
                             u == 0 ? "boss" : "user" + std::to_string(u));
            r->AnswerIndex = i;
            Dispatch->Push(NewTransmitPacket(Reply, std::move(r)));
        }
    }
    // Collects the indexes by sender in order of arrival. How different senders interleave is not
    // checked, since that varies from run to run.
    std::map<std::string, std::vector<int>> seen;
    for (int n = 0; n < kUsers * kEach; ++n) {
        auto p = Await(*Reply);
        ASSERT_TRUE(p) << "after " << n;
        seen[p->ContactInfo->UserID].push_back(p->ContactInfo->AnswerIndex);
    }
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(kUsers));
    // Comparing with the full sequence 0 to 119 catches a lost or doubled record as well as a
    // swapped pair.
    std::vector<int> expected(kEach);
    std::iota(expected.begin(), expected.end(), 0);
    for (const auto& [user, order] : seen) EXPECT_EQ(order, expected) << user;
}

// Past 24 hours the whole days come first; below, the clock of the elapsed time as it was.
TEST(Uptime, DaysAreShownPastADay) {
    // The hours are followed by the configured time separator, but the minutes by a fixed dot, so
    // the expected texts are built with it instead of a written colon.
    const char sep = TimeSeparator();
    auto clock = [&](const char* hh, const char* mm, const char* ss) {
        return std::string(hh) + sep + mm + "." + ss;
    };
    EXPECT_EQ(UptimeText(0), clock("00", "00", "00"));
    EXPECT_EQ(UptimeText(3 * 3600 + 15 * 60 + 7), clock("03", "15", "07"));
    // 86399 is the last second shown without a day count; one more gives "1 day" and a clock back
    // at zero.
    EXPECT_EQ(UptimeText(86399), clock("23", "59", "59"));
    EXPECT_EQ(UptimeText(86400), "1 day " + clock("00", "00", "00"));
    // The sum is 184507 seconds: 172800 make two days, and the remaining 11707 are 3 hours, 15
    // minutes and 7 seconds.
    EXPECT_EQ(UptimeText(2 * 86400 + 3 * 3600 + 15 * 60 + 7), "2 days " + clock("03", "15", "07"));
    EXPECT_EQ(UptimeText(-5), clock("00", "00", "00"));  // a clock set back
}
