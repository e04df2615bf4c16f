#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "conversation/f_IMNode.hpp"
#include "core/f_IMUserGate.hpp"
#include "storage/DateTime.hpp"
#include "storage/FileLock.hpp"
#include "storage/Logger.hpp"
#include "storage/f_IMDatabase.hpp"
#include "storage/f_IMStore.hpp"

namespace vesk {

// Flush modes.
inline constexpr std::uint8_t fmAll = 0;   // write and forget every user
inline constexpr std::uint8_t fmIdle = 1;  // only users silent for TimeoutFlush minutes

// The name of the lock held while users are written; shared with every process on the home.
inline constexpr const char* kFlushLockName = "F157D073-E043-4218-AF44-5289B64DD844";

// The flood limit and the bounds the watcher works by.
struct TIMWatcherLimits {
    // 0: no flood limit; 1: the adaptive interval; 2: the fixed interval MIntervalRecMsg.
    std::uint8_t RestrictionMsg = 1;
    double MIntervalRecMsg = 0;  // seconds
    // The adaptive interval: DelayMsg seconds per LimitMsg messages a second of all robots.
    std::uint8_t DelayMsg = 2;
    std::uint8_t LimitMsg = 10;
    std::uint8_t TimeoutIdle = 1;   // minutes between two idle cycles
    std::uint8_t TimeoutFlush = 2;  // minutes of silence after which a user leaves memory
    // Answers a minute each way above which a conversation is cut; 0: no limit.
    std::uint16_t ConversationLimit = 20;
    std::uint32_t UserLimit = 100000;  // users in memory; 0: no limit
    std::uint16_t SaveInterval = 10;   // seconds between two saves of the changed users
};

// What the watcher counts for the whole process besides its users, kept (and saved) by its
// owner: the messages received and blocked, and the adaptive interval it works out.
struct TIMWatcherTotals {
    std::atomic<std::uint32_t>& MessageNo;
    std::atomic<std::uint32_t>& BlockMessageNo;
    std::atomic<double>& AIntervalRecMsg;
};

// One user as stored in table Users, and what the totals gained since the row before: the part
// the saver adds to the stored row.
struct TUserRow : TUserRecord {
    std::int32_t AddDuration = 0;
    std::int32_t AddBlockMessageNo = 0;
    std::int32_t AddMessageNo = 0;
};

// Keeps every user who is talking to a robot in memory, admits or blocks each message by the
// flood limit, counts messages, and stores users in table Users. One watcher serves every robot;
// its in-memory work is serialised by one lock.
//
// The database work never runs on the caller of CheckUser or OnIdle: a saver thread of its own,
// on its own database connection (WAL journal), writes every SaveInterval seconds the users whose
// records changed and the users who fell silent, one transaction per batch. A user waiting to be
// written is found in memory, so a new session never reads a stale row.
class TIMWatcher : public TIMUserGate {
  public:
    using TClock = std::function<TDateTime()>;

    // flushLockFile: the file locked while users are written (the home's
    // "data/<kFlushLockName>.lock"). clock: local time, replaceable in tests.
    TIMWatcher(TIMDatabase& database, const TIMWatcherLimits& limits, TIMWatcherTotals totals,
               TLogSink& log, const std::string& flushLockFile, TClock clock = DateTimeNow);
    ~TIMWatcher() override;

    // Messages from a robot of this service are never admitted (two robots would answer each
    // other for ever), and a conversation in which both sides answer faster than people type
    // (ConversationLimit) is cut until the user pauses for a minute.
    bool CheckUser(TIMContactInfo& record, TIMAccount& account) override;
    // CheckUser without the database: a user not in memory is counted and admitted at once and
    // looked up by a thread of the watcher; that user's records wait for the answer (a failed
    // lookup is tried again every second) and then go on to next in order.
    TAdmit Admit(TIMTransmitPacketPtr& packet, TIMAccount& account,
                 const TIMBufferPtr& next) override;
    void Answered(const TIMContactInfo& record, TIMAccount& account) override;
    // The ids of this service's robots.
    void SetRobots(const std::vector<std::string>& robotIds);
    bool IsRobot(const std::string& userId) const;
    // The idle cycle; users who fell silent leave memory and are handed to the saver.
    void OnIdle() override;
    // Writes (and forgets) every user (fmAll) or the silent ones (fmIdle), with every change
    // still waiting, on the calling thread.
    void Flush(std::uint8_t mode);
    // Writes the changes of the users in memory and whatever waits, on the calling thread.
    void SaveChanges();

