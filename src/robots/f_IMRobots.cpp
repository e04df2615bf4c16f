#include "robots/f_IMRobots.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <tuple>
#include <unordered_map>

#include "aiml/f_IMAlice.hpp"
#include "conversation/f_IMBroadcast.hpp"
#include "conversation/f_IMProcess.hpp"
#include "conversation/f_IMWatcher.hpp"
#include "scripting/f_IMPythonScript.hpp"
#include "scripting/f_IMWebService.hpp"
#include "storage/FileLock.hpp"
#include "storage/f_IMDatabase.hpp"
#include "storage/f_IMStore.hpp"
#include "storage/f_SharedMemory.hpp"

namespace vesk {
namespace {

constexpr auto kStatusPeriod = std::chrono::milliseconds(200);
// The watcher's housekeeping; its own minute test decides when a cycle really runs.
constexpr auto kIdlePeriod = std::chrono::seconds(1);

std::int64_t WholeSecondsBetween(TDateTime from, TDateTime to) {
    return std::llround((to - from) * 86400000.0) / 1000;
}

// Keeps an object alive until the process ends: a thread left behind still runs inside it.
template <typename T>
void KeepForever(std::unique_ptr<T> object) {
    static std::mutex lock;
    // Never destroyed on purpose (no destructor may run under that thread at exit).
    static auto* const kept = new std::vector<std::shared_ptr<void>>();
    std::lock_guard guard(lock);
    kept->push_back(std::shared_ptr<T>(std::move(object)));
}

// The status block the configuration names. One of the home's that another user made first
// (who could read the home's record) is left to them: the home records a new name.
std::unique_ptr<TSharedMemStringList> OpenStatusBlock(const TRobotsConfig& config) {
    try {
        return std::make_unique<TSharedMemStringList>(config.StatusBlockName, kStatusBlockSize);
    } catch (const EBlockTaken&) {
        if (config.Home.empty() || config.StatusBlockName != StatusBlockName(config.Home)) throw;
        return std::make_unique<TSharedMemStringList>(RenewStatusBlockName(config.Home),
                                                      kStatusBlockSize);
    }
}

}  // namespace

TIMRobots::TIMRobots(asio::io_context& io, std::uint8_t hostMode, const TRobotsConfig& config,
                     TIMDatabase& database, TLogSink& log, TIMWatcherTotals totals,
                     TScriptFactory scriptFactory)
    : Io(io),
      HostMode(hostMode),
      Config(config),
      Db(database),
      Log(log),
      Totals(totals),
      ScriptFactory(std::move(scriptFactory)),
      Aiml(config.Aiml),
      StatusTimer(io),
      IdleTimer(io),
      TotalsTimer(io),
      SharedList(OpenStatusBlock(config)) {}

TIMRobots::~TIMRobots() {
    // Whatever the run mode says now, a manager tears down what it made.
    if (IsStarted || ServiceBuffer) {
        try {
            Teardown();
        } catch (const std::exception& e) {
            Log.Log(std::string("Error while stopping the robots: ") + e.what(),
                    TLogSeverity::Error);
        }
    }
}

bool TIMRobots::Start() {
    if (IsStarted) return false;
    if (!TIMStore(Db, kWithoutPasswords).HasActiveAccount()) return false;
    if (Config.RunMode != HostMode) return false;
    StartWorkers();
    LoadAccounts();
    for (std::size_t i = 0; i < Robots.size(); ++i) StartItem(i);
    FinishStart();
    return !Robots.empty();
}

void TIMRobots::StartWorkers() {
    const std::size_t queueLimit = Config.QueueLimit;
    ServiceBuffer = NewBuffer(queueLimit, "the web-service queue", Log);
    WebService = std::make_unique<TIMWebService>(ServiceBuffer, Config.WeatherWsdlUrl,
                                                 Config.WeatherNamespace, Log);
    AliceBuffer = NewBuffer(queueLimit, "the AIML queue", Log);
    Alice = std::make_unique<TIMAlice>(AliceBuffer, Log,
                                       TIMAliceOptions{.Home = Config.Home, .Engine = Aiml});
    DispatchBuffer = NewBuffer(queueLimit, "the dispatch queue", Log);
    Watcher = std::make_unique<TIMWatcher>(Db, Config.Watcher, Totals, Log, Config.FlushLockFile);
    Broadcasts = std::make_unique<TIMBroadcasts>(Db, Log);
    TIMProcessOptions dispatch;
    dispatch.Home = Config.Home;
    dispatch.PluginHangLimit = Config.PluginHangLimit();
    dispatch.QueueLimit = queueLimit;
    dispatch.SlowRun = Config.ScriptTimeout;
    dispatch.SlowSenderBlock = Config.SlowSenderBlock;
    dispatch.Workers = Config.ScriptWorkers;
    Dispatcher = std::make_unique<TIMProcess>(
        DispatchBuffer, AliceBuffer, ServiceBuffer, MakeScript(),
        [broadcasts = Broadcasts.get()](TIMBufferPtr sendBuffer, const std::string& text,
                                        const std::string& owner, const std::string& robotId,
                                        std::uint8_t provider) {
            broadcasts->Start(std::move(sendBuffer), text, owner, robotId, provider);
        },
        Log, dispatch);
    // One schedule runs every robot's periodic work.
    RobotTimers = TScheduleTimer::Make(Io);
    ReadThrottle = TReadThrottle::Make(RobotTimers);
    // One pacer for every robot: the first logins go out a gap apart, and so do the reconnects
    // after a fault that dropped them all at once (and the robots a reload adds).
    Pacer = std::make_shared<TLoginPacer>(Config.LoginGap);
    TotalsThread = std::jthread([this](std::stop_token stop) { TotalsWriter(stop); });
}

void TIMRobots::FinishStart() {
    IsStarted = true;
    ScheduleStatus();
    ScheduleIdle();
    ScheduleTotals();
    SharedList->Clear();
    try {
        PublishLock = std::make_unique<TFileLock>(Config.StatusLockFile);
        PublishLock->LockShared();
    } catch (const std::exception& e) {
        Log.Log(std::string("vesk status will not see these robots: ") + e.what(),
                TLogSeverity::Error);
    }
    Log.Log("Robots Started");
}

TIMCoreOptions TIMRobots::CoreOptions() const {
    TIMCoreOptions core;
    core.EncryptLibrary = Config.LoginComponent;
    core.Log = Log;
    core.UserTimerInterval = static_cast<std::uint16_t>(Config.UserTimer.count());
    core.StepTimeout = Config.NetworkTimeout;
    core.Timers = RobotTimers;
    core.Throttle = ReadThrottle;
    core.Pacer = Pacer;
    core.Dispatcher = Dispatcher.get();
    return core;
}

void TIMRobots::StartItem(std::size_t index) {
    const TIMCoreOptions core = CoreOptions();
    Robots[index]->Start(Io, core);
    if (TIMCore* connection = Robots[index]->Connection())
        connection->SendBuffer()->SetLimit(
            Config.QueueLimit, "the send queue of " + Robots[index]->Account().RobotID, Log);
}

std::unique_ptr<TIMScript> TIMRobots::MakeScript() const {
    if (ScriptFactory) return ScriptFactory();
    auto python = std::make_unique<TIMPythonScript>(std::filesystem::path(Config.ScriptFile), Log);
    python->SetTimeLimit(Config.ScriptTimeout);
    return python;
}

void TIMRobots::Reload(const TAIEngineSettings& aiml) {
    Aiml = aiml;
    if (!IsStarted) {
        // With no active account at start nothing ran; one may have been added since.
        ReadAccountsAside();
        return;
    }
    Log.Log("Reloading the script, the AIML bot and the plug-in");
    std::unique_ptr<TIMScript> script;
    try {
        script = MakeScript();
        if (const std::string problem = script->LoadError(); !problem.empty()) {
            Log.Log("Script not reloaded, the old one stays: " + problem, TLogSeverity::Error);
            script.reset();
        }
    } catch (const std::exception& e) {
        Log.Log(std::string("Script not reloaded, the old one stays: ") + e.what(),
                TLogSeverity::Error);
        script.reset();
    }
    if (Alice) Alice->Reload(Aiml);
    if (Dispatcher) Dispatcher->Reload(std::move(script));
    // A fleet's rounds take in the accounts, on a connection of their own.
    if (!Allowed) ReadAccountsAside();
}

void TIMRobots::ReadAccountsAside() {
    // A reload while the accounts are being read reads them once more afterwards.
    if (Reading) {
        ReadAgain = true;
        return;
    }
    Reading = true;
    if (AccountReader.joinable()) AccountReader.join();  // done: it posted its rows
    AccountReader = std::jthread([this, alive = std::weak_ptr<int>(ReaderAlive)] {
        std::vector<TActiveAccount> rows;
        std::string error;
        try {
            rows = TIMStore(Db, Config.PassPhrases).LoadActiveAccounts();
        } catch (const std::exception& e) {
            error = e.what();
        }
        asio::post(Io, [this, alive, rows = std::move(rows), error]() mutable {
            if (alive.expired()) return;
            Reading = false;
            if (!error.empty()) {
                Log.Log("Accounts not taken in, the robots stay as they are: " + error,
                        TLogSeverity::Error);
            } else if (!IsStarted) {
                if (!rows.empty() && Config.RunMode == HostMode) {
                    StartWorkers();
                    FinishStart();
                    TakeInRows(std::move(rows));
                    Log.Log("Accounts taken in: robots started");
                }
            } else {
                const TAccountChanges changes = TakeInRows(std::move(rows));
                Log.Log("Accounts taken in: " + std::to_string(changes.Started) + " started, " +
                        std::to_string(changes.Stopped) + " stopped, " +
                        std::to_string(changes.Reconnected) + " reconnected");
            }
            if (std::exchange(ReadAgain, false)) ReadAccountsAside();
        });
    });
}

namespace {
// What a robot's connection is made from; the totals are the robot's own to keep.
bool SameConnection(const TActiveAccount& x, const TActiveAccount& y) {
    auto key = [](const TActiveAccount& r) {
        const TAccountRow& a = r.Account;
        const TProviderRow& p = r.Provider;
        return std::tie(a.RobotID, a.Password, a.Owner, a.Status, a.Invisiable, p.Name,
                        p.ProviderType, p.Host, p.Port, p.HttpProxy, p.HttpProxyHost,
                        p.HttpProxyPort, p.SocksProxy, p.SocksProxyHost, p.SocksProxyPort,
                        p.SocksProxyVer, p.SocksProxyAuth, p.SocksProxyUsername,
                        p.SocksProxyPassword, p.ProtocolVersion);
    };
    return key(x) == key(y);
}
}  // namespace

TIMRobots::TAccountChanges TIMRobots::TakeInRows(std::vector<TActiveAccount> fresh) {
    TAccountChanges changes;
    if (!IsStarted) return changes;
    ShareRobotIds(fresh);
    // By id, and taken rows marked rather than erased: a fleet's round takes in thousands.
    constexpr std::size_t none = static_cast<std::size_t>(-1);
    std::unordered_map<std::int64_t, std::size_t> byId;
    byId.reserve(fresh.size());
    for (std::size_t n = 0; n < fresh.size(); ++n) byId.emplace(fresh[n].Account.AccountID, n);
    std::vector<bool> taken(fresh.size());
    auto findFresh = [&](std::int64_t id) {
        const auto it = byId.find(id);
        return it == byId.end() ? none : it->second;
    };
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < Robots.size();) {
        const std::int64_t id = Rows[i].Account.AccountID;
        const std::size_t row = findFresh(id);
        if (row != none) taken[row] = true;
        const bool same = row != none && SameConnection(fresh[row], Rows[i]);
        if (same && IsAllowed(id)) {
            ++i;
            continue;
        }
        Robots[i]->Stop();
        // Unchanged but no longer this instance's to run: its totals are still its own. Gone,
        // inactive or edited: the edit started them again from 0.
        if (same)
            CollectTotals(Robots[i]->Account());
        else
            PendingTotals.Forget(id);
        if (row == none || !IsAllowed(id)) {
            EraseItem(i);
            ++changes.Stopped;
            continue;
        }
        Robots[i] =
            std::make_unique<TIMRobotItem>(MakeAccount(fresh[row]), Watcher.get(), DispatchBuffer);
        Rows[i] = std::move(fresh[row]);
        starts.push_back(i);
        ++changes.Reconnected;
        ++i;
    }
    for (std::size_t n = 0; n < fresh.size(); ++n) {
        TActiveAccount& row = fresh[n];
        if (taken[n] || !IsAllowed(row.Account.AccountID)) continue;
        Robots.push_back(
            std::make_unique<TIMRobotItem>(MakeAccount(row), Watcher.get(), DispatchBuffer));
        Rows.push_back(std::move(row));
        starts.push_back(Robots.size() - 1);
        ++changes.Started;
    }
    for (std::size_t n = 0; n < starts.size(); ++n) StartItem(starts[n]);
    return changes;
}

