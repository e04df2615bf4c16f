#pragma once

#include "core/f_IMTransmitPacket.hpp"

namespace vesk {

// How a robot connection reaches the dispatcher besides its queue. One dispatcher serves every
// connection; these calls come from the connections' thread and must not block.
class TIMDispatchGate {
  public:
    virtual ~TIMDispatchGate() = default;
    // Whether a timer record would reach the script or the plug-in now; while not, the
    // connections make none.
    virtual bool WantsTimerRecords() const = 0;
    // Answers a built-in command that needs nothing but the dispatcher, on the caller's thread.
    // True when done: the packet holds the answer, or is null when it was handed on (the web
    // service). False leaves the packet as it was, for the queue.
    virtual bool AnswerAtOnce(TIMTransmitPacketPtr& packet) = 0;
    // Takes the packet as from the dispatcher's queue, on the caller's thread: returned,
    // answered, handed on or put in its sender's lane at once, without a wake-up of the
    // dispatcher's intake. A connection that uses it sends all its records this way, so each
    // sender's keep their order.
    virtual void Take(TIMTransmitPacketPtr packet) = 0;
};

}  // namespace vesk
