#pragma once

#include <optional>
#include <string>

#include "storage/FileLock.hpp"

namespace vesk {

// Who holds a home's lock, as its file names them.
inline constexpr const char* kServiceHolder = "vesk -service";
inline constexpr const char* kDesktopHolder = "the desktop program";

// The lock of a home's robots, <home>data/vesk-service.lock: the service holds it for its whole
// run, the window while it runs robots itself, so no two processes run the robots of one home
// at once. The holder writes who it is into the file, so the one refused can say.
class THomeLock {
  public:
    static std::string FileOf(const std::string& home);

    // Opens (creating) the home's lock file; throws std::runtime_error when it cannot (a home
    // without a data folder).
    explicit THomeLock(const std::string& home);
    THomeLock(const THomeLock&) = delete;
    THomeLock& operator=(const THomeLock&) = delete;

    // Takes the lock and writes holder (kServiceHolder, kDesktopHolder) with this process's id
    // into the file; false when another process holds it.
    bool TryTake(const std::string& holder);
    // Who holds the lock, as its holder wrote it: "vesk -service (process 1234)"; empty when
    // that is not known.
    std::string Holder() const;

  private:
    std::string Path;
    TFileLock Lock;
};

// The service's line when the home is taken: "another vesk -service already runs on the home
// HOME", or who else runs its robots.
std::string HomeTakenText(const std::string& home, const std::string& holder);

}  // namespace vesk