TIMRobots::TAccountChanges TIMRobots::RunAccounts(std::set<std::int64_t> ids,
                                                  std::vector<TActiveAccount> rows) {
    Allowed = std::move(ids);
    if (!IsStarted) {
        if (Config.RunMode != HostMode) return {};
        StartWorkers();
        FinishStart();
    }
    return TakeInRows(std::move(rows));
}

void TIMRobots::RenewLeases(std::chrono::steady_clock::rep until) {
    for (auto& item : Robots)
        if (TIMCore* connection = item->Connection()) connection->RenewLease(until);
}

int TIMRobots::KeepOnly(const std::set<std::int64_t>& ids) {
    if (Allowed) {
        std::erase_if(*Allowed, [&](std::int64_t id) { return !ids.count(id); });
    } else {
        Allowed = ids;
    }
    int stopped = 0;
    for (std::size_t i = 0; i < Robots.size();) {
        if (ids.count(Rows[i].Account.AccountID)) {
            ++i;
            continue;
        }
        Robots[i]->Stop();
        CollectTotals(Robots[i]->Account());
        EraseItem(i);
        ++stopped;
    }
    if (stopped != 0) WakeTotalsWriter();
    return stopped;
}

std::vector<TFleetRobotState> TIMRobots::States() const {
    std::vector<TFleetRobotState> states;
    states.reserve(Robots.size());
    for (std::size_t i = 0; i < Robots.size(); ++i)
        states.push_back({Rows[i].Account.AccountID, Robots[i]->Account().RobotID,
                          Robots[i]->Account().State.load()});
    return states;
}

