/*
 * Holds one process-wide folder string, "./" until it is set; a new value gets its slash before
 * the lock is taken.
 */
#include "shell/ProgramDir.hpp"

#include <mutex>

#include "storage/ProgramFiles.hpp"

namespace vesk {
namespace {

std::mutex dirLock;
std::string programDir = "./";

}  // namespace

const std::string& ProgramDir() {
    std::lock_guard lock(dirLock);
    return programDir;
}

void SetProgramDir(std::string dir) {
    std::string home = WithSlash(std::move(dir));
    std::lock_guard lock(dirLock);
    programDir = std::move(home);
}

}  // namespace vesk
