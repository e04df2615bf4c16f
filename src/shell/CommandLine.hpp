#pragma once

#include <string>
#include <vector>

namespace vesk {

// Switches start with "-", "--" or "/" and are matched in any case; a leading blank is allowed.
// A switch that takes a value (the table of commands says which) consumes the next argument, or
// "--name=value"; one without a value is an error. A negative number ("-5") is an argument.
struct TCommandLine {
    std::vector<std::string> Switches;    // lower-case names without the prefix
    std::vector<std::string> Values;      // the value of each switch ("" when none)
    std::vector<std::string> Positional;  // everything that is not a switch
    std::vector<std::string> Errors;      // "--home needs a value"

    bool Has(const std::string& name) const;
    std::string Value(const std::string& name) const;
};

TCommandLine ParseCommandLine(const std::vector<std::string>& args);

}  // namespace vesk