void TIMRobots::EraseItem(std::size_t index) {
    Robots.erase(Robots.begin() + static_cast<std::ptrdiff_t>(index));
    Rows.erase(Rows.begin() + static_cast<std::ptrdiff_t>(index));
}

void TIMRobots::ShareRobotIds(const std::vector<TActiveAccount>& accounts) {
    std::vector<std::string> robotIds;
    for (const auto& row : accounts) robotIds.push_back(row.Account.RobotID);
    if (Watcher) Watcher->SetRobots(robotIds);
    if (Broadcasts) Broadcasts->SetRobots(robotIds);
}

void TIMRobots::LoadAccounts() {
    std::vector<TActiveAccount> rows = TIMStore(Db, Config.PassPhrases).LoadActiveAccounts();
    ShareRobotIds(rows);
    for (TActiveAccount& row : rows) {
        if (!IsAllowed(row.Account.AccountID)) continue;
        Robots.push_back(
            std::make_unique<TIMRobotItem>(MakeAccount(row), Watcher.get(), DispatchBuffer));
        Rows.push_back(std::move(row));
    }
}

std::unique_ptr<TIMAccount> TIMRobots::MakeAccount(const TActiveAccount& row) const {
    const TAccountRow& a = row.Account;
    const TProviderRow& p = row.Provider;
    auto account = std::make_unique<TIMAccount>();
    account->AccountID = static_cast<std::int32_t>(a.AccountID);
    account->RobotID = a.RobotID;
    account->Password = a.Password;
    account->Status = a.Status;
    account->Host = p.Host;
    account->Port = p.Port;
    account->Owner = a.Owner;
    account->Invisiable = a.Invisiable;
    account->HttpProxy = p.HttpProxy;
    account->HttpProxyHost = p.HttpProxyHost;
    account->HttpProxyPort = p.HttpProxyPort;
    account->ProviderType = static_cast<std::uint8_t>(p.ProviderType);
    account->ProviderName = p.Name;
    account->ProtocolVersion = static_cast<std::uint16_t>(p.ProtocolVersion);
    account->SocksProxy = p.SocksProxy;
    account->SocksProxyHost = p.SocksProxyHost;
    account->SocksProxyPort = p.SocksProxyPort;
    account->SocksProxyVer = static_cast<std::uint8_t>(p.SocksProxyVer);
    account->SocksProxyAuth = p.SocksProxyAuth;
    account->SocksProxyUsername = p.SocksProxyUsername;
    account->SocksProxyPassword = p.SocksProxyPassword;
    account->TotalBlockMessageNo = static_cast<std::uint32_t>(a.TotalBlockMessageNo);
    account->TotalMessageNo = static_cast<std::uint32_t>(a.TotalMessageNo);
    account->TotalDuration = static_cast<std::uint32_t>(a.TotalDuration);
    account->StoredBlockMessageNo = account->TotalBlockMessageNo;
    account->StoredMessageNo = account->TotalMessageNo;
    account->StoredDuration = account->TotalDuration;
    account->LoadTime = DateTimeNow();
    // A fleet's robot does nothing before the round confirms its lease.
    if (Allowed) account->LeaseUntil = 0;
    return account;
}

