#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <asio.hpp>

#include "core/f_IMUserGate.hpp"

namespace vesk {

// The connections of one loop whose reads wait until the user watcher has caught up with its
// lookups. One timer looks for all of them, so a crowd of waiting robots (new senders during a
// database outage) costs one wake-up per look instead of one per robot. Hold and the looks run
// on the loop; Stop may come from any thread.
class TReadThrottle : public std::enable_shared_from_this<TReadThrottle> {
    struct TMade {
        explicit TMade() = default;
    };

  public:
    static constexpr std::chrono::milliseconds kLookEvery{5};

    // Only made shared: a look holds it by a weak reference.
    static std::shared_ptr<TReadThrottle> Make(asio::io_context& io) {
        return std::make_shared<TReadThrottle>(TMade{}, io);
    }
    TReadThrottle(TMade, asio::io_context& io) : Timer(io) {}

    // resume runs on the loop once gate is no longer behind, never from inside Hold.
    void Hold(const TIMUserGate& gate, std::function<void()> resume);
    // Drops what is held and looks no more: the gates may go after it.
    void Stop();

  private:
    void Arm();  // with Lock held
    void Look();

    struct TWaiter {
        const TIMUserGate* Gate;
        std::function<void()> Resume;
    };
    asio::steady_timer Timer;
    std::mutex Lock;
    std::vector<TWaiter> Waiting;
    bool Armed = false;
    bool Stopped = false;
};
using TReadThrottlePtr = std::shared_ptr<TReadThrottle>;

}  // namespace vesk
