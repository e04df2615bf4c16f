#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "aiml/f_AIEngine.hpp"
#include "conversation/f_IMWatcher.hpp"
#include "storage/f_IMCryptography.hpp"

namespace vesk {

// Host modes: which host runs the robots (the RunMode setting).
inline constexpr std::uint8_t rmApplication = 1;
inline constexpr std::uint8_t rmService = 2;

// What the robots host is built from: the settings, vesk.conf and the home, read once by the
// program that runs the robots (the service or the window) and not changed afterwards. Each
// worker is given its part when it is made.
struct TRobotsConfig {
    // The paths of a home with every setting at its default.
    static TRobotsConfig ForHome(const std::string& home);

    // The home, ending with "/", and the files of it the robots use.
    std::string Home;
    std::string LoginComponent;   // YMSG12ENCRYPT.so
    std::string ScriptFile;       // Scripts/Script.py
    std::string StatusBlockName;  // the shared status block of the home
    std::string StatusLockFile;   // held while the robots run, so vesk status knows
    std::string FlushLockFile;    // held while users are written

    // Which host runs the robots (RunMode).
    std::uint8_t RunMode = rmApplication;

    // Records each queue between the threads holds; 0: no limit.
    std::uint32_t QueueLimit = 1000;
    // Robots log in this far apart, at start and when they reconnect.
    std::chrono::milliseconds LoginGap{50};
    // Each wait on the network (connect, SOCKS handshake, each login answer).
    std::chrono::seconds NetworkTimeout{30};
    // A timer record per robot this often (UserTimerInterval); 0: none.
    std::chrono::milliseconds UserTimer{1000};
    // One run of the script at most; 0: no limit.
    std::chrono::seconds ScriptTimeout{5};
    // A sender whose message ran the script to its limit is ignored this long; 0: never.
    std::chrono::seconds SlowSenderBlock{60};
    // Threads that run the script and the plug-in (0 counts as 1).
    std::size_t ScriptWorkers = 4;
    // The flood limit, the conversation cut, the users kept and how often they are saved.
    TIMWatcherLimits Watcher;
    // A fleet's leases on a PostgreSQL home: how long one lasts, how often they are renewed.
    std::chrono::seconds LeaseTime{30};
    std::chrono::seconds LeaseRenewal{10};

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
