#pragma once

#include <string>

namespace vesk {

// An advisory lock on a file (flock), shared by every process that names the same file; the
// kernel releases it when its holder dies.
class TFileLock {
  public:
    // Opens (creating) the file; throws std::runtime_error when it cannot.
    explicit TFileLock(const std::string& path);
    ~TFileLock();
    TFileLock(const TFileLock&) = delete;
    TFileLock& operator=(const TFileLock&) = delete;

    void Lock();        // waits as long as it takes
    void LockShared();  // the same, shared with other shared holders
    bool TryLock();     // false when another holder has it
    void Unlock();

  private:
    int Fd = -1;
};

// Holds a TFileLock for a scope.
class TFileLockGuard {
  public:
    explicit TFileLockGuard(TFileLock& lock) : Held(lock) { Held.Lock(); }
    ~TFileLockGuard() { Held.Unlock(); }
    TFileLockGuard(const TFileLockGuard&) = delete;
    TFileLockGuard& operator=(const TFileLockGuard&) = delete;

  private:
    TFileLock& Held;
};

}  // namespace vesk
