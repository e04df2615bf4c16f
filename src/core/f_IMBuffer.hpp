#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>

#include "core/f_IMTransmitPacket.hpp"

namespace vesk {

// The FIFO queue of transmit packets between threads. Consumers block in WaitPop until a packet
// arrives or they are asked to stop; nothing polls.
class TIMBuffer {
  public:
    TIMBuffer() = default;
    TIMBuffer(const TIMBuffer&) = delete;
    TIMBuffer& operator=(const TIMBuffer&) = delete;

    // Appends at the tail, then calls the push notification (outside the lock). A packet pushed
    // on a closed queue is dropped.
    void Push(TIMTransmitPacketPtr packet);
    // The oldest packet, or null when the queue is empty.
    TIMTransmitPacketPtr Pop();
    // Blocks until a packet is there (returns it), or the token asks to stop or the queue is
    // closed (returns null).
    TIMTransmitPacketPtr WaitPop(std::stop_token stop);
    std::size_t Count() const;

    // Called after every push, from the pushing thread: the connection uses it to wake its loop.
    void SetOnPush(std::function<void()> notify);
    // Drops everything queued and every later push, and wakes the waiting consumer.
    void Close();
    bool Closed() const;

  private:
    mutable std::mutex Lock;
    std::condition_variable_any Ready;
    std::deque<TIMTransmitPacketPtr> Items;
    std::function<void()> OnPush;
    bool IsClosed = false;
};

inline TIMBufferPtr NewBuffer() {
    return std::make_shared<TIMBuffer>();
}

}  // namespace vesk
