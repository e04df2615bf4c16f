// The user watcher's lookup (PrepareSQL + step of the user statement on a table of users), and
// the robots' status lines.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "BenchHome.hpp"
#include "storage/StatusLine.hpp"
#include "storage/f_IMConsts.hpp"
#include "storage/f_IMDatabase.hpp"
#include "storage/f_IMStore.hpp"

namespace {

using namespace vesk;
namespace fs = std::filesystem;

constexpr int kUsers = 10000;

struct TUsersHome : bench::TBenchHome {
    TUsersHome() {
        TIMTransaction t(*Db);
        TIMQueryPtr q = Db->NewQuery();
        for (int i = 0; i < kUsers; ++i) {
            Db->PrepareSQL(*q, SQLInsertUser,
                           {{"username", "user" + std::to_string(i)},
                            {"provider", std::int64_t{1}},
                            {"firstenter", 46000.5},
                            {"aliceinfo", std::string("name=someone\r\nlove[0]=music")}});
            q->Execute();
        }
        Db->FreeQuery(q);
        t.Commit();
    }
};

TUsersHome& Home() {
    static TUsersHome home;
    return home;
}

// The watcher keeps one lookup query for its life: the statement is compiled once.
void BM_UserLookupKeptQuery(benchmark::State& state) {
    TIMDatabase& db = *Home().Db;
    TIMQueryPtr q = db.NewQuery();
    int i = 0;
    for (auto _ : state) {
        db.PrepareSQL(
            *q, SQLSelectUser,
            {{"username", "user" + std::to_string(i++ % kUsers)}, {"provider", std::int64_t{1}}});
        q->Open();
        benchmark::DoNotOptimize(q->FieldAsFloat("FirstEnter"));
        q->Close();
    }
}
BENCHMARK(BM_UserLookupKeptQuery);

// A query made and freed for each lookup: the statement is compiled every time.
void BM_UserLookupNewQuery(benchmark::State& state) {
    TIMDatabase& db = *Home().Db;
    int i = 0;
    for (auto _ : state) {
        TIMQueryPtr q = db.NewQuery();
        db.PrepareSQL(
            *q, SQLSelectUser,
            {{"username", "user" + std::to_string(i++ % kUsers)}, {"provider", std::int64_t{1}}});
        q->Open();
        benchmark::DoNotOptimize(q->FieldAsFloat("FirstEnter"));
        db.FreeQuery(q);
    }
}
BENCHMARK(BM_UserLookupNewQuery);

// The watcher's lookup as it runs: through the store, which keeps its statement compiled.
void BM_UserLookupStore(benchmark::State& state) {
    TIMStore store(*Home().Db, kWithoutPasswords);
    int i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(store.LoadUser("user" + std::to_string(i++ % kUsers), 1));
}
BENCHMARK(BM_UserLookupStore);

// A robot's status line, written five times a second per robot and read by the window.
const TStatusLine kLine{"robot123", "owner123", 1, 5, 4711, 3, 90061, 0, "lab"};

void BM_StatusLineFormat(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(FormatStatusLine(kLine));
}
BENCHMARK(BM_StatusLineFormat);

void BM_StatusLineParse(benchmark::State& state) {
    const std::string text = FormatStatusLine(kLine);
    for (auto _ : state) benchmark::DoNotOptimize(ParseStatusLine(text));
}
BENCHMARK(BM_StatusLineParse);

}  // namespace

BENCHMARK_MAIN();
