#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <asio.hpp>

#include "conversation/f_IMWatcher.hpp"
#include "core/PeriodicSchedule.hpp"
#include "core/f_IMBuffer.hpp"
#include "robots/AccountTotals.hpp"
#include "robots/RobotsConfig.hpp"
#include "robots/f_IMRobotItem.hpp"
#include "scripting/f_IMScript.hpp"
#include "storage/Logger.hpp"
#include "storage/f_IMFleetStatus.hpp"
#include "storage/f_IMStore.hpp"

namespace vesk {

class TIMAlice;
class TIMBroadcasts;
class TIMProcess;
class TIMWebService;
class TFileLock;
class TSharedMemStringList;

// Makes the operator's script host; empty means the Python host on the home's script.
using TScriptFactory = std::function<std::unique_ptr<TIMScript>()>;

// Starts and stops the whole messaging machinery as one unit, on the host's io_context: the
// workers (web service, chat engine, dispatcher), the user watcher and one connection per active
// account, each made with its part of the configuration; publishes one status line per robot
// every 200 ms. Works on the database it is given and logs to the log it is given; the watcher
// counts the process totals into totals. Start, Stop and the destructor run on the io_context's
// thread (or while it is not running).
class TIMRobots {
  public:
    // hostMode: the host this manager belongs to; it runs robots only when the configuration's
    // RunMode is that host. config must outlive the manager.
    TIMRobots(asio::io_context& io, std::uint8_t hostMode, const TRobotsConfig& config,
              TIMDatabase& database, TLogSink& log, TIMWatcherTotals totals,
              TScriptFactory scriptFactory = {});
    // Stops the robots if they still run.
    ~TIMRobots();
    TIMRobots(const TIMRobots&) = delete;
    TIMRobots& operator=(const TIMRobots&) = delete;

    // True when at least one robot was started; false when already started, when no account is
    // active, or when RunMode is another host's. A database or decryption failure throws; a later
    // Stop releases what was made.
    bool Start();
    // False when RunMode is another host's. Writes totals, stops the connections and workers in
    // an order where no packet reaches a released queue, then writes every user.
    bool Stop();
    bool Started() const { return IsStarted; }

    // Reads the script, the AIML bot and the plug-in again while the robots keep their
    // connections; each takes over between two messages. A new script or bot that fails to load
    // is logged and the old one stays. Then takes in the accounts, read on a thread of its own
    // (a fleet's instance leaves that to its rounds). While the robots are stopped it starts them
    // when there is now an active account. The chat engine is built with aiml from now on
    // (vesk.conf read again).
    void Reload(const TAIEngineSettings& aiml);

    // What TakeInRows changed.
    struct TAccountChanges {
        int Started = 0, Stopped = 0, Reconnected = 0;
    };
    // Takes in the active accounts as read elsewhere (on a thread of their own, or by a fleet's
    // round on its connection), added, removed, deactivated or edited since they were loaded: a
    // new active account is started, a removed or inactive one stopped, an edited one (password,
    // provider, status text, ...) reconnects with the new values. The other robots are not
    // touched. A stopped robot whose row changed keeps no totals (the edit reset them). Nothing
    // here waits on the database.
    TAccountChanges TakeInRows(std::vector<TActiveAccount> fresh);

    // A fleet's instance runs only the accounts whose lease it holds: with a set, Start and
    // TakeInRows run the active accounts in it and no other; without one (a single
    // machine), every active account.
    void SetAllowedAccounts(std::optional<std::set<std::int64_t>> ids) { Allowed = std::move(ids); }
    // A fleet's instance: runs exactly the active accounts of rows among ids (the workers start
    // with the first call); a robot whose account left ids logs out. Nothing waits on the
    // database: rows were read by the caller, the totals are kept for the totals' writer.
    TAccountChanges RunAccounts(std::set<std::int64_t> ids, std::vector<TActiveAccount> rows);
    // Every robot's lease is confirmed until then (steady clock ticks): see TIMCore::RenewLease.
    void RenewLeases(std::chrono::steady_clock::rep until);
    // Logs out every robot whose account is not in ids at once, without the database (a fleet's
    // fence runs while it may be unreachable); their totals wait for the totals' writer. The
    // number logged out.
    int KeepOnly(const std::set<std::int64_t>& ids);

    // What a fleet's status shows of each robot.
    std::vector<TFleetRobotState> States() const;

