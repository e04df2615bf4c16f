#include "robots/HomeLock.hpp"

#include <unistd.h>

#include <fstream>
#include <sstream>

#include "storage/f_IMConsts.hpp"

namespace vesk {

std::string THomeLock::FileOf(const std::string& home) {
    std::string dir = home;
    if (!dir.empty() && dir.back() != '/') dir += '/';
    return dir + kDataDir + "vesk-service.lock";
}

THomeLock::THomeLock(const std::string& home) : Path(FileOf(home)), Lock(Path) {}

bool THomeLock::TryTake(const std::string& holder) {
    if (!Lock.TryLock()) return false;
    // The lock is on the open file, not its bytes: rewriting them leaves it held.
    std::ofstream(Path, std::ios::trunc) << holder << " (process " << ::getpid() << ")\n";
    return true;
}

std::string THomeLock::Holder() const {
    std::ifstream in(Path);
    std::string line;
    std::getline(in, line);
    return line;
}

std::string HomeTakenText(const std::string& home, const std::string& holder) {
    // An older service writes nothing; the line it always had fits it.
    if (holder.empty() || holder.rfind(kServiceHolder, 0) == 0)
        return "another vesk -service already runs on the home " + home;
    return holder + " runs the robots of the home " + home;
}

}  // namespace vesk
