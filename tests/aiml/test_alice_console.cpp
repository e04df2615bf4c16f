// The AIML console answers piped lines, one reply line per input line.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

TEST(AliceConsoleTest, AnswersEachPipedLine) {
    std::string pattern = (fs::temp_directory_path() / "vesk-console-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    fs::path home = pattern;
    fs::create_directories(home / "aiml");
    std::ofstream(home / "startup.xml")
        << "<startup><bot id=\"b\"><learn>aiml/*.aiml</learn></bot><sentence-splitters>"
           "<splitter value=\".\"/></sentence-splitters></startup>";
    std::ofstream(home / "aiml" / "a.aiml")
        << "<aiml><category><pattern>MY NAME IS *</pattern><template>Hi <set name=\"n\">"
           "<star/></set>.</template></category><category><pattern>WHO AM I</pattern>"
           "<template><get name=\"n\">nobody</get></template></category></aiml>";
    std::ofstream(home / "input.txt") << "who am i\nmy name is Ann\n/help\n\nwho am i\n";

    std::string command = std::string(VESK_BINARY_DIR) + "/bin/vesk-aiml --home '" + home.string() +
                          "' < '" + (home / "input.txt").string() + "'";
    std::FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[256];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    EXPECT_EQ(pclose(pipe), 0);
    EXPECT_EQ(output, "nobody\nHi Ann.\n\n\nAnn\n");
    fs::remove_all(home);
}

}  // namespace
