#pragma once

#include <string>

namespace vesk {

inline constexpr const char* kServiceName = "VeskService";
inline constexpr const char* kServiceDescription =
    "Providers connect Vesk to Yahoo Messenger , ...";

// The folder of systemd units: $VESK_SYSTEMD_DIR when set, else /etc/systemd/system.
std::string SystemdUnitDir();

// The unit text: the executable's quoted path followed by " -service", the home passed through
// the environment, run as user:group in a sandbox that may write only the home; SIGHUP reloads.
// Paths are escaped for systemd (quotes, backslashes, "%" specifiers, "$" in the command).
// A fleet's instance name (empty: the host name) follows as " --instance NAME".
std::string ServiceUnitText(const std::string& executable, const std::string& home,
                            const std::string& user, const std::string& group,
                            const std::string& instance = {});

// Writes and enables the unit (systemctl runs only when present and the unit folder is the
// system's). The service runs as user (with that user's group), or as the owner of the home when
// user is empty. Refuses a home that does not exist or has no database. Returns a one-line
// confirmation; throws with a clear message on failure.
std::string InstallService(const std::string& executable, const std::string& home,
                           const std::string& user = {}, const std::string& instance = {});
std::string UninstallService();

// Runs the robots in the foreground until SIGTERM or SIGINT; a second signal ends at once.
// SIGHUP reloads the script, the AIML bot and the plug-in. Returns the process exit code.
// On a PostgreSQL home the service is the fleet's instance named instance (empty: the host
// name) and runs the robots whose leases it holds.
int RunService(const std::string& instance = {});

}  // namespace vesk
