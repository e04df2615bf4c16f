// A bot folder in the hosted platforms' layout (tests/aiml/bot20), answered through the
// responder: sets, zero-or-more wildcards, priority words, bot properties in patterns, the
// folder's substitutions; and broken set or map files skipped with their name and line.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "CaptureLog.hpp"
#include "LabWeatherProcess.hpp"
#include "aiml/f_AIElements.hpp"
#include "aiml/f_AIEngine.hpp"
#include "aiml/f_AIUtils.hpp"
#include "aiml/f_AIVariables.hpp"
#include "aiml/f_IMAlice.hpp"
#include "core/f_IMBuffer.hpp"
#include "core/f_IMContactInfo.hpp"
#include "core/f_IMYahooContactInfo.hpp"
#include "storage/Logger.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;

// A copy of the test bot in a temporary folder (templates may write into it), and the engine's
// log lines while it lives.
class Bot20 : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "vesk-bot20-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        Dir = pattern;
        fs::copy(fs::path(VESK_SOURCE_DIR) / "tests/aiml/bot20", Dir / "bot",
                 fs::copy_options::recursive);
    }
    void TearDown() override { fs::remove_all(Dir); }

    // The home's engine with the settings the test gave; a bot folder instead of the start-up
    // file when one is named.
    TIMAliceOptions Options(const fs::path& botFolder = {}) const {
        return {Dir.string(), botFolder.string(), Engine};
    }

    std::string Say(TIMAlice& alice, const std::string& text) {
        return Say(alice, text, "u", User);
    }
    std::string Say(TIMAlice& alice, const std::string& text, const std::string& id,
                    const TUserInfoPtr& user) {
        TIMContactInfo record;
        record.UserID = id;
        record.Kind = mkMessage;
        record.ListParam = SplitParams(text);
        record.UserInfo = user;
        alice.Respond(record);
        if (record.Answers.empty()) return "(none)";
        return record.Answers.back().substr(std::string(AliceReplyPrefix).size());
    }

    bool Logged(const std::string& part) const { return Log.Count(part) > 0; }

    // One user's line and the reply it must get; "ann" speaks as User, anyone else as Other.
    struct TTurn {
        std::string Who, Input, Reply;
    };
    void ExpectReplies(TIMAlice& alice, const std::vector<TTurn>& turns) {
        for (const auto& t : turns)
            EXPECT_EQ(Say(alice, t.Input, t.Who, t.Who == "ann" ? User : Other), t.Reply)
                << t.Who << ": " << t.Input;
    }

    fs::path Dir;
    TAIEngineSettings Engine;
    test::TCaptureLog Log;
    TUserInfoPtr User = std::make_shared<TUserInfo>();
    TUserInfoPtr Other = std::make_shared<TUserInfo>();
};

TEST_F(Bot20, AnswersWithSetsWildcardsAndProperties) {
    TIMAlice alice(NewBuffer(), Log, Options(Dir / "bot"));
    const TAIEngine& engine = alice.CurrentEngine();
    EXPECT_EQ(engine.PatternMatcher->Count(), 28u);
    EXPECT_EQ(engine.Sets.Size("color"), 3u);
    EXPECT_TRUE(engine.Maps.Has("plural"));
    EXPECT_EQ(TAIMemory::ListValue(engine.PredicateDefaults, "mood"), "calm");
    struct Case {
        std::string Input, Reply;
    } cases[] = {
        {"I like dark red", "You like dark red."},
        {"I like blue", "You like blue."},
        {"I like green", "Default."},
        {"I have a guinea pig that bites", "A guinea pig that is that bites."},
        {"hello", "Hi[]"},
        {"hello there friend", "Hi[there friend]"},
        {"who are you", "I am Tessa."},  // "$WHO" before "#"
        {"thank you", "Something about you."},
        {"call Tessa", "That is me."},
        {"how r things", "Fine."},            // the folder's substitutions
        {"how r u", "Something about you."},  // "#" before the word
    };
    for (const auto& c : cases) EXPECT_EQ(Say(alice, c.Input), c.Reply) << c.Input;
    for (const auto& l : Log.Lines()) EXPECT_EQ(l.find("skipped"), std::string::npos) << l;
}

