/*
 * Runs the robots from start to stop. Start reads the active accounts, builds the queues and the
 * workers that share them, then starts one connection per account on the given io_context. While
 * it runs, two timers re-arm themselves: one publishes status lines to shared memory, the other
 * gives the watcher its idle turn. Teardown goes against the flow of the packets: producers stop
 * first, then the workers, and last the objects they point at. IsStarted guards against a second
 * start and tells Reload and the timer handlers whether there is anything to work on.
 */
#include "core/f_IMRobots.hpp"

#include <cmath>
#include <mutex>

#include "aiml/f_IMAlice.hpp"
#include "conversation/f_IMBroadcast.hpp"
#include "conversation/f_IMProcess.hpp"
#include "conversation/f_IMWatcher.hpp"
#include "scripting/f_IMPythonScript.hpp"
#include "scripting/f_IMWebService.hpp"
#include "storage/FileLock.hpp"
#include "storage/Logger.hpp"
#include "storage/ProgramDir.hpp"
#include "storage/f_IMConsts.hpp"
#include "storage/f_IMCryptography.hpp"
#include "storage/f_IMDatabase.hpp"
#include "storage/f_IMGeneralInfo.hpp"
#include "storage/f_SharedMemory.hpp"

namespace vesk {
namespace {

// The timer is armed again only after a publication has ended, so a slow one delays the next and
// the two never overlap.
constexpr auto kStatusPeriod = std::chrono::milliseconds(200);
// The watcher's housekeeping; its own minute test decides when a cycle really runs.
constexpr auto kIdlePeriod = std::chrono::seconds(1);

// How long the stop waits for a worker busy in operator code (a script, a plug-in) before it
// leaves it behind, so that the users are saved and the process ends in time anyway.
constexpr auto kWorkerStopTime = std::chrono::seconds(5);

// A TDateTime counts days, so the difference times 86400000 is milliseconds. Rounding to whole
// milliseconds comes before the division, else floating-point noise could lose a second: a span of
// 1.9999999 s becomes 2000 ms and gives 2, not 1. The division itself cuts off: 2999 ms gives 2.
std::int64_t WholeSecondsBetween(TDateTime from, TDateTime to) {
    return std::llround((to - from) * 86400000.0) / 1000;
}

// Keeps an object alive until the process ends: a thread left behind still runs inside it.
template <typename T>
void KeepForever(std::unique_ptr<T> object) {
    // Statics of a template belong to one T, so each kind of object has its own lock and list.
    static std::mutex lock;
    // Never destroyed on purpose (no destructor may run under that thread at exit).
    static auto* const kept = new std::vector<std::shared_ptr<void>>();
    std::lock_guard guard(lock);
    // The shared_ptr<void> still knows how to delete a T, but as the list itself is never freed,
    // that deleter does not run. A null object only adds an empty entry.
    kept->push_back(std::shared_ptr<T>(std::move(object)));
}

}  // namespace

// The database and the network stay untouched until Start. SharedList reads the member Options, so
// Options has to be declared before it in the class: members are initialised in the order of their
// declaration.
TIMRobots::TIMRobots(asio::io_context& io, std::uint8_t runMode, TIMRobotsOptions options)
    : Io(io),
      RunMode(runMode),
      Options(std::move(options)),
      StatusTimer(io),
      IdleTimer(io),
      SharedList(std::make_unique<TSharedMemStringList>(
          Options.StatusBlockName.empty() ? StatusBlockName(ProgramDir()) : Options.StatusBlockName,
          kStatusBlockSize)) {}

// ServiceBuffer is the first thing Start makes, so a set one with IsStarted still false marks a
// start that threw halfway.
TIMRobots::~TIMRobots() {
    // Whatever the run mode says now, a manager tears down what it made.
    if (IsStarted || ServiceBuffer) {
        // An exception leaving a destructor would end the process, so it is logged instead.
        try {
            Teardown();
        } catch (const std::exception& e) {
            IMLog(std::string("Error while stopping the robots: ") + e.what(), 1);
        }
    }
}

// The early returns come before anything is built, so a refused start leaves nothing to tear down:
// already started, no active account, or a run mode in the settings that is not this manager's.
bool TIMRobots::Start() {
    if (IsStarted) return false;
    {
        // The scope releases this query before the workers are built; LoadAccounts runs the same
        // SQL again with its own.
        TIMQueryPtr query = IMDatabase->NewQuery();
        IMDatabase->PrepareSQL(*query, SQLActiveAccounts);
        query->Open();
        if (query->IsEmpty()) return false;
    }
    if (IMGeneralInfo->RunMode != RunMode) return false;

    // Read once, so all the queues of this run get the same limit.
    const std::size_t queueLimit = IMGeneralInfo->QueueLimit;
    ServiceBuffer = NewBuffer(queueLimit, "the web-service queue");
    WebService = std::make_unique<TIMWebService>(ServiceBuffer, IMGeneralInfo->WeatherWsdlUrl,
                                                 IMGeneralInfo->WeatherNamespace);
    AliceBuffer = NewBuffer(queueLimit, "the AIML queue");
    Alice = std::make_unique<TIMAlice>(AliceBuffer);
    DispatchBuffer = NewBuffer(queueLimit, "the dispatch queue");
    Watcher = std::make_unique<TIMWatcher>(*IMDatabase, *IMGeneralInfo);
    Broadcasts = std::make_unique<TIMBroadcasts>(*IMDatabase);
    // The callback holds a plain pointer to Broadcasts, which therefore must be made before the
    // dispatcher and outlive it. Teardown keeps to this even for a dispatcher it leaves behind.
    Dispatcher = std::make_unique<TIMProcess>(
        DispatchBuffer, AliceBuffer, ServiceBuffer, MakeScript(),
        [broadcasts = Broadcasts.get()](TIMBufferPtr sendBuffer, const std::string& text,
                                        const std::string& owner, const std::string& robotId,
                                        std::uint8_t provider) {
            broadcasts->Start(std::move(sendBuffer), text, owner, robotId, provider);
        });
    LoadAccounts();

    TIMCoreOptions core;
    core.EncryptLibrary = Options.EncryptLibrary;
    core.UserTimerInterval = IMGeneralInfo->UserTimerInterval;
    // Zero or a negative setting keeps the default step timeout of TIMCoreOptions.
    if (const auto seconds = IMGeneralInfo->NetworkTimeout.load(); seconds > 0)
        core.StepTimeout = std::chrono::seconds(seconds);
    for (std::size_t i = 0; i < Robots.size(); ++i) {
        // Spreads the logins out: with a gap of 2 s the first three robots get delays of 0, 2 and
        // 4 s.
        core.StartDelay = Options.LoginGap * static_cast<int>(i);
        Robots[i]->Start(Io, core);
        if (TIMCore* connection = Robots[i]->Connection())
            connection->SendBuffer()->SetLimit(queueLimit,
                                               "the send queue of " + Robots[i]->Account().RobotID);
    }

    // Set before the timers are armed, as their handlers give up while it is false.
    IsStarted = true;
    ScheduleStatus();
    ScheduleIdle();
    SharedList->Clear();
    try {
        // The shared lock is held for as long as the robots run, and Teardown lets it go. Failing
        // to get it affects the status display, not the robots, so the start goes on.
        PublishLock = std::make_unique<TFileLock>(StatusLockFile(ProgramDir()));
        PublishLock->LockShared();
    } catch (const std::exception& e) {
        IMLog(std::string("vesk status will not see these robots: ") + e.what(), 1);
    }
    IMLog("Robots Started", 0);
    // The list can be empty here if the accounts went inactive after the first query. IsStarted is
    // set even then, so Stop still has work to do.
    return !Robots.empty();
}

// Start and Reload both come here, so a reload also picks up the present ScriptTimeout. A script
// from the factory is returned as it is, without that limit.
std::unique_ptr<TIMScript> TIMRobots::MakeScript() const {
    if (Options.ScriptFactory) return Options.ScriptFactory();
    auto python = std::make_unique<TIMPythonScript>();
    python->SetTimeLimit(std::chrono::seconds(IMGeneralInfo->ScriptTimeout));
    return python;
}

// The new script is built and checked before the old one is given up. One that fails ends as a
// null pointer, while the AIML bot and the dispatcher are still told to reload.
void TIMRobots::Reload() {
    if (!IsStarted) return;
    IMLog("Reloading the script, the AIML bot and the plug-in", 0);
    std::unique_ptr<TIMScript> script;
    try {
        script = MakeScript();
        // A script can fail in two ways, by an error text or by an exception; both end in the same
        // state.
        if (const std::string problem = script->LoadError(); !problem.empty()) {
            IMLog("Script not reloaded, the old one stays: " + problem, 1);
            script.reset();
        }
    } catch (const std::exception& e) {
        IMLog(std::string("Script not reloaded, the old one stays: ") + e.what(), 1);
        script.reset();
    }
    if (Alice) Alice->Reload();
    if (Dispatcher) Dispatcher->Reload(std::move(script));
}

// Makes one item per row. It needs Watcher and DispatchBuffer to exist already, since every item
// is given both.
void TIMRobots::LoadAccounts() {
    TIMQueryPtr query = IMDatabase->NewQuery();
    IMDatabase->PrepareSQL(*query, SQLActiveAccounts);
    for (query->Open(); !query->Eof(); query->Next()) {
        auto account = std::make_unique<TIMAccount>();
        account->AccountID = static_cast<std::int32_t>(query->FieldAsInteger("accountid"));
        account->RobotID = query->FieldAsString("Robotid");
        account->Password = ReadStoredPassword(*query, "password");
        account->Status = query->FieldAsString("status");
        account->Host = query->FieldAsString("host");
        account->Port = query->FieldAsString("port");
        account->Owner = query->FieldAsString("owner");
        account->Invisiable = query->FieldAsBoolean("invisiable");
        account->HttpProxy = query->FieldAsBoolean("httpproxy");
        account->HttpProxyHost = query->FieldAsString("httpproxyhost");
        account->HttpProxyPort = query->FieldAsString("httpproxyport");
        account->ProviderType = static_cast<std::uint8_t>(query->FieldAsInteger("providertype"));
        account->ProviderName = query->FieldAsString("name");
        account->ProtocolVersion =
            static_cast<std::uint16_t>(query->FieldAsInteger("protocolversion"));
        account->SocksProxy = query->FieldAsBoolean("socksproxy");
        account->SocksProxyHost = query->FieldAsString("socksproxyhost");
        account->SocksProxyPort = query->FieldAsString("socksproxyport");
        account->SocksProxyVer = static_cast<std::uint8_t>(query->FieldAsInteger("socksproxyver"));
        account->SocksProxyAuth = query->FieldAsBoolean("socksproxyauth");
        account->SocksProxyUsername = query->FieldAsString("socksproxyusername");
        account->SocksProxyPassword = ReadStoredPassword(*query, "socksproxypassword");
        // The counters go on from the stored values, so WriteTotals can write them back as full
        // sums rather than as this run's share.
        account->TotalBlockMessageNo =
            static_cast<std::uint32_t>(query->FieldAsInteger("totalblockmessageno"));
        account->TotalMessageNo =
            static_cast<std::uint32_t>(query->FieldAsInteger("totalmessageno"));
        account->TotalDuration = static_cast<std::uint32_t>(query->FieldAsInteger("totalduration"));
        // WriteTotals counts this run's duration from here.
        account->LoadTime = DateTimeNow();
        Robots.push_back(
            std::make_unique<TIMRobotItem>(std::move(account), Watcher.get(), DispatchBuffer));
    }
}

// With a changed run mode the robots keep running and the caller gets false; the destructor makes
// no such test.
bool TIMRobots::Stop() {
    if (IMGeneralInfo->RunMode != RunMode) return false;
    Teardown();
    return true;
}

// Start may have thrown at any point, so pointers are tested before use, and a failure in saving
// is logged so that the remaining steps still run.
void TIMRobots::Teardown() {
    StatusTimer.cancel();
    IdleTimer.cancel();

    // Producers first: broadcasts and connections push nothing once stopped, and every
    // connection's send queue is closed, so a packet still with a worker is dropped on its way
    // back instead of reaching a connection that is gone.
    if (Broadcasts) Broadcasts->StopAll();
    for (auto& item : Robots) {
        item->Stop();
        // Caught for each robot, so one failed write does not cost the others their totals.
        try {
            WriteTotals(item->Account());
        } catch (const std::exception& e) {
            IMLog("Error writing the totals of " + item->Account().RobotID + ": " + e.what(), 1);
        }
    }
    // Then the consumers, each waited for, so none still holds a packet. The dispatcher runs
    // operator code that may never return: it gets a deadline, then it is left behind.
    if (Dispatcher && !Dispatcher->StopBefore(std::chrono::steady_clock::now() + kWorkerStopTime)) {
        IMLog("The dispatcher did not stop within " + std::to_string(kWorkerStopTime.count()) +
                  " s (a script or plug-in call does not return); it is left behind",
              1);
        // The move leaves Dispatcher null, so the reset below does nothing in this case.
        KeepForever(std::move(Dispatcher));
        // The dispatcher may still start broadcasts through it.
        KeepForever(std::move(Broadcasts));
    }
    // The dispatcher feeds the AIML and web-service queues, so it goes before their workers. Each
    // queue is closed after its worker has gone; a dispatcher left behind still shares them, and a
    // closed queue drops what is pushed on it.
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
            IMLog(std::string("Error writing the users: ") + e.what(), 1);
        }
    }
    // The items were given a plain pointer to the watcher, so they go before it.
    Robots.clear();
    Broadcasts.reset();
    Watcher.reset();
    DispatchBuffer.reset();
    AliceBuffer.reset();
    ServiceBuffer.reset();

    IsStarted = false;
    SharedList->Clear();
    PublishLock.reset();
    IMLog("Robots Stoped", 0);
}

