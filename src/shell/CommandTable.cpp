/*
 * Describes the commands and options in constant tables and derives from them what has to agree:
 * which switches take a value, which options a command accepts, the help texts, sections of the
 * manual page and the bash completion. The parser asks OptionTakesValue while it splits the
 * arguments; a command then calls RefuseUnknownOptions, which finds its entry with FindCommand.
 * The text builders walk the same tables in order, so the order of the entries is the order users
 * read. A new command or option is added to a table, and the builders pick it up.
 */
#include "shell/CommandTable.hpp"

#include <algorithm>
#include <set>
#include <sstream>

#include "shell/Admin.hpp"
#include "storage/OutsideSettings.hpp"
#include "storage/ProgramFiles.hpp"
#include "storage/f_IMGeneralInfo.hpp"
#include "vesk/Version.hpp"

namespace vesk {
namespace {

using K = TValueKind;

// Accepted beside the options of a known command, through FindOption. An empty second field marks
// an option without a value: the parser then leaves the next argument alone, and the help prints
// no placeholder.
constexpr TOptionSpec kGlobal[] = {
    {"home", "DIR",
     "the home (default: $VESK_HOME, else /var/lib/vesk for an installed vesk, else the "
     "program's folder)",
     K::Folder},
    {"log-stderr", "",
     "copy every log line to stderr with its syslog priority (\"<3>\" error, \"<4>\" warning, "
     "\"<6>\" information); on by itself for the service when stderr is the journal"},
    {"help", "", "this help, or a command's with the command (also -h and vesk help COMMAND)"},
    {"version", "", "the version (also -V)"},
};

// An option name that occurs in several tables must take a value in all of them or in none,
// because OptionTakesValue looks through the tables without knowing the command. "instance", here
// and in kInstall, takes one in both.
constexpr TOptionSpec kService[] = {
    {"instance", "NAME", "the fleet instance's name on a PostgreSQL home (default: the host name)",
     K::Text},
};
constexpr TOptionSpec kInstall[] = {
    {"silent", "", "print no confirmation (also -SILENT)"},
    {"user", "NAME", "run the unit as this user (default: the home's owner)", K::User},
    {"instance", "NAME", "the fleet instance the unit runs as on a PostgreSQL home", K::Text},
};
constexpr TOptionSpec kUninstall[] = {
    {"silent", "", "print no confirmation (also -SILENT)"},
};
// Shared by "provider add" and "provider set", so the meanings have to read well for both. Which
// options are required is told in the command's help text, not marked here.
constexpr TOptionSpec kProvider[] = {
    {"name", "N", "the provider's name (unique, compared without regard to case)", K::Text},
    {"host", "H", "the YMSG server's host", K::Text},
    {"port", "P", "its port, 1 to 65535", K::Text},
    {"protocol", "V", "the YMSG version in the headers (10 for the classic servers)", K::Text},
    {"socks-host", "H", "connect through this SOCKS proxy", K::Text},
    {"socks-port", "P", "the proxy's port", K::Text},
    {"socks-version", "4|5", "SOCKS 4 or 5 (default 5)", K::Choices, "4 5"},
    {"socks-user", "U", "a SOCKS 5 user (its password is asked)", K::Text},
};
constexpr TOptionSpec kAccountAdd[] = {
    {"provider", "ID|NAME", "the provider the robot logs in to", K::Text},
    {"robot", "ID", "the robot's messenger id", K::Text},
    {"owner", "ID", "the messenger id of the robot's owner", K::Text},
    {"status", "TEXT", "the presence status (default \"This is a Vesk !\")", K::Text},
    {"active", "true|false", "whether the robot runs (default true)", K::Choices, "true false"},
    {"invisible", "", "log in invisible"},
};
// "invisible" has no value field, yet "--invisible=false" works: the parser splits at "=" before
// it asks whether the option takes a value. "--invisible false" would leave "false" as a
// positional word.
constexpr TOptionSpec kAccountSet[] = {
    {"provider", "ID|NAME", "another provider", K::Text},
    {"robot", "ID", "another messenger id", K::Text},
    {"owner", "ID", "another owner", K::Text},
    {"status", "TEXT", "another presence status", K::Text},
    {"active", "true|false", "whether the robot runs", K::Choices, "true false"},
    {"invisible", "", "log in invisible (--invisible=false: visible)"},
    {"password", "", "ask for a new password"},
};
constexpr TOptionSpec kStatus[] = {
    {"watch", "", "show it again five times a second (a fleet's: every second)"},
    {"local", "", "on a PostgreSQL home, only this machine's robots (the status block)"},
};
constexpr TOptionSpec kWatch[] = {
    {"watch", "", "show it again every second"},
};
constexpr TOptionSpec kCopy[] = {
    {"to", "URL", "the PostgreSQL database to copy into", K::Text},
};
// A flag without a value, so a phrase typed after it is not consumed as the option's value.
constexpr TOptionSpec kAsk[] = {
    {"ask", "", "a phrase typed like a password (or one line on standard input)"},
};

// The last field, true, marks a role: it is listed apart from the administration commands and
// completed as a switch. Words are separated by single blanks and matched exactly by FindCommand,
// and the completion cuts the verb off behind the first blank.
constexpr TCommandSpec kCommands[] = {
    {"-service", "", kService,
     "Run the robots in the foreground until SIGTERM or SIGINT, then stop them cleanly (users "
     "and totals saved); SIGHUP reads the script, the AIML bot, the plug-in and the accounts "
     "again. Only one service runs on a home at a time, and it runs robots only when RunMode is "
     "2. On a PostgreSQL home it is one instance of a fleet: it runs the robots whose leases it "
     "holds, and a robot never logs in, sends or answers past the lease the database last "
     "confirmed for it. A second process under a name whose heartbeat lives ends at once with "
     "status 1.",
     true},
    {"-install", "", kInstall,
     "Write and enable the systemd unit VeskService.service for the home (it must have a "
     "database). It runs as the home's owner in a sandbox that may write only the home; "
     "$VESK_SYSTEMD_DIR names another unit folder than /etc/systemd/system. Not for the home "
     "the packaged unit vesk.service serves.",
     true},
    {"-uninstall", "", kUninstall, "Disable and remove the unit -install wrote.", true},
    {"--init-home",
     "DIR",
     {},
     "Make a ready-made home in DIR: the folders, the database, the sample script, the default "
     "bot, the login component and a vesk.conf with a new random pass phrase. An existing "
     "database is never overwritten.",
     true},
    {"provider add", "", kProvider,
     "Add a provider (a YMSG server); --name, --host and --port are needed. With the SOCKS "
     "options the robots connect through a proxy (the SOCKS password is asked)."},
    {"provider set", "ID|NAME", kProvider, "Change a provider: any of the options of add."},
    {"provider list", "", {}, "List the providers."},
    {"provider remove", "ID|NAME", {}, "Remove a provider no account uses."},
    {"account add", "", kAccountAdd,
     "Add a robot account (the password is asked); --provider, --robot and --owner are needed."},
    {"account set", "ID|ROBOT", kAccountSet, "Change an account; its totals start again from 0."},
    {"account list", "", {}, "List the accounts with their totals."},
    {"account remove", "ID|ROBOT", {}, "Remove an account."},
    {"settings",
     "[KEY VALUE]",
     {},
     "Show the settings, or store one at once (a running service reads it at its next start). "
     "The keys are listed below."},
    {"status", "", kStatus,
     "The robots' status as the running service publishes it; on a PostgreSQL home every robot "
     "of the fleet with the instance that runs it. Exit status 3 when no robots of the home "
     "run."},
    {"fleet", "", kWatch,
     "A fleet's instances with the age of their heartbeat, the robots each runs, whether it "
     "counts as alive and the digest of its script, bot and plug-in (a line says when running "
     "instances differ). Instances silent for a day are left out."},
    {"fleet forget", "NAME", {}, "Drop a stopped instance of the fleet at once."},
    {"db init", "", {}, "Make (or upgrade) the tables of the home's PostgreSQL database."},
    {"db copy", "", kCopy,
     "Copy this home's SQLite data into a PostgreSQL database that has no accounts yet."},
    {"backup",
     "FILE",
     {},
     "Write a consistent copy of the database (also while the service runs) with vesk.conf and "
     "the pass phrase in force to FILE, mode 0600."},
    {"restore",
     "FILE",
     {},
     "Make the home from a backup: a new home, or one that holds no provider, account or user "
     "and runs no robots."},
    {"passphrase change", "", kAsk,
     "Re-encrypt every stored password under a new random pass phrase (or the one --ask reads) "
     "and write it to vesk.conf; one change at a time. On a PostgreSQL home it refuses while an "
     "instance of the fleet runs, naming those that do: every machine needs the new phrase."},
    {"help", "[COMMAND]", {}, "This help, or the help of COMMAND."},
};

// Gives "db copy [--to URL]" or "backup FILE". Options stand in brackets even when the command
// needs them; the help text says which it needs.
std::string Synopsis(const TCommandSpec& c) {
    std::string text(c.Words);
    if (!c.Arguments.empty()) text += " " + std::string(c.Arguments);
    for (const TOptionSpec& o : c.Options) {
        text += " [--" + std::string(o.Name);
        if (!o.Value.empty()) text += " " + std::string(o.Value);
        text += "]";
    }
    return text;
}

// Lines of at most width characters, each indented by indent.
std::string Wrapped(std::string_view text, std::size_t indent, std::size_t width = 96) {
    std::istringstream words{std::string(text)};
    std::string out, line, word;
    while (words >> word) {
        // The 1 is the blank before the word. With indent 2 and a line of 80, a word of 13 makes
        // 96 and still fits, while one of 14 starts a new line. An empty line takes a word of
        // whatever length, so a long word stands alone, unbroken.
        if (!line.empty() && indent + line.size() + 1 + word.size() > width) {
            out += std::string(indent, ' ') + line + "\n";
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
    }
    // The last line has not been written by the loop. Text without words gives an empty string,
    // not an empty line.
    if (!line.empty()) out += std::string(indent, ' ') + line + "\n";
    return out;
}

std::string OptionText(const TOptionSpec& o) {
    std::string text = "--" + std::string(o.Name);
    if (!o.Value.empty()) text += " " + std::string(o.Value);
    return text;
}

// roff: a backslash and every "-" escaped, a leading "." or "'" kept from starting a request.
std::string Roff(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\\')
            out += "\\e";
        else if (c == '-')
            out += "\\-";
        else
            out += c;
    }
    // Tested once, at the start of the whole text, so callers must pass text without line breaks:
    // a "." after a break inside it would still be read as a request.
    if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
    return out;
}

std::string ManOption(const TOptionSpec& o) {
    // Each font change ends with \fR; without it the bold or italic would run on into the text
    // that follows.
    std::string text = "\\fB\\-\\-" + Roff(o.Name) + "\\fR";
    if (!o.Value.empty()) text += " \\fI" + Roff(o.Value) + "\\fR";
    return text;
}

std::string ManCommand(const TCommandSpec& c) {
    // .TP takes the next line as the tag and what follows as its indented body, so the words and
    // arguments must stay on one line and the help must begin on a new one.
    std::string text = ".TP\n\\fB" + Roff(c.Words) + "\\fR";
    if (!c.Arguments.empty()) text += " \\fI" + Roff(c.Arguments) + "\\fR";
    text += "\n" + Roff(c.Help) + "\n";
    for (const TOptionSpec& o : c.Options)
        text += ".br\n" + ManOption(o) + ": " + Roff(o.Meaning) + "\n";
    return text;
}

std::string ManCommands() {
    // Two passes over the table, roles first and then the rest, so an entry's place in kCommands
    // matters just within its own group.
    std::string text = ".SH ROLES\n";
    for (const TCommandSpec& c : kCommands)
        if (c.Role) text += ManCommand(c);
    text +=
        ".SH COMMANDS\nAdministration commands work on the home's database, also while the "
        "service runs. Passwords are read from the terminal, or one line from standard input, "
        "never from the arguments. Each command takes \\fB\\-\\-help\\fR.\n";
    for (const TCommandSpec& c : kCommands)
        if (!c.Role) text += ManCommand(c);
    text += ".SH OPTIONS\n";
    for (const TOptionSpec& o : kGlobal)
        text += ".TP\n" + ManOption(o) + "\n" + Roff(o.Meaning) + "\n";
    text += ".SH SETTINGS\nStored with \\fBvesk settings\\fR \\fIKEY VALUE\\fR:\n";
    for (const TSettingKey& key : SettingKeys()) {
        text += ".TP\n.B " + Roff(key.Name) + "\n" + Roff(key.Meaning) + "; " +
                Roff(SettingRangeText(key));
        // A setting of the kind Total is printed with its range but without a default.
        if (key.Kind != TSettingKind::Total) text += "; default " + Roff(SettingDefaultText(key));
        text += ".\n";
    }
    return text;
}

std::string ManEnvironment() {
    std::string text =
        ".SH ENVIRONMENT\n.TP\n.B VESK_HOME\nThe home when \\fB\\-\\-home\\fR is not given.\n"
        ".TP\n.B VESK_TEMPLATE_HOME\nThe template \\fB\\-\\-init\\-home\\fR copies (default: the "
        "installed one).\n.TP\n.B VESK_SYSTEMD_DIR\nThe folder \\fB\\-install\\fR writes the unit "
        "into instead of /etc/systemd/system (systemctl is then not run).\n.TP\n"
        ".B JOURNAL_STREAM\nSet by systemd: the service copies every log line to stderr with its "
        "priority.\n";
    for (const TOutsideKey& key : OutsideKeys()) {
        // A key without an environment variable has no place in this section.
        if (key.Environment.empty()) continue;
        text += ".TP\n.B " + Roff(key.Environment) + "\nWins over the key \\fB" + Roff(key.Name) +
                "\\fR of section [" + Roff(key.Section) + "] of \\fIvesk.conf\\fR (" +
                Roff(AllowedValues(key)) + ").\n";
    }
    return text;
}

// Replaces the lines between ".\" generated: NAME" and ".\" end of generated: NAME".
std::string Replaced(const std::string& page, const std::string& name, const std::string& body) {
    const std::string begin = ".\\\" generated: " + name + "\n";
    const std::string end = ".\\\" end of generated: " + name + "\n";
    const auto from = page.find(begin);
    const auto to = page.find(end);
    // A page that lacks one of the markers, or has them in the wrong order, comes back unchanged
    // and without an error.
    if (from == std::string::npos || to == std::string::npos || to < from) return page;
    // Both marker lines are kept and just the text between them is exchanged, so a page already
    // filled in can be filled in again.
    return page.substr(0, from + begin.size()) + body + page.substr(to);
}

// The set has already sorted the words and dropped duplicates, which keeps the generated script
// the same from run to run.
std::string Words(const std::set<std::string>& words) {
    std::string text;
    for (const auto& w : words) text += (text.empty() ? "" : " ") + w;
    return text;
}

}  // namespace

// The span points into a constant table that lasts as long as the program, as do the pointers
// FindCommand and FindOption return.
std::span<const TCommandSpec> Commands() {
    return kCommands;
}

std::span<const TOptionSpec> GlobalOptions() {
    return kGlobal;
}

const TCommandSpec* FindCommand(const std::vector<std::string>& words) {
    const TCommandSpec* found = nullptr;
    // The entry with the most matching words wins. For "fleet forget x", "fleet" matches with 1
    // and "fleet forget" with 2, so the second is found; "fleet" alone finds the first. "provider"
    // alone matches nothing and gives null, as does an empty list.
    std::size_t best = 0;
    for (const TCommandSpec& c : kCommands) {
        std::istringstream parts{std::string(c.Words)};
        std::size_t n = 0;
        bool match = true;
        // Words beyond the entry's own are ignored, so arguments do not hinder a match. The
        // comparison respects case.
        for (std::string part; parts >> part; ++n)
            if (n >= words.size() || words[n] != part) match = false;
        if (match && n > best) {
            best = n;
            found = &c;
        }
    }
    return found;
}

// Expects the name in lower case and without dashes, as the parser has it. The command may not be
// known yet, since its words can follow the switch, so the tables are searched together.
bool OptionTakesValue(std::string_view name) {
    for (const TOptionSpec& o : kGlobal)
        if (o.Name == name && !o.Value.empty()) return true;
    for (const TCommandSpec& c : kCommands) {
        // A role written with two dashes carries its argument itself: "--init-home" is compared as
        // "init-home", and its DIR makes it take a value. Roles with a single dash are not
        // considered here.
        if (c.Words.starts_with("--") && c.Words.substr(2) == name && !c.Arguments.empty())
            return true;
        for (const TOptionSpec& o : c.Options)
            if (o.Name == name && !o.Value.empty()) return true;
    }
    return false;
}

// The command's own options come first, so its meaning would win over a global option of the same
// name. Null means that the command does not accept the option.
const TOptionSpec* FindOption(const TCommandSpec& command, std::string_view name) {
    for (const TOptionSpec& o : command.Options)
        if (o.Name == name) return &o;
    for (const TOptionSpec& o : kGlobal)
        if (o.Name == name) return &o;
    return nullptr;
}

std::string GlobalHelp(const std::string& defaultHome) {
    std::string text = "Vesk " + std::string(kVersion) +
                       " - a robot server for the YMSG network\n\nUsage: vesk [--home DIR] "
                       "[COMMAND ...]\n\nWithout a command, vesk opens the status window (it "
                       "needs a display).\n\nRoles:\n";
    for (const TCommandSpec& c : kCommands)
        if (c.Role) text += Wrapped(Synopsis(c), 2);
    text += "\nAdministration (vesk COMMAND --help tells more):\n";
    for (const TCommandSpec& c : kCommands)
        if (!c.Role) text += Wrapped(Synopsis(c), 2);
    text += "\nOptions:\n";
    for (const TOptionSpec& o : kGlobal) {
        text += "  " + OptionText(o) + "\n";
        // The home this program uses when none is given.
        text +=
            Wrapped(o.Name == "home" ? "the home (default: $VESK_HOME, else " + defaultHome + ")"
                                     : std::string(o.Meaning),
                    6);
    }
    text +=
        "\nSwitches may start with \"-\" or \"/\" and are matched in any case. Passwords are "
        "read from the terminal, or one line from standard input.\n\nSettings (vesk settings KEY "
        "VALUE; a running service reads them at its start):\n";
    return text + SettingsHelp();
}

std::string CommandHelp(const TCommandSpec& c) {
    std::string text = "Usage: vesk [--home DIR] " + Synopsis(c) + "\n\n" + Wrapped(c.Help, 0);
    if (!c.Options.empty()) {
        text += "\nOptions:\n";
        for (const TOptionSpec& o : c.Options) {
            text += "  " + OptionText(o) + "\n";
            text += Wrapped(o.Meaning, 6);
        }
    }
    // The keys come from the settings' own list and not from the command table, so they are added
    // for this one command.
    if (c.Words == "settings") text += "\nSettings:\n" + SettingsHelp();
    return text;
}

std::string ManPageWithTable(const std::string& page) {
    // The two replacements are independent, as each looks for the markers of its own name. A page
    // with just one of the sections gets that one filled in.
    return Replaced(Replaced(page, "commands", ManCommands()), "environment", ManEnvironment());
}

std::string BashCompletion() {
    // Options by how their values complete, each name once.
    std::set<std::string> folders{"--init-home"}, users, texts, valued;
    std::vector<std::pair<std::string, std::string>> choices;
    // Sorts an option by two separate questions: whether it takes a value, which the script needs
    // to skip that value, and by what kind of value it completes. "--home" therefore lands in both
    // valued and folders.
    auto sortOption = [&](const TOptionSpec& o) {
        const std::string name = "--" + std::string(o.Name);
        if (!o.Value.empty()) valued.insert(name);
        if (o.Kind == K::Folder) folders.insert(name);
        if (o.Kind == K::User) users.insert(name);
        if (o.Kind == K::Text || o.Kind == K::File) texts.insert(name);
        // An option of the same name met later is dropped, so the choices of the first one count.
        // "--active" occurs for adding and for setting an account and gets a single entry.
        if (o.Kind == K::Choices &&
            std::none_of(choices.begin(), choices.end(), [&](auto& c) { return c.first == name; }))
            choices.emplace_back(name, std::string(o.Choices));
    };
    for (const TOptionSpec& o : kGlobal) sortOption(o);
    for (const TCommandSpec& c : kCommands)
        for (const TOptionSpec& o : c.Options) sortOption(o);
    // Joins the names as a bash case pattern, such as "--home | --init-home".
    auto alternatives = [](const std::set<std::string>& names) {
        std::string out;
        for (const auto& n : names) out += (out.empty() ? "" : " | ") + n;
        return out;
    };
    auto reply = [](const std::string& words) {
        // compgen keeps the words that begin with what is being typed. The list stands in single
        // quotes, so no word may contain one.
        return "COMPREPLY=($(compgen -W '" + words + "' -- \"$cur\"))";
    };
    auto options = [](const TCommandSpec& c) {
        std::set<std::string> names;
        for (const TOptionSpec& o : c.Options) names.insert("--" + std::string(o.Name));
        return names;
    };

    std::string out =
        "# bash completion for vesk(1), made from vesk's table of commands (vesk-docs "
        "completion)\n\n_vesk() {\n    local cur prev words cword\n    _init_completion || "
        "return\n\n    case $prev in\n";
    out += "        " + alternatives(folders) +
           ")\n            _filedir -d\n            return\n            ;;\n";
    // Without names the branch would begin with a bare ")", a syntax error in bash. The folders
    // need no such test, because "--init-home" is always among them.
    if (!users.empty())
        out += "        " + alternatives(users) +
               ")\n            COMPREPLY=($(compgen -u -- \"$cur\"))\n            return\n         "
               "   ;;\n";
    for (const auto& [name, values] : choices)
        out += "        " + name + ")\n            " + reply(values) +
               "\n            return\n            ;;\n";
    // For free text the script returns without suggestions, which keeps it from offering command
    // words in place of the value.
    out += "        " + alternatives(texts) + ")\n            return\n            ;;\n    esac\n\n";
    // The generated loop stops before the word being typed. For "vesk --home /x account set" it
    // meets "--home", steps over "/x", and ends with the command "account" and the verb "set".
    // Without that step "/x" would be taken for the command.
    out +=
        "    # The command word and its verb, skipping the options' values.\n"
        "    local i command=\"\" verb=\"\"\n    for ((i = 1; i < cword; i++)); do\n"
        "        case ${words[i]} in\n            " +
        alternatives(valued) +
        ") ((i++)) ;;\n            -*) ;;\n            *)\n"
        "                if [[ -z $command ]]; then\n                    command=${words[i]}\n"
        "                elif [[ -z $verb ]]; then\n                    verb=${words[i]}\n"
        "                fi\n                ;;\n        esac\n    done\n\n    case $command in\n";

    // The words the first place takes, and the switches of the roles.
    std::set<std::string> first, switches;
    for (const TOptionSpec& o : kGlobal) switches.insert("--" + std::string(o.Name));
    for (const TCommandSpec& c : kCommands) {
        const std::string words(c.Words);
        // The parser treats a role as a switch and not as a positional word, so it is offered
        // after a dash, together with its own options.
        if (c.Role) {
            switches.insert(words);
            for (const auto& o : options(c)) switches.insert(o);
            continue;
        }
        // "provider add" and "provider set" both give "provider", which the set keeps once. A
        // command without a blank is taken whole, since substr accepts npos as the length.
        first.insert(words.substr(0, words.find(' ')));
    }
    // Spellings the help texts mention but the tables do not hold as entries.
    switches.insert("-SILENT");
    switches.insert("-h");
    switches.insert("-V");
    // While no command has been typed, a dash at the start of the word decides between the
    // switches and the command words.
    out += "        \"\")\n            if [[ $cur == -* ]]; then\n                " +
           reply(Words(switches)) + "\n            else\n                " + reply(Words(first)) +
           "\n            fi\n            ;;\n";
    for (const std::string& command : first) {
        // The commands of this first word: one without a verb, or several verbs.
        std::vector<const TCommandSpec*> forms;
        for (const TCommandSpec& c : kCommands)
            if (!c.Role && std::string(c.Words.substr(0, c.Words.find(' '))) == command)
                forms.push_back(&c);
        out += "        " + command + ")\n";
        // The second test matters: "passphrase" has one form too, but its words are "passphrase
        // change", so it must go on to the part with verbs.
        if (forms.size() == 1 && forms[0]->Words == command) {
            const TCommandSpec& c = *forms[0];
            std::string action;
            if (c.Words == "settings") {
                std::set<std::string> keys;
                for (const TSettingKey& key : SettingKeys()) keys.insert(std::string(key.Name));
                // The test for an empty verb limits the keys to the first place; after a key the
                // script offers nothing for its value.
                action = "[[ -z $verb ]] && " + reply(Words(keys));
            } else if (c.Arguments == "FILE") {
                action = "[[ -z $verb ]] && _filedir";
            } else if (c.Words == "help") {
                action = "[[ -z $verb ]] && " + reply(Words(first));
            } else if (!c.Options.empty()) {
                action = reply(Words(options(c)));
            }
            // An empty action still leaves a valid branch, which offers nothing.
            if (!action.empty()) out += "            " + action + "\n";
            out += "            ;;\n";
            continue;
        }
        // Verbs, and the options of a form without a verb ("fleet --watch" beside "fleet forget").
        std::set<std::string> verbs;
        for (const TCommandSpec* c : forms) {
            // The form without a verb has no verb to add, so its options are offered in the verb's
            // place: "fleet" completes to "--watch" or "forget".
            if (c->Words == command) {
                for (const auto& o : options(*c)) verbs.insert(o);
                continue;
            }
            // The 1 skips the blank: for "fleet forget" the verb starts at 5 + 1 = 6.
            verbs.insert(std::string(c->Words.substr(command.size() + 1)));
        }
        out += "            case $verb in\n                \"\") " + reply(Words(verbs)) + " ;;\n";
        // Verbs whose form has no options get no branch, so nothing is suggested after "fleet
        // forget".
        for (const TCommandSpec* c : forms)
            if (c->Words != command && !c->Options.empty())
                out += "                " + std::string(c->Words.substr(command.size() + 1)) +
                       ") " + reply(Words(options(*c))) + " ;;\n";
        out += "            esac\n            ;;\n";
    }
    // The function is registered only if its definition succeeded.
    out += "    esac\n} &&\n    complete -F _vesk vesk\n\n# ex: filetype=sh\n";
    return out;
}

// Throws EUsage at the first switch the command does not accept: "backup f --to u" fails because
// "to" belongs to "db copy". When the words name no command, there must still be a first
// positional word, as the message reads it.
void RefuseUnknownOptions(const TCommandLine& cmd) {
    const TCommandSpec* command = FindCommand(cmd.Positional);
    for (const auto& name : cmd.Switches) {
        // Without a known command just these two global options pass; with one, FindOption lets
        // the other global options through as well.
        if (command ? FindOption(*command, name) != nullptr
                    : name == "home" || name == "log-stderr")
            continue;
        throw EUsage("unknown option --" + name + " for vesk " +
                     (command ? std::string(command->Words) : cmd.Positional[0]) + "; see vesk " +
                     (command ? std::string(command->Words) : cmd.Positional[0]) + " --help");
    }
}

}  // namespace vesk