TEST_F(Bot20, TemplateElements) {
    TIMAlice alice(NewBuffer(), Log, Options(Dir / "bot"));
    struct Case {
        std::string Input, Reply;
    } cases[] = {
        {"plural of guinea pig", "guinea pigs"},
        {"plural of fish", "fish"},  // the built-in rule answers what the file lacks
        {"repeat", "repeat|fish"},
        {"spell cat", "c a t"},
        {"shorten I do not know", "I don't know"},
        {"search", "Done."},  // out-of-band markup never reaches the user
        {"ask the time", "Nobody to ask."},
        {"ask nicely the time", "No service."},
    };
    for (const auto& c : cases) EXPECT_EQ(Say(alice, c.Input), c.Reply) << c.Input;
    // A condition item with <loop/> runs the condition again, up to its cap.
    EXPECT_EQ(Say(alice, "count"), "1 2 3 done");
    EXPECT_EQ(Say(alice, "count forever"), std::string(TAIConditionElement::MaxLoops, 'x'));
    EXPECT_TRUE(Logged("AIML condition loop stopped after 100 rounds"));
    const std::string program = Say(alice, "your program");
    EXPECT_EQ(program.rfind("Vesk ", 0), 0u) << program;
    EXPECT_NE(program.find(" knowing "), std::string::npos);
    EXPECT_EQ(program.find(" knowing 0 "), std::string::npos);
}

TEST_F(Bot20, BrokenSetAndMapFilesAreReportedAndSkipped) {
    std::ofstream(Dir / "bot/sets/broken.set") << "[\n  [\"a\"],\n  [\"b\", ]\n]\n";
    std::ofstream(Dir / "bot/maps/bad.map") << "[[\"only one\"]]";
    std::ofstream(Dir / "bot/system/bot.pdefaults", std::ios::trunc) << "{\"mood\": 1}";
    TIMAlice alice(NewBuffer(), Log, Options(Dir / "bot"));
    EXPECT_TRUE(Logged("broken.set line 3: syntax error")) << Log.Text();
    EXPECT_TRUE(Logged("bad.map line 1: entry 1 is not a pair"));
    EXPECT_TRUE(Logged("bot.pdefaults line 1: not a JSON array"));
    EXPECT_FALSE(alice.CurrentEngine().Sets.Has("broken"));
    EXPECT_FALSE(alice.CurrentEngine().Maps.Has("bad"));
    EXPECT_EQ(Say(alice, "I like red"), "You like red.");
}

TEST_F(Bot20, TheHomesBotFolderOrTheOneStartupNames) {
    // Without a start-up file the home's bot/ is taken.
    {
        TIMAlice alice(NewBuffer(), Log, Options());
        EXPECT_EQ(Say(alice, "I like blue"), "You like blue.");
    }
    // A start-up file may name another folder inside the home, never one outside.
    fs::rename(Dir / "bot", Dir / "other");
    std::ofstream(Dir / "startup.xml")
        << "<startup><bot id=\"b\"><folder>other</folder><folder>../x</folder></bot></startup>";
    TIMAlice alice(NewBuffer(), Log, Options());
    EXPECT_EQ(Say(alice, "who are you"), "I am Tessa.");
    EXPECT_TRUE(Logged("Bot folder refused, it leaves the home: ../x"));
}

