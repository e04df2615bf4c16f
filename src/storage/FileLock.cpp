/*
 * Puts flock behind a class: the constructor opens one descriptor, the lock methods act on it and
 * the destructor closes it.
 */
#include "storage/FileLock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace vesk {

TFileLock::TFileLock(const std::string& path) {
    Fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0660);
    if (Fd < 0)
        throw std::runtime_error("Cannot open lock file " + path + ": " + std::strerror(errno));
}

TFileLock::~TFileLock() {
    if (Fd >= 0) ::close(Fd);
}

void TFileLock::Lock() {
    // A signal can end the wait early with EINTR; the call is then made again.
    while (::flock(Fd, LOCK_EX) != 0 && errno == EINTR) {
    }
}

void TFileLock::LockShared() {
    while (::flock(Fd, LOCK_SH) != 0 && errno == EINTR) {
    }
}

bool TFileLock::TryLock() {
    return ::flock(Fd, LOCK_EX | LOCK_NB) == 0;
}

void TFileLock::Unlock() {
    ::flock(Fd, LOCK_UN);
}

}  // namespace vesk
