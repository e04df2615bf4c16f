#pragma once

#include <string>

namespace vesk {

// The unit the Debian package ships: it runs the package's programs on the service's home.
inline constexpr const char* kPackagedServiceName = "vesk";

// The home the packaged unit installed with the program at executable serves (<prefix>/bin/vesk
// next to <prefix>/lib/systemd/system/vesk.service, or /lib/systemd/system for the /usr prefix),
// ending with "/"; empty when no such unit is installed.
std::string PackagedServiceHome(const std::string& executable);

// True when both name the same folder (trailing "/", "." and ".." and links aside).
bool SameFolder(const std::string& a, const std::string& b);

// The unit that runs home: the packaged "vesk" on the home its unit serves, else the unit that
// `vesk -install` writes ("VeskService"). What hints and the desktop's start and stop name.
std::string ServiceUnitFor(const std::string& home);

}  // namespace vesk
