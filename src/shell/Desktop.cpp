/*
 * Replaces the process with the desktop program, after ruling out a missing display and, for an
 * installed vesk, a missing program.
 */
#include "shell/Desktop.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "storage/ProgramFiles.hpp"

namespace vesk {
namespace {

bool Set(const char* name) {
    const char* value = std::getenv(name);
    // A variable set to the empty string counts as unset.
    return value && *value;
}

}  // namespace

bool DisplayAvailable() {
    return Set("QT_QPA_PLATFORM") || Set("DISPLAY") || Set("WAYLAND_DISPLAY");
}

int RunDesktop(const std::string& home) {
    if (!DisplayAvailable()) {
        std::fprintf(stderr, "%s\n", kNoDisplayText);
        return 1;
    }
    const std::string& program = ProgramFiles().DesktopProgram;
    // When not installed, this check is skipped and a missing program is reported by the execv
    // failure below.
    if (ProgramFiles().Installed && ::access(program.c_str(), X_OK) != 0) {
        std::fprintf(stderr,
                     "vesk: the status window is not installed (it is in the package "
                     "vesk-desktop); the command-line administration works without it, see "
                     "vesk --help\n");
        return 1;
    }
    // execv needs the closing nullptr, and returns only on failure, with errno set.
    const char* argv[] = {kDesktopProgram, "--home", home.c_str(), nullptr};
    ::execv(program.c_str(), const_cast<char* const*>(argv));
    std::fprintf(stderr, "vesk: cannot start %s: %s\n", program.c_str(), std::strerror(errno));
    return 1;
}

}  // namespace vesk
