// A fleet's lease rounds on a private PostgreSQL server: 3 simulated instances (lease objects and
// the status table, no robots) sharing 10,000 active accounts. Measures the statements one round
// sends, the server's CPU per round (the backends' utime + stime from /proc), the rounds and time
// from an empty lease table to an even split, and the rounds after the lease time until two
// instances hold the leases of a third that stopped renewing.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "PostgresServer.hpp"
#include "core/f_IMAccount.hpp"
#include "storage/f_IMDatabase.hpp"
#include "storage/f_IMFleetStatus.hpp"
#include "storage/f_IMLeases.hpp"

namespace {

using namespace vesk;
using TClock = std::chrono::steady_clock;

constexpr int kAccounts = 10000;
constexpr int kInstances = 3;

// One instance: its own connection, its leases, and what it holds.
struct TInstance {
    TInstance(const std::string& url, std::string name, double lease)
        : Db(url), Leases(Db, name, lease), Status(Db), Name(std::move(name)), Lease(lease) {
        TIMQueryPtr q = Db.NewQuery();
        Db.PrepareSQL(*q, "select pg_backend_pid() as pid");
        q->Open();
        BackendPid = static_cast<int>(q->FieldAsInteger("pid"));
    }

    // One round: beat, renew, find the instance's share, give back any excess, claim what is
    // missing, publish the status. The share splits the accounts exactly: instances in name
    // order, the first (accounts mod instances) of them one more.
    void Round(bool publish) {
        Leases.Heartbeat(static_cast<int>(Held.size()));
        const auto renewed = Leases.Renew();
        Held = {renewed.begin(), renewed.end()};
        const auto live = Status.Instances(Lease);
        int count = 0, rank = 0;
        for (const auto& i : live) {
            if (!i.Live) continue;
            if (i.Name == Name) rank = count;
            ++count;
        }
        count = std::max(count, 1);
        const int share = kAccounts / count + (rank < kAccounts % count ? 1 : 0);
        std::vector<std::int64_t> excess;
        while (static_cast<int>(Held.size()) > share) {
            excess.push_back(*Held.rbegin());
            Held.erase(std::prev(Held.end()));
        }
        Leases.Release(excess);
        for (auto id : Leases.Claim(share - static_cast<int>(Held.size()))) Held.insert(id);
        if (!publish) return;
        std::vector<TFleetRobotState> robots;
        robots.reserve(Held.size());
        for (auto id : Held)
            robots.push_back(
                {id, "robot" + std::to_string(id), id == *Held.begin() ? FirstState : asLogin});
        Status.Publish(Name, robots);
    }

