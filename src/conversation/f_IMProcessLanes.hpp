#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/f_IMBuffer.hpp"
#include "storage/Logger.hpp"

namespace vesk {

// The records that wait for the dispatcher's script and plug-in, one FIFO lane per sender, taken
// round-robin so that no sender gets more than a fair share of that time; the owner's lanes come
// first. Several consumers may take records, but a sender's lane is in one consumer's hands at a
// time, so each sender's records keep their order. A consumer takes a record while another one
// holds a record only once every record in hand has been held for overlapAfter: one consumer
// does the work as long as runs are short, and a run that takes long (a script looping to its
// time limit) no longer holds the other senders.
// Slow senders together hold at most all consumers but one: the last free consumer takes only
// the owner's records and those of senders whose last run was quick (under four times
// overlapAfter, a second at least: a run slowed by the others' load still counts), so a
// few senders whose every run is long never leave the others unanswered.
// Bounded like a TIMBuffer of the same limit (records and bytes), and one sender's lane holds at
// most a quarter of it: past that, user messages are dropped with one log line per burst, the
// owner's and protocol records never.
class TIMSenderLanes {
  public:
    using TClock = std::chrono::steady_clock;

    // limit 0: unbounded. A burst of drops is told to log. consumers: how many call WaitPop.
    explicit TIMSenderLanes(std::size_t limit = 0,
                            TClock::duration overlapAfter = std::chrono::milliseconds(250),
                            TLogSink& log = NullLog(), std::size_t consumers = 1);
    TIMSenderLanes(const TIMSenderLanes&) = delete;
    TIMSenderLanes& operator=(const TIMSenderLanes&) = delete;

    // Appends to the sender's lane; priority marks the lane as the owner's. False when dropped.
    bool Push(const std::string& sender, TIMTransmitPacketPtr packet, bool priority = false);
    // Blocks until this consumer may take a record (returns it and names its sender), or the
    // token asks to stop or the lanes are closed (returns null). The sender's lane stays in this
    // consumer's hands until Done(sender).
    TIMTransmitPacketPtr WaitPop(std::stop_token stop, std::string& sender);
    void Done(const std::string& sender);
    // Nothing of the sender waits or is being handled.
    bool Idle(const std::string& sender) const;
    // Drops what waits in the sender's lane; the number dropped.
    std::size_t DropLane(const std::string& sender);
    void Close();
    std::size_t Count() const;
    // How long the record held longest has been in hand; zero when none is.
    TClock::duration BusyFor() const;

  private:
    struct TLane {
        std::deque<TIMTransmitPacketPtr> Items;
        bool Priority = false;
        bool Dropping = false;  // in a burst of drops of this lane
    };
    // The lock is held in all of these.
    bool Full(const TLane& lane, std::size_t bytes) const;
    bool HasTurns() const { return !Turns.empty() || !OwnerTurns.empty(); }
    bool InHands(const std::string& sender) const;
    TClock::time_point NewestInHand() const;
    // The turns a consumer may take now: every one, or with the last free consumer only the
    // owner's and those of quick senders. Null when none.
    std::deque<std::string>* TurnsFor(std::deque<std::string>::iterator& at);
    bool MayTake() const;

    mutable std::mutex Lock;
    std::condition_variable_any Ready;
    std::unordered_map<std::string, TLane> Lanes;  // only lanes with records waiting
    std::deque<std::string> Turns;                 // senders with records waiting, in turn
    std::deque<std::string> OwnerTurns;
    // The senders whose records are being handled, with the time each was taken.
    std::vector<std::pair<std::string, TClock::time_point>> InHand;
    // Senders whose last run took less than QuickRun, with when it ended.
    std::unordered_map<std::string, TClock::time_point> Quick;
    std::size_t Consumers;
    std::size_t Waiting = 0;   // consumers blocked in WaitPop
    std::size_t Watching = 0;  // of them, those waiting for the records in hand to be overdue
    bool IsClosed = false;
    std::size_t Limit;
    TClock::duration OverlapAfter;
    TClock::duration QuickRun;  // a run this short keeps its sender among the quick ones
    TLogSink& Log;
    std::size_t Items = 0;
    std::size_t Bytes = 0;
    bool Dropping = false;  // in a burst of drops for lack of room overall
};

}  // namespace vesk
