// The responder's workers. One worker at a time holds the queue and answers in queue order. A
// reply that must wait on the network (a <sraix> question) lets go of the engine and of the
// user's predicates, and its worker hands the queue (and the rest of its batch) to an idle
// worker, started if none waits, so other users' answers go on. The user's later messages are
// held until that reply is sent; the worker that waited then answers them in order.

#include <utility>

#include "aiml/f_AIEngine.hpp"
#include "aiml/f_AIUtils.hpp"
#include "aiml/f_AIVariables.hpp"
#include "aiml/f_IMAlice.hpp"
#include "aiml/f_IMAliceReply.hpp"
#include "core/f_IMContactInfo.hpp"

namespace vesk {

thread_local TIMAlice::TWorker* TIMAlice::TWorker::Current = nullptr;
thread_local TIMAlice::TReply* TIMAlice::TReply::Current = nullptr;

std::size_t TIMAlice::WaitingNow() const {
    std::lock_guard state(StateLock);
    return Waiting;
}

void TIMAlice::Work(std::stop_token stop) {
    TWorker self;
    self.Stop = stop;
    TWorker::Current = &self;
    while (!stop.stop_requested()) {
        {
            std::unique_lock state(StateLock);
            ++Idle;
            QueueFree.wait(state, stop, [this] { return !QueueTaken; });
            --Idle;
            if (stop.stop_requested()) break;
            QueueTaken = true;
            self.HasQueue = true;
        }
        Consume(self);
        if (self.HasQueue) {  // the queue closed, or the responder stops
            std::lock_guard state(StateLock);
            QueueTaken = false;
            self.HasQueue = false;
            QueueFree.notify_one();
            break;
        }
    }
    TWorker::Current = nullptr;
}

void TIMAlice::Consume(TWorker& self) {
    // Everything waiting is taken in one wake-up and answered in queue order.
    while (!self.Stop.stop_requested()) {
        if (Next >= Batch.size()) {
            Batch.clear();
            Next = 0;
            if (AliceBuffer->WaitTakeAll(self.Stop, Batch, kConsumerBatch) == 0) return;
        }
        TIMTransmitPacketPtr packet = std::move(Batch[Next++]);
        Handle(std::move(packet), self);
        // A worker that waited gave the queue (and the batch) to another.
        if (!self.HasQueue) return;
    }
}

void TIMAlice::Handle(TIMTransmitPacketPtr packet, TWorker& self) {
    const TUserInfo* key = packet->ContactInfo ? packet->ContactInfo->UserInfo.get() : nullptr;
    if (key) {
        std::lock_guard state(StateLock);
        auto held = Held.find(key);
        if (held != Held.end()) {  // behind the user's reply that waits
            THeld& line = held->second;
            if (line.Packets.size() < MaxHeldPerUser) {
                line.Packets.push_back(std::move(packet));
                return;
            }
            if (!line.Dropping)
                Log.Log("AIML: user " + packet->ContactInfo->UserID + " has " +
                            std::to_string(MaxHeldPerUser) +
                            " messages waiting behind a bot service question; more get no "
                            "answer until it is done",
                        TLogSeverity::Error);
            line.Dropping = true;
            if (TIMBufferPtr reply = packet->ReplyBuffer) reply->Push(std::move(packet));
            return;
        }
    }
    self.Key = key;
    self.WentOutside = false;
    AnswerPacket(std::move(packet), self);
    if (!self.WentOutside || !key) return;
    // This worker waited: it now answers the messages held behind that reply, in order.
    for (;;) {
        TIMTransmitPacketPtr next;
        {
            std::lock_guard state(StateLock);
            auto held = Held.find(key);
            if (held == Held.end()) return;
            if (held->second.Packets.empty() || self.Stop.stop_requested()) {
                Held.erase(held);  // after a stop, what was held goes as a queue's does
                return;
            }
            next = std::move(held->second.Packets.front());
            held->second.Packets.pop_front();
        }
        AnswerPacket(std::move(next), self);
    }
}

void TIMAlice::AnswerPacket(TIMTransmitPacketPtr packet, const TWorker&) {
    try {
        if (packet->ContactInfo) Respond(*packet->ContactInfo);
    } catch (const std::exception& e) {
        Log.Log(std::string("AIML responder: ") + e.what(), TLogSeverity::Error);
    } catch (...) {
        Log.Log("AIML responder: unknown failure", TLogSeverity::Error);
    }
    if (TIMBufferPtr reply = packet->ReplyBuffer) reply->Push(std::move(packet));
}

void TIMAlice::HandOver(TWorker& self) {
    QueueTaken = false;
    self.HasQueue = false;
    if (Idle > 0) {
        QueueFree.notify_one();
        return;
    }
    if (Stopping) return;  // no new worker once the responder stops
    Extra.emplace_back([this](std::stop_token stop) { Work(stop); });
}

bool TIMAlice::WaitOutside(const std::function<void(std::stop_token)>& work) {
    TReply* reply = TReply::Current;
    TWorker* worker = TWorker::Current;
    if (!reply) {  // not inside Respond: nothing to let go
        work(worker ? worker->Stop : std::stop_token());
        return true;
    }
    {
        std::lock_guard state(StateLock);
        if (Waiting >= MaxWaiting) {
            if (!Refusing)
                Log.Log("AIML sraix refused: " + std::to_string(MaxWaiting) +
                            " bot service questions wait already; the fallback is given",
                        TLogSeverity::Error);
            Refusing = true;
            return false;
        }
        Refusing = false;
        ++Waiting;
        if (worker) {
            worker->WentOutside = true;
            // The user's next messages wait for this reply.
            if (worker->Key) Held.try_emplace(worker->Key);
            if (worker->HasQueue) HandOver(*worker);
        }
    }
    TAIEngine& engine = reply->Engine;
    TAIEngine::TReplyScope scope = engine.SaveScope();
    engine.AIMemory->AttachVars(nullptr);
    reply->UserLock.unlock();
    reply->EngineLock.unlock();
    try {
        work(worker ? worker->Stop : std::stop_token());
    } catch (...) {
        reply->EngineLock.lock();
        reply->UserLock.lock();
        engine.RestoreScope(std::move(scope));
        std::lock_guard state(StateLock);
        --Waiting;
        throw;
    }
    reply->EngineLock.lock();
    reply->UserLock.lock();
    engine.RestoreScope(std::move(scope));
    std::lock_guard state(StateLock);
    --Waiting;
    return true;
}

}  // namespace vesk
