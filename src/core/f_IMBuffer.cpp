#include "core/f_IMBuffer.hpp"

#include "storage/Logger.hpp"

namespace vesk {

TIMTransmitPacketPtr NewTransmitPacket(TIMBufferPtr replyBuffer,
                                       std::unique_ptr<TIMContactInfo> contactInfo) {
    auto packet = std::make_unique<TIMTransmitPacket>();
    packet->ReplyBuffer = std::move(replyBuffer);
    packet->ContactInfo = std::move(contactInfo);
    return packet;
}

TIMBuffer::TIMBuffer(std::size_t limit, std::string name) : Limit(limit), Name(std::move(name)) {}

bool TIMBuffer::MayDrop(const TIMTransmitPacket& packet) {
    const TIMContactInfo* record = packet.ContactInfo.get();
    return record && record->Kind == mkMessage && (record->Flags & cfOwner) == 0;
}

bool TIMBuffer::Push(TIMTransmitPacketPtr packet) {
    if (!packet) return false;
    std::function<void()> notify;
    std::string burst;
    {
        std::lock_guard guard(Lock);
        if (IsClosed) return false;  // the packet is released here
        if (Limit != 0 && Items.size() >= Limit && MayDrop(*packet)) {
            ++DropCount;
            if (!Dropping) {
                Dropping = true;
                burst = Name.empty() ? std::string("a queue") : Name;
            }
        } else {
            if (Items.size() < Limit) Dropping = false;  // room again: the burst is over
            Items.push_back(std::move(packet));
            notify = OnPush;
        }
    }
    if (!packet) {
        Ready.notify_one();
        if (notify) notify();
        return true;
    }
    if (!burst.empty())
        IMLog("Queue full: " + burst + " holds " + std::to_string(Limit) +
                  " records; user messages are dropped until it has room",
              1);
    return false;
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

void TIMBuffer::SetLimit(std::size_t limit, std::string name) {
    std::lock_guard guard(Lock);
    Limit = limit;
    Name = std::move(name);
}

std::size_t TIMBuffer::Dropped() const {
    std::lock_guard guard(Lock);
    return DropCount;
}

}  // namespace vesk
