/*
 * Checks how ParseCommandLine sorts raw arguments into switches, their values, positional words
 * and errors, without running a command. Switches are looked up by lower-case name, however they
 * were typed. A missing value is reported in Errors, not thrown.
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
    // -SILENT takes no value, so the path after it stays positional, while --home takes the one
    // after it.
    TCommandLine cmd = ParseCommandLine(
        {"--home", "/tmp/h", "-install", "-SILENT", "/tmp/x", "--init-home=/srv/v"});
    EXPECT_EQ(cmd.Value("home"), "/tmp/h");
    EXPECT_TRUE(cmd.Has("install"));
    EXPECT_TRUE(cmd.Has("silent"));
    EXPECT_EQ(cmd.Value("init-home"), "/srv/v");
    EXPECT_EQ(cmd.Positional, (std::vector<std::string>{"/tmp/x"}));
}

// A negative number is a value; a switch that takes a value and gets none is an error.
TEST(CommandLine, NegativeNumbersAreValuesAndMissingValuesAreErrors) {
    TCommandLine cmd = ParseCommandLine({"settings", "ScriptTimeout", "-5"});
    EXPECT_EQ(cmd.Positional, (std::vector<std::string>{"settings", "ScriptTimeout", "-5"}));
    EXPECT_TRUE(cmd.Errors.empty());
    EXPECT_EQ(ParseCommandLine({"--status", "-1"}).Value("status"), "-1");
    // A folder right under the root is a value, though "/x" alone is a switch.
    const TCommandLine top = ParseCommandLine({"--home", "/vesk", "status"});
    EXPECT_TRUE(top.Errors.empty());
    EXPECT_EQ(top.Value("home"), "/vesk");
    // In the last case --to must not swallow --home: --home still gets /srv/h, which leaves
    // exactly one error.
    for (const auto& args :
         std::vector<std::vector<std::string>>{{"--home"},
                                               {"--home", "-service"},
                                               {"-install", "--user"},
                                               {"--init-home"},
                                               {"db", "copy", "--to", "--home", "/srv/h"}}) {
        const TCommandLine bad = ParseCommandLine(args);
        // Stops here on a wrong count, because the next line reads Errors[0].
        ASSERT_EQ(bad.Errors.size(), 1u) << args.back();
        EXPECT_NE(bad.Errors[0].find("needs a value"), std::string::npos) << bad.Errors[0];
    }
}
