// Heap allocations and time per message on a robot's own share of the road: received bytes
// framed and decoded into a record, queued to the dispatcher and back, answered with one line,
// encoded into the connection's write buffer. Counts every operator new on this thread; the
// counter "allocs/msg" is what the road costs the allocator per message. What the dispatcher,
// the watcher and the log add is not part of it (they are not run here).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "core/YmsgWire.hpp"
#include "core/f_IMBuffer.hpp"
#include "core/f_IMYahooProtocol.hpp"

namespace {
std::atomic<std::size_t> allocations{0};

// Out of line, so the compiler does not pair the free with the new below.
[[gnu::noinline]] void Release(void* p) noexcept {
    std::free(p);
}
}  // namespace

void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    return operator new(size);
}
void operator delete(void* p) noexcept {
    Release(p);
}
void operator delete[](void* p) noexcept {
    Release(p);
}
void operator delete(void* p, std::size_t) noexcept {
    Release(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    Release(p);
}

using namespace vesk;

namespace {

constexpr std::size_t kWindow = 16;  // messages in flight, as in the end-to-end runs

std::string MessagePacket(std::string_view text) {
    std::string payload;
    AppendPair(payload, "5", "robotb");
    AppendPair(payload, "4", "load1");
    AppendPair(payload, "14", text);
    AppendPair(payload, "97", "1");
    std::string out;
    AppendPacket(out, ysMessage, {1, 2, 3, 4}, payload);
    return out;
}

// What the connection fills in for every record.
void FillRecord(TIMContactInfo& record) {
    record.Provider = ptYahoo;
    record.Owner.assign("bossb");
    record.RobotID.assign("robotb");
}

// The two queues and the connection's buffers.
struct TRoad {
    TIMBufferPtr ToDispatcher = NewBuffer(1000, "the dispatch queue");
    TIMBufferPtr Send = NewBuffer(1000, "the send queue");
    TIMYahooProtocol Protocol{"secret"};
    TYMSGFramer Framer;
    std::string Stream;  // kWindow packets, as one read
    std::string Out;
    std::vector<TIMTransmitPacketPtr> Taken;
    std::string Line = "Gregorian : 2026/12/15";  // the /date answer

    explicit TRoad(std::string_view text) {
        for (std::size_t i = 0; i < kWindow; ++i) Stream += MessagePacket(text);
        // The connection's wake-up: a post to its loop holding two pointers.
        auto pending = std::make_shared<std::atomic<bool>>(false);
        std::weak_ptr<int> owner;
        Send->SetOnPush([pending, owner] { pending->store(true); });
        Taken.reserve(kWindow);
    }

    // The dispatcher's part: every record waiting gets its answer and goes to the send queue.
    void Dispatcher() {
        std::vector<TIMTransmitPacketPtr>& batch = Taken;
        batch.clear();
        ToDispatcher->TakeAll(batch);
        for (auto& packet : batch) {
            packet->ContactInfo->Answers.push_back(Line);
            TIMBufferPtr reply = packet->ReplyBuffer;
            reply->Push(std::move(packet));
        }
        batch.clear();
    }

    // The connection's encode of one record, every answer line into Out.
    void Encode(TIMContactInfo& record) {
        record.AnswerIndex = 0;
        do {
            record.WireData.clear();
            Protocol.Encode(record);
            Out += record.WireData;
            ++record.AnswerIndex;
        } while (record.AnswerIndex < static_cast<std::int32_t>(record.Answers.size()));
    }
};

void Report(benchmark::State& state, std::size_t before) {
    const double messages = static_cast<double>(state.iterations()) * kWindow;
    state.counters["allocs/msg"] =
        static_cast<double>(allocations.load() - before) / (messages == 0 ? 1 : messages);
    state.SetItemsProcessed(static_cast<std::int64_t>(messages));
}

// Each message makes its own packet string, record and queue packet, freed after the write.
void BM_RoadWithNewRecords(benchmark::State& state, std::string_view text) {
    TRoad road(text);
    std::string packet;
    const std::size_t before = allocations.load();
    for (auto _ : state) {
        road.Framer.Feed(road.Stream);
        while (road.Framer.Next(packet)) {
            ForEachMessage(std::move(packet), [&](std::string message) {
                auto record = std::make_unique<TIMYahooContactInfo>();
                record->ReceivedData = std::move(message);
                FillRecord(*record);
                road.Protocol.Decode(*record);
                road.ToDispatcher->Push(NewTransmitPacket(road.Send, std::move(record)));
            });
            packet = {};
        }
        road.Dispatcher();
        road.Out.clear();
        road.Send->TakeAll(road.Taken);
        for (auto& p : road.Taken) road.Encode(*p->ContactInfo);
        road.Taken.clear();
        benchmark::DoNotOptimize(road.Out.data());
    }
    Report(state, before);
}

// As the connection does it: spent packets and their records are taken again from its pool.
void BM_RoadWithPooledRecords(benchmark::State& state, std::string_view text) {
    TRoad road(text);
    TPacketPool pool(32);
    std::string incoming;
    auto newPacket = [&](std::string_view bytes) {
        auto packet = pool.Take();
        if (!packet) {
            packet = NewTransmitPacket(road.Send, std::make_unique<TIMYahooContactInfo>());
        }
        packet->ContactInfo->ReceivedData.assign(bytes);
        FillRecord(*packet->ContactInfo);
        return packet;
    };
    const std::size_t before = allocations.load();
    for (auto _ : state) {
        road.Framer.Feed(road.Stream);
        while (road.Framer.Next(incoming)) {
            auto packet = newPacket(incoming);
            road.Protocol.Decode(*packet->ContactInfo);
            road.ToDispatcher->Push(std::move(packet));
        }
        road.Dispatcher();
        road.Out.clear();
        road.Send->TakeAll(road.Taken);
        for (auto& p : road.Taken) {
            road.Encode(*p->ContactInfo);
            pool.Give<TIMYahooContactInfo>(std::move(p));
        }
        road.Taken.clear();
        benchmark::DoNotOptimize(road.Out.data());
    }
    Report(state, before);
}

BENCHMARK_CAPTURE(BM_RoadWithNewRecords, date, "/date");
BENCHMARK_CAPTURE(BM_RoadWithNewRecords, two_words, "hello robot");
BENCHMARK_CAPTURE(BM_RoadWithPooledRecords, date, "/date");
BENCHMARK_CAPTURE(BM_RoadWithPooledRecords, two_words, "hello robot");

}  // namespace

BENCHMARK_MAIN();
