#pragma once

#include <memory>
#include <string>

#include "storage/Logger.hpp"

namespace vesk {

class TIMDatabase;
class TIMGeneralInfo;

// The process-wide instances of the programs' roles; null before start-up and after shut-down.
// The parts the roles build are given what they need of them instead.
extern std::unique_ptr<TIMDatabase> IMDatabase;  // created first, destroyed last
extern std::unique_ptr<TIMGeneralInfo> IMGeneralInfo;
extern std::unique_ptr<TIMLogger> IMLogger;

// Logs through IMLogger when it exists.
void IMLog(const std::string& message, TLogSeverity severity = TLogSeverity::Event);

// The three process-wide instances, made in order (database, settings, log) and destroyed in
// reverse: the log closes, the settings are saved, the database closes. Throws with a one-line
// message when the database or the settings cannot be read. Once the settings are read, files
// are created with the modes the GroupRead setting asks for.
//
// The service waits for a PostgreSQL server that cannot be reached: one line on stderr, then
// another try with a back-off (1 s doubling to 60 s) instead of failing. An administration
// command's log has no start and stop lines and no file until an entry comes.
enum class TProcessRole { Interactive, Service, Administration };

class TProcessInstances {
  public:
    explicit TProcessInstances(TProcessRole role = TProcessRole::Interactive);
    // Closes whatever Close has not closed yet.
    ~TProcessInstances();
    TProcessInstances(const TProcessInstances&) = delete;
    TProcessInstances& operator=(const TProcessInstances&) = delete;

    // Closes the three instances; false (told on stderr) when the settings could not be saved.
    bool Close();

  private:
    bool Closed = false;
};

// The process's log as a sink (IMLogger while it exists, else nothing): what the roles hand to
// the parts they build.
TLogSink& ProcessLog();

// Logs a warning (and tells stderr) for every file of the home that other users can read, and
// for a home still on the built-in pass phrase.
void WarnAboutHomeSafety();

}  // namespace vesk