bool TIMRobots::Stop() {
    if (Config.RunMode != HostMode) return false;
    Teardown();
    return true;
}

void TIMRobots::Teardown() {
    // Accounts being read for a reload are not taken in any more.
    if (AccountReader.joinable()) AccountReader.join();
    ReaderAlive = std::make_shared<int>(0);
    Reading = ReadAgain = false;
    StatusTimer.cancel();
    IdleTimer.cancel();
    if (RobotTimers) RobotTimers->Stop();
    if (ReadThrottle) ReadThrottle->Stop();  // before the watcher goes

    // Producers first: broadcasts and connections push nothing once stopped, and every
    // connection's send queue is closed, so a packet still with a worker is dropped on its way
    // back instead of reaching a connection that is gone.
    if (Broadcasts) Broadcasts->StopAll();
    for (auto& item : Robots) {
        item->Stop();
        CollectTotals(item->Account());
    }
    TotalsTimer.cancel();
    TotalsThread = {};  // asked to stop and joined
    if (PendingTotals.Waiting() != 0) {
        try {
            PendingTotals.Write(Db);
        } catch (const std::exception& e) {
            Log.Log("The totals of " + std::to_string(PendingTotals.Waiting()) +
                        " robots are not written: " + e.what(),
                    TLogSeverity::Error);
        }
    }
    // Then the consumers, each waited for, so none still holds a packet. The dispatcher runs
    // operator code that may never return: it gets a deadline, then it is left behind.
    constexpr auto wait = TRobotsConfig::WorkerStopWait;
    if (Dispatcher && !Dispatcher->StopBefore(std::chrono::steady_clock::now() + wait)) {
        Log.Log("The dispatcher did not stop within " + std::to_string(wait.count()) +
                    " s (a script or plug-in call does not return); it is left behind",
                TLogSeverity::Error);
        KeepForever(std::move(Dispatcher));
        // The dispatcher may still start broadcasts through it.
        KeepForever(std::move(Broadcasts));
    }
    Dispatcher.reset();
    if (DispatchBuffer) DispatchBuffer->Close();
    Alice.reset();
    if (AliceBuffer) AliceBuffer->Close();
    WebService.reset();
    if (ServiceBuffer) ServiceBuffer->Close();
    // Every record is released now, so the predicates the chat engine wrote are final.
    if (Watcher) {
        try {
            Watcher->Flush(fmAll);
        } catch (const std::exception& e) {
            Log.Log(std::string("Error writing the users: ") + e.what(), TLogSeverity::Error);
        }
    }
    Robots.clear();
    Rows.clear();
    RobotTimers.reset();
    Broadcasts.reset();
    Watcher.reset();
    DispatchBuffer.reset();
    AliceBuffer.reset();
    ServiceBuffer.reset();

    IsStarted = false;
    SharedList->Clear();
    PublishLock.reset();
    Log.Log("Robots Stoped");
}