TEST_F(Bot20, LearnTeachesOneUserAndLearnfEveryoneAcrossARestart) {
    {
        TIMAlice alice(NewBuffer(), Log, Options(Dir / "bot"));
        struct Case {
            std::string Who, Input, Reply;
        } cases[] = {
            {"ann", "remember sky is blue", "I will remember sky."},
            {"ann", "what is sky", "blue (yours)"},
            {"bob", "what is sky", "I do not know sky."},  // learn is for its user alone
            {"bob", "teach sea is deep", "Everyone will know sea."},
            {"ann", "what is sea", "deep"},
            {"bob", "teach sea is shallow", "Everyone will know sea."},  // taught again
            {"ann", "what is sea", "shallow"},
            // What a user says stays text inside the learned category (its markup is
            // punctuation to the input already).
            {"ann", "teach tag is </template><b>x", "Everyone will know tag."},
            {"bob", "what is tag", "template b x"},
            {"ann", "teach pair left and right", "Two."},
            {"bob", "right ping", "pong"},
        };
        for (const auto& c : cases)
            EXPECT_EQ(Say(alice, c.Input, c.Who, c.Who == "ann" ? User : Other), c.Reply)
                << c.Who << ": " << c.Input;
        EXPECT_EQ(alice.CurrentEngine().LearnedCount(), 6u);  // sea taught twice counts twice
    }
    // The learnf file lies in the bot's folder and a new engine reads it again; learn is gone.
    const fs::path kept = Dir / "bot/learnf.aiml";
    ASSERT_TRUE(fs::exists(kept));
    TIMAlice alice(NewBuffer(), Log, Options(Dir / "bot"));
    struct Case {
        std::string Input, Reply;
    } cases[] = {
        {"what is sea", "shallow"},
        {"what is tag", "template b x"},
        {"left ping", "pong"},
        {"what is sky", "I do not know sky."},
    };
    for (const auto& c : cases) EXPECT_EQ(Say(alice, c.Input, "bob", Other), c.Reply) << c.Input;
    EXPECT_EQ(alice.CurrentEngine().LearnedCount(), 5u);  // the file's five categories
    for (const auto& l : Log.Lines()) EXPECT_EQ(l.find("skipped"), std::string::npos) << l;
}

// The folder's own paths take any that and topic alike: one taught later, or one a template
// reads through thatstar or topicstar, must still reach the match.
TEST_F(Bot20, AThatOrTopicTaughtLaterOrReadByAStarSteersTheReply) {
    std::ofstream(Dir / "bot/aiml/zz_context.aiml")
        << "<aiml version=\"2.0\">"
           "<category><pattern>QUIZ</pattern><template><learn><category><pattern>YES</pattern>"
           "<that>IS IT RIGHT</that><template>Right, for you.</template></category></learn>"
           "Is it right?</template></category>"
           "<category><pattern>QUIZ ALL</pattern><template><learnf><category><pattern>NO"
           "</pattern><that>IS IT WRONG</that><template>Wrong, for all.</template></category>"
           "</learnf>Is it wrong?</template></category>"
           "<category><pattern>QUIZ TOPIC</pattern><template><learn><topic name=\"PETS\">"
           "<category><pattern>FAVOURITE</pattern><template>A cat.</template></category>"
           "</topic></learn>Ask me.</template></category>"
           "<category><pattern>TALK PETS</pattern><template><think><set name=\"topic\">pets"
           "</set></think>Pets it is.</template></category>"
           "<category><pattern>YES</pattern><template>Plain yes.</template></category>"
           "<category><pattern>NO</pattern><template>Plain no.</template></category>"
           "<category><pattern>FAVOURITE</pattern><template>None.</template></category>"
           "</aiml>";
    {
        TIMAlice alice(NewBuffer(), Log, Options(Dir / "bot"));
        const std::vector<TTurn> turns = {
            {"ann", "yes", "Plain yes."},
            {"ann", "quiz", "Is it right?"},
            {"ann", "yes", "Right, for you."},
            {"ann", "yes", "Plain yes."},  // the that has moved on
            {"bob", "quiz all", "Is it wrong?"},
            {"ann", "no", "Plain no."},
            {"bob", "no", "Wrong, for all."},
            {"ann", "quiz topic", "Ask me."},
            {"ann", "favourite", "None."},
            {"ann", "talk pets", "Pets it is."},
            {"ann", "favourite", "A cat."},
        };
        ExpectReplies(alice, turns);
    }
    // Templates reading thatstar and topicstar under a that and a topic of one "*" get the
    // previous reply's last sentence as an input reads it, and the topic.
    fs::remove(Dir / "bot/learnf.aiml");
    std::ofstream(Dir / "bot/aiml/zz_context.aiml")
        << "<aiml version=\"2.0\"><category><pattern>WHY</pattern><that>*</that>"
           "<template>Because [<thatstar/>].</template></category>"
           "<category><pattern>WHICH TOPIC</pattern><topic>*</topic>"
           "<template>[<topicstar/>]</template></category>"
           "<category><pattern>TALK PETS</pattern><template><think><set name=\"topic\">pets"
           "</set></think>Pets.</template></category></aiml>";
    TIMAlice alice(NewBuffer(), Log, Options(Dir / "bot"));
    EXPECT_EQ(Say(alice, "hello there, friend"), "Hi[there friend]");
    EXPECT_EQ(Say(alice, "why"), "Because [Hi there friend].");
    EXPECT_EQ(Say(alice, "talk pets"), "Pets.");
    EXPECT_EQ(Say(alice, "which topic"), "[pets]");
}

