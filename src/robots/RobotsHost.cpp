#include "robots/RobotsHost.hpp"

#include <exception>
#include <set>

#include "storage/f_IMDatabase.hpp"

namespace vesk {

TRobotsHost::TRobotsHost(asio::io_context& io, std::uint8_t hostMode, TRobotsConfig config,
                         TIMDatabase& database, TLogSink& log, TIMWatcherTotals totals,
                         std::string instance, TScriptFactory scriptFactory)
    : Config(std::move(config)),
      HostMode(hostMode),
      Log(log),
      Manager(io, hostMode, Config, database, log, totals, std::move(scriptFactory)) {
    // On PostgreSQL this host is one instance of a fleet, but only while its run mode holds:
    // no lease is held for robots that would not run. On SQLite it runs every active account.
    if (database.Kind() == TDatabaseKind::PostgreSQL && RunsRobots()) {
        Fleet = std::make_unique<TIMFleet>(io, Manager, Config, database.FileName(), log,
                                           instance.empty() ? TIMFleet::HostName() : instance);
        Manager.SetAllowedAccounts(std::set<std::int64_t>{});
    }
}

TRobotsHost::~TRobotsHost() {
    if (!Running) return;
    try {
        Stop();
    } catch (const std::exception& e) {
        Log.Log(std::string("Error while stopping the robots: ") + e.what(), TLogSeverity::Error);
    }
}

bool TRobotsHost::Start() {
    if (Running) return false;
    if (Fleet) {
        // The rounds start the robots of the leases, from accounts read on their own connection.
        Fleet->Start();
        Running = true;
    } else {
        Running = Manager.Start();
    }
    return Running;
}

bool TRobotsHost::Stop() {
    // Once the rounds have ended no robot starts or stops but by this stop.
    if (Fleet) Fleet->Stop();
    std::exception_ptr failure;
    bool stopped = false;
    try {
        stopped = Manager.Stop();
    } catch (...) {
        failure = std::current_exception();
    }
    // Only once the robots are logged out (not waiting for a round first: a statement hung on a
    // cut network must not keep them online).
    if (Fleet) Fleet->Retire();
    Running = false;
    if (failure) std::rethrow_exception(failure);
    return stopped;
}

void TRobotsHost::Reload(const TAIEngineSettings& aiml) {
    Manager.Reload(aiml);
}

}  // namespace vesk
