// Whole AIML replies through the responder's per-message path (no queue hop) on a set of
// 100,000 categories, with a mixed list of 200 inputs. Reports the average and the p99 of one
// reply besides the rate.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "AimlCorpus.hpp"
#include "aiml/f_AIPatternMatcher.hpp"
#include "aiml/f_IMAlice.hpp"
#include "core/f_IMContactInfo.hpp"
#include "core/f_IMYahooContactInfo.hpp"
#include "storage/ProgramDir.hpp"

using namespace vesk;
namespace fs = std::filesystem;

namespace {

struct TFixture {
    fs::path Home;
    std::unique_ptr<TIMAlice> Alice;
    std::vector<std::unique_ptr<TIMContactInfo>> Records;
    std::vector<TUserInfoPtr> Users;

    TFixture() {
        std::string pattern = (fs::temp_directory_path() / "vesk-bench-aiml-XXXXXX").string();
        if (!mkdtemp(pattern.data())) std::abort();
        Home = pattern;
        std::vector<std::string> inputs;
        WriteAimlCorpus(Home.string(), 100000);
        inputs = AimlCorpusInputs(200);
        SetProgramDir(Home.string());
        Alice = std::make_unique<TIMAlice>(NewBuffer());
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

TFixture& Fixture() {
    static TFixture fixture;
    return fixture;
}

void BM_AimlReply(benchmark::State& state) {
    TFixture& f = Fixture();
    std::vector<double> times;
    times.reserve(1 << 20);
    std::size_t i = 0, answered = 0;
    for (auto _ : state) {
        TIMContactInfo& record = *f.Records[i++ % f.Records.size()];
        record.Answers.clear();
        auto start = std::chrono::steady_clock::now();
        f.Alice->Respond(record);
        auto end = std::chrono::steady_clock::now();
        times.push_back(std::chrono::duration<double, std::micro>(end - start).count());
        answered += record.Answers.size();
    }
    std::sort(times.begin(), times.end());
    double sum = 0;
    for (double t : times) sum += t;
    state.counters["avg_us"] = times.empty() ? 0 : sum / static_cast<double>(times.size());
    state.counters["p99_us"] = times.empty() ? 0 : times[times.size() * 99 / 100];
    state.counters["categories"] =
        static_cast<double>(PatternMatcher ? PatternMatcher->Count() : 0);
    state.counters["answered"] = static_cast<double>(answered);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

}  // namespace

BENCHMARK(BM_AimlReply)->MinTime(2.0)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
