/*
 * Passes packets from producers to consumers through a deque guarded by one mutex, under a record
 * limit and a byte budget. Push decides under the lock whether a packet goes in, and wakes, calls
 * back and logs only after releasing it. Taking always ends in TakeFront, which keeps the byte
 * count in step with the deque. A packet destroyed with its record's key still set reports that
 * key to its reply buffer, where TakeLost collects it.
 */
#include "core/f_IMBuffer.hpp"

#include <algorithm>

namespace vesk {

TIMTransmitPacketPtr NewTransmitPacket(TIMBufferPtr replyBuffer,
                                       std::unique_ptr<TIMContactInfo> contactInfo) {
    auto packet = std::make_unique<TIMTransmitPacket>();
    packet->ReplyBuffer = std::move(replyBuffer);
    packet->ContactInfo = std::move(contactInfo);
    return packet;
}

// Code that has settled a record's count must zero InFlightKey first, or the sender is uncounted
// twice. NoteLost locks ReplyBuffer, so a packet must not die while that buffer's Lock is held.
TIMTransmitPacket::~TIMTransmitPacket() {
    if (ContactInfo && ContactInfo->InFlightKey != 0 && ReplyBuffer)
        ReplyBuffer->NoteLost(ContactInfo->InFlightKey);
}

TIMTransmitPacketPtr TPacketPool::Take() {
    if (Spare.empty()) return nullptr;
    auto packet = std::move(Spare.back());
    Spare.pop_back();
    return packet;
}

TIMBuffer::TIMBuffer(std::size_t limit, std::string name, TLogSink& log)
    : Limit(limit), Name(std::move(name)), Log(&log) {}

// Timer records are mkMessage too, so a full queue drops them unless cfOwner is set.
bool TIMBuffer::MayDrop(const TIMTransmitPacket& packet) {
    const TIMContactInfo* record = packet.ContactInfo.get();
    return record && record->Kind == mkMessage && (record->Flags & cfOwner) == 0;
}

TIMBuffer::TDropKind TIMBuffer::KindOf(const TIMTransmitPacket& packet) {
    const TIMContactInfo* record = packet.ContactInfo.get();
    if (!record || record->Kind != mkMessage) return TDropKind::Other;
    return (record->Flags & cfTimer) != 0 ? TDropKind::TimerRecord : TDropKind::UserMessage;
}

std::size_t TIMBuffer::RecordBytes(const TIMTransmitPacket& packet) {
    const TIMContactInfo* record = packet.ContactInfo.get();
    if (!record) return sizeof packet;
    auto texts = [](const TStringList& list) {
        std::size_t n = 0;
        // Up to 15 characters are taken to fit inside the string object; a longer text adds its
        // heap capacity.
        for (const auto& s : list) n += sizeof s + (s.size() > 15 ? s.capacity() : 0);
        return n;
    };
    return sizeof packet + 512 + record->ReceivedData.capacity() +
           record->RAWInstantMessage.capacity() + record->MessageText.capacity() +
           texts(record->ListParam) + texts(record->Answers);
}

bool TIMBuffer::Push(TIMTransmitPacketPtr packet) {
    if (!packet) return false;
    std::shared_ptr<const std::function<void()>> notify;
    std::string burst;
    TDropKind kind = TDropKind::Other;
    bool wake = false;
    bool everything = false;
    {
        std::lock_guard guard(Lock);
        if (IsClosed) return false;  // the packet is released here
        const std::size_t bytes = Limit != 0 ? RecordBytes(*packet) : 0;
        // With Limit 100 the budget is 1,638,400 bytes and the ceiling below twice that,
        // 3,276,800. The new record counts in both, so a huge one can be refused by an empty
        // queue.
        const bool full =
            Limit != 0 && (Items.size() >= Limit || Bytes + bytes > Limit * kQueueBytesPerRecord);
        // Records that are never dropped for a user's flood still have a ceiling, so no kind of
        // record (a server's packets, say) can fill the memory.
        const bool overReserve =
            Limit != 0 && Bytes + bytes > kQueueReserveFactor * Limit * kQueueBytesPerRecord;
        if ((full && MayDrop(*packet)) || overReserve) {
            ++DropCount;
            kind = KindOf(*packet);
            ++DropCounts[static_cast<int>(kind)];
            if (!Dropping) {
                Dropping = true;
                // A non-empty burst is also the signal to log below, so an unnamed queue needs
                // some text here.
                burst = Name.empty() ? std::string("a queue") : Name;
                everything = overReserve;
            }
        } else {
            // A record let in above the limit leaves Dropping set, so the same burst is not logged
            // again.
            if (!full) Dropping = false;  // room again: the burst is over
            Bytes += bytes;
            // Stored so that TakeFront subtracts exactly what was added, even if Limit has changed
            // since.
            packet->QueuedBytes = bytes;
            Items.push_back(std::move(packet));
            // Copied under the lock and called outside it, so the callback may still run once just
            // after Close or SetOnPush.
            notify = OnPush;
            wake = Waiting != 0;
        }
    }
    // Null here means the packet was moved into Items.
    if (!packet) {
        if (wake) Ready.notify_one();
        if (notify) (*notify)();
        return true;
    }
    if (!burst.empty() && everything)
        Log->Log("Queue full: " + burst + " holds " +
                     std::to_string(kQueueReserveFactor * Limit * kQueueBytesPerRecord / 1024) +
                     " KB; every record is dropped until it has room",
                 TLogSeverity::Error);
    else if (!burst.empty())
        // Named by the kind that met the full queue: timer records nobody waits for are no
        // user's loss.
        Log->Log("Queue full: " + burst + " holds " + std::to_string(Limit) + " records; " +
                     (kind == TDropKind::TimerRecord ? "timer records" : "user messages") +
                     " are dropped until it has room",
                 TLogSeverity::Error);
    return false;
}

TIMTransmitPacketPtr TIMBuffer::Pop() {
    std::lock_guard guard(Lock);
    return TakeFront();
}

TIMTransmitPacketPtr TIMBuffer::TakeFront() {
    if (Items.empty()) return nullptr;
    auto packet = std::move(Items.front());
    Items.pop_front();
    // Bytes is unsigned: the clamp keeps it from wrapping to a huge value that would make the
    // queue look full.
    Bytes -= std::min(Bytes, packet->QueuedBytes);
    packet->QueuedBytes = 0;
    return packet;
}

// Packets already waiting are returned even after a stop request, so a caller that must quit at
// once has to check the token itself.
TIMTransmitPacketPtr TIMBuffer::WaitPop(std::stop_token stop) {
    std::unique_lock guard(Lock);
    if (Items.empty() && !IsClosed) {
        // Changed only under Lock, which the wait releases atomically, so a push cannot slip in
        // between unnoticed.
        ++Waiting;
        Ready.wait(guard, stop, [this] { return !Items.empty() || IsClosed; });
        --Waiting;
    }
    return TakeFront();
}

std::size_t TIMBuffer::TakeAll(std::vector<TIMTransmitPacketPtr>& out, std::size_t max) {
    std::lock_guard guard(Lock);
    return TakeMany(out, max);
}

std::size_t TIMBuffer::TakeMany(std::vector<TIMTransmitPacketPtr>& out, std::size_t max) {
    std::size_t n = 0;
    for (; n < max; ++n)
        if (auto packet = TakeFront())
            out.push_back(std::move(packet));
        else
            break;
    return n;
}

std::size_t TIMBuffer::WaitTakeAll(std::stop_token stop, std::vector<TIMTransmitPacketPtr>& out,
                                   std::size_t max) {
    std::unique_lock guard(Lock);
    if (Items.empty() && !IsClosed) {
        ++Waiting;
        Ready.wait(guard, stop, [this] { return !Items.empty() || IsClosed; });
        --Waiting;
    }
    return TakeMany(out, max);
}

std::size_t TIMBuffer::Count() const {
    std::lock_guard guard(Lock);
    return Items.size();
}

void TIMBuffer::SetOnPush(std::function<void()> notify) {
    // An empty function becomes a null pointer, the only thing Push and NoteLost test.
    auto shared =
        notify ? std::make_shared<const std::function<void()>>(std::move(notify)) : nullptr;
    std::lock_guard guard(Lock);
    OnPush = std::move(shared);
}

void TIMBuffer::Close() {
    // Declared outside the locked block so the packets die after Lock is released; their
    // destructors may call NoteLost on this very queue.
    std::deque<TIMTransmitPacketPtr> dropped;
    {
        std::lock_guard guard(Lock);
        IsClosed = true;
        OnPush = nullptr;
        dropped.swap(Items);
        Bytes = 0;
    }
    Ready.notify_all();
}

bool TIMBuffer::Closed() const {
    std::lock_guard guard(Lock);
    return IsClosed;
}

// Signals through OnPush alone, not Ready. A key is appended once per lost record, so repeats are
// meaningful.
void TIMBuffer::NoteLost(std::uint64_t key) {
    std::shared_ptr<const std::function<void()>> notify;
    {
        std::lock_guard guard(Lock);
        if (IsClosed) return;
        Lost.push_back(key);
        AnyLost.store(true, std::memory_order_release);
        notify = OnPush;
    }
    if (notify) (*notify)();
}

void TIMBuffer::TakeLost(std::vector<std::uint64_t>& out) {
    // Skips the lock when nothing is noted; a key arriving at this moment stays in Lost for the
    // next call.
    if (!AnyLost.load(std::memory_order_acquire)) return;
    std::lock_guard guard(Lock);
    out.insert(out.end(), Lost.begin(), Lost.end());
    Lost.clear();
    AnyLost.store(false, std::memory_order_relaxed);
}

// Packets already queued are neither dropped nor measured again; those pushed under limit 0 keep
// counting as 0 bytes.
void TIMBuffer::SetLimit(std::size_t limit, std::string name, TLogSink& log) {
    std::lock_guard guard(Lock);
    Limit = limit;
    Name = std::move(name);
    Log = &log;
}

// Packets refused or discarded because of Close are not counted.
std::size_t TIMBuffer::Dropped() const {
    std::lock_guard guard(Lock);
    return DropCount;
}

std::size_t TIMBuffer::Dropped(TDropKind kind) const {
    std::lock_guard guard(Lock);
    return DropCounts[static_cast<int>(kind)];
}

}  // namespace vesk