void TIMRobots::CollectTotals(TIMAccount& account) {
    const TDateTime now = DateTimeNow();
    const std::int64_t seconds = WholeSecondsBetween(account.LoadTime, now);
    account.TotalDuration += static_cast<std::uint32_t>(seconds);
    // The part of a second not counted yet counts next time.
    account.LoadTime += static_cast<double>(seconds) / 86400.0;
    const std::uint32_t blocked = account.TotalBlockMessageNo.load();
    const std::uint32_t messages = account.TotalMessageNo.load();
    const std::uint32_t duration = account.TotalDuration.load();
    // Differences in the counters' own width: they only grow.
    PendingTotals.Add(account.AccountID,
                      static_cast<std::uint32_t>(blocked - account.StoredBlockMessageNo),
                      static_cast<std::uint32_t>(messages - account.StoredMessageNo),
                      static_cast<std::uint32_t>(duration - account.StoredDuration));
    account.StoredBlockMessageNo = blocked;
    account.StoredMessageNo = messages;
    account.StoredDuration = duration;
}

void TIMRobots::WriteTotals(TIMAccount& account) {
    CollectTotals(account);
    PendingTotals.Write(Db);
}

void TIMRobots::WakeTotalsWriter() {
    {
        std::lock_guard guard(TotalsLock);
        TotalsDue = true;
    }
    TotalsWake.notify_one();
}

