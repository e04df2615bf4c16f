// TIMBuffer between two threads: one pushes, the other waits and pops.
#include <benchmark/benchmark.h>

#include <memory>
#include <stop_token>
#include <thread>
#include <vector>

#include "core/f_IMBuffer.hpp"

using namespace vesk;

static void BM_BufferPushPopAcrossThreads(benchmark::State& state) {
    const auto batch = static_cast<size_t>(state.range(0));
    auto buffer = NewBuffer();
    std::vector<TIMTransmitPacketPtr> packets, received;
    std::stop_source never;
    for (auto _ : state) {
        state.PauseTiming();
        received.clear();  // releasing the last batch is not part of the measure
        received.reserve(batch);
        packets.clear();
        for (size_t i = 0; i < batch; ++i)
            packets.push_back(NewTransmitPacket(nullptr, std::make_unique<TIMContactInfo>()));
        state.ResumeTiming();
        std::jthread producer([&] {
            for (auto& p : packets) buffer->Push(std::move(p));
        });
        // Like a connection, the consumer drains what is there each time it wakes.
        while (received.size() < batch) {
            received.push_back(buffer->WaitPop(never.get_token()));
            while (auto p = buffer->Pop()) received.push_back(std::move(p));
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * batch));
}
BENCHMARK(BM_BufferPushPopAcrossThreads)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

BENCHMARK_MAIN();