    void LoadAccounts();
    // Keeps what the account counted since the last time for the totals' writer (in memory).
    void CollectTotals(TIMAccount& account);
    // Collects the account's totals and writes everything waiting, on this thread.
    void WriteTotals(TIMAccount& account);
    // Totals counted and not written yet.
    const TAccountTotals& UnwrittenTotals() const { return PendingTotals; }
    void PublishStatus();
    // The status line of one account: id,owner,provider,state,messages,blocked,seconds.
    static std::string StatusLine(const TIMAccount& account, TDateTime now);

    const std::vector<std::unique_ptr<TIMRobotItem>>& Items() const { return Robots; }
    // The dispatcher while started (the watchdog asks it whether it makes progress); else null.
    const TIMProcess* DispatcherThread() const { return Dispatcher.get(); }
    // The shared queues by name (null while stopped), for the metrics.
    std::vector<std::pair<const char*, const TIMBuffer*>> Queues() const {
        return {{"dispatch", DispatchBuffer.get()},
                {"aiml", AliceBuffer.get()},
                {"service", ServiceBuffer.get()}};
    }

  private:
    std::unique_ptr<TIMAccount> MakeAccount(const TActiveAccount& row) const;
    TIMCoreOptions CoreOptions() const;
    // The queues, the workers, the schedule and the pacer; then (FinishStart) the timers.
    void StartWorkers();
    void FinishStart();
    void StartItem(std::size_t index);
    // Removes robot index (already stopped) with its row.
    void EraseItem(std::size_t index);
    // Gives the watcher and the broadcasts the ids of every active account: robots do not answer
    // each other, whether run here or (in a fleet) by another instance.
    void ShareRobotIds(const std::vector<TActiveAccount>& accounts);
    bool IsAllowed(std::int64_t accountId) const { return !Allowed || Allowed->count(accountId); }
    void Teardown();
    void ScheduleStatus();
    void ScheduleIdle();
    // Reads the active accounts on a thread of its own, then takes them in on the io_context's
    // thread (a reload: the connections never wait on the database).
    void ReadAccountsAside();
    // Every SaveInterval: the robots' totals to the totals' writer.
    void ScheduleTotals();
    void TotalsWriter(std::stop_token stop);
    void WakeTotalsWriter();
    std::unique_ptr<TIMScript> MakeScript() const;

    asio::io_context& Io;
    std::uint8_t HostMode;
    const TRobotsConfig& Config;
    TIMDatabase& Db;
    TLogSink& Log;
    TIMWatcherTotals Totals;
    TScriptFactory ScriptFactory;
    TAIEngineSettings Aiml;  // the configuration's, until a reload reads vesk.conf again
    bool IsStarted = false;

    TIMBufferPtr ServiceBuffer;
    std::unique_ptr<TIMWebService> WebService;
    TIMBufferPtr AliceBuffer;
    std::unique_ptr<TIMAlice> Alice;
    TIMBufferPtr DispatchBuffer;
    std::unique_ptr<TIMWatcher> Watcher;
    std::unique_ptr<TIMBroadcasts> Broadcasts;
    std::unique_ptr<TIMProcess> Dispatcher;
    std::vector<std::unique_ptr<TIMRobotItem>> Robots;
    std::vector<TActiveAccount> Rows;  // the row each robot was made from, index for index
    std::optional<std::set<std::int64_t>> Allowed;

    // Runs every robot's user timer and keep-alive from one timer.
    TScheduleTimerPtr RobotTimers;
    TReadThrottlePtr ReadThrottle;  // one look at the watcher for every robot waiting on it
    TLoginPacerPtr Pacer;
    asio::steady_timer StatusTimer;
    asio::steady_timer IdleTimer;
    asio::steady_timer TotalsTimer;
    // The seconds online are collected every this many intervals (a crash loses at most that).
    static constexpr int kDurationEvery = 6;
    int TotalsTicks = 0;
    TAccountTotals PendingTotals;
    std::mutex TotalsLock;  // TotalsDue
    std::condition_variable_any TotalsWake;
    bool TotalsDue = false;
    std::jthread TotalsThread;  // writes PendingTotals on a connection of its own
    // A reload's reading of the accounts; what it posts runs only while ReaderAlive lives.
    std::jthread AccountReader;
    std::shared_ptr<int> ReaderAlive = std::make_shared<int>(0);
    bool Reading = false, ReadAgain = false;  // the io_context's thread's own
    std::unique_ptr<TSharedMemStringList> SharedList;
    std::unique_ptr<TFileLock> PublishLock;  // held while the robots run (see StatusLockFile)
};

}  // namespace vesk
