// The real `vesk -service` answering with the chat engine while one user does what would hold
// it: questions to a slow bot service (<sraix>), an input whose srai calls fan out, and a user
// who teaches the bot wildcards and re-teaches it without end. Each test asserts what another
// user sees.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "LabWeatherProcess.hpp"
#include "ServiceHelpers.hpp"

using namespace vesk::test;
using namespace std::chrono_literals;

namespace {

const std::string kBin = std::string(VESK_BINARY_DIR) + "/bin/";
const std::string kAnswer = "robot1: <b>Alice :</b>";

class AimlBulkheadTest : public TOpenLabHomeTest {
  protected:
    // Every ordinary message goes to the chat engine; categories is the bot's AIML, in a bot
    // folder (AIML 2.0) or as the classic start-up file's only file.
    void UseBot(const std::string& categories, bool folder, const std::string& conf = {}) {
        std::ofstream(Home + "Scripts/Script.py") << "if UserID.Value:\n    IsAlice.Value = True\n";
        const std::string aiml =
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<aiml version=\"2.0\">\n" + categories +
            "</aiml>\n";
        if (folder) {
            std::filesystem::create_directories(Home + "bot/aiml");
            std::ofstream(Home + "bot/aiml/test.aiml") << aiml;
            std::ofstream(Home + "startup.xml")
                << "<startup><bot id=\"t\"><folder>bot</folder></bot></startup>\n";
        } else {
            std::filesystem::remove_all(Home + "aiml");
            std::filesystem::create_directories(Home + "aiml");
            std::ofstream(Home + "aiml/test.aiml") << aiml;
            std::ofstream(Home + "startup.xml")
                << "<startup><bot id=\"t\"><learn>aiml/*.aiml</learn></bot></startup>\n";
        }
        if (!conf.empty()) std::ofstream(Home + "vesk.conf", std::ios::app) << "\n[Vesk]\n" << conf;
    }

    // A chat client of user sending messages in the background; its output file's text.
    std::unique_ptr<TLabProcess> Background(const std::string& user,
                                            const std::vector<std::string>& messages, int expect) {
        std::vector<std::string> argv{
            kBin + "vesk-lab-chat", "--port",    Port, "--user", user, "--to", "robot1", "--expect",
            std::to_string(expect), "--timeout", "60"};
        for (const auto& m : messages) argv.insert(argv.end(), {"--say", m});
        return std::make_unique<TLabProcess>(
            argv, Dir.Path + user + ".out", std::string(),
            std::vector<std::string>{"VESK_LAB_PASSWORD=userpass"});
    }

