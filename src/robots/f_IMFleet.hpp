#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <asio.hpp>

#include "storage/Logger.hpp"
#include "storage/f_IMCryptography.hpp"

namespace vesk {

class TIMDatabase;
class TIMFleetStatus;
class TIMLeases;
struct TActiveAccount;
struct TFleetRobotState;
class TIMRobots;
struct TRobotsConfig;

// One instance's part in a fleet on a PostgreSQL home: a round every renewal period, on a
// thread and a database connection of its own so that no other work delays a renewal. A round
// beats the heartbeat, renews every lease in one statement, then claims free leases up to the
// fair share or logs out and releases what is above it, and has the robots run exactly the
// active accounts whose leases are held. The robots themselves start and stop on the
// io_context's thread.
//
// Fencing: each robot logs in, sends and answers only until two thirds of a lease after the start
// of the last round whose renewal named its account (checked before each action, so a process
// that stalled and wakes up does nothing as a robot it may have lost). When no renewal succeeded
// for that long, every robot is logged out before a lease can expire (on the io_context's thread,
// whatever the rounds are waiting for), and none is logged in until a renewal succeeds again. A
// failed round is tried again a second later, so a short outage costs no logout. Nothing of a
// round waits on the database on the io_context's thread: the accounts are read and the totals
// written on connections of their own.
class TIMFleet {
  public:
    using TClock = std::chrono::steady_clock;

    // The rounds open a connection of their own to databaseUrl (the robots' database) and take
    // the lease time and renewal period of config.
    TIMFleet(asio::io_context& io, TIMRobots& robots, const TRobotsConfig& config,
             std::string databaseUrl, TLogSink& log, std::string instance);
    // Ends the rounds and waits for the round thread.
    ~TIMFleet();
    TIMFleet(const TIMFleet&) = delete;
    TIMFleet& operator=(const TIMFleet&) = delete;

    // Starts the rounds and the fence; on the io_context's thread.
    void Start();
    // Ends the rounds without waiting for a statement under way: from now on no round starts or
    // stops a robot. On the io_context's thread.
    void Stop();
    // Once the robots are logged out: waits for the round thread, then gives the leases back and
    // leaves the fleet, so the others take the robots in their next round. A failure is logged.
    void Retire();

    const std::string& Instance() const { return Name; }

    // Called on the io_context's thread, once, when another live process runs under this
    // instance's name (a cloned machine, two services given one name): the rounds have ended
    // and no robot ran. Without one the line is only logged.
    void OnRefused(std::function<void(const std::string& line)> refused) {
        Refused = std::move(refused);
    }
    // The wait before a failed round is tried again.
    static constexpr std::chrono::milliseconds kRetry{1000};
    // The host name, the default instance name.
    static std::string HostName();

  private:
    void Run(std::stop_token stop);
    void Round(std::stop_token stop);
    // Has the robots run exactly the active accounts of rows among ids (without rows: only stops
    // what is not in ids), on the io_context's thread, and waits for it; every robot left may
    // act until until. running gets the robots run with their states. False when the fence is up
    // (a renewal came too late), when the robots must be taken in again after a fence and rows
    // are missing, or when the rounds end first.
    bool Apply(const std::set<std::int64_t>& ids, TClock::rep until,
               std::optional<std::vector<TActiveAccount>> rows, std::stop_token stop,
               std::vector<TFleetRobotState>& running);
    void AwaitFence();
    // Another process runs under this name: the rounds end, the line goes to the io_context.
    void Refuse();
    // The token of the last process that ran an instance from this home, and this one's.
    std::string PreviousToken() const;
    void KeepToken() const;

    asio::io_context& Io;
    TIMRobots& Robots;
    std::string DatabaseUrl;
    TLogSink& Log;
    std::string Name;
    std::string Home;
    std::chrono::milliseconds Lease;
    std::chrono::milliseconds Renewal;
    std::chrono::milliseconds LoginGap;  // the robots' pacing: how fast the others take over
    TPassPhrases PassPhrases;            // the accounts' passwords open with them (never logged)
    const std::string Token = RandomPassPhrase().substr(0, 32);
    std::string Digest;  // of the operator's code, told with each heartbeat
    std::function<void(const std::string&)> Refused;

    // The round thread's own.
    std::unique_ptr<TIMDatabase> Db;
    std::unique_ptr<TIMLeases> Leases;
    std::unique_ptr<TIMFleetStatus> Status;
    bool Warm = false;     // the previous round went through
    bool Failing = false;  // the last round failed (told once)
    // What the robots were last made from; a round that finds both unchanged takes nothing in.
    std::set<std::int64_t> LastHeld;
    std::string LastDigest;
    bool TakeInFailed = false;
    bool TokenKept = false;
    bool NameTaken = false;  // another process beats this name's heartbeat
    // Set on the io_context's thread by a fence: the next round reads the accounts again.
    std::atomic<bool> Refill{false};

    // Until when the robots may stay logged in: two thirds of a lease after the start of the
    // last round whose renewal went through.
    std::atomic<TClock::rep> FenceAt{0};
    std::atomic<int> Running{0};
    // The io_context's thread's own.
    asio::steady_timer FenceTimer;
    bool Fenced = false;
    // Work posted to the io_context runs only while Alive lives (reset on the io_context's
    // thread); the round thread reads only the never-changed AliveToken.
    std::shared_ptr<int> Alive = std::make_shared<int>(0);
    const std::weak_ptr<int> AliveToken = Alive;

    std::jthread Thread;
};

}  // namespace vesk
