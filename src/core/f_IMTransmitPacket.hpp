#pragma once

#include <cstddef>
#include <memory>
#include <typeinfo>
#include <vector>

#include "core/f_IMContactInfo.hpp"

namespace vesk {

class TIMBuffer;
using TIMBufferPtr = std::shared_ptr<TIMBuffer>;

// A queue element: the record and the send queue of the connection that must send its answers.
// Whoever holds the packet owns both; the reply queue is shared so that it outlives every packet
// that names it (a closed queue drops what is pushed on it).
struct TIMTransmitPacket {
    TIMBufferPtr ReplyBuffer;
    std::unique_ptr<TIMContactInfo> ContactInfo;
};
using TIMTransmitPacketPtr = std::unique_ptr<TIMTransmitPacket>;

TIMTransmitPacketPtr NewTransmitPacket(TIMBufferPtr replyBuffer,
                                       std::unique_ptr<TIMContactInfo> contactInfo);

// Spent packets kept by the connection that made them, for its next records: a packet taken
// again keeps its record and the capacity of the record's texts and lists, so a busy
// connection allocates no packet and no record per message. Used by one thread.
class TPacketPool {
  public:
    explicit TPacketPool(std::size_t capacity) : Capacity(capacity) {}

    // A kept packet (its record recycled, ReplyBuffer as it was), or null when none is kept.
    TIMTransmitPacketPtr Take();
    // Keeps the packet when its record is of type Record and there is room; frees it otherwise.
    template <class Record>
    void Give(TIMTransmitPacketPtr packet) {
        if (!packet || !packet->ContactInfo || Spare.size() >= Capacity) return;
        TIMContactInfo& record = *packet->ContactInfo;
        if (typeid(record) != typeid(Record)) return;
        record.Recycle();  // lets go of the sender's predicates at once
        Spare.push_back(std::move(packet));
    }
    std::size_t Count() const { return Spare.size(); }

  private:
    std::vector<TIMTransmitPacketPtr> Spare;
    std::size_t Capacity;
};

}  // namespace vesk
