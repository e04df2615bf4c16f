#pragma once

#include <memory>
#include <string>

#include "storage/FileLock.hpp"

namespace vesk {

// "<$XDG_RUNTIME_DIR>/2B4BDE72-5D66-4886-86E5-EE36E4F56AAC.lock", or the same name with "-<uid>"
// in /tmp when the runtime folder is not set.
std::string SingleInstanceLockPath();

// The lock of the one interactive program of a login session; null when another instance holds
// it. Held until the returned object is destroyed.
std::unique_ptr<TFileLock> TakeSingleInstanceLock();

}  // namespace vesk
