#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <stop_token>
#include <string>
#include <unordered_map>

#include "core/f_IMBuffer.hpp"

namespace vesk {

// The records that wait for the dispatcher's script and plug-in, one FIFO lane per sender, taken
// round-robin so that no sender gets more than a fair share of that time; the owner's lanes come
// first. One consumer. Bounded like a TIMBuffer of the same limit (records and bytes), and one
// sender's lane holds at most a quarter of it: past that, user messages are dropped with one
// log line per burst, the owner's and protocol records never.
class TIMSenderLanes {
  public:
    // limit 0: unbounded.
    explicit TIMSenderLanes(std::size_t limit = 0);
    TIMSenderLanes(const TIMSenderLanes&) = delete;
    TIMSenderLanes& operator=(const TIMSenderLanes&) = delete;

    // Appends to the sender's lane; priority marks the lane as the owner's. False when dropped.
    bool Push(const std::string& sender, TIMTransmitPacketPtr packet, bool priority = false);
    // Blocks until a record is there (returns it and names its sender), or the token asks to
    // stop or the lanes are closed (returns null). The sender's lane counts as busy until Done.
    TIMTransmitPacketPtr WaitPop(std::stop_token stop, std::string& sender);
    void Done();
    // Nothing of the sender waits or is being handled.
    bool Idle(const std::string& sender) const;
    // Drops what waits in the sender's lane; the number dropped.
    std::size_t DropLane(const std::string& sender);
    void Close();
    std::size_t Count() const;

  private:
    struct TLane {
        std::deque<TIMTransmitPacketPtr> Items;
        bool Priority = false;
        bool Dropping = false;  // in a burst of drops of this lane
    };
    bool Full(const TLane& lane, std::size_t bytes) const;  // the lock is held
    // The sender in hand goes to the back of the turns if it has more (the lock is held).
    void EndTurn();

    mutable std::mutex Lock;
    std::condition_variable_any Ready;
    std::unordered_map<std::string, TLane> Lanes;  // only lanes with records waiting
    std::deque<std::string> Turns;                 // senders with records waiting, in turn
    std::deque<std::string> OwnerTurns;
    std::string InHand;  // the sender of the record being handled
    bool Busy = false;
    bool IsClosed = false;
    std::size_t Limit;
    std::size_t Items = 0;
    std::size_t Bytes = 0;
    bool Dropping = false;  // in a burst of drops for lack of room overall
};

}  // namespace vesk
