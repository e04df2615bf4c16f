// The one table of commands makes `vesk --help`, each command's --help, the manual page and the
// bash completion: the files in the tree are what it makes, and each names every command,
// option and setting.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "integration/LabProcess.hpp"
#include "shell/CommandTable.hpp"
#include "storage/OutsideSettings.hpp"
#include "storage/ProgramFiles.hpp"
#include "storage/TempHome.hpp"
#include "storage/f_IMGeneralInfo.hpp"

using namespace vesk;
using namespace vesk::test;

namespace {

// The trailing slash lets Source append a path relative to the source tree.
const std::string kSource = std::string(VESK_SOURCE_DIR) + "/";
const std::string kVesk = std::string(VESK_BINARY_DIR) + "/bin/vesk";

// A file that cannot be opened gives an empty string and no error of its own, so a wrong path can
// only show up in the caller's checks.
std::string Source(const std::string& path) {
    std::ifstream in(kSource + path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// "-" as the manual page writes it.
std::string Man(std::string text) {
    std::string out;
    // "--help" becomes "\-\-help"; every other character is copied as it is, a backslash too.
    for (char c : text) out += c == '-' ? std::string("\\-") : std::string(1, c);
    return out;
}

}  // namespace

TEST(CommandTable, TheManualPageAndTheCompletionInTheTreeAreWhatTheTableMakes) {
    const std::string page = Source("docs/man/vesk.1");
    // The page is both input and expected result: it is up to date when putting the table into it
    // again changes nothing.
    EXPECT_EQ(ManPageWithTable(page), page)
        << "docs/man/vesk.1 is out of date: build/bin/vesk-docs man docs/man/vesk.1";
    EXPECT_EQ(BashCompletion(), Source("packaging/bash-completion/vesk"))
        << "the completion is out of date: build/bin/vesk-docs completion "
           "packaging/bash-completion/vesk";
}

TEST(CommandTable, HelpManualAndCompletionNameEveryCommandOptionAndSetting) {
    const std::string page = Source("docs/man/vesk.1");
    const std::string completion = BashCompletion();
    // Any path does here, since the checks on this text look only for command words and setting
    // names.
    const std::string help = GlobalHelp("/srv/vesk/");
    for (const TCommandSpec& c : Commands()) {
        SCOPED_TRACE(std::string(c.Words));
        EXPECT_NE(help.find(std::string(c.Words)), std::string::npos);
        EXPECT_NE(page.find("\\fB" + Man(std::string(c.Words)) + "\\fR"), std::string::npos);
        // Only the first word is looked for in the completion: "provider" for "provider remove".
        // For a one-word command find gives npos, and substr then keeps the whole word.
        const std::string first(c.Words.substr(0, c.Words.find(' ')));
        EXPECT_NE(completion.find(first), std::string::npos);
        for (const TOptionSpec& o : c.Options) {
            const std::string name = "--" + std::string(o.Name);
            EXPECT_NE(CommandHelp(c).find(name), std::string::npos) << name;
            EXPECT_NE(page.find("\\fB" + Man(name) + "\\fR"), std::string::npos) << name;
            EXPECT_NE(completion.find(name), std::string::npos) << name;
        }
    }
    for (const TSettingKey& key : SettingKeys()) {
        const std::string name(key.Name);
        EXPECT_NE(help.find(name), std::string::npos) << name;
        // The newline is part of the match, so a longer setting that starts with this name does
        // not count.
        EXPECT_NE(page.find(".B " + name + "\n"), std::string::npos) << name;
        // The name must stand between blanks, or next to the quote that opens or closes a quoted
        // list. A bare search would also accept it as part of a longer name.
        EXPECT_TRUE(completion.find(" " + name + " ") != std::string::npos ||
                    completion.find("'" + name + " ") != std::string::npos ||
                    completion.find(" " + name + "'") != std::string::npos)
            << name;
    }
    for (const TOutsideKey& key : OutsideKeys()) {
        if (key.Environment.empty()) continue;
        EXPECT_NE(page.find(".B " + Man(std::string(key.Environment))), std::string::npos)
            << key.Environment;
    }
}

// The program prints what the table says, for -h, help, --help and a command's --help, and
// refuses what the table does not know.
TEST(CommandTable, TheProgramsHelpIsTheTables) {
    TTempDir dir;
    // Works on its own copy of the arguments, so callers can reuse their lists after the program's
    // path goes in front. VESK_HOME names a folder the test never makes, so the help has to come
    // without a home.
    auto run = [&](std::vector<std::string> args, int& code) {
        args.insert(args.begin(), kVesk);
        return RunProgram(args, dir.Path, {}, {"VESK_HOME=" + dir.Path + "nohome"}, &code);
    };
    int code = -1;
    for (const auto& args : std::vector<std::vector<std::string>>{{"-h"}, {"--help"}, {"help"}}) {
        // The help shows the default home, so the expected text takes it from the folder the
        // tested program lies in.
        EXPECT_EQ(run(args, code),
                  GlobalHelp(ProgramFilesFor(std::string(VESK_BINARY_DIR) + "/bin").DefaultHome))
            << args[0];
        EXPECT_EQ(code, 0);
    }
    EXPECT_NE(run({"-V"}, code).find("vesk "), std::string::npos);
    EXPECT_EQ(code, 0);
    for (const TCommandSpec& c : Commands()) {
        if (c.Words == "help") continue;  // "vesk help --help" is the whole help
        // "provider remove" is split at the blank into two arguments, as a shell would pass them,
        // and --help follows.
        std::vector<std::string> args;
        std::istringstream words{std::string(c.Words)};
        for (std::string w; words >> w;) args.push_back(w);
        args.push_back("--help");
        EXPECT_EQ(run(args, code), CommandHelp(c)) << c.Words;
        EXPECT_EQ(code, 0) << c.Words;
    }
    // A command's first word alone tells each of its commands.
    const std::string family = run({"provider", "--help"}, code);
    EXPECT_EQ(code, 0);
    // FindCommand's result is dereferenced directly, so "provider remove" has to stay in the
    // table, as does "passphrase change" below.
    EXPECT_NE(family.find(CommandHelp(*FindCommand({"provider", "remove"}))), std::string::npos)
        << family;
    EXPECT_EQ(run({"help", "provider"}, code), family);
    EXPECT_EQ(run({"help", "passphrase", "change"}, code),
              CommandHelp(*FindCommand({"passphrase", "change"})));
    struct TRefused {
        std::vector<std::string> Args;
        const char* Says;
    };
    // Two switches without their value and one unknown command: both kinds exit with 2, so the
    // text tells them apart.
    for (const TRefused& r : std::vector<TRefused>{{{"--home"}, "--home needs a value"},
                                                   {{"-install", "--user"}, "--user needs a value"},
                                                   {{"help", "nosuch"}, "no command \"nosuch\""}}) {
        const std::string said = run(r.Args, code);
        EXPECT_EQ(code, 2) << said;
        EXPECT_NE(said.find(r.Says), std::string::npos) << said;
    }

    // In a home: a negative value is a value the setting refuses with its range, and a second
    // provider of one name is refused by the store.
    const std::string home = dir.Path + "home/";
    // Later runs name this home with --home, because run still sets VESK_HOME to the folder that
    // does not exist.
    run({"--init-home", home}, code);
    ASSERT_EQ(code, 0);
    const std::string said = run({"--home", home, "settings", "ScriptTimeout", "-5"}, code);
    EXPECT_EQ(code, 2) << said;
    EXPECT_NE(said.find("ScriptTimeout must be"), std::string::npos) << said;
    // An unknown option is refused too, so the code alone would not show that -5 got as far as the
    // setting.
    EXPECT_EQ(said.find("unknown option"), std::string::npos) << said;
    const std::vector<std::string> add{"--home", home,     "provider",  "add",    "--name",
                                       "lab",    "--host", "127.0.0.1", "--port", "5050"};
    run(add, code);
    EXPECT_EQ(code, 0);
    std::vector<std::string> again = add;
    // Index 5 is the value after --name; arguments added before it would shift it. Names that
    // differ only in case count as the same.
    again[5] = "LAB";
    const std::string second = run(again, code);
    EXPECT_NE(code, 0) << second;
    EXPECT_NE(second.find("already used by another provider"), std::string::npos) << second;
    // The search minds case, so "another provider" in the refusal does not match.
    EXPECT_EQ(second.find("Provider "), std::string::npos) << second;
    // This succeeds only if the refused second add left the first provider in place.
    run({"--home", home, "provider", "remove", "lab"}, code);
    EXPECT_EQ(code, 0);
}
