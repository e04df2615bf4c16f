// Whole AIML replies through the responder's per-message path (no queue hop): on the old
// synthetic set of 100,000 categories (200 mixed inputs) and on the large generated set shaped
// like the public bots (98,000 categories, 60 input substitutions, 1,000 inputs). Reports the
// average and the p99 of one reply besides the rate, and the p99 of each input's best time.
// BM_Substitute measures the input substitutions alone with 1 and with 60 pairs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "AimlBigCorpus.hpp"
#include "AimlCorpus.hpp"
#include "aiml/f_AIEngine.hpp"
#include "aiml/f_AIPatternMatcher.hpp"
#include "aiml/f_AIUtils.hpp"
#include "aiml/f_IMAlice.hpp"
#include "core/f_IMContactInfo.hpp"
#include "core/f_IMYahooContactInfo.hpp"

using namespace vesk;
namespace fs = std::filesystem;

namespace {

enum class TSet { Synthetic, Big };

struct TFixture {
    fs::path Home;
    std::unique_ptr<TIMAlice> Alice;
    std::vector<std::unique_ptr<TIMContactInfo>> Records;
    std::vector<TUserInfoPtr> Users;

    explicit TFixture(TSet set) {
        std::string pattern = (fs::temp_directory_path() / "vesk-bench-aiml-XXXXXX").string();
        if (!mkdtemp(pattern.data())) std::abort();
        Home = pattern;
        std::vector<std::string> inputs;
        if (set == TSet::Synthetic) {
            WriteAimlCorpus(Home.string(), 100000);
            inputs = AimlCorpusInputs(200);
        } else {
            bigcorpus::WriteBigCorpus(Home.string());
            inputs = bigcorpus::BigCorpusInputs(1000);
        }
        Alice = std::make_unique<TIMAlice>(NewBuffer(), NullLog(),
                                           TIMAliceOptions{.Home = Home.string()});
        for (int u = 0; u < 10; ++u) Users.push_back(std::make_shared<TUserInfo>());
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            auto r = std::make_unique<TIMContactInfo>();
            r->UserID = "user" + std::to_string(i % Users.size());
            r->Kind = mkMessage;
            r->ListParam = SplitParams(inputs[i]);
            r->UserInfo = Users[i % Users.size()];
            Records.push_back(std::move(r));
        }
    }
    ~TFixture() {
        Alice.reset();
        fs::remove_all(Home);
    }
};

// One engine at a time may exist: the fixture of the set asked for replaces the other one.
TFixture& Fixture(TSet set) {
    static std::unique_ptr<TFixture> fixture;
    static TSet current = TSet::Synthetic;
    if (!fixture || current != set) {
        fixture.reset();
        fixture = std::make_unique<TFixture>(set);
        current = set;
    }
    return *fixture;
}

void Reply(benchmark::State& state, TSet set) {
    TFixture& f = Fixture(set);
    std::vector<double> times;
    times.reserve(1 << 20);
    // Each input's best time: the reply's own work without what preempted it (timer ticks and
    // other tenants of a shared machine land on about 1 % of the replies).
    std::vector<double> best(f.Records.size(), 1e300);
    std::size_t i = 0, answered = 0;
    for (auto _ : state) {
        const std::size_t k = i++ % f.Records.size();
        TIMContactInfo& record = *f.Records[k];
        record.Answers.clear();
        auto start = std::chrono::steady_clock::now();
        f.Alice->Respond(record);
        auto end = std::chrono::steady_clock::now();
        times.push_back(std::chrono::duration<double, std::micro>(end - start).count());
        best[k] = std::min(best[k], times.back());
        answered += record.Answers.size();
    }
    std::sort(times.begin(), times.end());
    std::sort(best.begin(), best.end());
    state.counters["p99_best_us"] = best[best.size() * 99 / 100];
    double sum = 0;
    for (double t : times) sum += t;
    state.counters["avg_us"] = times.empty() ? 0 : sum / static_cast<double>(times.size());
    state.counters["p50_us"] = times.empty() ? 0 : times[times.size() / 2];
    state.counters["p99_us"] = times.empty() ? 0 : times[times.size() * 99 / 100];
    state.counters["categories"] =
        static_cast<double>(f.Alice->CurrentEngine().PatternMatcher->Count());
    state.counters["answered"] = static_cast<double>(answered);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_AimlReply(benchmark::State& state) {
    Reply(state, TSet::Synthetic);
}
void BM_AimlReplyBig(benchmark::State& state) {
    Reply(state, TSet::Big);
}

// The substitutions of one padded user line, with the first N pairs of the large set's list.
void BM_Substitute(benchmark::State& state) {
    TAISimpleSubstituter subst;
    const auto& pairs = bigcorpus::InputSubstitutions();
    for (std::size_t i = 0; i < static_cast<std::size_t>(state.range(0)) && i < pairs.size(); ++i)
        subst.AddSubstitution(pairs[i][0], pairs[i][1]);
    const auto inputs = bigcorpus::BigCorpusInputs(200);
    std::size_t i = 0;
    for (auto _ : state) {
        std::string out = subst.Substitute(" " + inputs[i++ % inputs.size()] + " ");
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

}  // namespace

BENCHMARK(BM_AimlReply)->MinTime(2.0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AimlReplyBig)->MinTime(2.0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Substitute)->Arg(1)->Arg(60);

BENCHMARK_MAIN();
