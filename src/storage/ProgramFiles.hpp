#pragma once

#include <string>

namespace vesk {

// A folder's name ending with "/" (the empty name is the current folder, "./").
std::string WithSlash(std::string dir);

// The folder of the running executable, ending with "/".
std::string ExecutableDir();

// Raises the soft limit of open files to the hard one: every robot or lab client holds a socket.
void RaiseOpenFileLimit();

// Chooses the home at start: the explicit argument, else $VESK_HOME, else the default home of
// the running program (ProgramFiles().DefaultHome).
std::string ResolveProgramDir(const std::string& explicitHome, const char* argv0);

// The file names of the programs' own files.
inline constexpr const char* kLoginComponentFile = "YMSG12ENCRYPT.so";
inline constexpr const char* kServiceProgram = "vesk";
// The desktop program is its own executable, so the service and the administration commands
// never load a window toolkit.
inline constexpr const char* kDesktopProgram = "vesk-desktop";

// Where the programs' own files are, seen from the folder of a program. A program in its
// installed folder (<prefix>/bin, or <prefix>/libexec/vesk for the desktop program) next to an
// installed <prefix>/share/vesk finds them in the GNU install folders under that prefix, wherever
// the prefix is (a package unpacked into any folder works too). Otherwise it runs from the
// build tree: programs in <build>/bin, the login component in <build>/lib, the template of a new
// home in the source tree. Folders end with "/".
struct TProgramFiles {
    bool Installed = false;
    std::string LoginComponent;  // the login component a new home gets a copy of
    std::string ServiceProgram;  // vesk
    std::string DesktopProgram;  // vesk-desktop
    std::string TemplateHome;    // what a new home is made from
    std::string DefaultHome;     // the home when none is given: the service's home when
                                 // installed, else the program's folder
};

TProgramFiles ProgramFilesFor(const std::string& programDir);

// The files of the running executable (found once).
const TProgramFiles& ProgramFiles();

}  // namespace vesk
