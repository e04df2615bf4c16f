#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "core/PeriodicSchedule.hpp"
#include "core/f_IMUserGate.hpp"

namespace vesk {

// The connections of one loop whose reads wait until the user watcher has caught up with its
// lookups. One job on the robots' schedule looks for all of them while any waits, so a crowd of
// waiting robots (new senders during a database outage) costs one wake-up per look instead of
// one per robot. Hold runs on the loop (as the schedule's jobs do); Stop may come from any thread.
class TReadThrottle : public std::enable_shared_from_this<TReadThrottle> {
    struct TMade {
        explicit TMade() = default;
    };

  public:
    static constexpr std::chrono::milliseconds kLookEvery{5};

    // Only made shared: the look job holds it by a weak reference.
    static std::shared_ptr<TReadThrottle> Make(TScheduleTimerPtr timers) {
        return std::make_shared<TReadThrottle>(TMade{}, std::move(timers));
    }
    TReadThrottle(TMade, TScheduleTimerPtr timers) : Timers(std::move(timers)) {}
    ~TReadThrottle() { Stop(); }

    // resume runs on the loop once gate is no longer behind, never from inside Hold.
    void Hold(const TIMUserGate& gate, std::function<void()> resume);
    // Drops what is held and looks no more: the gates may go after it.
    void Stop();

  private:
    void Look();

    struct TWaiter {
        const TIMUserGate* Gate;
        std::function<void()> Resume;
    };
    TScheduleTimerPtr Timers;
    std::mutex Lock;
    std::vector<TWaiter> Waiting;
    TPeriodicSchedule::TId Job = 0;  // while anything waits
    bool Stopped = false;
};
using TReadThrottlePtr = std::shared_ptr<TReadThrottle>;

}  // namespace vesk
