/*
 * Checks how ParseCommandLine sorts arguments into options, option values and positional words.
 */
#include <gtest/gtest.h>

#include "shell/CommandLine.hpp"

using namespace vesk;

TEST(CommandLine, AcceptsDashSlashAnyCaseAndLeadingBlank) {
    for (const char* arg : {"-service", "/SERVICE", "--Service", " -service", "/Service"}) {
        TCommandLine cmd = ParseCommandLine({arg});
        EXPECT_TRUE(cmd.Has("service")) << arg;
        EXPECT_TRUE(cmd.Positional.empty()) << arg;
    }
}

TEST(CommandLine, ValuesAndPathsStayApart) {
    // /tmp/x follows -SILENT and starts with a slash, yet it is neither a value nor an option;
    // --home takes the next word.
    TCommandLine cmd = ParseCommandLine(
        {"--home", "/tmp/h", "-install", "-SILENT", "/tmp/x", "--init-home=/srv/v"});
    EXPECT_EQ(cmd.Value("home"), "/tmp/h");
    EXPECT_TRUE(cmd.Has("install"));
    EXPECT_TRUE(cmd.Has("silent"));
    EXPECT_EQ(cmd.Value("init-home"), "/srv/v");
    EXPECT_EQ(cmd.Positional, (std::vector<std::string>{"/tmp/x"}));
}
