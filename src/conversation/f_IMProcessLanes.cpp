#include "conversation/f_IMProcessLanes.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace vesk {

namespace {
// Quick senders remembered at most; past it the oldest half goes.
constexpr std::size_t kQuickKept = 4096;
}  // namespace

TIMSenderLanes::TIMSenderLanes(std::size_t limit, TClock::duration overlapAfter, TLogSink& log,
                               std::size_t consumers)
    : Consumers(std::max<std::size_t>(1, consumers)),
      Limit(limit),
      OverlapAfter(overlapAfter),
      // A run slowed by others holding the interpreter still counts as quick.
      QuickRun(std::max<TClock::duration>(4 * overlapAfter, std::chrono::seconds(1))),
      Log(log) {}

std::deque<std::string>* TIMSenderLanes::TurnsFor(std::deque<std::string>::iterator& at) {
    if (!OwnerTurns.empty()) {
        at = OwnerTurns.begin();
        return &OwnerTurns;
    }
    if (Turns.empty()) return nullptr;
    // All the others are held by long runs: this one is kept for the senders known quick.
    if (Consumers > 1 && InHand.size() + 1 >= Consumers) {
        at = std::find_if(Turns.begin(), Turns.end(),
                          [this](const std::string& sender) { return Quick.count(sender) != 0; });
        return at == Turns.end() ? nullptr : &Turns;
    }
    at = Turns.begin();
    return &Turns;
}

bool TIMSenderLanes::MayTake() const {
    if (!OwnerTurns.empty()) return true;
    if (Turns.empty()) return false;
    if (Consumers <= 1 || InHand.size() + 1 < Consumers) return true;
    return std::any_of(Turns.begin(), Turns.end(),
                       [this](const std::string& sender) { return Quick.count(sender) != 0; });
}

bool TIMSenderLanes::InHands(const std::string& sender) const {
    for (const auto& [held, since] : InHand)
        if (held == sender) return true;
    return false;
}

TIMSenderLanes::TClock::time_point TIMSenderLanes::NewestInHand() const {
    TClock::time_point newest{};
    for (const auto& [held, since] : InHand) newest = std::max(newest, since);
    return newest;
}

bool TIMSenderLanes::Full(const TLane& lane, std::size_t bytes) const {
    if (Limit == 0) return false;
    // The share of a lane is at least one record: a Limit of 100 gives 25 per sender, a Limit of 3
    // gives 1 rather than 0, which would refuse every droppable record.
    return Items >= Limit || Bytes + bytes > Limit * kQueueBytesPerRecord ||
           lane.Items.size() >= std::max<std::size_t>(1, Limit / 4);
}

bool TIMSenderLanes::Push(const std::string& sender, TIMTransmitPacketPtr packet, bool priority) {
    if (!packet) return false;
    std::string logLine;
    bool wake = false;
    bool reserved = false;
    {
        std::lock_guard guard(Lock);
        if (IsClosed) return false;
        TLane& lane = Lanes[sender];
        const std::size_t bytes = TIMBuffer::RecordBytes(*packet);
        const bool full = Full(lane, bytes);
        const bool overReserve =
            Limit != 0 && Bytes + bytes > kQueueReserveFactor * Limit * kQueueBytesPerRecord;
        if ((full && TIMBuffer::MayDrop(*packet)) || overReserve) {
            const bool laneFull = lane.Items.size() >= std::max<std::size_t>(1, Limit / 4);
            if (laneFull && !std::exchange(lane.Dropping, true))
                logLine =
                    "Queue full: the dispatch queue holds " + std::to_string(lane.Items.size()) +
                    " records of " +
                    (sender.starts_with('\x01') ? "the timer of " + sender.substr(1) : sender) +
                    "; their messages are dropped until it has room";
            else if (!laneFull && !std::exchange(Dropping, true))
                logLine = "Queue full: the dispatch queue holds " + std::to_string(Limit) +
                          " records; " +
                          (TIMBuffer::KindOf(*packet) == TIMBuffer::TDropKind::TimerRecord
                               ? "timer records"
                               : "user messages") +
                          " are dropped until it has room";
            if (lane.Items.empty()) Lanes.erase(sender);
        } else {
            if (!full) lane.Dropping = Dropping = false;  // room again: the burst is over
            // The sender being handled takes its next turn once that run is over.
            const bool newTurn = lane.Items.empty() && !InHands(sender);
            if (newTurn) (priority || lane.Priority ? OwnerTurns : Turns).push_back(sender);
            lane.Priority = lane.Priority || priority;
            lane.Items.push_back(std::move(packet));
            ++Items;
            Bytes += bytes;
            // Only a new turn is work a waiting consumer can take: a record behind its sender's
            // waits for the consumer that has that sender. While a consumer is busy, one
            // waiting consumer watching the clock is enough, unless the others hold long runs
            // and the one kept for quick senders must look.
            reserved = Consumers > 1 && InHand.size() + 1 >= Consumers;
            wake = newTurn && Waiting != 0 && (InHand.empty() || Watching == 0 || reserved);
        }
    }
    if (!packet) {
        if (wake && reserved)
            Ready.notify_all();
        else if (wake)
            Ready.notify_one();
        return true;
    }
    if (!logLine.empty()) Log.Log(logLine, TLogSeverity::Error);
    return false;
}

