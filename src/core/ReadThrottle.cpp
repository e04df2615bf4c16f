#include "core/ReadThrottle.hpp"

#include <algorithm>
#include <iterator>

namespace vesk {

void TReadThrottle::Hold(const TIMUserGate& gate, std::function<void()> resume) {
    std::lock_guard guard(Lock);
    if (Stopped) return;
    Waiting.push_back({&gate, std::move(resume)});
    Arm();
}

void TReadThrottle::Stop() {
    std::lock_guard guard(Lock);
    Stopped = true;
    Waiting.clear();
    Timer.cancel();
}

void TReadThrottle::Arm() {
    if (Armed) return;
    Armed = true;
    Timer.expires_after(kLookEvery);
    Timer.async_wait([weak = weak_from_this()](std::error_code ec) {
        if (auto self = weak.lock(); self && !ec) self->Look();
    });
}

void TReadThrottle::Look() {
    std::vector<TWaiter> ready;
    {
        std::lock_guard guard(Lock);
        Armed = false;
        if (Stopped) return;
        const auto caughtUp = std::stable_partition(
            Waiting.begin(), Waiting.end(), [](const TWaiter& w) { return w.Gate->Behind(); });
        ready.assign(std::make_move_iterator(caughtUp), std::make_move_iterator(Waiting.end()));
        Waiting.erase(caughtUp, Waiting.end());
        if (!Waiting.empty()) Arm();
    }
    // A resumed connection that must wait again joins the next look.
    for (TWaiter& w : ready) w.Resume();
}

}  // namespace vesk
