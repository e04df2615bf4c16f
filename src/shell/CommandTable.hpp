#pragma once

#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "shell/CommandLine.hpp"

namespace vesk {

// How the bash completion completes an option's value.
enum class TValueKind { None, Text, Folder, File, User, Choices };

// One option of a command: "--name N".
struct TOptionSpec {
    std::string_view Name;   // without the dashes
    std::string_view Value;  // what it takes ("N", "4|5"); empty for a flag
    std::string_view Meaning;
    TValueKind Kind = TValueKind::None;
    std::string_view Choices = {};  // the values of a Choices option, blank-separated
};

// One command of `vesk`: its words ("provider add", "-service"), what follows them, its options
// and what it does. The one table of commands: `vesk --help`, each command's --help, the
// options a command accepts, the manual page and the bash completion are all made from it.
struct TCommandSpec {
    std::string_view Words;
    std::string_view Arguments;  // "ID|NAME", "[KEY VALUE]"; empty for none
    std::span<const TOptionSpec> Options;
    std::string_view Help;
    bool Role = false;  // a role of the program (-service, -install), not administration
};

std::span<const TCommandSpec> Commands();
// The options every command takes (--home, --log-stderr) and the program's own (--help, ...).
std::span<const TOptionSpec> GlobalOptions();

// The command that words start with (the longest match: "provider add" before "provider");
// null when none.
const TCommandSpec* FindCommand(const std::vector<std::string>& words);
// True when the option of that name takes a value in some command or globally.
bool OptionTakesValue(std::string_view name);
// The option of that name that command takes (its own or a global one); null when it takes none.
const TOptionSpec* FindOption(const TCommandSpec& command, std::string_view name);

// A command line that is wrong: said with a hint, exit status 2.
class EUsage : public std::runtime_error {
    using std::runtime_error::runtime_error;
};
// Throws EUsage for an option the command does not take: every command names its own in the
// table, and takes the global ones.
void RefuseUnknownOptions(const TCommandLine& cmd);

// `vesk --help`: the usage, every command with its synopsis, the global options (with the home
// used when none is given) and the settings.
std::string GlobalHelp(const std::string& defaultHome);
// `vesk COMMAND --help`: the command's synopsis, what it does and its options.
std::string CommandHelp(const TCommandSpec& command);

// The manual page text with its generated parts (between the lines
// `.\" generated: NAME` and `.\" end of generated: NAME`) made anew from the table.
std::string ManPageWithTable(const std::string& page);
// The bash completion script.
std::string BashCompletion();

}  // namespace vesk