TIMTransmitPacketPtr TIMSenderLanes::WaitPop(std::stop_token stop, std::string& sender) {
    std::unique_lock guard(Lock);
    ++Waiting;
    std::deque<std::string>::iterator at;
    std::deque<std::string>* turns = nullptr;
    while (!IsClosed && !stop.stop_requested()) {
        if (!HasTurns()) {
            Ready.wait(guard, stop, [this] { return IsClosed || HasTurns(); });
            continue;
        }
        if (InHand.empty()) {
            turns = TurnsFor(at);
            break;
        }
        // Another consumer is on a record: this one joins only once that run is overdue.
        const TClock::time_point may = NewestInHand() + OverlapAfter;
        if (TClock::now() >= may && MayTake()) {
            turns = TurnsFor(at);
            break;
        }
        ++Watching;
        if (TClock::now() >= may)  // overdue, but what waits is not for the last consumer
            Ready.wait(guard, stop, [this] { return IsClosed || InHand.empty() || MayTake(); });
        else
            Ready.wait_until(guard, stop, may, [this] { return IsClosed || InHand.empty(); });
        --Watching;
    }
    --Waiting;
    if (IsClosed || stop.stop_requested() || !turns) return nullptr;
    sender = std::move(*at);
    turns->erase(at);
    auto it = Lanes.find(sender);
    TLane& lane = it->second;
    TIMTransmitPacketPtr packet = std::move(lane.Items.front());
    lane.Items.pop_front();
    --Items;
    Bytes -= std::min(Bytes, TIMBuffer::RecordBytes(*packet));
    if (lane.Items.empty()) Lanes.erase(it);
    InHand.emplace_back(sender, TClock::now());
    // Records still waiting need a consumer watching the clock in this one's place.
    if (HasTurns() && Waiting != 0 && Watching == 0) Ready.notify_one();
    return packet;
}

void TIMSenderLanes::Done(const std::string& sender) {
    bool wake = false;
    {
        std::lock_guard guard(Lock);
        const TClock::time_point now = TClock::now();
        for (auto held = InHand.begin(); held != InHand.end(); ++held) {
            if (held->first != sender) continue;
            if (now - held->second < QuickRun) {
                if (Quick.size() >= kQuickKept) {
                    // The older half goes; the senders talking now come back at their next run.
                    std::vector<TClock::time_point> times;
                    times.reserve(Quick.size());
                    for (const auto& entry : Quick) times.push_back(entry.second);
                    std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
                    const TClock::time_point middle = times[times.size() / 2];
                    std::erase_if(Quick, [&](const auto& entry) { return entry.second < middle; });
                }
                Quick[sender] = now;
            } else {
                Quick.erase(sender);
            }
            InHand.erase(held);
            break;
        }
        // Its next record takes its turn behind the senders that waited meanwhile.
        auto it = Lanes.find(sender);
        if (it != Lanes.end()) (it->second.Priority ? OwnerTurns : Turns).push_back(sender);
        // A consumer kept for the quick senders may take any turn again now that a long run
        // ended; otherwise this consumer comes back for the next record itself.
        wake = Watching != 0 && HasTurns() && Consumers > 1 && InHand.size() + 2 == Consumers;
    }
    if (wake) Ready.notify_all();
}

bool TIMSenderLanes::Idle(const std::string& sender) const {
    std::lock_guard guard(Lock);
    return !InHands(sender) && Lanes.find(sender) == Lanes.end();
}

TIMSenderLanes::TClock::duration TIMSenderLanes::BusyFor() const {
    std::lock_guard guard(Lock);
    if (InHand.empty()) return {};
    TClock::time_point oldest = TClock::time_point::max();
    for (const auto& [held, since] : InHand) oldest = std::min(oldest, since);
    return TClock::now() - oldest;
}

std::size_t TIMSenderLanes::DropLane(const std::string& sender) {
    std::deque<TIMTransmitPacketPtr> dropped;
    {
        std::lock_guard guard(Lock);
        auto it = Lanes.find(sender);
        if (it == Lanes.end()) return 0;
        // Swapped out so that the packets are destroyed after the lock is released. A record
        // already in hand is not affected.
        dropped.swap(it->second.Items);
        for (const auto& packet : dropped) {
            --Items;
            Bytes -= std::min(Bytes, TIMBuffer::RecordBytes(*packet));
        }
        Lanes.erase(it);  // not in turn any more
        std::erase(OwnerTurns, sender);
        std::erase(Turns, sender);
    }
    return dropped.size();
}

void TIMSenderLanes::Close() {
    std::unordered_map<std::string, TLane> dropped;
    {
        std::lock_guard guard(Lock);
        IsClosed = true;
        // The packets die with this map, after the lock is released. InHand stays, so consumers
        // still busy can call Done as usual and BusyFor goes on counting them.
        dropped.swap(Lanes);
        Turns.clear();
        OwnerTurns.clear();
        Items = Bytes = 0;
    }
    Ready.notify_all();
}

std::size_t TIMSenderLanes::Count() const {
    std::lock_guard guard(Lock);
    return Items;
}

}  // namespace vesk