    static std::vector<std::string> Answers(const std::string& text) {
        std::vector<std::string> lines;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
            if (line.rfind(kAnswer, 0) == 0) lines.push_back(line.substr(kAnswer.size()));
        return lines;
    }
};

TEST_F(AimlBulkheadTest, OtherUsersAreAnsweredWhileOneUsersQuestionsWaitOnASlowService) {
    vesk::TLabWeather service({"--bot-delay", "4000"});
    UseBot(
        "<category><pattern>ASK *</pattern><template><sraix><star/></sraix></template></category>\n"
        "<category><pattern>HELLO</pattern><template>Hi there.</template></category>\n",
        true,
        "AimlSraixUrl = http://127.0.0.1:" + std::to_string(service.Port) +
            "/bot\nAimlSraixTimeout = 10\n");
    StartService();
    // Three questions that each take the service 4 s, then another user's five greetings.
    auto slow = Background("slow", {"ask one", "ask two", "ask three"}, 3);
    ASSERT_TRUE(WaitUntil([&] { return Count(Server->Text(), "relay slow -> robot1:") == 3; }))
        << Server->Text();
    const auto quick = Chat("quick", "robot1", {"hello", "hello", "hello", "hello", "hello"}, 5);
    // The greetings came back while the first question still waited.
    EXPECT_EQ(quick.size(), 5u) << Service->Text();
    for (const auto& line : quick) EXPECT_EQ(line, kAnswer + "Hi there.");
    EXPECT_TRUE(Answers(slow->Text()).empty()) << slow->Text();
    // The slow user's answers come, in the order asked.
    EXPECT_EQ(slow->Wait(), 0) << slow->Text();
    EXPECT_EQ(Answers(slow->Text()), (std::vector<std::string>{"Lab bot heard one from slow",
                                                               "Lab bot heard two from slow",
                                                               "Lab bot heard three from slow"}));
    EXPECT_EQ(Count(Log(), "AIML sraix failed"), 0) << Log();
}

TEST_F(AimlBulkheadTest, AnInputWhoseSraiCallsFanOutStopsAtTheCapAndOthersAreAnswered) {
    // Two of its three srai fall back into the category itself, inside a think that takes in
    // each failure of the depth bound and goes on: without a cap 2^64 calls.
    UseBot(
        "<category><pattern>FAN *</pattern><template><think><srai>FAN A</srai><srai>FAN B</srai>"
        "</think><srai>LEAF</srai></template></category>\n"
        "<category><pattern>LEAF</pattern><template>leaf</template></category>\n"
        "<category><pattern>HELLO</pattern><template>Hi there.</template></category>\n",
        true);
    StartService();
    const auto fan = Chat("fanner", "robot1", {"fan out"}, 1, 30);
    const auto quick = Chat("quick", "robot1", {"hello"}, 1);
    ASSERT_EQ(fan.size(), 1u) << Service->Text();
    EXPECT_EQ(fan[0], kAnswer + "I have some  problem");
    EXPECT_EQ(quick, std::vector<std::string>{kAnswer + "Hi there."});
    // One line for the input, naming the category where the cap was reached.
    ASSERT_TRUE(WaitUntil([&] { return Count(Log(), "AIML srai limit") == 1; })) << Log();
    EXPECT_EQ(Count(Log(),
                    "AIML srai limit: more than 2000 srai calls for one input, stopped in "
                    "the category FAN * <that> * <topic> *"),
              1)
        << Log();
}

TEST_F(AimlBulkheadTest, WordsAUserTeachesStayLiteralAndReteachingCountsAgainstTheLimit) {
    UseBot(
        "<category><pattern>TEACH * IS *</pattern><template><learnf><category><pattern>"
        "<eval><star/></eval></pattern><template><eval><star index=\"2\"/></eval></template>"
        "</category></learnf>Everyone will know <star/>.</template></category>\n"
        "<category><pattern>HELLO</pattern><template>Hi there.</template></category>\n"
        "<category><pattern>*</pattern><template>Default.</template></category>\n",
        false, "AimlLearnLimit = 3\n");
    StartService();
    // Wildcards a user sends are no wildcards in what is learned; "$zebra" is the word zebra.
    Chat("mallory", "robot1",
         {"teach _ is pwned", "teach # is pwned", "teach ^ is pwned", "teach $zebra is striped"},
         4);
    EXPECT_EQ(Chat("bob", "robot1", {"hello"}, 1), std::vector<std::string>{kAnswer + "Hi there."});
    EXPECT_EQ(Chat("bob", "robot1", {"something else"}, 1),
              std::vector<std::string>{kAnswer + "Default."});
    EXPECT_EQ(Chat("bob", "robot1", {"zebra"}, 1), std::vector<std::string>{kAnswer + "striped"});
    // Teaching one path again and again counts each time: the third is past the limit of 3.
    Chat("mallory", "robot1", {"teach sky is blue", "teach sky is grey", "teach sky is red"}, 3);
    EXPECT_EQ(Chat("bob", "robot1", {"sky"}, 1), std::vector<std::string>{kAnswer + "grey"});
    ASSERT_TRUE(WaitUntil([&] { return Count(Log(), "refused the pattern \"sky\"") == 1; }))
        << Log();
    EXPECT_EQ(Count(Log(),
                    "AIML learn refused: 3 learned categories is the limit (AimlLearnLimit); "
                    "refused the pattern \"sky\" (learnf by mallory)"),
              1);
    EXPECT_GE(Count(Log(),
                    "AIML learn refused: the pattern has no words; refused the pattern "
                    "\"\" (learnf by mallory)"),
              1)
        << Log();
    // What was kept for the next start is only what was taken; after a restart the same.
    EXPECT_EQ(Count(ReadFile(Home + "learnf.aiml"), "\n"), 3);
    EXPECT_EQ(StopService(), 0);
    StartService();
    EXPECT_EQ(Chat("bob", "robot1", {"hello"}, 1), std::vector<std::string>{kAnswer + "Hi there."});
    EXPECT_EQ(Chat("bob", "robot1", {"sky"}, 1), std::vector<std::string>{kAnswer + "grey"});
}

}  // namespace
