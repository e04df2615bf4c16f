#pragma once

#include <string>

namespace vesk {

// The line printed instead of opening a window when there is no display.
inline constexpr const char* kNoDisplayText =
    "vesk: no display to open the window on; run the robots with `vesk -service`, see them with "
    "`vesk status`, or read `vesk --help`";

// True when a window can be tried: a forced Qt platform, an X11 or a Wayland display.
bool DisplayAvailable();

// Replaces this process with the desktop program on home. Returns only on failure, with the exit
// code after printing one line on standard error.
int RunDesktop(const std::string& home);

}  // namespace vesk
