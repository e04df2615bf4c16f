// The AIML console: one reply line per piped line, what it loaded and its warnings on standard
// error, exit codes for a home it cannot use, and its trace, seed and bench options.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// Runs the built console program through the shell, with files as its three standard streams, and
// compares exit status, output and error text with what the bot should give. Every test gets a
// fresh temporary folder and either writes a small home into it or points the program at a bot in
// the source tree. Each run is a new process, so within these tests a conversation lasts only for
// the lines of one input.
struct TRun {
    int Status = -1;
    std::string Out, Err;
};

class AliceConsoleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "vesk-console-XXXXXX").string();
        // A fatal failure in SetUp keeps the test body from running with an empty Dir.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        Dir = pattern;
        // The home is a folder below Dir, so the stream files written by Run stay outside it and a
        // test can delete the home without losing them.
        Home = Dir / "home";
        fs::create_directories(Home / "aiml");
    }
    void TearDown() override { fs::remove_all(Dir); }

    // Writes a bot with one AIML file, "." as its only splitter and no substitutions, so replies
    // come out as the templates give them.
    void WriteHome(const std::string& aiml) {
        std::ofstream(Home / "startup.xml")
            << "<startup><bot id=\"b\"><learn>aiml/*.aiml</learn></bot><sentence-splitters>"
               "<splitter value=\".\"/></sentence-splitters></startup>";
        std::ofstream(Home / "aiml" / "a.aiml") << aiml;
    }

    // A file that cannot be opened reads as an empty string, just like an empty one.
    static std::string Slurp(const fs::path& file) {
        std::ifstream in(file);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // Runs the console with args, input as its standard input.
    TRun Run(const std::string& args, const std::string& input) {
        std::ofstream(Dir / "in.txt") << input;
        // args goes into the shell command as it stands, so callers put their own quotes around
        // paths and may pass several options at once.
        const std::string command = std::string(VESK_BINARY_DIR) + "/bin/vesk-aiml " + args +
                                    " < '" + (Dir / "in.txt").string() + "' > '" +
                                    (Dir / "out.txt").string() + "' 2> '" +
                                    (Dir / "err.txt").string() + "'";
        TRun run;
        int status = std::system(command.c_str());
        // system returns a wait status, not the exit code: on Linux an exit with 2 arrives as 512.
        // Anything but a normal exit becomes -1, which no test expects.
        run.Status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        run.Out = Slurp(Dir / "out.txt");
        run.Err = Slurp(Dir / "err.txt");
        return run;
    }
    std::string HomeArg() const { return "--home '" + Home.string() + "'"; }

    fs::path Dir, Home;
};

// The set element yields the value it stores, so one template both remembers the name and greets
// with it; "nobody" is the default while n is unset.
const std::string NameBot =
    "<aiml><category><pattern>MY NAME IS *</pattern><template>Hi <set name=\"n\">"
    "<star/></set>.</template></category><category><pattern>WHO AM I</pattern>"
    "<template><get name=\"n\">nobody</get></template></category></aiml>";

TEST_F(AliceConsoleTest, AnswersEachPipedLineAndSaysWhatItLoaded) {
    WriteHome(NameBot);
    TRun run = Run(HomeArg(), "who am i\nmy name is Ann\n/help\n\nwho am i\n");
    EXPECT_EQ(run.Status, 0);
    // Five input lines give five output lines. The command and the empty line each yield an empty
    // one, which keeps output in step with input, and the last line shows that the name was
    // remembered.
    EXPECT_EQ(run.Out, "nobody\nHi Ann.\n\n\nAnn\n");
    EXPECT_NE(run.Err.find("Loaded 2 categories from 1 AIML files in "), std::string::npos)
        << run.Err;
    EXPECT_EQ(run.Err.find("warning"), std::string::npos) << run.Err;
}

TEST_F(AliceConsoleTest, PrintsEveryLoadWarning) {
    WriteHome(
        "<aiml>\n<category><pattern>A</pattern><template>a</template></category>\n"
        "<category><pattern>B</pattern><template>b</oops></template></category>\n"
        "<category><pattern>C <set/></pattern><template>c</template></category>\n"
        "<category><pattern>D</pattern><template>d</template></category>\n</aiml>");
    TRun run = Run(HomeArg(), "a\nd\n");
    EXPECT_EQ(run.Status, 0);
    EXPECT_EQ(run.Out, "a\nd\n");
    EXPECT_NE(run.Err.find("a.aiml line 3, column "), std::string::npos) << run.Err;
    EXPECT_NE(run.Err.find("a.aiml line 4, column 1: category skipped: markup"), std::string::npos)
        << run.Err;
    EXPECT_NE(run.Err.find("Loaded 2 categories from 1 AIML files"), std::string::npos) << run.Err;
}

