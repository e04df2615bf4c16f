// Loading the generated 100,000-category AIML set, the memory the loaded engine holds, and
// MatchInput over a mixed list of 200 inputs; loading the large set shaped like the public bots
// (98,000 categories in 60 files) and the memory it holds.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "AimlBigCorpus.hpp"
#include "AimlCorpus.hpp"
#include "aiml/f_AIAIMLLoader.hpp"
#include "aiml/f_AIPatternMatcher.hpp"
#include "aiml/f_AIVariables.hpp"

using namespace vesk;
namespace fs = std::filesystem;

namespace {

// Each generated set is written to its own temporary home on first use and kept until the process
// exits, so the timed loops cover loading and matching but not generation. BM_EngineMemory and
// BM_MatchInput share one engine over the smaller set; whichever runs first builds it and pays for
// the load outside its loop. The large-set benchmarks build their own matchers and drop them
// afterwards. Resident memory is read for the whole process right before and after a load, so what
// ran earlier can affect the growth figure.
constexpr std::size_t Categories = 100000;

// The second field of statm is the resident size in pages, hence the page-size factor: 25,600
// pages of 4,096 bytes give 100 MB. If the file can't be read, resident keeps its 0 and the result
// is 0.
double ResidentMB() {
    std::ifstream in("/proc/self/statm");
    long pages = 0, resident = 0;
    in >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1048576.0;
}

// A generated set in a temporary home, removed at exit.
struct TCorpus {
    fs::path Home;
    // A plain function pointer is enough because the writers need nothing but the home path; a
    // lambda passed here must capture nothing.
    explicit TCorpus(void (*write)(const std::string& home)) {
        std::string pattern = (fs::temp_directory_path() / "vesk-bench-load-XXXXXX").string();
        // mkdtemp replaces the trailing X characters in place, so it needs a writable buffer, and
        // pattern holds the real directory name only after this call.
        if (!mkdtemp(pattern.data())) std::abort();
        Home = pattern;
        write(Home.string());
    }
    ~TCorpus() { fs::remove_all(Home); }
};

TCorpus& Corpus() {
    static TCorpus corpus([](const std::string& home) { WriteAimlCorpus(home, Categories); });
    return corpus;
}

TCorpus& BigCorpus() {
    static TCorpus corpus(bigcorpus::WriteBigCorpus);
    return corpus;
}

// Loads a home's aiml/*.aiml into a fresh engine in every iteration.
void LoadEveryTime(benchmark::State& state, const std::string& home) {
    std::size_t count = 0;
    for (auto _ : state) {
        // Matcher, memory and loader live inside the loop, so each timed iteration also includes
        // tearing them down. The loader is declared last and therefore goes before the two objects
        // it was given.
        TPatternMatcher matcher;
        TAIMemory memory;
        memory.SetBotProperty("name", "Bench");
        TAIMLLoader loader(home, matcher, memory);
        loader.Load("aiml/*.aiml");
        count = matcher.Count();
        benchmark::DoNotOptimize(count);
    }
    state.counters["categories"] = static_cast<double>(count);
}

// One loaded engine, measured once when it is built.
struct TEngine {
    TPatternMatcher Matcher;
    TAIMemory Memory;
    TStringList Vars;
    double ResidentBefore = 0, ResidentAfter = 0;
    TEngine() {
        Memory.SetBotProperty("name", "Bench");
        Memory.AttachVars(&Vars);
        Memory.SetVar("that", "something else");
        // Corpus() must run before the first memory reading, or generating the set would count as
        // engine growth. It also makes the corpus static finish construction before the engine, so
        // the files are removed after the engine is destroyed.
        const std::string home = Corpus().Home.string();
        ResidentBefore = ResidentMB();
        TAIMLLoader loader(home, Matcher, Memory);
        loader.Load("aiml/*.aiml");
        // Read while the loader is still alive, so the growth includes whatever it still holds.
        ResidentAfter = ResidentMB();
    }
};

TEngine& Engine() {
    static TEngine engine;
    return engine;
}

// The loop body only gives the library something to time; the counters are the result, which is
// why one iteration is enough.
void BM_EngineMemory(benchmark::State& state) {
    TEngine& e = Engine();
    for (auto _ : state) benchmark::DoNotOptimize(e.Matcher.Count());
    state.counters["categories"] = static_cast<double>(e.Matcher.Count());
    state.counters["nodes"] = static_cast<double>(e.Matcher.NodeCount());
    state.counters["engine_MB"] = static_cast<double>(e.Matcher.MemoryUsed()) / 1048576.0;
    state.counters["rss_growth_MB"] = e.ResidentAfter - e.ResidentBefore;
    state.counters["rss_total_MB"] = e.ResidentAfter;
}
BENCHMARK(BM_EngineMemory)->Iterations(1);

void BM_LoadCorpus(benchmark::State& state) {
    LoadEveryTime(state, Corpus().Home.string());
}
BENCHMARK(BM_LoadCorpus)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_MatchInput(benchmark::State& state) {
    TEngine& e = Engine();
    const auto inputs = AimlCorpusInputs(200, Categories);
    std::size_t i = 0, matched = 0, total = 0;
    for (auto _ : state) {
        TMatch m = e.Matcher.MatchInput(inputs[i++ % inputs.size()], e.Memory);
        // The comparison adds 1 only for a match on something other than the catch-all pattern.
        // With 150 such matches in 200 calls the ratio is 0.75; a fall means inputs are dropping
        // through to the catch-all.
        matched += m.Matched() && m.Pattern() != "* <that> * <topic> *";
        ++total;
        benchmark::DoNotOptimize(m);
    }
    state.counters["specific_match_ratio"] =
        static_cast<double>(matched) / static_cast<double>(total);
}
BENCHMARK(BM_MatchInput);

// Runs first of the large-set benchmarks, so the growth is the loaded engine's own.
void BM_BigEngineMemory(benchmark::State& state) {
    // The set is written before the first reading, which keeps the generator's memory out of the
    // growth.
    const std::string home = BigCorpus().Home.string();
    const double before = ResidentMB();
    TPatternMatcher matcher;
    TAIMemory memory;
    memory.SetBotProperty("name", "Bench");
    TAIMLLoader loader(home, matcher, memory);
    loader.Load("aiml/*.aiml");
    const double after = ResidentMB();
    for (auto _ : state) benchmark::DoNotOptimize(matcher.Count());
    state.counters["categories"] = static_cast<double>(matcher.Count());
    state.counters["engine_MB"] = static_cast<double>(matcher.MemoryUsed()) / 1048576.0;
    state.counters["rss_growth_MB"] = after - before;
}
BENCHMARK(BM_BigEngineMemory)->Iterations(1);

void BM_LoadBigCorpus(benchmark::State& state) {
    LoadEveryTime(state, BigCorpus().Home.string());
}
BENCHMARK(BM_LoadBigCorpus)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