    // Empties (keeps) every line that starts with "_": private predicates do not outlive a
    // session.
    static void ClearPrivate(TStringList& lines);
    // round(rate * delay / limit), halves to even, at most 255; 0 when limit is 0.
    static std::uint8_t AdaptiveInterval(std::uint8_t rate, std::uint8_t delay, std::uint8_t limit);

    std::size_t UserCount() const;

    bool Behind() const override { return LookupBacklog.load() >= kMaxLookups; }
    // Records of one user waiting for the lookup at most; further ones are dropped.
    static constexpr std::size_t kMaxWaiting = 64;
    // Users waiting to be looked up past which the connections that wait on them slow down.
    static constexpr std::size_t kMaxLookups = 1000;

  private:
    TIMNode* FindUser(const std::string& userId);
    TIMNode* FindNode(const std::string& key);  // by the folded id
    // CheckUser with the lock held; with lookups left to the lookup thread when defer is set.
    // seen, when given, is set to the sender's node (null for a robot of the service).
    bool CheckLocked(TIMContactInfo& record, TIMAccount& account, bool defer,
                     TIMNode** seen = nullptr);
    // A user's stored (or waiting) row taken into its node; first: the session's first record.
    void Adopt(TIMNode& node, const TUserRow& known, TIMContactInfo* first);
    void LookupLoop(std::stop_token stop);
    // The exchange of node with the robot, its minute window brought up to now.
    TIMExchange& ExchangeOf(TIMNode& node, const std::string& robotId, TDateTime now);
    // False when the message belongs to a conversation that is (now) cut.
    bool AdmitExchange(TIMNode& node, const TIMContactInfo& record, const TIMAccount& account,
                       TDateTime now);
    // The stored row of a user, by id and provider.
    std::optional<TUserRow> StoredUser(const std::string& userId, std::uint8_t provider);
    // The row a user not in memory has while it waits to be written; null when none waits.
    const TUserRow* WaitingRow(const std::string& key) const;
    TUserRow RowOf(const TIMNode& node) const;
    // Queues node's row for the saver with what its totals gained since the last one, and moves
    // its baseline on (the lock is held). A row still waiting for the same user keeps its gains.
    void HandToSaver(const std::string& key, TIMNode& node);
    // Puts rows back in front of the saver after a failed write; a newer row of the same user
    // takes their gains too (the lock is held).
    void KeepUnwritten(std::map<std::string, TUserRow>& rows);
    // Hands the users of the mode to the saver and forgets them (the lock is held).
    void EvictLocked(std::uint8_t mode);
    // Past UserLimit: forgets the least recently seen users, those already saved first; the
    // others are handed to the saver (the lock is held). keep is never forgotten.
    void MakeRoom(const TIMNode* keep);
    void WriteWaiting();
    void WriteRows(const std::map<std::string, TUserRow>& rows);
    void SaverLoop(std::stop_token stop);
    std::int64_t WholeSeconds(TDateTime from, TDateTime to) const;

    TIMDatabase& Database;
    const TIMWatcherLimits Settings;
    TIMWatcherTotals Totals;
    TLogSink& Log;
    TClock Now;
    mutable std::mutex Lock;
    std::map<std::string, std::unique_ptr<TIMNode>> Users;  // by case-folded user id
    TDateTime LastFlush;
    TDateTime LastIdle;
    std::uint32_t MessageCount = 0;
    bool InIdle = false;
    TIMStore Store;  // lookups: the lookup thread's, or CheckUser's (tests) under Lock
    TFileLock FlushMutex;
    std::set<std::string> Robots;        // case-folded robot ids of this service
    std::set<std::string> RobotsLogged;  // "robot\nsender" pairs already logged
    bool UserLimitLogged = false;

    // Rows waiting to be written, and the batch being written, by case-folded user id.
    std::map<std::string, TUserRow> Waiting;
    std::map<std::string, TUserRow> Writing;
    std::mutex WriteLock;                 // one batch at a time
    std::unique_ptr<TIMDatabase> Writer;  // the saver's own connection, opened on first use
    std::condition_variable_any SaverWake;
    bool SaveAsked = false;
    // Users to look up (case-folded key, id, provider), for the lookup thread.
    struct TLookup {
        std::string Key, UserID;
        std::uint8_t Provider = 0;
    };
    std::deque<TLookup> Lookups;
    std::atomic<std::size_t> LookupBacklog{0};  // Lookups.size(), read without the lock
    std::condition_variable_any LookupWake;
    bool LookupFailing = false;
    std::jthread Saver;  // last: start once everything above exists
    std::jthread Looker;
};

}  // namespace vesk
