#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <typeinfo>
#include <vector>

#include "core/f_IMTransmitPacket.hpp"
#include "storage/Logger.hpp"

namespace vesk {

// The FIFO queue of transmit packets between threads. Consumers block in WaitPop until a packet
// arrives or they are asked to stop; nothing polls. A push wakes a consumer only when one is
// blocked, and a consumer that finds packets waiting takes them without sleeping, so a busy
// pair of threads costs no wake-up per packet.
//
// A queue may hold a limited number of packets, and then at most kQueueBytesPerRecord bytes of
// records per packet of that limit on average (a message of many words costs far more than its
// text). A full queue drops further user messages (one log line per burst of drops) instead of
// blocking the producer, so a connection keeps reading its socket while a consumer is busy.
// Protocol records and the owner's messages go in beyond that, up to kQueueReserveFactor times
// the byte budget; past it every record is dropped.
inline constexpr std::size_t kQueueBytesPerRecord = 16 * 1024;
inline constexpr std::size_t kQueueReserveFactor = 2;
// A consumer takes at most this many packets per wake-up, so what it holds beyond its queue's
// bound while it works through them stays small.
inline constexpr std::size_t kConsumerBatch = 32;

class TIMBuffer {
  public:
    // limit 0: unbounded. name: how the drop log line calls the queue; log: where it goes.
    explicit TIMBuffer(std::size_t limit = 0, std::string name = {}, TLogSink& log = NullLog());
    TIMBuffer(const TIMBuffer&) = delete;
    TIMBuffer& operator=(const TIMBuffer&) = delete;

    // Appends at the tail, then calls the push notification (outside the lock). Returns false
    // when the packet was dropped: the queue is closed, or full and the packet may be dropped.
    bool Push(TIMTransmitPacketPtr packet);
    // The oldest packet, or null when the queue is empty.
    TIMTransmitPacketPtr Pop();
    // Blocks until a packet is there (returns it), or the token asks to stop or the queue is
    // closed (returns null).
    TIMTransmitPacketPtr WaitPop(std::stop_token stop);
    // Appends every packet waiting (at most max), oldest first, to out under one lock; returns
    // how many.
    std::size_t TakeAll(std::vector<TIMTransmitPacketPtr>& out,
                        std::size_t max = static_cast<std::size_t>(-1));
    // Blocks like WaitPop, then takes every packet waiting (at most max); 0 when asked to stop
    // or closed.
    std::size_t WaitTakeAll(std::stop_token stop, std::vector<TIMTransmitPacketPtr>& out,
                            std::size_t max = static_cast<std::size_t>(-1));
    std::size_t Count() const;

    // Called after every push, from the pushing thread: the connection uses it to wake its loop.
    void SetOnPush(std::function<void()> notify);
    // Drops everything queued and every later push, and wakes the waiting consumer.
    void Close();
    bool Closed() const;

    // A record of the queue's connection, counted on its way under key, was dropped elsewhere;
    // wakes the consumer like a push. Ignored once closed.
    void NoteLost(std::uint64_t key);
    // Appends the keys noted since the last call; cheap when there are none.
    void TakeLost(std::vector<std::uint64_t>& out);

    void SetLimit(std::size_t limit, std::string name, TLogSink& log);
    // What kind of record a full queue dropped.
    enum class TDropKind { UserMessage, TimerRecord, Other };
    static constexpr const char* DropKindName(TDropKind kind) {
        return kind == TDropKind::UserMessage   ? "user message"
               : kind == TDropKind::TimerRecord ? "timer record"
                                                : "other";
    }
    static TDropKind KindOf(const TIMTransmitPacket& packet);
    // Records dropped because the queue was full, since it was made: in all, or of one kind.
    std::size_t Dropped() const;
    std::size_t Dropped(TDropKind kind) const;
    // A user message (not a protocol record, not from the robot's owner): what a full queue drops.
    static bool MayDrop(const TIMTransmitPacket& packet);
    // About what the packet's record holds in memory.
    static std::size_t RecordBytes(const TIMTransmitPacket& packet);

  private:
    TIMTransmitPacketPtr TakeFront();  // the lock is held
    std::size_t TakeMany(std::vector<TIMTransmitPacketPtr>& out, std::size_t max);  // likewise

    mutable std::mutex Lock;
    std::condition_variable_any Ready;
    std::deque<TIMTransmitPacketPtr> Items;
    std::vector<std::uint64_t> Lost;  // NoteLost's keys
    std::atomic<bool> AnyLost{false};
    // Shared, so a push copies a pointer rather than the function and what it holds.
    std::shared_ptr<const std::function<void()>> OnPush;
    bool IsClosed = false;
    std::size_t Waiting = 0;  // consumers blocked on Ready
    std::size_t Limit = 0;
    std::string Name;
    TLogSink* Log;
    std::size_t Bytes = 0;  // RecordBytes of the packets queued
    std::size_t DropCount = 0;
    std::size_t DropCounts[3] = {};  // by TDropKind
    bool Dropping = false;           // in a burst of drops: logged once, until a push goes in again
};

inline TIMBufferPtr NewBuffer(std::size_t limit = 0, std::string name = {},
                              TLogSink& log = NullLog()) {
    return std::make_shared<TIMBuffer>(limit, std::move(name), log);
}

// What a record kept in a TPacketPool may hold (TIMBuffer::RecordBytes).
inline constexpr std::size_t kPoolRecordBytes = 4096;

// Spent packets kept by the connection that made them, for its next records: a packet taken
// again keeps its record and the capacity of the record's texts and lists, so a busy
// connection allocates no packet and no record per message. Used by one thread.
class TPacketPool {
  public:
    explicit TPacketPool(std::size_t capacity) : Capacity(capacity) {}

    // A kept packet (its record recycled, ReplyBuffer as it was), or null when none is kept.
    TIMTransmitPacketPtr Take();
    // Keeps the packet when its record is of type Record, holds no more than kPoolRecordBytes
    // and there is room; frees it otherwise.
    template <class Record>
    void Give(TIMTransmitPacketPtr packet) {
        if (!packet || !packet->ContactInfo || Spare.size() >= Capacity) return;
        TIMContactInfo& record = *packet->ContactInfo;
        if (typeid(record) != typeid(Record)) return;
        // A record grown by a long message would keep its memory for every robot idle after it.
        if (TIMBuffer::RecordBytes(*packet) > kPoolRecordBytes) return;
        record.Recycle();  // lets go of the sender's predicates at once
        Spare.push_back(std::move(packet));
    }
    std::size_t Count() const { return Spare.size(); }

  private:
    std::vector<TIMTransmitPacketPtr> Spare;
    std::size_t Capacity;
};

}  // namespace vesk