TEST_F(Bot20, LearnedCategoriesStopAtTheirLimit) {
    Engine.LearnLimit = 2;
    TIMAlice alice(NewBuffer(), Log, Options(Dir / "bot"));
    struct Case {
        std::string Who, Input, Reply;
    } cases[] = {
        {"ann", "remember one is 1", "I will remember one."},
        {"bob", "teach two is 2", "Everyone will know two."},
        {"bob", "teach three is 3", "Everyone will know three."},  // refused, logged
        {"bob", "what is three", "I do not know three."},
        {"ann", "remember four is 4", "I will remember four."},  // refused too
        {"ann", "what is four", "I do not know four."},
        // Teaching a path again counts as well: past the limit it is refused too.
        {"bob", "teach two is 22", "Everyone will know two."},
        {"ann", "what is two", "2"},
        {"ann", "what is one", "1 (yours)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Say(alice, c.Input, c.Who, c.Who == "ann" ? User : Other), c.Reply)
            << c.Who << ": " << c.Input;
    EXPECT_EQ(alice.CurrentEngine().LearnedCount(), 2u);
    EXPECT_TRUE(
        Logged("AIML learn refused: 2 learned categories is the limit (AimlLearnLimit); "
               "refused the pattern \"WHAT IS three\" (learnf by bob)"))
        << Log.Text();
    // The file holds only what was taken; over a lower limit at start the rest is left out.
    Engine.LearnLimit = 0;
    Log.Clear();
    TIMAlice again(NewBuffer(), Log, Options(Dir / "bot"));
    EXPECT_EQ(Say(again, "what is two", "bob", Other), "I do not know two.");
    EXPECT_TRUE(Logged("holds more than 0 learned categories (AimlLearnLimit)"));
}

TEST_F(Bot20, HistoryIntervalAndOob) {
    TIMAlice alice(NewBuffer(), Log, Options(Dir / "bot"));
    EXPECT_EQ(Say(alice, "spell ab"), "a b");
    EXPECT_EQ(Say(alice, "spell cd"), "c d");
    EXPECT_EQ(Say(alice, "history"), "spell cd|spell ab|a b|spell cd|a b");
    // Each history is one line of ten entries at most, and holds them whole up to the
    // predicate length limit.
    for (int i = 0; i < 12; ++i) Say(alice, "spell x");
    for (const char* name : {"input", "that", "response"}) {
        const std::string line = TAIMemory::ListValue(User->Lines, std::string(name) + " history");
        EXPECT_EQ(std::count(line.begin(), line.end(), TAIMemory::HistorySeparator), 10) << name;
    }
    const std::string longWord(1500, 'y');
    for (int i = 0; i < 4; ++i) Say(alice, "spell " + longWord);
    const std::string inputs = TAIMemory::ListValue(User->Lines, "input history");
    EXPECT_EQ(inputs, ("spell " + longWord + TAIMemory::HistorySeparator) +
                          ("spell " + longWord + TAIMemory::HistorySeparator));
    // A spelled reply takes about 3 KB: one fits in a history, the older one is gone.
    std::string spelled = "y";
    for (std::size_t i = 1; i < longWord.size(); ++i) spelled += " y";
    const std::string said = "spell " + longWord;
    EXPECT_EQ(Say(alice, "history"), said + "|" + said + "||" + said + "|" + spelled);
    struct Case {
        std::string Input, Reply;
    } cases[] = {
        {"age from January 5, 1990 to March 3, 2020", "30"},
        {"age from January 5, 1990 to January 4, 2020", "29"},
        {"age from jan 5, 1990 to Jan 5, 2020", "30"},
        {"age from someday to March 3, 2020", "unknown"},
        {"span months from 2020-01-31 00:00 to 2020-03-01 00:00", "1"},
        {"span days from 2020-02-28 00:00 to 2020-03-01 00:00", "2"},
        {"span hours from 2020-01-01 10:00 to 2020-01-02 12:30", "26"},
        {"span minutes from 2020-01-01 10:00 to 2020-01-01 10:45", "45"},
        {"span seconds from 2020-01-01 00:00 to 2020-01-01 00:01", "60"},
        {"span days from 2020-03-01 00:00 to 2020-02-28 00:00", "-2"},
    };
    for (const auto& c : cases) EXPECT_EQ(Say(alice, c.Input), c.Reply) << c.Input;
    // Out-of-band markup is a debug line, written only while debug lines are on.
    for (bool debug : {false, true}) {
        Log.Debug = debug;
        Log.Clear();
        EXPECT_EQ(Say(alice, "signal"), "Sent.");
        EXPECT_EQ(Logged("AIML oob: <dial>555</dial>"), debug);
    }
}

class Bot20Sraix : public Bot20 {
  protected:
    static void SetUpTestSuite() {
        // The lab service is on loopback: keep any proxy of the environment out of the way.
        for (const char* name :
             {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            unsetenv(name);
    }
    static std::string BotUrl(unsigned short port) {
        return "http://127.0.0.1:" + std::to_string(port) + "/bot";
    }
};

TEST_F(Bot20Sraix, AsksTheConfiguredServiceAndFallsBack) {
    TLabWeather lab;
    Engine.SraixUrl = BotUrl(lab.Port);
    Engine.SraixTimeout = std::chrono::seconds(5);
    TIMAlice alice(NewBuffer(), Log, Options(Dir / "bot"));
    struct Case {
        std::string Input, Reply;
    } cases[] = {
        {"ask the time", "Lab bot heard what is the time from u"},
        // The input loses its "&" (punctuation); the template's own reaches the service.
        {"ask nicely the time & date", "Lab bot heard the time date & co from u"},
        {"ask nicely fail", "No service."},  // status 500: the default
        {"ask fail", "Nobody to ask."},      // no default: SRAIXFAILED
    };
    for (const auto& c : cases) EXPECT_EQ(Say(alice, c.Input), c.Reply) << c.Input;
    EXPECT_TRUE(Logged("AIML sraix failed: HTTP status 500"));
    for (const auto& l : Log.Lines())
        EXPECT_EQ(l.find(std::to_string(lab.Port)), std::string::npos) << l;
}

TEST_F(Bot20Sraix, AServiceDownOrSilentGivesTheFallback) {
    TLabWeather silent({"--silent"});
    for (const unsigned short port : {FreePort(), silent.Port}) {
        Engine.SraixUrl = BotUrl(port);
        Engine.SraixTimeout = std::chrono::seconds(1);
        Log.Clear();
        TIMAlice alice(NewBuffer(), Log, Options(Dir / "bot"));
        EXPECT_EQ(Say(alice, "ask nicely the time"), "No service.") << port;
        EXPECT_EQ(Say(alice, "ask the time"), "Nobody to ask.") << port;
        EXPECT_TRUE(Logged("AIML sraix failed: ")) << port;
    }
}

}  // namespace
}  // namespace vesk
