#pragma once

#include <string>

namespace vesk {

inline constexpr const char* kServiceName = "VeskService";
inline constexpr const char* kServiceDescription =
    "Providers connect Vesk to Yahoo Messenger , ...";

// The folder of systemd units: $VESK_SYSTEMD_DIR when set, else /etc/systemd/system.
std::string SystemdUnitDir();

// The unit text: the executable's quoted path followed by " -service", the home passed through
// the environment.
std::string ServiceUnitText(const std::string& executable, const std::string& home);

// Writes and enables the unit (systemctl runs only when present and the unit folder is the
// system's). Returns a one-line confirmation; throws with a clear message on failure.
std::string InstallService(const std::string& executable, const std::string& home);
std::string UninstallService();

// The file a running service keeps locked, so a second service on the same home ends at once
// instead of logging the same robots in and throwing the first one's out.
std::string ServiceLockFile();

// Runs the robots in the foreground until SIGTERM or SIGINT; a second signal ends at once.
// Returns the process exit code.
int RunService();

}  // namespace vesk
