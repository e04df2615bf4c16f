/*
 * Builds the lock path for one user and hands out the lock object only if TryLock succeeds.
 */
#include "desktop/SingleInstance.hpp"

#include <unistd.h>

#include <cstdlib>

namespace vesk {
namespace {
constexpr const char* kInstanceName = "2B4BDE72-5D66-4886-86E5-EE36E4F56AAC";
}

std::string SingleInstanceLockPath() {
    if (const char* dir = std::getenv("XDG_RUNTIME_DIR"); dir && *dir)
        return std::string(dir) + "/" + kInstanceName + ".lock";
    // Also used when the variable is set but empty. /tmp is shared between users, so the uid keeps
    // their locks apart.
    return std::string("/tmp/") + kInstanceName + "-" + std::to_string(::getuid()) + ".lock";
}

std::unique_ptr<TFileLock> TakeSingleInstanceLock() {
    auto lock = std::make_unique<TFileLock>(SingleInstanceLockPath());
    if (!lock->TryLock()) return nullptr;
    return lock;
}

}  // namespace vesk
