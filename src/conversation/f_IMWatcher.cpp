#include "conversation/f_IMWatcher.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include "storage/Metrics.hpp"
#include "storage/TextCase.hpp"
#include "storage/f_IMConsts.hpp"

namespace vesk {
namespace {

TStringList LinesOf(const std::string& text) {
    TStringList lines;
    SetListText(lines, text);
    return lines;
}

}  // namespace

TIMWatcher::TIMWatcher(TIMDatabase& database, const TIMWatcherLimits& limits,
                       TIMWatcherTotals totals, TLogSink& log, const std::string& flushLockFile,
                       TClock clock)
    : Database(database),
      Settings(limits),
      Totals(totals),
      Log(log),
      Now(std::move(clock)),
      Store(database, kWithoutPasswords),
      FlushMutex(flushLockFile),
      Saver([this](std::stop_token stop) { SaverLoop(stop); }),
      Looker([this](std::stop_token stop) { LookupLoop(stop); }) {
    Totals.AIntervalRecMsg = 0;
    LastIdle = LastFlush = Now();
}

TIMWatcher::~TIMWatcher() {
    Looker.request_stop();
    if (Looker.joinable()) Looker.join();
    Saver.request_stop();
    if (Saver.joinable()) Saver.join();
    // Users already out of memory are written; the ones still in memory are not (the owner
    // flushes them first when it wants them kept).
    try {
        WriteWaiting();
    } catch (const std::exception& e) {
        Log.Log(std::string("Error writing the users: ") + e.what(), TLogSeverity::Error);
    }
}

std::int64_t TIMWatcher::WholeSeconds(TDateTime from, TDateTime to) const {
    // TDateTime counts days, so the difference is rounded to milliseconds before it is cut to
    // seconds. Without the rounding, a minute computed as 59.9999999 s would count as 59; a pause
    // of 59.9 s still gives 59.
    return std::llround((to - from) * 86400000.0) / 1000;
}

std::size_t TIMWatcher::UserCount() const {
    std::lock_guard guard(Lock);
    return Users.size();
}

TIMNode* TIMWatcher::FindUser(const std::string& userId) {
    return FindNode(Utf8Fold(userId));
}

TIMNode* TIMWatcher::FindNode(const std::string& key) {
    auto it = Users.find(key);
    return it == Users.end() ? nullptr : it->second.get();
}

std::optional<TUserRow> TIMWatcher::StoredUser(const std::string& userId, std::uint8_t provider) {
    std::optional<TUserRecord> stored = Store.LoadUser(userId, provider);
    if (!stored) return std::nullopt;
    TUserRow row;
    static_cast<TUserRecord&>(row) = std::move(*stored);
    return row;
}

void TIMWatcher::SetRobots(const std::vector<std::string>& robotIds) {
    std::lock_guard guard(Lock);
    Robots.clear();
    for (const auto& id : robotIds) Robots.insert(Utf8Fold(id));
}

bool TIMWatcher::IsRobot(const std::string& userId) const {
    std::lock_guard guard(Lock);
    return Robots.count(Utf8Fold(userId)) != 0;
}

// Finds or starts the counts of messages and answers between this user and one robot. The first
// call 60 s or more after the window's start resets both. The reference is good only until the
// next call for this node, which may add or erase entries.
TIMExchange& TIMWatcher::ExchangeOf(TIMNode& node, const std::string& robotId, TDateTime now) {
    auto it = std::find_if(node.Exchanges.begin(), node.Exchanges.end(),
                           [&](const TIMExchange& e) { return e.RobotID == robotId; });
    if (it == node.Exchanges.end()) {
        // Exchanges whose window ran out long ago say nothing any more.
        std::erase_if(node.Exchanges, [&](const TIMExchange& e) {
            return !e.Cut && WholeSeconds(e.WindowStart, now) >= 120;
        });
        node.Exchanges.push_back({robotId, now});
        return node.Exchanges.back();
    }
    if (!it->Cut && WholeSeconds(it->WindowStart, now) >= 60) {
        it->WindowStart = now;
        it->In = it->Out = 0;
    }
    return *it;
}

bool TIMWatcher::AdmitExchange(TIMNode& node, const TIMContactInfo& record,
                               const TIMAccount& account, TDateTime now) {
    const std::uint16_t limit = Settings.ConversationLimit;
    if (limit == 0 || (record.Flags & cfOwner) != 0) return true;
    TIMExchange& e = ExchangeOf(node, account.RobotID, now);
    if (e.Cut) {
        // Cut until the other side has been quiet for a whole minute.
        if (WholeSeconds(e.LastIn, now) < 60) {
            e.LastIn = now;
            return false;
        }
        e = {account.RobotID, now};
    }
    e.LastIn = now;
    ++e.In;
    if (e.In <= limit || e.Out <= limit) return true;
    e.Cut = true;
    Log.Log("Conversation of robot " + account.RobotID + " with " + record.UserID +
                " cut: more than " + std::to_string(limit) +
                " answers a minute each way; its messages are dropped until it pauses for a minute",
            TLogSeverity::Error);
    return false;
}

void TIMWatcher::Answered(const TIMContactInfo& record, TIMAccount& account) {
    if (record.UserID.empty() || record.DoNotSend || Settings.ConversationLimit == 0) return;
    if (std::none_of(record.Answers.begin(), record.Answers.end(),
                     [](const std::string& line) { return !line.empty(); }))
        return;
    std::lock_guard guard(Lock);
    TIMNode* node = FindUser(record.UserID);
    if (!node) return;  // someone not talking to the robots (a broadcast's reader)
    ++ExchangeOf(*node, account.RobotID, Now()).Out;
}

bool TIMWatcher::CheckUser(TIMContactInfo& record, TIMAccount& account) {
    if (record.UserID.empty()) return true;
    std::lock_guard guard(Lock);
    return CheckLocked(record, account, false);
}

TIMUserGate::TAdmit TIMWatcher::Admit(TIMTransmitPacketPtr& packet, TIMAccount& account,
                                      const TIMBufferPtr& next) {
    TIMContactInfo& record = *packet->ContactInfo;
    if (record.UserID.empty()) return TAdmit::Pass;
    std::lock_guard guard(Lock);
    TIMNode* node = nullptr;
    if (!CheckLocked(record, account, true, &node)) return TAdmit::Block;
    if (!node || !node->Loading) return TAdmit::Pass;
    if (node->Waiting.size() >= kMaxWaiting) return TAdmit::Block;
    node->Waiting.emplace_back(std::move(packet), next);
    return TAdmit::Later;
}

void TIMWatcher::Adopt(TIMNode& node, const TUserRow& known, TIMContactInfo* first) {
    // What was counted before the row came in stays counted on top of it.
    node.FirstEnter = known.FirstEnter;
    node.LastDuration = known.LastDuration;
    node.TotalBlockMessageNo += known.TotalBlockMessageNo;
    node.TotalMessageNo += known.TotalMessageNo;
    node.TotalDuration = known.TotalDuration;
    // A row still waiting carries its gains to the saver; a stored one is the baseline.
    node.StoredDuration = known.TotalDuration;
    node.StoredBlockMessageNo = known.TotalBlockMessageNo;
    node.StoredMessageNo = known.TotalMessageNo;
    node.Provider = known.Provider;
    {
        std::lock_guard lines(node.AliceInfo->Lock);
        node.AliceInfo->Lines = LinesOf(known.AliceInfo);
        ClearPrivate(node.AliceInfo->Lines);
    }
    node.VeskInfo = LinesOf(known.VeskInfo);
    ClearPrivate(node.VeskInfo);
    if (first) first->Introduce = TIntroduce::Known;
}

bool TIMWatcher::CheckLocked(TIMContactInfo& record, TIMAccount& account, bool defer,
                             TIMNode** seen) {
    // Folded once: every table of users is keyed by it, and so is the sender's lane.
    if (record.UserKey.empty()) record.UserKey = Utf8Fold(record.UserID);
    const std::string& key = record.UserKey;
    if (seen) *seen = nullptr;
    if (Robots.count(key) != 0) {
        // Two robots of one service would answer each other without end.
        if (RobotsLogged.insert(Utf8Fold(account.RobotID) + "\n" + key).second)
            Log.Log("Robot " + account.RobotID + ": messages from " + record.UserID +
                    ", a robot of this service, are not answered");
        return false;
    }
    const TDateTime now = Now();
    record.Introduce = TIntroduce::Seen;
    bool passed = true;
    TIMNode* node = FindNode(key);
    if (!node) {
        auto fresh = std::make_unique<TIMNode>();
        fresh->FirstSession = fresh->LastSession = now;
        fresh->UserName = record.UserID;
        fresh->Provider = account.ProviderType;
        fresh->FirstEnter = now;
        record.Introduce = TIntroduce::New;
        // A user still waiting to be written is newer than the stored row.
        std::optional<TUserRow> known;
        if (const TUserRow* waiting = WaitingRow(key)) {
            known = *waiting;
        } else if (defer) {
            fresh->Loading = true;
            Lookups.push_back({key, record.UserID, account.ProviderType});
            LookupBacklog = Lookups.size();
            LookupWake.notify_one();
        } else {
            known = StoredUser(record.UserID, account.ProviderType);
        }
        if (known) Adopt(*fresh, *known, &record);
        node = fresh.get();
        Users.emplace(key, std::move(fresh));
        AdmitExchange(*node, record, account, now);  // a new exchange: always admitted
        if (const std::uint32_t limit = Settings.UserLimit; limit != 0 && Users.size() > limit)
            MakeRoom(node);
    } else {
        const std::int64_t elapsed = WholeSeconds(node->LastSession, now);
        const std::uint8_t mode = Settings.RestrictionMsg;
        passed = mode == 0 || (mode == 1 && elapsed >= Totals.AIntervalRecMsg) ||
                 (mode == 2 && elapsed >= Settings.MIntervalRecMsg) ||
                 (record.Flags & cfOwner) != 0;
        // A cut conversation was logged once when it was cut, not once per message.
        const bool cut = !AdmitExchange(*node, record, account, now);
        if (!passed && !cut) Log.Log("User : " + record.UserID + " block message !");
        passed = passed && !cut;
        if (!passed) {
            ++node->TotalBlockMessageNo;
            ++Totals.BlockMessageNo;
            ++account.TotalBlockMessageNo;
        }
        node->LastSession = now;
    }
    if (MessageCount < UINT32_MAX) ++MessageCount;
    node->Dirty = true;
    ++node->LastMessageNo;
    ++node->TotalMessageNo;
    ++Totals.MessageNo;
    ++account.TotalMessageNo;
    account.Meter.Received(account.RobotID, !passed);
    record.UserInfo = node->AliceInfo;
    if (seen) *seen = node;
    return passed;
}

void TIMWatcher::LookupLoop(std::stop_token stop) {
    std::unique_lock guard(Lock);
    while (!stop.stop_requested()) {
        if (!LookupWake.wait(guard, stop, [this] { return !Lookups.empty(); })) return;
        const TLookup lookup = Lookups.front();
        Lookups.pop_front();
        LookupBacklog = Lookups.size();
        TIMNode* node = FindNode(lookup.Key);
        if (!node || !node->Loading) continue;
        std::optional<TUserRow> known;
        bool found = false;
        guard.unlock();
        try {
            known = StoredUser(lookup.UserID, lookup.Provider);
            found = true;
        } catch (const std::exception& e) {
            // Told once per outage; the user's records wait and the lookup is tried again.
            if (!std::exchange(LookupFailing, true))
                Log.Log("Users are not looked up; their messages wait: " + std::string(e.what()),
                        TLogSeverity::Error);
        }
        guard.lock();
        node = FindNode(lookup.Key);
        if (!node || !node->Loading) continue;
        if (!found) {
            Lookups.push_back(lookup);
            LookupBacklog = Lookups.size();
            // A second's pause, the lock let go meanwhile; new lookups do not end it.
            LookupWake.wait_for(guard, stop, std::chrono::seconds(1), [] { return false; });
            continue;
        }
        if (std::exchange(LookupFailing, false)) Log.Log("Users are looked up again");
        TIMContactInfo* first =
            node->Waiting.empty() ? nullptr : node->Waiting.front().first->ContactInfo.get();
        if (known) Adopt(*node, *known, first);
        node->Loading = false;
        // Handed on before the lock goes: a later record of the user admitted meanwhile must
        // not reach the queue ahead of these (a push never waits).
        for (auto& [packet, next] : std::exchange(node->Waiting, {}))
            if (next) next->Push(std::move(packet));
    }
}

void TIMWatcher::OnIdle() {
    std::unique_lock guard(Lock, std::try_to_lock);
    // Another thread is checking a user or running the cycle: this call has nothing to add.
    if (!guard.owns_lock() || InIdle) return;
    const TDateTime now = Now();
    if (WholeSeconds(LastIdle, now) / 60 < Settings.TimeoutIdle) return;
    InIdle = true;
    try {
        Log.Log("Idle ...");
        const std::int64_t seconds = WholeSeconds(LastIdle, now);
        LastIdle = now;
        // A flood faster than the scale saturates it rather than wrapping to no limit at all.
        const auto rate = static_cast<std::uint8_t>(
            std::min<std::int64_t>(seconds > 0 ? MessageCount / seconds : 0, 255));
        Totals.AIntervalRecMsg = AdaptiveInterval(rate, Settings.DelayMsg, Settings.LimitMsg);
        MessageCount = 0;
        if (WholeSeconds(LastFlush, now) / 60 >= Settings.TimeoutFlush) {
            Log.Log("Flush Data ...");
            EvictLocked(fmIdle);
            LastFlush = now;
            SaveAsked = true;
            SaverWake.notify_one();
        }
    } catch (const std::exception& e) {
        Log.Log(std::string("Error in idle cycle: ") + e.what(), TLogSeverity::Error);
    }
    InIdle = false;
}

// The result is in the seconds CheckUser compares with. Rate 5, delay 10 and limit 20 give 2.5,
// which rounds to the even 2; rate 7 gives 3.5 and so 4. Values above 255 are held there so that
// the cast cannot wrap.
std::uint8_t TIMWatcher::AdaptiveInterval(std::uint8_t rate, std::uint8_t delay,
                                          std::uint8_t limit) {
    if (limit == 0) return 0;
    const double value = std::nearbyint(static_cast<double>(rate) * delay / limit);  // to even
    return static_cast<std::uint8_t>(std::min(value, 255.0));
}

// Empties the lines that start with an underscore instead of removing them, so the others keep
// their positions. CheckUser applies it to loaded users, so such lines do not outlive the node in
// memory.
void TIMWatcher::ClearPrivate(TStringList& lines) {
    for (auto& line : lines)
        if (!line.empty() && line.front() == '_') line.clear();
}

// fmIdle moves only the idle users, any other mode moves all of them. A failed write is thrown to
// the caller, with the rows kept for a later batch.
void TIMWatcher::Flush(std::uint8_t mode) {
    {
        std::lock_guard guard(Lock);
        EvictLocked(mode);
    }
    WriteWaiting();
}

// Needs Lock and takes the lock of AliceInfo inside it. The node's own TotalDuration excludes the
// current session, so repeated saves do not add it twice: with 100 s before and a session of 30 s,
// later 50 s, the rows say 130 and 150.
TUserRow TIMWatcher::RowOf(const TIMNode& node) const {
    // The session so far counts as finished: a row written in the middle of a session is what
    // the end of the session would write if it ended now.
    const auto session =
        static_cast<std::int32_t>(WholeSeconds(node.FirstSession, node.LastSession));
    TUserRow row;
    row.UserName = node.UserName;
    row.Level = node.Level;
    row.Provider = node.Provider;
    row.FirstEnter = node.FirstEnter;
    row.FirstSession = node.FirstSession;
    row.LastSession = node.LastSession;
    row.TotalDuration = node.TotalDuration + session;
    row.LastDuration = session;
    row.TotalBlockMessageNo = node.TotalBlockMessageNo;
    row.TotalMessageNo = node.TotalMessageNo;
    row.LastMessageNo = node.LastMessageNo;
    {
        std::lock_guard lines(node.AliceInfo->Lock);
        row.AliceInfo = ListText(node.AliceInfo->Lines);
    }
    row.VeskInfo = ListText(node.VeskInfo);
    row.Rank = node.Rank;
    return row;
}

// Queues the row with the gains since the last hand-over and moves the baseline up. With 100
// messages stored and 105 now, the row gains 5; at 108, if that row still waits, its 5 and the new
// 3 make 8. The baseline moves before anything is written, so a row lost on the way would lose its
// gains.
void TIMWatcher::HandToSaver(const std::string& key, TIMNode& node) {
    TUserRow row = RowOf(node);
    row.AddDuration = row.TotalDuration - node.StoredDuration;
    row.AddBlockMessageNo = row.TotalBlockMessageNo - node.StoredBlockMessageNo;
    row.AddMessageNo = row.TotalMessageNo - node.StoredMessageNo;
    node.StoredDuration = row.TotalDuration;
    node.StoredBlockMessageNo = row.TotalBlockMessageNo;
    node.StoredMessageNo = row.TotalMessageNo;
    auto [it, fresh] = Waiting.try_emplace(key, row);
    if (fresh) return;
    row.AddDuration += it->second.AddDuration;
    row.AddBlockMessageNo += it->second.AddBlockMessageNo;
    row.AddMessageNo += it->second.AddMessageNo;
    it->second = std::move(row);
}

// The reverse of the merge in HandToSaver: the row already waiting is the newer one, so its values
// stay and only the gains are added. Rows left uncleared would come back with the next swap and be
// counted twice.
void TIMWatcher::KeepUnwritten(std::map<std::string, TUserRow>& rows) {
    for (auto& [key, row] : rows) {
        auto [it, fresh] = Waiting.try_emplace(key, row);
        if (fresh) continue;
        it->second.AddDuration += row.AddDuration;
        it->second.AddBlockMessageNo += row.AddBlockMessageNo;
        it->second.AddMessageNo += row.AddMessageNo;
    }
    rows.clear();
}

// Waiting is searched first because it holds the newer row when a user is in both maps. The
// pointer is good only while Lock is held.
const TUserRow* TIMWatcher::WaitingRow(const std::string& key) const {
    if (auto it = Waiting.find(key); it != Waiting.end()) return &it->second;
    if (auto it = Writing.find(key); it != Writing.end()) return &it->second;
    return nullptr;
}

void TIMWatcher::EvictLocked(std::uint8_t mode) {
    const TDateTime now = Now();
    for (auto it = Users.begin(); it != Users.end();) {
        TIMNode& node = *it->second;
        if (mode == fmIdle) {
            // A user whose records are still on their way (the chat engine may yet write
            // predicates) is not idle; the next cycle or the stop writes them.
            const bool inFlight = node.AliceInfo.use_count() > 1 || node.Loading;
            if (inFlight || WholeSeconds(node.LastSession, now) / 60 < Settings.TimeoutFlush) {
                ++it;
                continue;
            }
        }
        // Nothing of a user whose row never came in is written over that row.
        if (!node.Loading) HandToSaver(it->first, node);
        it = Users.erase(it);
    }
}

void TIMWatcher::MakeRoom(const TIMNode* keep) {
    const std::size_t limit = Settings.UserLimit;
    // A sixteenth at a time, so the walk over every user is paid once per many new ones.
    const std::size_t target = limit - limit / 16;
    if (Users.size() <= target) return;
    struct TCandidate {
        bool Dirty;
        TDateTime LastSession;
        decltype(Users)::iterator At;
    };
    std::vector<TCandidate> candidates;
    candidates.reserve(Users.size());
    for (auto it = Users.begin(); it != Users.end(); ++it) {
        const TIMNode& node = *it->second;
        // A user whose records are still on their way stays (the chat engine may yet write).
        if (&node == keep || node.AliceInfo.use_count() > 1 || node.Loading) continue;
        candidates.push_back({node.Dirty, node.LastSession, it});
    }
    const std::size_t excess = std::min(Users.size() - target, candidates.size());
    auto before = [](const TCandidate& a, const TCandidate& b) {
        return a.Dirty != b.Dirty ? !a.Dirty : a.LastSession < b.LastSession;
    };
    std::nth_element(candidates.begin(), candidates.begin() + excess, candidates.end(), before);
    std::size_t handed = 0;
    for (std::size_t i = 0; i < excess; ++i) {
        if (candidates[i].Dirty) {
            HandToSaver(candidates[i].At->first, *candidates[i].At->second);
            ++handed;
        }
        Users.erase(candidates[i].At);
    }
    if (handed != 0) {
        SaveAsked = true;
        SaverWake.notify_one();
    }
    if (!std::exchange(UserLimitLogged, true))
        Log.Log("Users in memory reached UserLimit (" + std::to_string(limit) +
                "): the least recently seen are saved and forgotten");
}

void TIMWatcher::SaveChanges() {
    {
        std::lock_guard guard(Lock);
        for (auto& [key, node] : Users) {
            if (!node->Dirty || node->Loading) continue;
            HandToSaver(key, *node);
            // A record still on its way may yet change the predicates: look again next time.
            node->Dirty = node->AliceInfo.use_count() > 1;
        }
    }
    WriteWaiting();
}

// Each batch leaves Writing empty, whether it succeeds or fails, so the swap also empties Waiting.
// WriteRows runs without Lock, so CheckUser can go on during the disk work.
void TIMWatcher::WriteWaiting() {
    std::lock_guard writing(WriteLock);
    {
        std::lock_guard guard(Lock);
        Writing.swap(Waiting);
    }
    if (Writing.empty()) return;
    try {
        WriteRows(Writing);
    } catch (...) {
        // Kept for the next batch, unless a newer row of the same user is waiting already.
        std::lock_guard guard(Lock);
        KeepUnwritten(Writing);
        throw;
    }
    // The rows may go only now, after the commit: until then WaitingRow must find them, as a
    // lookup in the database would still give the old row.
    std::lock_guard guard(Lock);
    Writing.clear();
}

void TIMWatcher::WriteRows(const std::map<std::string, TUserRow>& rows) {
    const auto started = std::chrono::steady_clock::now();
    if (!Writer) Writer = Database.OpenForBatches();
    TFileLockGuard flushGuard(FlushMutex);
    TIMTransaction transaction(*Writer);
    TIMStore store(*Writer, kWithoutPasswords);
    for (const auto& [key, row] : rows)
        store.AddToUser(row, {row.AddDuration, row.AddBlockMessageNo, row.AddMessageNo});
    transaction.Commit();
    Metrics().UsersSaved(rows.size(), std::chrono::steady_clock::now() - started);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - started)
                        .count();
    Log.Log("Users saved: " + std::to_string(rows.size()) + " in " + std::to_string(ms) + " ms");
}

void TIMWatcher::SaverLoop(std::stop_token stop) {
    while (!stop.stop_requested()) {
        {
            std::unique_lock guard(Lock);
            const auto period = std::chrono::seconds(std::max<int>(1, Settings.SaveInterval));
            SaverWake.wait_for(guard, stop, period, [this] { return SaveAsked; });
            SaveAsked = false;
        }
        if (stop.stop_requested()) break;
        try {
            SaveChanges();
        } catch (const std::exception& e) {
            Log.Log(std::string("Error writing the users: ") + e.what(), TLogSeverity::Error);
        }
    }
}

}  // namespace vesk
