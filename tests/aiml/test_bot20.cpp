// A bot folder in the hosted platforms' layout (tests/aiml/bot20), answered through the
// responder: sets, zero-or-more wildcards, priority words, bot properties in patterns, the
// folder's substitutions; and broken set or map files skipped with their name and line.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "aiml/f_AIElements.hpp"
#include "aiml/f_AIEngine.hpp"
#include "aiml/f_AIUtils.hpp"
#include "aiml/f_AIVariables.hpp"
#include "aiml/f_IMAlice.hpp"
#include "core/f_IMBuffer.hpp"
#include "core/f_IMContactInfo.hpp"
#include "core/f_IMYahooContactInfo.hpp"
#include "storage/ProgramDir.hpp"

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
        SetProgramDir(Dir.string());
        SetAIMLLogEcho([this](const std::string& line, int) { Log.push_back(line); });
    }
    void TearDown() override {
        SetAIMLLogEcho({});
        fs::remove_all(Dir);
    }

    std::string Say(TIMAlice& alice, const std::string& text) {
        TIMContactInfo record;
        record.UserID = "u";
        record.Kind = mkMessage;
        record.ListParam = SplitParams(text);
        record.UserInfo = User;
        alice.Respond(record);
        if (record.Answers.empty()) return "(none)";
        return record.Answers.back().substr(std::string(AliceReplyPrefix).size());
    }

    bool Logged(const std::string& part) const {
        for (const auto& l : Log)
            if (l.find(part) != std::string::npos) return true;
        return false;
    }

    fs::path Dir;
    std::vector<std::string> Log;
    TUserInfoPtr User = std::make_shared<TUserInfo>();
};

TEST_F(Bot20, AnswersWithSetsWildcardsAndProperties) {
    TIMAlice alice(NewBuffer(), (Dir / "bot").string());
    const TAIEngine& engine = alice.CurrentEngine();
    EXPECT_EQ(engine.PatternMatcher->Count(), 20u);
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
    for (const auto& l : Log) EXPECT_EQ(l.find("skipped"), std::string::npos) << l;
}

TEST_F(Bot20, TemplateElements) {
    TIMAlice alice(NewBuffer(), (Dir / "bot").string());
    struct Case {
        std::string Input, Reply;
    } cases[] = {
        {"plural of guinea pig", "guinea pigs"},
        {"plural of fish", "unknown"},  // the bot's default-map property
        {"repeat", "repeat|unknown"},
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
    TIMAlice alice(NewBuffer(), (Dir / "bot").string());
    EXPECT_TRUE(Logged("broken.set line 3: syntax error")) << ::testing::PrintToString(Log);
    EXPECT_TRUE(Logged("bad.map line 1: entry 1 is not a pair"));
    EXPECT_TRUE(Logged("bot.pdefaults line 1: not a JSON array"));
    EXPECT_FALSE(alice.CurrentEngine().Sets.Has("broken"));
    EXPECT_FALSE(alice.CurrentEngine().Maps.Has("bad"));
    EXPECT_EQ(Say(alice, "I like red"), "You like red.");
}

TEST_F(Bot20, TheHomesBotFolderOrTheOneStartupNames) {
    // Without a start-up file the home's bot/ is taken.
    {
        TIMAlice alice(NewBuffer());
        EXPECT_EQ(Say(alice, "I like blue"), "You like blue.");
    }
    // A start-up file may name another folder inside the home, never one outside.
    fs::rename(Dir / "bot", Dir / "other");
    std::ofstream(Dir / "startup.xml")
        << "<startup><bot id=\"b\"><folder>other</folder><folder>../x</folder></bot></startup>";
    TIMAlice alice(NewBuffer());
    EXPECT_EQ(Say(alice, "who are you"), "I am Tessa.");
    EXPECT_TRUE(Logged("Bot folder refused, it leaves the home: ../x"));
}

}  // namespace
}  // namespace vesk
