#include "robots/RobotsConfig.hpp"

#include <algorithm>

#include "storage/ProgramFiles.hpp"
#include "storage/f_IMConsts.hpp"
#include "storage/f_SharedMemory.hpp"

namespace vesk {

TRobotsConfig TRobotsConfig::ForHome(const std::string& home) {
    TRobotsConfig config;
    config.Home = home;
    if (!config.Home.empty() && config.Home.back() != '/') config.Home += '/';
    const std::string& h = config.Home;
    config.LoginComponent = h + kLoginComponentFile;
    config.ScriptFile = h + "Scripts/Script.py";
    config.StatusBlockName = vesk::StatusBlockName(h);
    config.StatusLockFile = vesk::StatusLockFile(h);
    config.FlushLockFile = h + kDataDir + kFlushLockName + ".lock";
    return config;
}

std::chrono::milliseconds TRobotsConfig::PluginHangLimit() const {
    return ScriptTimeout.count() > 0 ? ScriptTimeout : std::chrono::seconds(5);
}

std::chrono::milliseconds TRobotsConfig::DispatcherStuckLimit() const {
    const std::chrono::seconds limit =
        ScriptTimeout.count() > 0 ? ScriptTimeout : std::chrono::seconds(60);
    return limit + std::chrono::seconds(10);
}

std::chrono::milliseconds TRobotsConfig::Lease() const {
    return std::max<std::chrono::milliseconds>(LeaseTime, std::chrono::seconds(1));
}

std::chrono::milliseconds TRobotsConfig::Renewal() const {
    return std::max<std::chrono::milliseconds>(LeaseRenewal, std::chrono::seconds(1));
}

}  // namespace vesk
