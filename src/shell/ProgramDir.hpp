#pragma once

#include <string>

namespace vesk {

// The process's home: the programs' roles find every file of the system from it. Set once at
// start (and by tests); the parts below are given the home they work on instead of reading it.

// The home, always ending with "/".
const std::string& ProgramDir();

// Sets the home (a trailing "/" is added when missing; empty is the current folder).
void SetProgramDir(std::string dir);

}  // namespace vesk
