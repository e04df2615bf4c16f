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
};

}  // namespace vesk
