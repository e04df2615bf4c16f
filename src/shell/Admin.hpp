#pragma once

#include <cstddef>
#include <iosfwd>
#include <string>
#include <vector>

#include "shell/CommandLine.hpp"
#include "storage/f_IMFleetStatus.hpp"

namespace vesk {

// Administration without a display: providers, accounts, settings and the status block.
// Follows the editors' rules (an account's totals reset on every edit, "This is a Vesk !" for
// an empty status, passwords stored encrypted). Passwords are read from the terminal or from
// standard input, never from the arguments. Returns the process exit code; errors are one line
// on err.
int RunAdmin(const TCommandLine& cmd, std::istream& in, std::ostream& out, std::ostream& err);

// True when the first positional word names an administration command.
bool IsAdminCommand(const TCommandLine& cmd);

// A fleet robot's state as `vesk status` shows it: "Not running" without an instance, the
// state's text while its instance beats, "Instance silent for ... (last: ...)" after.
std::string FleetStateText(const TFleetRobotRow& r);

// True while robots of the home run and publish their status (a process holds its status lock).
bool RobotsPublishing(const std::string& home);

// Every setting of `vesk settings`: its key, what it means, the values it takes and its default.
std::string SettingsHelp();

// "h:m:s", preceded by "d day - " when there is at least one day.
std::string DurationText(long long seconds);

// What the status grid shows for a field of column 0 to 6: the provider 1 as "Yahoo", a state
// code by its low seven bits as its text, a duration in seconds as DurationText; anything that is
// not a whole number as it is.
std::string StatusCellText(std::size_t column, const std::string& text);

// The status block's lines as a table with the window's headings and texts.
std::string StatusTable(const std::vector<std::string>& lines);

}  // namespace vesk
