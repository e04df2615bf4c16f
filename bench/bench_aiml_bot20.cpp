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
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "aiml/f_AIEngine.hpp"
#include "aiml/f_AIPatternMatcher.hpp"
#include "aiml/f_IMAlice.hpp"
#include "core/f_IMContactInfo.hpp"
#include "core/f_IMYahooContactInfo.hpp"

using namespace vesk;
namespace fs = std::filesystem;

namespace {

constexpr int kCategories = 10000, kSets = 50, kMaps = 50, kMembers = 40, kInputs = 1000;

std::string Word(std::mt19937& rng) {
    static const char* const parts[] = {"ka", "lo", "mi", "ru", "te", "sa", "no", "vi",
                                        "pe", "da", "zu", "fo", "ri", "gu", "ne", "bo"};
    std::string w;
    const int n = 2 + static_cast<int>(rng() % 2);
    for (int i = 0; i < n; ++i) w += parts[rng() % 16];
    return w;
}

std::string Upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

struct TBot20 {
    fs::path Dir;
    std::vector<std::string> Inputs;

    TBot20() {
        std::string pattern = (fs::temp_directory_path() / "vesk-bench-bot20-XXXXXX").string();
        if (!mkdtemp(pattern.data())) std::abort();
        Dir = pattern;
        for (const char* sub : {"aiml", "sets", "maps", "substitutions", "system"})
            fs::create_directories(Dir / sub);
        std::mt19937 rng(20);
        std::vector<std::string> vocabulary;
        for (int i = 0; i < 3000; ++i) vocabulary.push_back(Word(rng));
        auto pick = [&] { return vocabulary[rng() % vocabulary.size()]; };
        std::vector<std::vector<std::string>> sets(kSets);
        for (int s = 0; s < kSets; ++s) {
            std::ofstream out(Dir / "sets" / ("set" + std::to_string(s) + ".set"));
            out << "[";
            for (int m = 0; m < kMembers; ++m) {
                std::string member = pick();
                out << (m ? "," : "") << "[\"" << member << "\"";
                if (m % 5 == 0) {
                    const std::string second = pick();
                    out << ",\"" << second << "\"";
                    member += " " + second;
                }
                out << "]";
                sets[s].push_back(member);
            }
            out << "]\n";
        }
        for (int m = 0; m < kMaps; ++m) {
            std::ofstream out(Dir / "maps" / ("map" + std::to_string(m) + ".map"));
            out << "[";
            for (int k = 0; k < kMembers; ++k)
                out << (k ? "," : "") << "[\"" << sets[m % kSets][k] << "\",\"" << pick() << "\"]";
            out << "]\n";
        }
        std::ofstream(Dir / "system" / "bot.properties") << "[[\"name\",\"Bench\"]]\n";
        std::ofstream(Dir / "substitutions" / "normal.substitution")
            << "[[\" u \",\" you \"],[\" r \",\" are \"]]\n";
        std::ofstream files[10];
        for (int f = 0; f < 10; ++f) {
            files[f].open(Dir / "aiml" / ("bot-" + std::to_string(f) + ".aiml"));
            files[f] << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<aiml version=\"2.0\">\n";
        }
        for (int c = 0; c < kCategories; ++c) {
            const std::string a = pick(), b = pick(), d = pick();
            const int s = static_cast<int>(rng() % kSets);
            const std::string member = sets[s][rng() % kMembers];
            std::string pat, tmpl, input;
            switch (c % 10) {
                case 0:
                case 1:
                case 2:
                case 3:
                    pat = Upper(a + " " + b + " " + d);
                    tmpl = "Plain " + a + ".";
                    input = a + " " + b + " " + d;
                    break;
                case 4:
                case 5:
                    pat = Upper(a) + " <set>set" + std::to_string(s) + "</set> " + Upper(b);
                    tmpl = "<map name=\"map" + std::to_string(s) + "\"><star/></map> it is.";
                    input = a + " " + member + " " + b;
                    break;
                case 6:
                    pat = "^ " + Upper(a + " " + b);
                    tmpl = "Caret <star/>.";
                    input = "well " + a + " " + b;
                    break;
                case 7:
                    pat = Upper(a) + " # " + Upper(b);
                    tmpl = "Hash <star/>.";
                    input = a + " " + b;
                    break;
                case 8:
                    pat = "$" + Upper(a) + " " + Upper(b) + " *";
                    tmpl = "<bot name=\"name\"/> says <star/>.";
                    input = a + " " + b + " and more words";
                    break;
                default:
                    // A word of its own: "_" comes before every exact word.
                    pat = "_ " + Upper(a) + "X";
                    tmpl = "<srai>" + a + " " + b + " " + d + "</srai>";
                    input = "so " + a + "x";
                    break;
            }
            files[c % 10] << "<category><pattern>" << pat << "</pattern><template>" << tmpl
                          << "</template></category>\n";
            if (Inputs.size() < kInputs && c % 10 == static_cast<int>(Inputs.size() % 10))
                Inputs.push_back(input);
        }
        files[0] << "<category><pattern>*</pattern><template>Default.</template></category>\n";
        for (auto& f : files) f << "</aiml>\n";
        while (Inputs.size() < kInputs) Inputs.push_back(pick() + " " + pick());
    }
    ~TBot20() { fs::remove_all(Dir); }
};

TBot20& Bot() {
    static TBot20 bot;
    return bot;
}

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
