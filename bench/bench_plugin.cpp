// What the plug-in guard costs per call: the guarded CallProcess against a bare call of the same
// module's Process entry. The guard marks the call for the crash handler and the hang watcher.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "conversation/f_IMPlugin.hpp"

namespace {

namespace fs = std::filesystem;

struct TPluginHome {
    std::string Dir;
    TPluginHome() {
        std::string pattern = (fs::temp_directory_path() / "vesk-bench-XXXXXX").string();
        Dir = std::string(mkdtemp(pattern.data())) + "/";
        fs::create_directories(Dir + "plugin");
        fs::copy_file(std::string(VESK_BINARY_DIR) + "/lib/plugin.so", Dir + "plugin/plugin.so");
    }
    ~TPluginHome() { fs::remove_all(Dir); }
};

void BM_GuardedProcess(benchmark::State& state) {
    TPluginHome home;
    vesk::TIMPlugin plugin(home.Dir, vesk::NullLog());
    if (!plugin.Loaded() || !plugin.CallInitial(home.Dir)) return state.SkipWithError("no plug-in");
    vesk::TIMContactInfo record;
    record.UserID = "alice";
    record.ListParam = {"hello", "there"};
    for (auto _ : state) benchmark::DoNotOptimize(plugin.CallProcess(record));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GuardedProcess);

std::size_t Count(const VeskRecord*) {
    return 2;
}
const char* Item(const VeskRecord*, std::size_t index) {
    return index == 0 ? "hello" : index == 1 ? "there" : nullptr;
}
int Add(VeskRecord*, const char*) {
    return 0;
}

// The entry called straight, with a view built once: the floor any host pays.
void BM_BareProcess(benchmark::State& state) {
    TPluginHome home;
    vesk::TLoadDll module(home.Dir + "plugin/plugin.so");
    auto process = reinterpret_cast<VeskProcessFn>(module.GetProc("Process"));
    auto initial = reinterpret_cast<VeskInitialFn>(module.GetProc("Initial"));
    if (!process || !initial || initial(home.Dir.c_str()) != 0)
        return state.SkipWithError("no plug-in");
    const VeskHost host = {Count, Item, Count, Item, Add};
    VeskRecord view{};
    view.Host = &host;
    view.UserID = "alice";
    for (auto _ : state) benchmark::DoNotOptimize(process(&view));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareProcess);

}  // namespace

BENCHMARK_MAIN();
