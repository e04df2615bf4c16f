/*
 * Splits the arguments in one left-to-right pass into switches with their values and positional
 * words. Switches and Values grow together, one entry each per switch, so Value can use an index
 * found in one to read the other. Lookups compare exactly, so callers pass lower-case names
 * without a prefix.
 */
#include "shell/CommandLine.hpp"

#include <algorithm>

#include "storage/TextCase.hpp"

namespace vesk {
namespace {
// Entries must be lower case, because names are lowered before the search. An unlisted switch can
// still get a value through "=".
const std::vector<std::string> kTakesValue = {
    "home",       "init-home",     "name",       "host",     "port",  "socks-host",
    "socks-port", "socks-version", "socks-user", "provider", "robot", "owner",
    "status",     "active",        "protocol",   "user",     "to",    "instance"};
}

bool TCommandLine::Has(const std::string& name) const {
    return std::find(Switches.begin(), Switches.end(), name) != Switches.end();
}

std::string TCommandLine::Value(const std::string& name) const {
    for (size_t i = 0; i < Switches.size(); ++i)
        if (Switches[i] == name) return Values[i];
    return {};
}

TCommandLine ParseCommandLine(const std::vector<std::string>& args) {
    TCommandLine cmd;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string arg(TrimControl(args[i]));
        // "/x" is a switch, "/tmp/x" a path.
        bool slashSwitch = arg[0] == '/' && arg.find('/', 1) == std::string::npos;
        if (arg.size() > 1 && (arg[0] == '-' || slashSwitch)) {
            size_t skip = arg.rfind("--", 0) == 0 ? 2 : 1;
            std::string name = Utf8Lower(arg.substr(skip));
            std::string value;
            if (auto eq = name.find('='); eq != std::string::npos) {
                // Cut from arg, not from the lowered name, so the value keeps its case: "--To=ABC"
                // has skip 2 and eq 2, giving "ABC" from index 5.
                value = arg.substr(skip + eq + 1);
                name.resize(eq);
            } else if (std::find(kTakesValue.begin(), kTakesValue.end(), name) !=
                           kTakesValue.end() &&
                       i + 1 < args.size()) {
                value = args[++i];
            }
            cmd.Switches.push_back(name);
            cmd.Values.push_back(value);
        } else {
            cmd.Positional.push_back(args[i]);
        }
    }
    return cmd;
}

}  // namespace vesk