// Adds the seconds since LoadTime to the stored duration: 1000 s stored and 60 s of running give
// 1060. Call it once per loaded account, as a second call would add the same span again.
void TIMRobots::WriteTotals(TIMAccount& account) {
    account.TotalDuration +=
        static_cast<std::uint32_t>(WholeSecondsBetween(account.LoadTime, DateTimeNow()));
    TIMQueryPtr query = IMDatabase->NewQuery();
    IMDatabase->PrepareSQL(
        *query, SQLUpdateAccountTotals,
        {{"accountid", std::int64_t{account.AccountID}},
         {"totalblockmessageno", std::int64_t{account.TotalBlockMessageNo.load()}},
         {"totalmessageno", std::int64_t{account.TotalMessageNo.load()}},
         {"totalduration", std::int64_t{account.TotalDuration.load()}}});
    query->Execute();
}

// The fields are robot, owner, provider type, state, messages, blocked messages and seconds, as in
// "robot1,admin,1,2,15,0,3600". The seconds are those since CreateTime plus the total so far: 100
// + 3500 here.
std::string TIMRobots::StatusLine(const TIMAccount& account, TDateTime now) {
    const std::int64_t seconds =
        WholeSecondsBetween(account.CreateTime, now) + std::int64_t{account.TotalDuration.load()};
    // An eighth field while the robot waits to try again: `vesk status` shows when.
    const std::int64_t next = account.NextAttempt.load();
    return account.RobotID + "," + account.Owner + "," + std::to_string(account.ProviderType) +
           "," + std::to_string(account.State.load()) + "," +
           std::to_string(account.TotalMessageNo.load()) + "," +
           std::to_string(account.TotalBlockMessageNo.load()) + "," + std::to_string(seconds) +
           (next > 0 ? "," + std::to_string(next) : "");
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
        // Each line is counted with two bytes on top. The first that does not fit ends the list,
        // even if a later one would: with room for 100 bytes, lines of 60, 50 and 10 bytes give
        // 62, then 114, and only the first is published.
        used += line.size() + 2;
        if (used > room) break;
        SharedList->Lines.push_back(std::move(line));
    }
    if (!Robots.empty()) SharedList->WriteLines(kStatusBlockOffset);
}

// A wait fires once, so the handler arms the next one itself. An exception is caught inside it,
// else a single failed publication would break the chain.
void TIMRobots::ScheduleStatus() {
    StatusTimer.expires_after(kStatusPeriod);
    StatusTimer.async_wait([this](const std::error_code& ec) {
        // A handler already queued when the timer is cancelled gets no error code, hence the
        // second test.
        if (ec || !IsStarted) return;
        try {
            PublishStatus();
        } catch (const std::exception& e) {
            IMLog(std::string("Error publishing the status: ") + e.what(), 1);
        }
        ScheduleStatus();
    });
}

// The same chain as in ScheduleStatus. It gives the watcher its turn even when no robot has
// traffic.
void TIMRobots::ScheduleIdle() {
    IdleTimer.expires_after(kIdlePeriod);
    IdleTimer.async_wait([this](const std::error_code& ec) {
        if (ec || !IsStarted) return;
        if (Watcher) Watcher->OnIdle();
        ScheduleIdle();
    });
}

}  // namespace vesk
