#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <asio.hpp>

namespace vesk {

// One sorted schedule of periodic jobs (every robot's user timer and keep-alive), so thousands of
// robots cost one timer instead of one each. Jobs due at the same moment run in one pass. Add and
// Remove are safe from any thread; RunDue runs the jobs outside the lock, so a job may add or
// remove jobs, and a job removed meanwhile from another thread may still run once.
class TPeriodicSchedule {
  public:
    using TClock = std::chrono::steady_clock;
    using TTime = TClock::time_point;
    using TJob = std::function<void()>;
    using TId = std::uint64_t;

    // job runs first at first, then every interval (> 0) on the same grid; a pass that comes
    // late runs it once and skips the moments it missed. Returns the id for Remove.
    TId Add(TTime first, std::chrono::milliseconds interval, TJob job);
    void Remove(TId id);
    // Runs every job due at now; returns the next moment a job is due.
    std::optional<TTime> RunDue(TTime now);
    std::optional<TTime> NextDue() const;
    std::size_t Size() const;

    // Called (outside the lock) when an Add made the next due moment earlier.
    std::function<void(TTime)> OnEarlier;

  private:
    struct TEntry {
        TTime Due;
        std::chrono::milliseconds Interval;
        std::shared_ptr<TJob> Job;
    };
    mutable std::mutex Lock;
    std::multimap<TTime, TId> Order;
    std::unordered_map<TId, TEntry> Entries;
    TId LastId = 0;
};

// The moment at or after from that lies phase past a multiple of interval since the clock's
// epoch: robots with different phases fire spread over the interval, whenever they started.
TPeriodicSchedule::TTime NextOnGrid(TPeriodicSchedule::TTime from,
                                    std::chrono::milliseconds interval,
                                    std::chrono::milliseconds phase);

// A schedule driven by one steady_timer on an io_context: the host owns one for all its robots.
class TScheduleTimer : public std::enable_shared_from_this<TScheduleTimer> {
  public:
    static std::shared_ptr<TScheduleTimer> Make(asio::io_context& io);
    TScheduleTimer(asio::io_context& io, std::shared_ptr<TPeriodicSchedule> schedule);
    ~TScheduleTimer();

    TPeriodicSchedule& Schedule() { return *Jobs; }
    // Cancels the timer; jobs still in the schedule no longer run.
    void Stop();

  private:
    void Arm(TPeriodicSchedule::TTime at);

    std::shared_ptr<TPeriodicSchedule> Jobs;
    asio::steady_timer Timer;
    std::mutex Lock;  // Armed and the timer against Adds from other threads
    std::optional<TPeriodicSchedule::TTime> Armed;
    bool Stopped = false;
};
using TScheduleTimerPtr = std::shared_ptr<TScheduleTimer>;

}  // namespace vesk
