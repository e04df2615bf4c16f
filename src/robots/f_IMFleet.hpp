#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <asio.hpp>

#include "storage/Logger.hpp"

namespace vesk {

class TIMDatabase;
class TIMFleetStatus;
class TIMLeases;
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
// Fencing: when no renewal succeeded for two thirds of the lease time, every robot is logged out
// before a lease can expire (on the io_context's thread, whatever the rounds are waiting for),
// and none is logged in until a renewal succeeds again.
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

    // The host name, the default instance name.
    static std::string HostName();

  private:
    void Run(std::stop_token stop);
    void Round(std::stop_token stop);
    // Has the robots run exactly the active accounts among ids (only when takeIn, or after a
    // fence), on the io_context's thread, and waits for it; running gets the robots run with their
    // states. False when the fence is up (a renewal came too late) or the rounds end first.
    bool Apply(const std::set<std::int64_t>& ids, bool takeIn, std::stop_token stop,
               std::vector<TFleetRobotState>& running);
    void AwaitFence();

    asio::io_context& Io;
    TIMRobots& Robots;
    std::string DatabaseUrl;
    TLogSink& Log;
    std::string Name;
    std::chrono::milliseconds Lease;
    std::chrono::milliseconds Renewal;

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
