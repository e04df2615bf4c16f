// Saving users: a batch of changed users in one transaction on the saver's own connection, and
// the stop's final flush, next to writing each user in a transaction of its own.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "BenchHome.hpp"
#include "conversation/f_IMWatcher.hpp"
#include "core/f_IMAccount.hpp"
#include "core/f_IMYahooContactInfo.hpp"
#include "storage/f_IMConsts.hpp"
#include "storage/f_IMDatabase.hpp"
#include "storage/f_IMGeneralInfo.hpp"

namespace {

using namespace vesk;
namespace fs = std::filesystem;

// The shared home with the settings the watcher needs.
struct TWatcherHome : bench::TBenchHome {
    std::unique_ptr<TIMGeneralInfo> Settings;

    TWatcherHome() { Settings = std::make_unique<TIMGeneralInfo>(*Db, Dir + "/home/"); }
    static TIMWatcherLimits Limits() {
        TIMWatcherLimits limits;
        limits.SaveInterval = 65535;  // only the benchmark saves
        return limits;
    }
    ~TWatcherHome() { Settings.reset(); }
};

// A watcher on that home, and the account its users write to.
struct TWatcherBench : TWatcherHome {
    TIMWatcher Watcher{*Db, Limits(),
                       TIMWatcherTotals{Settings->TotalMessageNo, Settings->TotalBlockMessageNo,
                                        Settings->AIntervalRecMsg},
                       NullLog(), Dir + "/flush.lock"};
    TIMAccount Account;

    TWatcherBench() { Account.ProviderType = 1; }

    // Every user sends one message (a change to save).
    void Touch(int users) {
        for (int i = 0; i < users; ++i) {
            TIMYahooContactInfo record;
            record.UserID = "user" + std::to_string(i);
            Watcher.CheckUser(record, Account);
        }
    }
};

void BM_SaveChangedUsers(benchmark::State& state) {
    const int users = static_cast<int>(state.range(0));
    TWatcherBench bench;
    bench.Touch(users);
    bench.Watcher.SaveChanges();  // the rows exist: later saves update, as they mostly do
    for (auto _ : state) {
        state.PauseTiming();
        bench.Touch(users);
        state.ResumeTiming();
        bench.Watcher.SaveChanges();
    }
    state.SetItemsProcessed(state.iterations() * users);
}
BENCHMARK(BM_SaveChangedUsers)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The users' part of a stop: every user in memory written and forgotten.
void BM_StopFlushOfUsersInMemory(benchmark::State& state) {
    const int users = static_cast<int>(state.range(0));
    TWatcherBench bench;
    for (auto _ : state) {
        state.PauseTiming();
        bench.Touch(users);
        state.ResumeTiming();
        bench.Watcher.Flush(fmAll);
    }
    state.SetItemsProcessed(state.iterations() * users);
}
BENCHMARK(BM_StopFlushOfUsersInMemory)->Arg(30000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The old way, for comparison: a lookup and one autocommitted write per user.
void BM_OneCommitPerUser(benchmark::State& state) {
    const int users = static_cast<int>(state.range(0));
    TWatcherHome home;
    TIMDatabase& db = *home.Db;
    TIMQueryPtr lookup = db.NewQuery();
    TIMQueryPtr write = db.NewQuery();
    for (auto _ : state) {
        for (int i = 0; i < users; ++i) {
            const std::string name = "user" + std::to_string(i);
            db.PrepareSQL(*lookup, SQLSelectUser,
                          {{"username", name}, {"provider", std::int64_t{1}}});
            lookup->Open();
            const bool exists = !lookup->IsEmpty();
            lookup->Close();
            db.PrepareSQL(*write, exists ? SQLUpdateUser : SQLInsertUser,
                          {{"username", name},
                           {"provider", std::int64_t{1}},
                           {"totalmessageno", std::int64_t{i}},
                           {"aliceinfo", std::string("name=someone")}});
            write->Execute();
        }
    }
    state.SetItemsProcessed(state.iterations() * users);
}
BENCHMARK(BM_OneCommitPerUser)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
