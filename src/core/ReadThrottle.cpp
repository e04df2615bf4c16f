#include "core/ReadThrottle.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

namespace vesk {

void TReadThrottle::Hold(const TIMUserGate& gate, std::function<void()> resume) {
    std::lock_guard guard(Lock);
    if (Stopped) return;
    Waiting.push_back({&gate, std::move(resume)});
    if (Job != 0) return;
    Job = Timers->Schedule().Add(TPeriodicSchedule::TClock::now() + kLookEvery, kLookEvery,
                                 [weak = weak_from_this()] {
                                     if (auto self = weak.lock()) self->Look();
                                 });
}

void TReadThrottle::Stop() {
    std::lock_guard guard(Lock);
    Stopped = true;
    Waiting.clear();
    if (Job != 0) Timers->Schedule().Remove(std::exchange(Job, 0));
}

void TReadThrottle::Look() {
    std::vector<TWaiter> ready;
    {
        std::lock_guard guard(Lock);
        if (Stopped) return;
        const auto caughtUp = std::stable_partition(
            Waiting.begin(), Waiting.end(), [](const TWaiter& w) { return w.Gate->Behind(); });
        ready.assign(std::make_move_iterator(caughtUp), std::make_move_iterator(Waiting.end()));
        Waiting.erase(caughtUp, Waiting.end());
        if (Waiting.empty() && Job != 0) Timers->Schedule().Remove(std::exchange(Job, 0));
    }
    // A resumed connection that must wait again joins the next look.
    for (TWaiter& w : ready) w.Resume();
}

}  // namespace vesk
