#pragma once

#include <cstdint>
#include <map>
#include <mutex>

namespace vesk {

class TIMDatabase;

// What the robots counted that the database does not hold yet, by account: added on the
// connections' thread (in memory only), written as increments by whoever holds a connection of
// its own. A write that fails keeps everything for the next one, so a stop, a fence or an outage
// loses nothing; a crash loses at most what was counted since the last write.
class TAccountTotals {
  public:
    void Add(std::int64_t accountId, std::uint32_t blocked, std::uint32_t messages,
             std::uint32_t duration);
    // An account whose row was edited starts its totals again from 0: what it counted before
    // is not added to them.
    void Forget(std::int64_t accountId);
    // Adds everything waiting in one transaction; the accounts written. On failure everything
    // waits for the next write and the error is thrown.
    std::size_t Write(TIMDatabase& database);
    std::size_t Waiting() const;

  private:
    struct TGain {
        std::int64_t Blocked = 0, Messages = 0, Duration = 0;
    };
    mutable std::mutex Lock;
    std::map<std::int64_t, TGain> Pending;
    std::mutex WriteLock;  // one write at a time
};

}  // namespace vesk
