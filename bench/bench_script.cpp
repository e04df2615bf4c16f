// Script runs per second through TIMPythonScript::RunScript with a short, typical script.

#include <benchmark/benchmark.h>

#include <memory>
#include <thread>

#include "core/f_IMTransmitPacket.hpp"
#include "scripting/f_IMPythonScript.hpp"

namespace {

const char* const FiveLineScript =
    "import Vesk\n"
    "if Vesk.ListParamCount() > 0 and Vesk.ListParam(0) == 'help':\n"
    "    Vesk.InstantMessage('Hello ' + UserID.Value)\n"
    "else:\n"
    "    IsAlice.Value = True\n";

void BM_RunScript(benchmark::State& state) {
    vesk::TIMPythonScript host(FiveLineScript, "bench.py", vesk::NullLog());
    vesk::TIMTransmitPacket packet{nullptr, std::make_unique<vesk::TIMContactInfo>()};
    vesk::TIMContactInfo& record = *packet.ContactInfo;
    record.UserID = "alice";
    record.ListParam = {"help", "me"};
    for (auto _ : state) {
        record.Answers.clear();
        host.RunScript(packet);
        benchmark::DoNotOptimize(record.Answers.data());
    }
    if (record.Answers.size() != 1) state.SkipWithError("the script did not answer");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RunScript);

// The same with the chat-engine branch: no answer line, one variable write.
void BM_RunScriptToAlice(benchmark::State& state) {
    vesk::TIMPythonScript host(FiveLineScript, "bench.py", vesk::NullLog());
    vesk::TIMTransmitPacket packet{nullptr, std::make_unique<vesk::TIMContactInfo>()};
    vesk::TIMContactInfo& record = *packet.ContactInfo;
    record.UserID = "alice";
    record.ListParam = {"what", "is", "this"};
    for (auto _ : state) {
        record.IsAlice = false;
        host.RunScript(packet);
    }
    if (!record.IsAlice) state.SkipWithError("the script did not set IsAlice");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RunScriptToAlice);

}  // namespace

// The robots start the interpreter on one thread and run scripts on the dispatcher's thread;
// start it on a thread of its own here too, so the runs below pay what the dispatcher pays.
int main(int argc, char** argv) {
    std::thread([] { vesk::TIMPythonScript warmUp("", "warm-up.py", vesk::NullLog()); }).join();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
