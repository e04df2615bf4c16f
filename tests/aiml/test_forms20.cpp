// An AIML 2.0 bot folder of its own (tests/aiml/forms20), answered through the responder, one
// row for each form: attributes as child elements, built-in sets and maps, normalisation of the
// input only, unset predicates, sentences and that, punctuation inside words, unclosed quotes,
// and the warnings for undefined sets and maps and for repeated paths.

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <string>

#include "CaptureLog.hpp"
#include "aiml/f_AIUtils.hpp"
#include "aiml/f_IMAlice.hpp"
#include "core/f_IMBuffer.hpp"
#include "core/f_IMContactInfo.hpp"
#include "core/f_IMYahooContactInfo.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;

class Forms20 : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "vesk-forms20-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        Dir = pattern;
        fs::copy(fs::path(VESK_SOURCE_DIR) / "tests/aiml/forms20", Dir / "bot",
                 fs::copy_options::recursive);
        Alice = std::make_unique<TIMAlice>(
            NewBuffer(), Log, TIMAliceOptions{Dir.string(), (Dir / "bot").string(), {}});
    }
    void TearDown() override {
        Alice.reset();
        fs::remove_all(Dir);
    }

    // The reply to text as the robot's connection gives it (the message's words first).
    std::string Say(const std::string& text) {
        TIMContactInfo record;
        record.UserID = "u";
        record.Kind = mkMessage;
        record.ListParam = SplitParams(text);
        record.UserInfo = User;
        Alice->Respond(record);
        if (record.Answers.empty()) return "(none)";
        return record.Answers.back().substr(std::string(AliceReplyPrefix).size());
    }

    int Logged(const std::string& part) const { return Log.Count(part); }

    fs::path Dir;
    test::TCaptureLog Log;
    TUserInfoPtr User = std::make_shared<TUserInfo>();
    std::unique_ptr<TIMAlice> Alice;
};

TEST_F(Forms20, EachFormGivesTheReplyOfItsCategory) {
    char year[8];
    const std::time_t now = std::time(nullptr);
    std::strftime(year, sizeof year, "%Y", std::localtime(&now));
    struct Case {
        std::string Input, Reply;
    } cases[] = {
        // Attributes written as child elements, for every element that takes one.
        {"capital of France", "Paris"},
        {"my color is blue", "Noted blue."},
        {"mood happy", "Glad."},
        {"mood sad", "Hm."},
        {"second of apples and pears", "pears"},
        {"who are you", "Quill"},
        {"local yes", "Local yes."},
        {"local no", "Local no."},
        {"days from 2020 01 01 to 2020 01 31", "30"},
        {"ask around", "Nobody home."},
        {"this year", year},
        // Built-in sets and maps; the folder's own plural map wins for its key.
        {"I am 42 years old", "Next year 43, last year 41."},
        {"number 3.5", "Number 3.5."},
        {"plural box", "boxes"},
        {"plural Mouse", "Mice"},
        {"plural cactus", "cactuses"},
        {"singular mice", "mouse"},
        {"next 9", "10"},
        {"next nine", "unknown"},
        // The folder's substitutions change the input, never the reply.
        {"what time is it?", "It is 10:00 PM, the botmaster's \"don't\" hour."},
        {"I don't know", "Nobody does."},
        // Unset predicates read the folder's default, else default-get.
        {"what is my name", "Your name is unknown."},
        {"how am I", "calm"},
        {"am I named", "No name yet."},
        // Each sentence is answered; that is the last sentence without its punctuation.
        {"Hello. What is your name?", "Hi! My name is Quill."},
        {"ask me", "Tell me. Do you like cats?"},
        {"yes", "Me too."},
        {"doubt me", "Really, you do?"},
        {"yes", "Yes, I do."},
        {"yes", "Yes what?"},
        // Punctuation inside words separates them.
        {"what is 2 + 2", "Four."},
        {"Parlez-vous francais", "Un peu."},
        // A quote never closed still leaves the words.
        {"say \"hi there", "You said hi there."},
        {"5 foot 11\" tall", "Tall indeed."},
        // Of two categories with one path the first loaded stays.
        {"duplicate", "first"},
        {"hello", "Hi!"},
        {"only here", "Here."},
    };
    for (const auto& c : cases) EXPECT_EQ(Say(c.Input), c.Reply) << c.Input;
}

TEST_F(Forms20, UndefinedSetsAndMapsAndRepeatedPathsAreToldOnceAtLoad) {
    EXPECT_EQ(Logged("the set \"planet\" is not defined"), 1) << Log.Text();
    EXPECT_EQ(Logged("the map \"nowhere\" is not defined"), 1);
    EXPECT_EQ(Logged("forms.aiml: 1 category repeats a path loaded before; the first loaded stays"),
              1);
    EXPECT_EQ(Logged("zz_more.aiml: 2 categories repeat paths loaded before; the first loaded "
                     "stays"),
              1);
    // Sets and maps the bot has without a file are never told as missing.
    EXPECT_EQ(Logged("\"number\" is not defined"), 0);
    EXPECT_EQ(Logged("\"successor\" is not defined"), 0);
    EXPECT_EQ(Say("where is home"), "unknown");
}

}  // namespace
}  // namespace vesk
