#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "aiml/f_AIEngine.hpp"
#include "conversation/f_IMWatcher.hpp"
#include "storage/f_IMCryptography.hpp"
#include "storage/f_IMGeneralInfo.hpp"

namespace vesk {

// Host modes: which host runs the robots (the RunMode setting).
inline constexpr std::uint8_t rmApplication = 1;
inline constexpr std::uint8_t rmService = 2;

// What the robots host is built from: the settings, vesk.conf and the home, read once by the
// program that runs the robots (the service or the window) and not changed afterwards. Each
// worker is given its part when it is made.
struct TRobotsConfig {
    // A setting's value.
    using TSettingLookup = std::function<double(const TSettingKey& key)>;
    // The settings' defaults, from the one list of the settings.
    static double DefaultSetting(const TSettingKey& key) { return key.Default; }
    // The paths of a home and the settings as setting gives them (by default, their defaults).
    static TRobotsConfig ForHome(const std::string& home,
                                 const TSettingLookup& setting = DefaultSetting);

    // The home, ending with "/", and the files of it the robots use.
    std::string Home;
    std::string LoginComponent;   // YMSG12ENCRYPT.so
    std::string ScriptFile;       // Scripts/Script.py
    std::string StatusBlockName;  // the shared status block of the home
    std::string StatusLockFile;   // held while the robots run, so vesk status knows
    std::string FlushLockFile;    // held while users are written

    // Which host runs the robots (RunMode).
    std::uint8_t RunMode{};

    // Records each queue between the threads holds; 0: no limit.
    std::uint32_t QueueLimit{};
    // Robots log in this far apart, at start and when they reconnect.
    std::chrono::milliseconds LoginGap{};
    // Each wait on the network (connect, SOCKS handshake, each login answer).
    std::chrono::seconds NetworkTimeout{};
    // A timer record per robot this often (UserTimerInterval); 0: none.
    std::chrono::milliseconds UserTimer{};
    // One run of the script at most; 0: no limit.
    std::chrono::seconds ScriptTimeout{};
    // A sender whose message ran the script to its limit is ignored this long; 0: never.
    std::chrono::seconds SlowSenderBlock{};
    // Threads that run the script and the plug-in (0 counts as 1).
    std::size_t ScriptWorkers{};
    // The flood limit, the conversation cut, the users kept and how often they are saved.
    TIMWatcherLimits Watcher;
    // A fleet's leases on a PostgreSQL home: how long one lasts, how often they are renewed.
    std::chrono::seconds LeaseTime{};
    std::chrono::seconds LeaseRenewal{};

    // From vesk.conf: the weather service, the chat engine's, the metrics endpoint
    // ("host:port"; empty: none) and whether debug lines are written.
    std::string WeatherWsdlUrl;
    std::string WeatherNamespace;
    TAIEngineSettings Aiml;
    std::string MetricsAddress;
    bool LogDebug = false;
    // The pass phrases the accounts' stored passwords open with (a secret: never logged).
    TPassPhrases PassPhrases;

    // A plug-in call running longer than this is logged: the script's limit, else 5 s.
    std::chrono::milliseconds PluginHangLimit() const;
    // The dispatcher still on one message this long is stuck in code that ignores the script's
    // limit (the watchdog stops its pings): the limit + 10 s, or 70 s without one.
    std::chrono::milliseconds DispatcherStuckLimit() const;
    // A stop waits this long for a dispatcher busy in operator code, then leaves it behind.
    static constexpr std::chrono::seconds WorkerStopWait{5};
    // The lease time and the renewal period, a second at least.
    std::chrono::milliseconds Lease() const;
    std::chrono::milliseconds Renewal() const;
};

}  // namespace vesk
