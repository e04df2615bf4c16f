#include "core/f_IMBuffer.hpp"

namespace vesk {

TIMTransmitPacketPtr NewTransmitPacket(TIMBufferPtr replyBuffer,
                                       std::unique_ptr<TIMContactInfo> contactInfo) {
    auto packet = std::make_unique<TIMTransmitPacket>();
    packet->ReplyBuffer = std::move(replyBuffer);
    packet->ContactInfo = std::move(contactInfo);
    return packet;
}

void TIMBuffer::Push(TIMTransmitPacketPtr packet) {
    if (!packet) return;
    std::function<void()> notify;
    {
        std::lock_guard guard(Lock);
        if (IsClosed) return;  // the packet is released here
        Items.push_back(std::move(packet));
        notify = OnPush;
    }
    Ready.notify_one();
    if (notify) notify();
}

TIMTransmitPacketPtr TIMBuffer::Pop() {
    std::lock_guard guard(Lock);
    if (Items.empty()) return nullptr;
    auto packet = std::move(Items.front());
    Items.pop_front();
    return packet;
}

TIMTransmitPacketPtr TIMBuffer::WaitPop(std::stop_token stop) {
    std::unique_lock guard(Lock);
    Ready.wait(guard, stop, [this] { return !Items.empty() || IsClosed; });
    if (Items.empty()) return nullptr;
    auto packet = std::move(Items.front());
    Items.pop_front();
    return packet;
}

std::size_t TIMBuffer::Count() const {
    std::lock_guard guard(Lock);
    return Items.size();
}

void TIMBuffer::SetOnPush(std::function<void()> notify) {
    std::lock_guard guard(Lock);
    OnPush = std::move(notify);
}

void TIMBuffer::Close() {
    std::deque<TIMTransmitPacketPtr> dropped;
    {
        std::lock_guard guard(Lock);
        IsClosed = true;
        OnPush = nullptr;
        dropped.swap(Items);
    }
    Ready.notify_all();
}

bool TIMBuffer::Closed() const {
    std::lock_guard guard(Lock);
    return IsClosed;
}

}  // namespace vesk