    TIMDatabase Db;
    TIMLeases Leases;
    TIMFleetStatus Status;
    std::string Name;
    double Lease;
    int BackendPid = 0;
    std::set<std::int64_t> Held;
    int FirstState = asLogin;  // the state published for the first robot held
};

// The server's CPU seconds spent for these backends so far.
double BackendCpu(const std::vector<std::unique_ptr<TInstance>>& fleet) {
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    double total = 0;
    for (const auto& i : fleet) {
        std::ifstream in("/proc/" + std::to_string(i->BackendPid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Fields after the command name (which may hold blanks): state is field 3, utime 14.
        std::istringstream fields(text.substr(text.rfind(')') + 2));
        std::string field;
        unsigned long long utime = 0, stime = 0;
        for (int n = 3; n <= 15 && fields >> field; ++n) {
            if (n == 14) utime = std::stoull(field);
            if (n == 15) stime = std::stoull(field);
        }
        total += static_cast<double>(utime + stime) / tick;
    }
    return total;
}

struct TFleetServer {
    test::TPostgresServer Server;
    std::string Database = Server.CreateDatabase();
    std::string Url = Server.Url(Database);

    TFleetServer() {
        InitDatabaseSchema(Url);
        Server.Exec(Database, "insert into Providers (Name, Host, Port) values ('lab', 'h', '1')");
        Server.Exec(Database,
                    "insert into Accounts (Active, RobotID, Password, ProviderID) select 'True', "
                    "'robot' || n, '', 1 from generate_series(1, " +
                        std::to_string(kAccounts) + ") n");
        Server.Exec(Database, "analyze");
    }

    void Empty() {
        Server.Exec(Database, "delete from Leases; delete from Instances; delete from FleetStatus");
        // Each benchmark starts from tables without the dead rows of the one before.
        for (const char* table : {"Leases", "Instances", "FleetStatus"})
            Server.Exec(Database, std::string("vacuum ") + table);
    }

    std::vector<std::unique_ptr<TInstance>> Fleet(double lease) {
        std::vector<std::unique_ptr<TInstance>> fleet;
        for (int i = 0; i < kInstances; ++i)
            fleet.push_back(std::make_unique<TInstance>(
                Url, std::string(1, static_cast<char>('a' + i)), lease));
        return fleet;
    }

    // The statements the instances send while work runs, counted in the server's own statement
    // log (their sessions only).
    template <typename F>
    int Statements(const std::vector<TInstance*>& instances, F&& work) {
        const std::string log = Server.Folder() + "/server.log";
        const auto before = LogLines(log);
        for (auto* i : instances) i->Db.ExecSQL("set log_statement = 'all'");
        work();
        for (auto* i : instances) i->Db.ExecSQL("set log_statement = 'none'");
        // The server writes its log a moment later.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        int statements = 0;
        const auto after = LogLines(log);
        for (std::size_t i = before.size(); i < after.size(); ++i)
            if (after[i].find("LOG:  statement: ") != std::string::npos ||
                after[i].find("LOG:  execute ") != std::string::npos)
                ++statements;
        // The statements that turn the log off.
        return statements - static_cast<int>(instances.size());
    }

    static std::vector<std::string> LogLines(const std::string& path) {
        std::ifstream in(path);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
};

TFleetServer& Server() {
    static TFleetServer server;
    return server;
}

std::string Split(const std::vector<std::unique_ptr<TInstance>>& fleet) {
    std::string text;
    for (const auto& i : fleet) text += (text.empty() ? "" : "/") + std::to_string(i->Held.size());
    return text;
}

bool Even(const std::vector<std::unique_ptr<TInstance>>& fleet) {
    return Split(fleet) == "3334/3333/3333";
}

// From an empty lease table: the instances start one after the other within the first round,
// so the first takes everything and gives back in its second round.
void SettleFromEmpty(benchmark::State& state, bool publish) {
    auto& server = Server();
    for (auto _ : state) {
        server.Empty();
        auto fleet = server.Fleet(30);
        int rounds = 0;
        const double cpu = BackendCpu(fleet);
        const auto start = TClock::now();
        while (!Even(fleet) && rounds < 10) {
            for (auto& i : fleet) i->Round(publish);
            ++rounds;
        }
        const double seconds = std::chrono::duration<double>(TClock::now() - start).count();
        state.counters["rounds"] = rounds;
        state.counters["db_time_ms"] = seconds * 1000;
        state.counters["db_cpu_ms"] = (BackendCpu(fleet) - cpu) * 1000;
        // Again, counting the statements (the log costs time of its own).
        server.Empty();
        fleet = server.Fleet(30);
        int statements = server.Statements({fleet[0].get(), fleet[1].get(), fleet[2].get()}, [&] {
            for (int r = 0; r < rounds; ++r)
                for (auto& i : fleet) i->Round(publish);
        });
        state.counters["statements"] = statements;
        state.SetLabel(Split(fleet));
    }
}
void BM_SettleFromEmpty(benchmark::State& state) {
    SettleFromEmpty(state, false);
}
void BM_SettleFromEmptyWithStatus(benchmark::State& state) {
    SettleFromEmpty(state, true);
}
BENCHMARK(BM_SettleFromEmpty)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SettleFromEmptyWithStatus)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A settled fleet: one iteration is one round of every instance. Statements are per instance
// round, CPU per fleet round (all three backends).
void SteadyRound(benchmark::State& state, bool publish) {
    auto& server = Server();
    server.Empty();
    auto fleet = server.Fleet(30);
    for (int r = 0; r < 3 && !Even(fleet); ++r)
        for (auto& i : fleet) i->Round(publish);
    if (!Even(fleet)) state.SkipWithError(("not settled: " + Split(fleet)).c_str());
    for (auto& i : fleet) i->Round(publish);  // the status table is current
    const int statements = server.Statements({fleet[0].get()}, [&] { fleet[0]->Round(publish); });
    // A round in which one robot's state changed.
    fleet[0]->FirstState = asConnecting;
    const int changed = server.Statements({fleet[0].get()}, [&] { fleet[0]->Round(publish); });
    fleet[0]->FirstState = asLogin;
    const double cpu = BackendCpu(fleet);
    for (auto _ : state)
        for (auto& i : fleet) i->Round(publish);
    const double used = BackendCpu(fleet) - cpu;
    state.counters["statements_per_instance_round"] = statements;
    state.counters["statements_when_a_state_changed"] = changed;
    state.counters["db_cpu_ms_per_fleet_round"] =
        used * 1000 / static_cast<double>(state.iterations());
    state.SetLabel(Split(fleet));
}
void BM_SteadyRound(benchmark::State& state) {
    SteadyRound(state, false);
}
void BM_SteadyRoundWithStatus(benchmark::State& state) {
    SteadyRound(state, true);
}
BENCHMARK(BM_SteadyRound)->Iterations(50)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SteadyRoundWithStatus)->Iterations(50)->Unit(benchmark::kMillisecond)->UseRealTime();

// One instance's publish of its 3,333 robots with one state changed (what a round sends when
// anything changed): the server's CPU per publish.
void BM_PublishOneChange(benchmark::State& state) {
    auto& server = Server();
    server.Empty();
    auto fleet = server.Fleet(30);
    for (int r = 0; r < 3 && !Even(fleet); ++r)
        for (auto& i : fleet) i->Round(true);
    TInstance& a = *fleet[0];
    std::vector<TFleetRobotState> robots;
    for (auto id : a.Held) robots.push_back({id, "robot" + std::to_string(id), asLogin});
    const double cpu = BackendCpu(fleet);
    int flip = 0;
    for (auto _ : state) {
        robots[0].State = (++flip % 2) ? asConnecting : asLogin;
        a.Status.Publish(a.Name, robots);
    }
    state.counters["db_cpu_ms_per_publish"] =
        (BackendCpu(fleet) - cpu) * 1000 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_PublishOneChange)->Iterations(50)->Unit(benchmark::kMillisecond)->UseRealTime();

// Instance c stops renewing (killed); a and b go on with a round every round_ms. With a short
// lease, the time until they hold all 10,000 is the lease time plus some rounds.
void BM_Failover(benchmark::State& state) {
    const double lease = static_cast<double>(state.range(0)) / 1000;
    const auto period = std::chrono::milliseconds(state.range(1));
    auto& server = Server();
    for (auto _ : state) {
        // Settled under the default lease, then the same instances renew under the short one.
        server.Empty();
        auto settled = server.Fleet(30);
        for (int r = 0; r < 3 && !Even(settled); ++r)
            for (auto& i : settled) i->Round(true);
        if (!Even(settled)) state.SkipWithError(("not settled: " + Split(settled)).c_str());
        auto fleet = server.Fleet(lease);
        for (int i = 0; i < kInstances; ++i) {
            fleet[i]->Held = settled[i]->Held;
            fleet[i]->Round(true);
        }
        settled.clear();
        // c's last renewal, then it is gone.
        fleet[2]->Round(true);
        const auto stopped = TClock::now();
        const auto expired = stopped + std::chrono::duration<double>(lease);
        int roundsAfterLease = 0;
        auto next = stopped;
        while (fleet[0]->Held.size() + fleet[1]->Held.size() < kAccounts) {
            next += period;
            std::this_thread::sleep_until(next);
            for (int i = 0; i < 2; ++i) fleet[i]->Round(true);
            if (TClock::now() > expired) ++roundsAfterLease;
            if (TClock::now() - stopped > std::chrono::seconds(60)) break;
        }
        const double seconds = std::chrono::duration<double>(TClock::now() - stopped).count();
        state.counters["lease_s"] = lease;
        state.counters["failover_s"] = seconds;
        state.counters["rounds_after_lease"] = roundsAfterLease;
        state.SetLabel(std::to_string(fleet[0]->Held.size()) + "/" +
                       std::to_string(fleet[1]->Held.size()));
    }
}
// lease ms, round ms
BENCHMARK(BM_Failover)
    ->Args({2000, 200})
    ->Args({2000, 500})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
