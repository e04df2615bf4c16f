#include "shell/CommandLine.hpp"

#include <algorithm>
#include <cctype>

#include "shell/CommandTable.hpp"
#include "storage/TextCase.hpp"

namespace vesk {
namespace {

// "-5", "-0.5": a value, not a switch.
bool NegativeNumber(const std::string& arg) {
    return arg.size() > 1 && arg[0] == '-' && std::isdigit(static_cast<unsigned char>(arg[1]));
}

// What a switch that takes a value may not take as it: another switch written with a dash. A
// word like "/vesk" is a folder there, however switch-like it looks alone.
bool DashSwitch(const std::string& arg) {
    return arg.size() > 1 && arg[0] == '-' && !NegativeNumber(arg);
}

bool LooksLikeSwitch(const std::string& arg) {
    // "/x" is a switch, "/tmp/x" a path.
    const bool slashSwitch = !arg.empty() && arg[0] == '/' && arg.find('/', 1) == std::string::npos;
    return DashSwitch(arg) || (arg.size() > 1 && slashSwitch);
}

}  // namespace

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
        if (!LooksLikeSwitch(arg)) {
            cmd.Positional.push_back(args[i]);
            continue;
        }
        size_t skip = arg.rfind("--", 0) == 0 ? 2 : 1;
        std::string name = Utf8Lower(arg.substr(skip));
        std::string value;
        if (auto eq = name.find('='); eq != std::string::npos) {
            value = arg.substr(skip + eq + 1);
            name.resize(eq);
        } else if (OptionTakesValue(name)) {
            // A switch that takes a value must get one: "--home" alone is no home.
            if (i + 1 < args.size() && !DashSwitch(std::string(TrimControl(args[i + 1]))))
                value = args[++i];
            else
                cmd.Errors.push_back(arg + " needs a value");
        }
        cmd.Switches.push_back(name);
        cmd.Values.push_back(value);
    }
    return cmd;
}

}  // namespace vesk
