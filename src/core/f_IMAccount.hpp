#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

#include "storage/DateTime.hpp"
#include "storage/Metrics.hpp"

namespace vesk {

// Connection states as the status window shows them.
inline constexpr std::uint8_t asLoaded = 0;
inline constexpr std::uint8_t asConnected = 1;
inline constexpr std::uint8_t asConnecting = 2;
inline constexpr std::uint8_t asVerified = 3;
inline constexpr std::uint8_t asAuthenticating = 4;
inline constexpr std::uint8_t asLogin = 5;
inline constexpr std::uint8_t asSuspend = 6;
inline constexpr std::uint8_t asClosed = 7;
// The server said the id logged in elsewhere; the robot waits long before it tries again.
inline constexpr std::uint8_t asElsewhere = 8;
// The server refused the login; the robot waits for an edit of its account or hours.
inline constexpr std::uint8_t asBadPassword = 9;
inline constexpr std::uint8_t asLocked = 10;
inline constexpr std::uint8_t asUnknownId = 11;
inline constexpr std::uint8_t asRefused = 12;  // any other refusal code

// One robot's account: server, proxy, ids, clear password, counters and connection state. The
// connection owns it; the status publisher and the user watcher read and count on it from other
// threads, so the fields that change while running are atomic.
class TIMAccount {
  public:
    TIMAccount();
    TIMAccount(const TIMAccount&) = delete;
    TIMAccount& operator=(const TIMAccount&) = delete;

    std::int32_t AccountID = 0;
    std::atomic<std::uint8_t> State{asLoaded};
    std::atomic<bool> Suspended{false};
    std::string Host;
    std::string Port;
    std::string RobotID;
    std::string Password;  // clear text; never logged
    std::string Owner;
    std::string Status;
    std::uint8_t ProviderType = 0;
    std::string ProviderName;           // for log lines
    std::uint16_t ProtocolVersion = 0;  // YMSG header version; 0 = the default (15)
    bool Invisiable = false;
    bool HttpProxy = false;
    std::string HttpProxyHost;
    std::string HttpProxyPort;
    bool SocksProxy = false;
    std::string SocksProxyHost;
    std::string SocksProxyPort;
    bool SocksProxyAuth = false;
    std::uint8_t SocksProxyVer = 0;  // 1 = SOCKS 5, anything else = SOCKS 4
    std::string SocksProxyUsername;
    std::string SocksProxyPassword;  // never logged
    std::atomic<std::uint32_t> TotalBlockMessageNo{0};
    std::atomic<std::uint32_t> TotalMessageNo{0};
    TRobotMeter Meter;  // the metrics of the messages the user watcher admits, under its lock
    std::atomic<std::uint32_t> TotalDuration{0};
    // The totals as the database holds them as far as this process knows: loaded, then moved on
    // by each write. A write adds only what was counted since (another instance running the
    // robot before or after adds its own part).
    std::uint32_t StoredBlockMessageNo = 0;
    std::uint32_t StoredMessageNo = 0;
    std::uint32_t StoredDuration = 0;
    // While the robot waits to connect again: when it tries, in seconds since 1970; else 0.
    std::atomic<std::int64_t> NextAttempt{0};
    // Until when (steady clock ticks) the robot may log in, send and answer: a fleet's robot only
    // while the lease the database last confirmed for its account is valid. A single machine's
    // robots always may.
    std::atomic<std::chrono::steady_clock::rep> LeaseUntil{
        std::numeric_limits<std::chrono::steady_clock::rep>::max()};
    TDateTime LoadTime = 0;
    TDateTime CreateTime = 0;

    // Suspends a logged-in robot (5 -> 6) or resumes a suspended one (6 -> 5); nothing otherwise.
    void SetSuspended(bool flag);
};

// The text the status window shows for a state ("" for 0, the number for 7, a refusal and any
// unknown one).
std::string StateText(std::uint8_t state);
// A state in words, for people reading a status line: StateText, with "Closed" for 7 and each
// refusal in its own words ("Wrong password"); "" for 0.
std::string StateWords(std::uint8_t state);
// A state as a metric's label: "login", "closed", "bad_password", ...
const char* StateLabel(std::uint8_t state);
// True for the states of a login the server refused.
bool IsRefusal(std::uint8_t state);

}  // namespace vesk
