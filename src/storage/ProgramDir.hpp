#pragma once

#include <string>

namespace vesk {

// The home: every file of the system is found from it. Always ends with "/".
const std::string& ProgramDir();

// Sets the home (a trailing "/" is added when missing). Called once at start and by tests.
void SetProgramDir(std::string dir);

// The folder of the running executable, ending with "/".
std::string ExecutableDir();

// Raises the soft limit of open files to the hard one: every robot or lab client holds a socket.
void RaiseOpenFileLimit();

// Chooses the home at start: the explicit argument, else $VESK_HOME, else the executable's folder.
std::string ResolveProgramDir(const std::string& explicitHome, const char* argv0);

}  // namespace vesk
