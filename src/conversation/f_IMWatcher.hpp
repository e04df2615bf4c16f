#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "conversation/f_IMNode.hpp"
#include "core/f_IMUserGate.hpp"
#include "storage/FileLock.hpp"
#include "storage/f_IMDatabase.hpp"
#include "storage/f_IMGeneralInfo.hpp"

namespace vesk {

// Flush modes.
inline constexpr std::uint8_t fmAll = 0;   // write and forget every user
inline constexpr std::uint8_t fmIdle = 1;  // only users silent for TimeoutFlush minutes

// The name of the lock held while users are written; shared with every process on the home.
inline constexpr const char* kFlushLockName = "F157D073-E043-4218-AF44-5289B64DD844";

// Keeps every user who is talking to a robot in memory, admits or blocks each message by the
// flood limit, counts messages, and writes users to table Users when they fall silent and at
// stop. One watcher serves every robot; all its operations are serialised by one lock.
class TIMWatcher : public TIMUserGate {
  public:
    using TClock = std::function<TDateTime()>;

    // flushLockFile: the file locked while users are written (default
    // "<home>data/<kFlushLockName>.lock"). clock: local time, replaceable in tests.
    TIMWatcher(TIMDatabase& database, TIMGeneralInfo& settings, std::string flushLockFile = {},
               TClock clock = DateTimeNow);
    ~TIMWatcher() override;

    bool CheckUser(TIMContactInfo& record, TIMAccount& account) override;
    void OnIdle() override;
    void Flush(std::uint8_t mode);

    // Empties (keeps) every line that starts with "_": private predicates do not outlive a
    // session.
    static void ClearPrivate(TStringList& lines);
    // round(rate * delay / limit), halves to even, modulo 256; 0 when limit is 0.
    static std::uint8_t AdaptiveInterval(std::uint8_t rate, std::uint8_t delay, std::uint8_t limit);

    std::size_t UserCount() const;

  private:
    TIMNode* FindUser(const std::string& userId);
    bool UserExists(const std::string& userId, std::uint8_t provider);
    void SaveUser(TIMNode& node, TIMQuery& lookup, TIMQuery& write);
    void FlushLocked(std::uint8_t mode);
    std::int64_t WholeSeconds(TDateTime from, TDateTime to) const;

    TIMDatabase& Database;
    TIMGeneralInfo& Settings;
    TClock Now;
    mutable std::mutex Lock;
    std::map<std::string, std::unique_ptr<TIMNode>> Users;  // by case-folded user id
    TDateTime LastFlush;
    TDateTime LastIdle;
    std::uint16_t MessageCount = 0;
    bool InIdle = false;
    TIMQueryPtr Query;
    TFileLock FlushMutex;
};

}  // namespace vesk
