#include "robots/RobotsConfig.hpp"

#include <algorithm>
#include <stdexcept>

#include "storage/ProgramFiles.hpp"
#include "storage/f_IMConsts.hpp"
#include "storage/f_SharedMemory.hpp"

namespace vesk {

TRobotsConfig TRobotsConfig::ForHome(const std::string& home, const TSettingLookup& setting) {
    using std::chrono::milliseconds;
    using std::chrono::seconds;
    const auto value = [&](std::string_view key) {
        const TSettingKey* found = FindSettingKey(key);
        if (!found) throw std::logic_error("No setting " + std::string(key));
        return setting(*found);
    };
    const auto whole = [&](std::string_view key) { return static_cast<std::int64_t>(value(key)); };
    TRobotsConfig config;
    config.Home = home;
    if (!config.Home.empty() && config.Home.back() != '/') config.Home += '/';
    const std::string& h = config.Home;
    config.LoginComponent = h + kLoginComponentFile;
    config.ScriptFile = h + "Scripts/Script.py";
    config.StatusBlockName = vesk::StatusBlockName(h);
    config.StatusLockFile = vesk::StatusLockFile(h);
    config.FlushLockFile = h + kDataDir + kFlushLockName + ".lock";

    config.RunMode = static_cast<std::uint8_t>(whole("RunMode"));
    config.QueueLimit = static_cast<std::uint32_t>(whole("QueueLimit"));
    config.LoginGap = milliseconds(whole("LoginGap"));
    const std::int64_t timeout = whole("NetworkTimeout");
    config.NetworkTimeout = seconds(timeout > 0 ? timeout : kDefaultNetworkTimeout);
    config.UserTimer = milliseconds(whole("UserTimerInterval"));
    config.ScriptTimeout = seconds(whole("ScriptTimeout"));
    config.SlowSenderBlock = seconds(whole("SlowSenderBlock"));
    config.ScriptWorkers = static_cast<std::size_t>(whole("ScriptWorkers"));
    TIMWatcherLimits& w = config.Watcher;
    w.RestrictionMsg = static_cast<std::uint8_t>(whole("RestrictionMsg"));
    w.MIntervalRecMsg = value("MIntervalRecMsg");
    w.DelayMsg = static_cast<std::uint8_t>(whole("DelayMsg"));
    w.LimitMsg = static_cast<std::uint8_t>(whole("LimitMsg"));
    w.TimeoutIdle = static_cast<std::uint8_t>(whole("TimeoutIdle"));
    w.TimeoutFlush = static_cast<std::uint8_t>(whole("TimeoutFlush"));
    w.ConversationLimit = static_cast<std::uint16_t>(whole("ConversationLimit"));
    w.UserLimit = static_cast<std::uint32_t>(whole("UserLimit"));
    w.SaveInterval = static_cast<std::uint16_t>(whole("SaveInterval"));
    config.LeaseTime = seconds(whole("LeaseTime"));
    config.LeaseRenewal = seconds(whole("LeaseRenewal"));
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
