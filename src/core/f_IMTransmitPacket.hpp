#pragma once

#include <cstddef>
#include <memory>
#include <utility>

#include "core/f_IMContactInfo.hpp"

namespace vesk {

class TIMBuffer;
using TIMBufferPtr = std::shared_ptr<TIMBuffer>;

// A queue element: the record and the send queue of the connection that must send its answers.
// Whoever holds the packet owns both; the reply queue is shared so that it outlives every packet
// that names it (a closed queue drops what is pushed on it).
struct TIMTransmitPacket {
    TIMTransmitPacket() = default;
    TIMTransmitPacket(TIMBufferPtr replyBuffer, std::unique_ptr<TIMContactInfo> contactInfo)
        : ReplyBuffer(std::move(replyBuffer)), ContactInfo(std::move(contactInfo)) {}
    TIMTransmitPacket(TIMTransmitPacket&&) = default;
    TIMTransmitPacket& operator=(TIMTransmitPacket&&) = default;
    // A record counted on its way (InFlightKey) that is dropped before it gets back tells its
    // reply queue, so its connection stops waiting for it.
    ~TIMTransmitPacket();

    TIMBufferPtr ReplyBuffer;
    std::unique_ptr<TIMContactInfo> ContactInfo;
    std::size_t QueuedBytes = 0;  // what the queue holding it counted for it
};
using TIMTransmitPacketPtr = std::unique_ptr<TIMTransmitPacket>;

TIMTransmitPacketPtr NewTransmitPacket(TIMBufferPtr replyBuffer,
                                       std::unique_ptr<TIMContactInfo> contactInfo);

}  // namespace vesk
