#include "core/PeriodicSchedule.hpp"

#include <vector>

namespace vesk {

TPeriodicSchedule::TId TPeriodicSchedule::Add(TTime first, std::chrono::milliseconds interval,
                                              TJob job) {
    if (interval <= std::chrono::milliseconds::zero())
        throw std::invalid_argument("a periodic job needs an interval above 0");
    TId id = 0;
    bool earlier = false;
    {
        std::lock_guard guard(Lock);
        id = ++LastId;
        earlier = Order.empty() || first < Order.begin()->first;
        Entries.emplace(id, TEntry{first, interval, std::make_shared<TJob>(std::move(job))});
        Order.emplace(first, id);
    }
    // Called after the lock is released, so the callback may use the schedule without deadlock.
    if (earlier && OnEarlier) OnEarlier(first);
    return id;
}

void TPeriodicSchedule::Remove(TId id) {
    std::lock_guard guard(Lock);
    const auto entry = Entries.find(id);
    if (entry == Entries.end()) return;
    // Several jobs can share one due moment, so the id picks the right item.
    auto [from, to] = Order.equal_range(entry->second.Due);
    for (auto it = from; it != to; ++it)
        if (it->second == id) {
            Order.erase(it);
            break;
        }
    Entries.erase(entry);
}

std::optional<TPeriodicSchedule::TTime> TPeriodicSchedule::RunDue(TTime now) {
    std::vector<std::shared_ptr<TJob>> due;
    {
        std::lock_guard guard(Lock);
        auto hint = Order.end();
        while (!Order.empty() && Order.begin()->first <= now) {
            // The node moves to its next moment: no allocation, and the jobs of one grid (every
            // robot's user timer) go back in one after the other at the same place.
            auto node = Order.extract(Order.begin());
            auto& entry = Entries.at(node.mapped());
            due.push_back(entry.Job);
            // The next moment on the job's own grid after now.
            const auto late = now - entry.Due;
            entry.Due += entry.Interval * (late / entry.Interval + 1);
            node.key() = entry.Due;
            hint = Order.insert(
                hint != Order.end() && hint->first == entry.Due ? std::next(hint) : Order.end(),
                std::move(node));
        }
    }
    for (const auto& job : due) (*job)();
    return NextDue();
}

std::optional<TPeriodicSchedule::TTime> TPeriodicSchedule::NextDue() const {
    std::lock_guard guard(Lock);
    if (Order.empty()) return std::nullopt;
    return Order.begin()->first;
}

std::size_t TPeriodicSchedule::Size() const {
    std::lock_guard guard(Lock);
    return Entries.size();
}

TPeriodicSchedule::TTime NextOnGrid(TPeriodicSchedule::TTime from,
                                    std::chrono::milliseconds interval,
                                    std::chrono::milliseconds phase) {
    const auto since = from.time_since_epoch();
    // With interval 100 and phase 30, from 1005 gives 1030, while from 1050 also starts at 1030
    // and the loop below lifts it to 1130. interval must not be zero.
    const auto base = since - since % interval + phase % interval;
    auto at = TPeriodicSchedule::TTime(
        std::chrono::duration_cast<TPeriodicSchedule::TClock::duration>(base));
    while (at < from) at += interval;
    return at;
}

std::shared_ptr<TScheduleTimer> TScheduleTimer::Make(asio::io_context& io) {
    auto timer = std::make_shared<TScheduleTimer>(io, std::make_shared<TPeriodicSchedule>());
    // The timer owns the schedule, so a shared_ptr in the schedule's callback would form a cycle
    // and keep both alive.
    std::weak_ptr<TScheduleTimer> weak = timer;
    // An earlier job may come from any thread: the timer itself is only touched on the loop.
    timer->Jobs->OnEarlier = [weak, io = &io](TPeriodicSchedule::TTime at) {
        asio::post(*io, [weak, at] {
            if (auto self = weak.lock()) self->Arm(at);
        });
    };
    return timer;
}

TScheduleTimer::TScheduleTimer(asio::io_context& io, std::shared_ptr<TPeriodicSchedule> schedule)
    : Jobs(std::move(schedule)), Timer(io) {}

TScheduleTimer::~TScheduleTimer() = default;

void TScheduleTimer::Stop() {
    std::lock_guard guard(Lock);
    Stopped = true;
    Timer.cancel();
}

void TScheduleTimer::Arm(TPeriodicSchedule::TTime at) {
    std::lock_guard guard(Lock);
    if (Stopped || (Armed && *Armed <= at)) return;
    Armed = at;
    // Moving the expiry cancels a pending wait, whose handler then returns on its error code.
    Timer.expires_at(at);
    Timer.async_wait([weak = weak_from_this()](std::error_code ec) {
        if (ec) return;
        auto self = weak.lock();
        if (!self) return;
        {
            // This scope ends before RunDue because Arm locks the same non-recursive mutex.
            std::lock_guard guard(self->Lock);
            if (self->Stopped) return;
            self->Armed.reset();
        }
        if (const auto next = self->Jobs->RunDue(TPeriodicSchedule::TClock::now()))
            self->Arm(*next);
    });
}

}  // namespace vesk