TEST_F(AliceConsoleTest, HomeItCannotUseIsAnError) {
    struct Case {
        std::string Name, Message;
    } cases[] = {
        {"missing home", "is not a folder"},
        {"no start-up file", "there is no start-up file"},
        {"no AIML file", "no AIML file was loaded"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // The home is rebuilt for each case, so a file from one case cannot satisfy the next.
        fs::remove_all(Home);
        if (c.Name != "missing home") fs::create_directories(Home / "aiml");
        if (c.Name == "no AIML file")
            std::ofstream(Home / "startup.xml")
                << "<startup><bot id=\"b\"><learn>aiml/*.aiml</learn></bot></startup>";
        TRun run = Run(HomeArg(), "hello\n");
        EXPECT_EQ(run.Status, 1);
        EXPECT_EQ(run.Out, "");
        EXPECT_NE(run.Err.find(c.Message), std::string::npos) << run.Err;
    }
    // A seed that is no number exits with 2, which sets a bad option apart from the 1 of an
    // unusable home.
    TRun bad = Run("--seed x", "");
    EXPECT_EQ(bad.Status, 2);
}

TEST_F(AliceConsoleTest, TraceNamesPatternThatTopicAndFile) {
    WriteHome(
        "<aiml><topic name=\"PETS\"><category><pattern>I LIKE *</pattern><that>DO YOU *"
        "</that><template>Me too.</template></category></topic><category><pattern>*"
        "</pattern><template>Do you <set name=\"topic\">pets</set>?</template></category>"
        "</aiml>");
    TRun run = Run(HomeArg() + " --trace", "hello\nI like cats\n");
    EXPECT_EQ(run.Status, 0);
    EXPECT_EQ(run.Out, "Do you pets?\nMe too.\n");
    const std::string file = (Home / "aiml" / "a.aiml").string();
    // A category that names no that or topic is traced with "*" for both.
    EXPECT_NE(run.Err.find("trace: pattern \"*\" that \"*\" topic \"*\" file " + file + "\n"),
              std::string::npos)
        << run.Err;
    EXPECT_NE(run.Err.find("trace: pattern \"I LIKE *\" that \"DO YOU *\" topic \"PETS\" file " +
                           file + "\n"),
              std::string::npos)
        << run.Err;
}

TEST_F(AliceConsoleTest, SeedRepeatsRandomAndBenchReportsRates) {
    WriteHome(
        "<aiml><category><pattern>*</pattern><template><random><li>1</li><li>2</li>"
        "<li>3</li><li>4</li><li>5</li><li>6</li></random></template></category></aiml>");
    std::string lines;
    for (int i = 0; i < 40; ++i) lines += "roll\n";
    TRun first = Run(HomeArg() + " --seed 7", lines);
    TRun second = Run(HomeArg() + " --seed 7", lines);
    EXPECT_EQ(first.Status, 0);
    // 40 replies of one digit and a line break make 80 bytes.
    EXPECT_EQ(first.Out.size(), 80u);
    // With six choices on each of 40 lines, two runs would practically never agree by chance.
    EXPECT_EQ(first.Out, second.Out);

    std::ofstream(Dir / "bench.txt") << lines;
    TRun bench = Run(HomeArg() + " --bench '" + (Dir / "bench.txt").string() + "'", "");
    EXPECT_EQ(bench.Status, 0);
    // Times and rates differ from run to run, so only the number of replies and the labels around
    // the figures are checked.
    EXPECT_NE(bench.Out.find("40 replies in "), std::string::npos) << bench.Out;
    EXPECT_NE(bench.Out.find(" replies/s, p50 "), std::string::npos) << bench.Out;
    EXPECT_NE(bench.Out.find(" us, p99 "), std::string::npos) << bench.Out;
}

TEST_F(AliceConsoleTest, DefaultBotKeepsCommasInReplies) {
    TRun run = Run("--home '" + std::string(VESK_SOURCE_DIR) + "/home'",
                   "good morning\nyes\nhi, how are you?\n");
    EXPECT_EQ(run.Status, 0) << run.Err;
    // Every expected line has a comma inside it, so a reply cut or changed at a comma would show
    // here.
    EXPECT_EQ(run.Out,
              "Good morning, friend. Did you sleep well?\n"
              "Great, then you are ready for a good day.\n"
              "All my threads are running smoothly, thank you. How are you?\n");
}

TEST_F(AliceConsoleTest, BotFolderAndTheEngineLogOnStandardError) {
    const std::string bot = std::string(VESK_SOURCE_DIR) + "/tests/aiml/bot20";
    TRun run = Run("--bot '" + bot + "'", "I like dark red\nwho are you\n");
    EXPECT_EQ(run.Status, 0) << run.Err;
    EXPECT_EQ(run.Out, "You like dark red.\nI am Tessa.\n");
    // These counts follow the files in the bot folder, so adding or removing a category there
    // means changing them here and in the responder's tests of the same folder.
    EXPECT_NE(run.Err.find("Loaded 28 categories from 3 AIML files in "), std::string::npos)
        << run.Err;
    EXPECT_NE(run.Err.find("log: AIML engine ready: 28 categories"), std::string::npos);
    // A bot folder that does not exist gives the same exit code as an unusable home.
    EXPECT_EQ(Run("--bot '" + (Dir / "none").string() + "'", "").Status, 1);
}

}  // namespace
