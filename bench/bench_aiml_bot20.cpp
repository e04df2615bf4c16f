// An AIML 2.0 bot folder generated in the hosted platforms' layout: 10,000 categories in 10
// files with sets, zero-or-more wildcards, priority words and map lookups, 50 sets and 50 maps
// as JSON. BM_LoadBot20 builds an engine from the folder in every iteration; BM_ReplyBot20
// answers 1,000 generated inputs through the responder and reports p50, p99 and the p99 of
// each input's best time (the replies' own cost without the preemption of a shared machine).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "AimlBot20Corpus.hpp"
#include "aiml/f_AIEngine.hpp"
#include "aiml/f_AIPatternMatcher.hpp"
#include "aiml/f_IMAlice.hpp"
#include "core/f_IMContactInfo.hpp"
#include "core/f_IMYahooContactInfo.hpp"

using namespace vesk;
namespace fs = std::filesystem;

namespace {

constexpr int kCategories = 10000;

struct TBot20 {
    fs::path Dir;
    std::vector<std::string> Inputs;

    TBot20() {
        std::string pattern = (fs::temp_directory_path() / "vesk-bench-bot20-XXXXXX").string();
        if (!mkdtemp(pattern.data())) std::abort();
        Dir = pattern;
        Inputs = bot20corpus::WriteBot20(Dir, kCategories);
    }
    ~TBot20() { fs::remove_all(Dir); }
};

TBot20& Bot() {
    static TBot20 bot;
    return bot;
}

// The engine is local to the loop body, so the measured time covers construction, loading and
// destruction.
void BM_LoadBot20(benchmark::State& state) {
    const std::string dir = Bot().Dir.string() + "/";
    std::size_t count = 0;
    for (auto _ : state) {
        TAIEngine engine(dir);
        engine.LoadFolder("");
        count = engine.PatternMatcher->Count();
        benchmark::DoNotOptimize(count);
    }
    state.counters["categories"] = static_cast<double>(count);
}
BENCHMARK(BM_LoadBot20)->Unit(benchmark::kMillisecond);

void BM_ReplyBot20(benchmark::State& state) {
    TBot20& bot = Bot();
    TIMAlice alice(NewBuffer(), NullLog(),
                   {.Home = bot.Dir.string(), .BotFolder = bot.Dir.string()});
    auto user = std::make_shared<TUserInfo>();
    std::vector<double> times, best(bot.Inputs.size(), 1e300);
    std::size_t i = 0, defaults = 0;
    for (auto _ : state) {
        const std::size_t k = i++ % bot.Inputs.size();
        TIMContactInfo record;
        record.Kind = mkMessage;
        record.ListParam = SplitParams(bot.Inputs[k]);
        record.UserInfo = user;
        const auto start = std::chrono::steady_clock::now();
        alice.Respond(record);
        const double us =
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                .count();
        times.push_back(us);
        best[k] = std::min(best[k], us);
        if (!record.Answers.empty() && record.Answers.back().ends_with("Default.")) ++defaults;
    }
    std::sort(times.begin(), times.end());
    std::sort(best.begin(), best.end());
    state.counters["p50_us"] = times[times.size() / 2];
    state.counters["p99_us"] = times[times.size() * 99 / 100];
    state.counters["p99_best_us"] = best[best.size() * 99 / 100];
    state.counters["default_share"] = static_cast<double>(defaults) / static_cast<double>(i);
    state.counters["categories"] =
        static_cast<double>(alice.CurrentEngine().PatternMatcher->Count());
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_ReplyBot20)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