void TIMRobots::TotalsWriter(std::stop_token stop) {
    std::unique_ptr<TIMDatabase> writer;
    bool failing = false;
    while (true) {
        {
            std::unique_lock guard(TotalsLock);
            if (!TotalsWake.wait(guard, stop, [this] { return TotalsDue; })) return;
            TotalsDue = false;
        }
        try {
            if (!writer) writer = Db.OpenForBatches();
            PendingTotals.Write(*writer);
            if (std::exchange(failing, false))
                Log.Log("The robots' totals are written again", TLogSeverity::Event);
        } catch (const std::exception& e) {
            // Told once per outage; the totals wait for the next write.
            if (!std::exchange(failing, true))
                Log.Log(std::string("The robots' totals are not written; they are kept for the "
                                    "next try: ") +
                            e.what(),
                        TLogSeverity::Error);
        }
    }
}

void TIMRobots::ScheduleTotals() {
    TotalsTimer.expires_after(std::chrono::seconds(std::max<int>(1, Config.Watcher.SaveInterval)));
    TotalsTimer.async_wait([this](const std::error_code& ec) {
        if (ec || !IsStarted) return;
        // Counts every time; the seconds online of every robot (which grow for all of them)
        // every few times, so an idle fleet does not rewrite every account each interval.
        const bool everyone = ++TotalsTicks % kDurationEvery == 0;
        for (auto& item : Robots) {
            TIMAccount& account = item->Account();
            if (everyone || account.TotalMessageNo.load() != account.StoredMessageNo ||
                account.TotalBlockMessageNo.load() != account.StoredBlockMessageNo)
                CollectTotals(account);
        }
        if (PendingTotals.Waiting() != 0) WakeTotalsWriter();
        ScheduleTotals();
    });
}

std::string TIMRobots::StatusLine(const TIMAccount& account, TDateTime now) {
    return FormatStatusLine(
        {account.RobotID, account.Owner, account.ProviderType, account.State.load(),
         account.TotalMessageNo.load(), account.TotalBlockMessageNo.load(),
         WholeSecondsBetween(account.CreateTime, now) + std::int64_t{account.TotalDuration.load()},
         account.NextAttempt.load(), account.ProviderName});
}

void TIMRobots::PublishStatus() {
    SharedList->Lines.clear();
    const TDateTime now = DateTimeNow();
    // Lines past the block's room would be cut anyway; with many robots, building them all five
    // times a second is most of an idle host's work.
    const std::size_t room = kStatusBlockSize - kStatusBlockOffset - 1;
    std::size_t used = 0;
    for (const auto& item : Robots) {
        std::string line = StatusLine(item->Account(), now);
        used += line.size() + 2;
        if (used > room) break;
        SharedList->Lines.push_back(std::move(line));
    }
    if (!Robots.empty()) SharedList->WriteLines(kStatusBlockOffset);
}

void TIMRobots::ScheduleStatus() {
    StatusTimer.expires_after(kStatusPeriod);
    StatusTimer.async_wait([this](const std::error_code& ec) {
        if (ec || !IsStarted) return;
        try {
            PublishStatus();
        } catch (const std::exception& e) {
            Log.Log(std::string("Error publishing the status: ") + e.what(), TLogSeverity::Error);
        }
        ScheduleStatus();
    });
}

void TIMRobots::ScheduleIdle() {
    IdleTimer.expires_after(kIdlePeriod);
    IdleTimer.async_wait([this](const std::error_code& ec) {
        if (ec || !IsStarted) return;
        if (Watcher) Watcher->OnIdle();
        ScheduleIdle();
    });
}

}  // namespace vesk
