// The dispatcher through its real queues and thread: a producer thread feeds DispatchBuffer,
// the benchmark thread waits for every record on the reply queue. The rate is in wall-clock
// time; the CPU column is the whole process's (all three threads), which shows the capacity
// when the machine is shared.
#include <benchmark/benchmark.h>

#include <memory>
#include <stop_token>
#include <thread>
#include <vector>

#include "conversation/f_IMProcess.hpp"
#include "core/f_IMYahooContactInfo.hpp"

using namespace vesk;

namespace {

enum class TLoad { Protocol, Time, Date, Text };

std::unique_ptr<TIMContactInfo> MakeRecord(TLoad load) {
    auto r = std::make_unique<TIMYahooContactInfo>();
    r->RobotID = "robot";
    r->Owner = "boss";
    r->UserID = "visitor";
    switch (load) {
        case TLoad::Protocol:
            r->Kind = mkProtocol;
            break;
        case TLoad::Time:
            r->Kind = mkMessage;
            r->SetMessage("/time +03:30");
            break;
        case TLoad::Date:
            r->Kind = mkMessage;
            r->SetMessage("/date gs 2009/03/21");
            break;
        case TLoad::Text:
            r->Kind = mkMessage;
            r->SetMessage("hello there robot");
            break;
    }
    return r;
}

void RunDispatcher(benchmark::State& state, TLoad load) {
    const auto batch = static_cast<size_t>(state.range(0));
    auto dispatch = NewBuffer(), alice = NewBuffer(), service = NewBuffer(), reply = NewBuffer();
    TIMProcess process(dispatch, alice, service, nullptr, nullptr, NullLog());  // no plug-in
    std::vector<TIMTransmitPacketPtr> packets, received;
    std::stop_source never;
    for (auto _ : state) {
        state.PauseTiming();
        received.clear();
        received.reserve(batch);
        packets.clear();
        for (size_t i = 0; i < batch; ++i)
            packets.push_back(NewTransmitPacket(reply, MakeRecord(load)));
        state.ResumeTiming();
        std::jthread producer([&] {
            for (auto& p : packets) dispatch->Push(std::move(p));
        });
        // Like a connection, the consumer drains what is there each time it wakes.
        while (received.size() < batch) {
            received.push_back(reply->WaitPop(never.get_token()));
            while (auto p = reply->Pop()) received.push_back(std::move(p));
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * batch));
}

}  // namespace

static void BM_DispatcherProtocolPassThrough(benchmark::State& state) {
    RunDispatcher(state, TLoad::Protocol);
}
static void BM_DispatcherTimeCommand(benchmark::State& state) {
    RunDispatcher(state, TLoad::Time);
}
static void BM_DispatcherDateCommand(benchmark::State& state) {
    RunDispatcher(state, TLoad::Date);
}
static void BM_DispatcherPlainTextNoScript(benchmark::State& state) {
    RunDispatcher(state, TLoad::Text);
}
BENCHMARK(BM_DispatcherProtocolPassThrough)
    ->Arg(50000)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(BM_DispatcherTimeCommand)
    ->Arg(50000)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(BM_DispatcherDateCommand)
    ->Arg(50000)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(BM_DispatcherPlainTextNoScript)
    ->Arg(50000)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

BENCHMARK_MAIN();
