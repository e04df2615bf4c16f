#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "storage/f_IMDatabase.hpp"

namespace vesk {

// One instance's side of a fleet's leases on a PostgreSQL database: each account is run by the
// instance that holds its lease, and a lease ends at an expiry in the database's own clock
// unless its holder renews it. Every call is one statement, whatever the number of robots.
class TIMLeases {
  public:
    // token: this process's own, random; previous: the token of the process that ran the
    // instance from the same home before (empty: none).
    TIMLeases(TIMDatabase& database, std::string instance, double leaseSeconds,
              std::string token = {}, std::string previous = {});

    // Marks the instance alive, with the number of robots it runs and the digest of its operator
    // code. False when a live heartbeat of the name belongs to another process: nothing changed.
    bool Heartbeat(int robots, const std::string& digest = {});
    // Seconds since the heartbeat of the name, whoever beat it; negative when there is none.
    double HeartbeatAge();
    struct TShare {
        int Share = 0;  // the active accounts divided by the live instances, rounded up
        int Free = 0;   // about how many active accounts have no valid lease
        int Live = 1;   // the live instances
    };
    // activeAccounts: as AccountsDigest saw them this round (else they are counted).
    TShare FairShare(std::optional<std::int64_t> activeAccounts = {});
    // Extends every lease the instance still holds; the accounts of those leases.
    std::vector<std::int64_t> Renew();
    // Claims up to count free or expired leases; the accounts claimed. Its cost does not depend on
    // the planner's statistics.
    std::vector<std::int64_t> Claim(int count);
    // In one statement, whatever the number.
    void Release(const std::vector<std::int64_t>& accountIds);
    void ReleaseAll();
    // Releases every lease and removes the instance's heartbeat, so the others take its share
    // in their next round instead of after a lease time.
    void Retire();
    // A digest of the accounts and their providers (not their totals): it changes with any edit.
    // active: the active accounts, counted on the way.
    std::string AccountsDigest(std::int64_t* active = nullptr);

    const std::string& Instance() const { return Name; }

  private:
    std::vector<std::int64_t> Ids(const char* sql, TSQLParams params);

    TIMDatabase& Db;
    std::string Name;
    double Lease;
    std::string Token, Previous;
};

}  // namespace vesk
