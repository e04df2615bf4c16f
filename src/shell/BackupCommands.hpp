#pragma once

#include <functional>
#include <iosfwd>
#include <string>

#include "shell/CommandLine.hpp"

namespace vesk {

// "vesk backup FILE" and "vesk restore FILE". They run before the home's database is opened
// (restore makes the home). Returns the exit code; errors are one line on err.
//
// A backup is one SQLite file of mode 0600: a consistent copy of the home's database, taken
// with SQLite's online backup while the service goes on writing, plus a table VeskBackup with
// the home's vesk.conf, its pass phrase in force written in, so the copy's passwords can be
// read. On a PostgreSQL home the command writes nothing and says how to use pg_dump instead.
//
// Restore goes into a new home only: one without a database (made with makeHome, as
// --init-home does), or one that makeHome made and nothing has used yet (no provider, account
// or user, no service running), such as the package's fresh /var/lib/vesk.
bool IsBackupCommand(const TCommandLine& cmd);
int RunBackupCommand(const TCommandLine& cmd, std::ostream& out, std::ostream& err,
                     const std::function<void(const std::string&)>& makeHome);

}  // namespace vesk
