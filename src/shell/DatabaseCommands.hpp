#pragma once

#include <iosfwd>

#include "shell/CommandLine.hpp"

namespace vesk {

// "vesk db init" and "vesk db copy --to URL". They run before the home's database is opened
// (a PostgreSQL database without tables cannot be opened). Returns the exit code; errors are
// one line on err.
bool IsDatabaseCommand(const TCommandLine& cmd);
int RunDatabaseCommand(const TCommandLine& cmd, std::ostream& out, std::ostream& err);

// False (told in the log and on stderr) when the pass phrase of the home cannot decrypt the
// stored passwords: then no robot could log in, and the service says so once instead.
bool PassPhraseFitsTheStoredPasswords();

}  // namespace vesk
