#include "conversation/f_IMWatcher.hpp"

#include <cmath>

#include "storage/Logger.hpp"
#include "storage/ProgramDir.hpp"
#include "storage/TextCase.hpp"
#include "storage/f_IMConsts.hpp"

namespace vesk {
namespace {

std::string DefaultFlushLockFile() {
    return ProgramDir() + kDataDir + kFlushLockName + ".lock";
}

TStringList LinesOf(const std::string& text) {
    TStringList lines;
    SetListText(lines, text);
    return lines;
}

}  // namespace

TIMWatcher::TIMWatcher(TIMDatabase& database, TIMGeneralInfo& settings, std::string flushLockFile,
                       TClock clock)
    : Database(database),
      Settings(settings),
      Now(std::move(clock)),
      Query(database.NewQuery()),
      FlushMutex(flushLockFile.empty() ? DefaultFlushLockFile() : flushLockFile) {
    Settings.AIntervalRecMsg = 0;
    LastIdle = LastFlush = Now();
}

TIMWatcher::~TIMWatcher() = default;

std::int64_t TIMWatcher::WholeSeconds(TDateTime from, TDateTime to) const {
    return std::llround((to - from) * 86400000.0) / 1000;
}

std::size_t TIMWatcher::UserCount() const {
    std::lock_guard guard(Lock);
    return Users.size();
}

TIMNode* TIMWatcher::FindUser(const std::string& userId) {
    auto it = Users.find(Utf8Fold(userId));
    return it == Users.end() ? nullptr : it->second.get();
}

bool TIMWatcher::UserExists(const std::string& userId, std::uint8_t provider) {
    Database.PrepareSQL(*Query, SQLSelectUser,
                        {{"username", userId}, {"provider", std::int64_t{provider}}});
    Query->Open();
    return !Query->IsEmpty();
}

bool TIMWatcher::CheckUser(TIMContactInfo& record, TIMAccount& account) {
    if (record.UserID.empty()) return true;
    std::lock_guard guard(Lock);
    const TDateTime now = Now();
    record.Introduce = 1;
    bool passed = true;
    TIMNode* node = FindUser(record.UserID);
    if (!node) {
        auto fresh = std::make_unique<TIMNode>();
        fresh->FirstSession = fresh->LastSession = now;
        fresh->UserName = record.UserID;
        fresh->Provider = account.ProviderType;
        if (UserExists(record.UserID, account.ProviderType)) {
            fresh->FirstEnter = Query->FieldAsDateTime("firstenter");
            fresh->LastDuration = static_cast<std::int32_t>(Query->FieldAsInteger("lastduration"));
            fresh->TotalBlockMessageNo =
                static_cast<std::int32_t>(Query->FieldAsInteger("totalblockmessageno"));
            fresh->TotalMessageNo =
                static_cast<std::int32_t>(Query->FieldAsInteger("totalmessageno"));
            fresh->TotalDuration =
                static_cast<std::int32_t>(Query->FieldAsInteger("totalduration"));
            fresh->Provider = static_cast<std::uint8_t>(Query->FieldAsInteger("provider"));
            fresh->AliceInfo->Lines = LinesOf(Query->FieldAsString("aliceinfo"));
            fresh->VeskInfo = LinesOf(Query->FieldAsString("veskinfo"));
            ClearPrivate(fresh->AliceInfo->Lines);
            ClearPrivate(fresh->VeskInfo);
            Query->Close();
            record.Introduce = 3;
        } else {
            Query->Close();
            fresh->FirstEnter = now;
            record.Introduce = 2;
        }
        node = fresh.get();
        Users.emplace(Utf8Fold(record.UserID), std::move(fresh));
    } else {
        const std::int64_t elapsed = WholeSeconds(node->LastSession, now);
        const std::uint8_t mode = Settings.RestrictionMsg;
        passed = mode == 0 || (mode == 1 && elapsed >= Settings.AIntervalRecMsg) ||
                 (mode == 2 && elapsed >= Settings.MIntervalRecMsg) ||
                 (record.Flags & cfOwner) != 0;
        if (!passed) {
            IMLog("User : " + record.UserID + " block message !", 0);
            ++node->TotalBlockMessageNo;
            ++Settings.TotalBlockMessageNo;
            ++account.TotalBlockMessageNo;
        }
        node->LastSession = now;
    }
    ++MessageCount;
    ++node->LastMessageNo;
    ++node->TotalMessageNo;
    ++Settings.TotalMessageNo;
    ++account.TotalMessageNo;
    record.UserInfo = node->AliceInfo;
    return passed;
}

void TIMWatcher::OnIdle() {
    std::unique_lock guard(Lock, std::try_to_lock);
    // Another thread is checking a user or running the cycle: this call has nothing to add.
    if (!guard.owns_lock() || InIdle) return;
    const TDateTime now = Now();
    if (WholeSeconds(LastIdle, now) / 60 < Settings.TimeoutIdle) return;
    InIdle = true;
    try {
        IMLog("Idle ...", 0);
        const std::int64_t seconds = WholeSeconds(LastIdle, now);
        LastIdle = now;
        const auto rate =
            static_cast<std::uint8_t>((seconds > 0 ? MessageCount / seconds : 0) % 256);
        Settings.AIntervalRecMsg = AdaptiveInterval(rate, Settings.DelayMsg, Settings.LimitMsg);
        MessageCount = 0;
        if (WholeSeconds(LastFlush, now) / 60 >= Settings.TimeoutFlush) {
            IMLog("Flush Data ...", 0);
            FlushLocked(fmIdle);
            LastFlush = now;
        }
    } catch (const std::exception& e) {
        IMLog(std::string("Error in idle cycle: ") + e.what(), 1);
    }
    InIdle = false;
}

std::uint8_t TIMWatcher::AdaptiveInterval(std::uint8_t rate, std::uint8_t delay,
                                          std::uint8_t limit) {
    if (limit == 0) return 0;
    const double value = std::nearbyint(static_cast<double>(rate) * delay / limit);  // to even
    return static_cast<std::uint8_t>(static_cast<long long>(value) % 256);
}

void TIMWatcher::ClearPrivate(TStringList& lines) {
    for (auto& line : lines)
        if (!line.empty() && line.front() == '_') line.clear();
}

void TIMWatcher::Flush(std::uint8_t mode) {
    std::lock_guard guard(Lock);
    FlushLocked(mode);
}

void TIMWatcher::FlushLocked(std::uint8_t mode) {
    TFileLockGuard flushGuard(FlushMutex);
    TIMQueryPtr lookup = Database.NewQuery();
    TIMQueryPtr write = Database.NewQuery();
    const TDateTime now = Now();
    for (auto it = Users.begin(); it != Users.end();) {
        TIMNode& node = *it->second;
        if (mode == fmIdle) {
            // A user whose records are still on their way (the chat engine may yet write
            // predicates) is not idle; the next cycle or the stop writes them.
            const bool inFlight = node.AliceInfo.use_count() > 1;
            if (inFlight || WholeSeconds(node.LastSession, now) / 60 < Settings.TimeoutFlush) {
                ++it;
                continue;
            }
        }
        SaveUser(node, *lookup, *write);
        it = Users.erase(it);
    }
}

void TIMWatcher::SaveUser(TIMNode& node, TIMQuery& lookup, TIMQuery& write) {
    const auto session = WholeSeconds(node.FirstSession, node.LastSession);
    node.LastDuration = static_cast<std::int32_t>(session);
    node.TotalDuration += static_cast<std::int32_t>(session);
    std::string aliceInfo;
    {
        std::lock_guard lines(node.AliceInfo->Lock);
        aliceInfo = ListText(node.AliceInfo->Lines);
    }
    Database.PrepareSQL(lookup, SQLSelectUser,
                        {{"username", node.UserName}, {"provider", std::int64_t{node.Provider}}});
    lookup.Open();
    const bool exists = !lookup.IsEmpty();
    lookup.Close();
    Database.PrepareSQL(write, exists ? SQLUpdateUser : SQLInsertUser,
                        {{"username", node.UserName},
                         {"level", std::int64_t{node.Level}},
                         {"provider", std::int64_t{node.Provider}},
                         {"firstenter", node.FirstEnter},
                         {"firstsession", node.FirstSession},
                         {"lastsession", node.LastSession},
                         {"totalduration", std::int64_t{node.TotalDuration}},
                         {"lastduration", std::int64_t{node.LastDuration}},
                         {"totalblockmessageno", std::int64_t{node.TotalBlockMessageNo}},
                         {"totalmessageno", std::int64_t{node.TotalMessageNo}},
                         {"lastmessageno", std::int64_t{node.LastMessageNo}},
                         {"aliceinfo", aliceInfo},
                         {"veskinfo", ListText(node.VeskInfo)},
                         {"rank", node.Rank}});
    write.Execute();
}

}  // namespace vesk
