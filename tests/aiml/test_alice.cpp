// The chat responder: message handling, predicates per user, failures, and the real thread.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "aiml/f_AIEngine.hpp"
#include "aiml/f_AIUtils.hpp"
#include "aiml/f_AIVariables.hpp"
#include "aiml/f_IMAlice.hpp"
#include "core/f_IMBuffer.hpp"
#include "core/f_IMContactInfo.hpp"
#include "core/f_IMTransmitPacket.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;

// Checks the chat responder against a temporary home folder that holds one start-up file and one
// AIML file. Most tests hand a record to Respond and read the answer lines left in it, while the
// thread test pushes packets onto the input queue and reads them back from the reply queue each
// one carries. What was said before lives in the TUserInfo passed with the record, so the order of
// messages within a test matters: the last sentence of one reply decides which category the next
// "good" reaches.
const char* const StartupXml = R"(<?xml version="1.0" encoding="UTF-8"?>
<programd-startup>
  <bots>
    <bot id="TestBot" enabled="true">
      <property name="name" value="Robin"/>
      <learn>aiml/*.aiml</learn>
    </bot>
  </bots>
  <sentence-splitters>
    <splitter value="."/>
    <splitter value="?"/>
  </sentence-splitters>
  <input>
    <substitute find=" i'm " replace=" I am "/>
    <substitute find="fine" replace="well"/>
  </input>
</programd-startup>
)";

// The two GOOD categories differ only in their that, so the first wins only right after a reply
// ending in "And you?". LOOP calls itself without end and BROKEN has an index that is no number;
// both exist to make a template fail.
const char* const ChatAiml = R"(<?xml version="1.0" encoding="UTF-8"?>
<aiml version="1.0">
  <category><pattern>HI</pattern><template>Hello!</template></category>
  <category><pattern>HOW ARE YOU</pattern><template>I am fine. And you?</template></category>
  <category><pattern>GOOD</pattern><that>AND YOU</that><template>Glad to hear it.</template></category>
  <category><pattern>GOOD</pattern><template>Good what?</template></category>
  <category><pattern>I AM *</pattern><template>Why are you <star/>?</template></category>
  <category><pattern>MY NAME IS *</pattern>
    <template><think><set name="name"><star/></set></think>Nice to meet you, <get name="name"/>.</template></category>
  <category><pattern>WHO AM I</pattern><template>You are <get name="name">a stranger</get>.</template></category>
  <category><pattern>WHAT DID I SAY</pattern><template>You said <input/></template></category>
  <category><pattern>LOOP</pattern><template><srai>LOOP</srai></template></category>
  <category><pattern>BROKEN</pattern><template>a <star index="x"/> b</template></category>
  <category><pattern>WHO ARE YOU</pattern><template><bot name="name"/></template></category>
</aiml>
)";

// Owns the folder from construction to destruction, so it must be declared before any responder
// that reads from it and outlive that responder.
class Home {
  public:
    // Without the start-up file the aiml folder is still made but stays empty, and the startup
    // argument is ignored.
    explicit Home(bool withStartup = true, const char* startup = StartupXml) {
        std::string pattern = (fs::temp_directory_path() / "vesk-alice-XXXXXX").string();
        // mkdtemp overwrites the X characters in place, hence the writable string. A constructor
        // cannot use the fatal gtest assertions, so failure is thrown.
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
        Dir = pattern;
        fs::create_directories(Dir / "aiml");
        if (withStartup) {
            // Both streams are temporaries that close at the end of their statement, so the files
            // are complete before an engine reads them.
            std::ofstream(Dir / "startup.xml") << startup;
            std::ofstream(Dir / "aiml" / "chat.aiml") << ChatAiml;
        }
    }
    ~Home() { fs::remove_all(Dir); }
    // A responder's engine on this home.
    TIMAliceOptions Options() const { return {.Home = Dir.string()}; }
    fs::path Dir;
};

// Fills both the raw text and the word list. Runs of blanks give no empty words, and a text that
// is empty or all blanks leaves ListParam empty.
std::unique_ptr<TIMContactInfo> Message(const std::string& text, TUserInfoPtr user) {
    auto record = std::make_unique<TIMContactInfo>();
    record->UserID = "someone";
    record->Kind = mkMessage;
    record->IsAlice = true;
    record->MessageText = text;
    // Words as the connection makes them: split at blanks.
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t start = text.find_first_not_of(' ', pos);
        // Trailing blanks end here: for "a b " the search from position 3 finds no further word,
        // and going on would pass npos to substr.
        if (start == std::string::npos) break;
        std::size_t end = text.find(' ', start);
        if (end == std::string::npos) end = text.size();
        record->ListParam.push_back(text.substr(start, end - start));
        pos = end;
    }
    record->UserInfo = std::move(user);
    return record;
}

// Reads under the user's lock, because a responder thread may write the same lines. Keys carry
// their index, as in "that[0]".
std::string Predicate(const TUserInfoPtr& user, const std::string& key) {
    std::lock_guard lock(user->Lock);
    return TAIMemory::ListValue(user->Lines, key);
}

class AliceTest : public ::testing::Test {
  protected:
    // Must stay above Alice: the responder's initializer uses this folder, and reverse destruction
    // ends the responder before the folder is removed.
    Home TheHome;
    // Nothing is pushed onto this buffer. Say calls Respond in the test's own thread, so the
    // answer is there when the call returns.
    TIMAlice Alice{NewBuffer(), NullLog(), TheHome.Options()};
    TUserInfoPtr Ann = std::make_shared<TUserInfo>();

    // The reply line to one message of the user.
    std::string Say(const std::string& text, const TUserInfoPtr& user) {
        auto record = Message(text, user);
        Alice.Respond(*record);
        // Any count but one comes back as text such as "<0 lines>", so the comparison fails with
        // the count shown instead of reading past the end.
        if (record->Answers.size() != 1)
            return "<" + std::to_string(record->Answers.size()) + " lines>";
        return record->Answers[0];
    }
};

TEST_F(AliceTest, CommandsAndEmptyMessagesPassUntouched) {
    for (const std::string text : {"/time", "/service weather", "", "   "}) {
        auto record = Message(text, Ann);
        // Message makes no words out of blanks, so they are put in by hand to cover words that are
        // present but blank.
        if (text == "   ") record->ListParam = {" ", "\t"};
        Alice.Respond(*record);
        EXPECT_TRUE(record->Answers.empty()) << text;
    }
    // An ignored message must not leave an input or a that behind either.
    EXPECT_TRUE(Ann->Lines.empty());
}

TEST_F(AliceTest, RepliesAndPredicates) {
    struct Case {
        std::string Input;
        std::string Reply;
    };
    // The cases share Ann's predicates and run in order. "How are you?" leaves the that "And you",
    // so the first "good" gets "Glad to hear it."; that reply becomes the new that, and the second
    // "good" falls to the plain category. An input without a match still gives one line, the bare
    // prefix.
    const std::vector<Case> cases = {
        {"hi", "<b>Alice :</b>Hello!"},
        {"nothing matches this", "<b>Alice :</b>"},
        {"...?", "<b>Alice :</b>"},
        {"Hi. How are you?", "<b>Alice :</b>I am well. And you?"},  // reply substituted too
        {"good", "<b>Alice :</b>Glad to hear it."},                 // matched with that
        {"good", "<b>Alice :</b>Good what?"},
        {"I'm tired", "<b>Alice :</b>Why are you tired?"},  // input substitution
        {"who are you", "<b>Alice :</b>Robin"},
        {"who am I", "<b>Alice :</b>You are a stranger."},
        {"my name is Ann Lee", "<b>Alice :</b>Nice to meet you, Ann Lee."},
        {"who am I", "<b>Alice :</b>You are Ann Lee."},
        {"what did I say", "<b>Alice :</b>You said what did I say"},
    };
    for (const auto& c : cases) EXPECT_EQ(Say(c.Input, Ann), c.Reply) << c.Input;
}

TEST_F(AliceTest, ThatHoldsTheLastSentenceUntrimmed) {
    EXPECT_EQ(Say("how are you", Ann), "<b>Alice :</b>I am well. And you?");
    // The reply is cut at "." and "?", which are dropped, while the blank after the full stop
    // stays.
    EXPECT_EQ(Predicate(Ann, "that[0]"), " And you");
    EXPECT_EQ(Predicate(Ann, "input[0]"), "how are you");
    EXPECT_EQ(Say("nothing matches", Ann), "<b>Alice :</b>");
    // An empty reply clears the that, so an older question cannot steer the next message.
    EXPECT_EQ(Predicate(Ann, "that[0]"), "");
}

TEST_F(AliceTest, UsersKeepSeparatePredicates) {
    auto bob = std::make_shared<TUserInfo>();
    EXPECT_EQ(Say("my name is Ann", Ann), "<b>Alice :</b>Nice to meet you, Ann.");
    EXPECT_EQ(Say("how are you", bob), "<b>Alice :</b>I am well. And you?");
    // Bob has just been asked "And you?", but Ann's own last reply was "Nice to meet you, Ann."; a
    // that shared between users would give "Glad to hear it." here.
    EXPECT_EQ(Say("good", Ann), "<b>Alice :</b>Good what?");
    EXPECT_EQ(Say("who am i", bob), "<b>Alice :</b>You are a stranger.");
    EXPECT_EQ(Say("good", bob), "<b>Alice :</b>Good what?");  // that changed by "who am i"
    EXPECT_EQ(Say("who am i", Ann), "<b>Alice :</b>You are Ann.");
    EXPECT_EQ(Predicate(bob, "name[0]"), "");
}

TEST_F(AliceTest, FailingTemplatesAnswerWithTheProblemText) {
    // A failing template loses its whole reply, including the "a" and "b" around the bad star, to
    // one fixed text with two blanks in it. The "hi" at the end shows that the responder goes on
    // working.
    EXPECT_EQ(Say("loop", Ann), "<b>Alice :</b>I have some  problem");
    EXPECT_EQ(Say("broken", Ann), "<b>Alice :</b>I have some  problem");
    EXPECT_EQ(Say("hi", Ann), "<b>Alice :</b>Hello!");
}

TEST_F(AliceTest, RecordWithoutUserStillGetsAnAnswer) {
    EXPECT_EQ(Say("hi", nullptr), "<b>Alice :</b>Hello!");
}

TEST_F(AliceTest, ReloadTakesANewBotAndKeepsTheOldOneWhenTheNewOneFails) {
    EXPECT_EQ(Say("hi", Ann), "<b>Alice :</b>Hello!");
    std::ofstream(TheHome.Dir / "aiml" / "chat.aiml", std::ios::trunc)
        << "<aiml><category><pattern>HI</pattern><template>Hi again!</template></category></aiml>";
    EXPECT_TRUE(Alice.Reload());
    EXPECT_EQ(Say("hi", Ann), "<b>Alice :</b>Hi again!");
    // The new bot replaces the old one rather than adding to it, so a category missing from the
    // new file no longer matches.
    EXPECT_EQ(Say("how are you", Ann), "<b>Alice :</b>");

    // Not well-formed, or no category at all: the bot that answered stays.
    for (const char* startup : {"<programd-startup><bots>", "<programd-startup/>"}) {
        std::ofstream(TheHome.Dir / "startup.xml", std::ios::trunc) << startup;
        EXPECT_FALSE(Alice.Reload()) << startup;
        EXPECT_EQ(Say("hi", Ann), "<b>Alice :</b>Hi again!") << startup;
        // Cut at the full stop, the unmatched "Who are you" adds nothing and "Hi" is answered.
        // Without the splitters this would be one sentence with no match and an empty reply.
        EXPECT_EQ(Say("Who are you. Hi", Ann), "<b>Alice :</b>Hi again!");  // splitters kept
    }
}

TEST_F(AliceTest, EachResponderHasItsOwnEngine) {
    // A second responder on the same home builds its own engine; the first keeps answering.
    auto second = std::make_unique<TIMAlice>(NewBuffer(), NullLog(), TheHome.Options());
    EXPECT_NE(&second->CurrentEngine(), &Alice.CurrentEngine());
    auto bob = std::make_shared<TUserInfo>();
    auto record = Message("hi", bob);
    second->Respond(*record);
    EXPECT_EQ(record->Answers, std::vector<std::string>{"<b>Alice :</b>Hello!"});
    // Ending one responder while the other lives must not take away anything the first still uses.
    second.reset();
    EXPECT_EQ(Say("hi", Ann), "<b>Alice :</b>Hello!");
}

TEST(AliceNoStartupTest, AnswersEmptyWithoutCategories) {
    Home home(false);
    TIMAlice alice(NewBuffer(), NullLog(), home.Options());
    auto record = Message("hello there", std::make_shared<TUserInfo>());
    alice.Respond(*record);
    ASSERT_EQ(record->Answers.size(), 1u);
    // No category still means one answer with the bare prefix, unlike a command, which gets no
    // answer at all.
    EXPECT_EQ(record->Answers[0], "<b>Alice :</b>");
}

TEST(AliceNoSplittersTest, TheWholeMessageIsOneSentence) {
    // This start-up text has neither splitters nor substitutions, so "fine" stays in the reply and
    // the that is the whole reply with its punctuation.
    Home home(true, "<startup><bot id=\"b\"><learn>aiml/*.aiml</learn></bot></startup>");
    TIMAlice alice(NewBuffer(), NullLog(), home.Options());
    auto user = std::make_shared<TUserInfo>();
    auto record = Message("how are you", user);
    alice.Respond(*record);
    ASSERT_EQ(record->Answers.size(), 1u);
    EXPECT_EQ(record->Answers[0], "<b>Alice :</b>I am fine. And you?");
    EXPECT_EQ(Predicate(user, "that[0]"), "I am fine. And you?");
}

// Waits (generously) for a packet on a queue.
TIMTransmitPacketPtr WaitForPacket(TIMBuffer& buffer) {
    // 2000 tries of 5 ms wait at least 10 seconds in all, then give null, so a lost packet fails
    // the test instead of hanging it.
    for (int i = 0; i < 2000; ++i) {
        if (auto packet = buffer.Pop()) return packet;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return nullptr;
}

TEST(AliceThreadTest, AnswersThroughTheQueuesInOrder) {
    Home home;
    auto aliceBuffer = NewBuffer();
    auto sendBuffer = NewBuffer();
    auto user = std::make_shared<TUserInfo>();
    {
        TIMAlice alice(aliceBuffer, NullLog(), home.Options());
        const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
            {"hi", {"<b>Alice :</b>Hello!"}},
            {"/uptime", {}},
            {"loop", {"<b>Alice :</b>I have some  problem"}},
            {"how are you", {"<b>Alice :</b>I am well. And you?"}},
            {"good", {"<b>Alice :</b>Glad to hear it."}},
        };
        // All packets are queued before any reply is read, so the loop below also proves the
        // order. "/uptime" must come back too, with no answers, and "good" relies on "how are you"
        // having been handled before it.
        for (const auto& c : cases)
            aliceBuffer->Push(NewTransmitPacket(sendBuffer, Message(c.first, user)));
        for (const auto& c : cases) {
            auto packet = WaitForPacket(*sendBuffer);
            ASSERT_NE(packet, nullptr) << c.first;
            EXPECT_EQ(packet->ContactInfo->MessageText, c.first);
            EXPECT_EQ(packet->ContactInfo->Answers, c.second) << c.first;
            EXPECT_EQ(packet->ReplyBuffer, sendBuffer);
        }
        // A packet without a reply queue is dropped, not fatal.
        aliceBuffer->Push(NewTransmitPacket(nullptr, Message("hi", user)));
        // Its arrival proves that the thread survived the packet before it.
        aliceBuffer->Push(NewTransmitPacket(sendBuffer, Message("hi", user)));
        ASSERT_NE(WaitForPacket(*sendBuffer), nullptr);
    }  // the destructor stops the waiting thread
    // Read once the responder is gone, so no thread is still writing. "!" is not a splitter and
    // therefore stays in the that.
    EXPECT_EQ(Predicate(user, "that[0]"), "Hello!");
}

}  // namespace
}  // namespace vesk
