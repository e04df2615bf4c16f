#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "storage/f_IMDatabase.hpp"

namespace vesk {

// One instance's side of a fleet's leases on a PostgreSQL database: each account is run by the
// instance that holds its lease, and a lease ends at an expiry in the database's own clock
// unless its holder renews it. Every call is one statement, whatever the number of robots.
class TIMLeases {
  public:
    TIMLeases(TIMDatabase& database, std::string instance, double leaseSeconds);

    // Marks the instance alive, with the number of robots it runs.
    void Heartbeat(int robots);
    // The active accounts divided by the live instances, rounded up.
    int FairShare();
    // Extends every lease the instance still holds; the accounts of those leases.
    std::vector<std::int64_t> Renew();
    // Claims up to count free or expired leases; the accounts claimed.
    std::vector<std::int64_t> Claim(int count);
    // In one statement, whatever the number.
    void Release(const std::vector<std::int64_t>& accountIds);
    void ReleaseAll();
    // Releases every lease and removes the instance's heartbeat, so the others take its share
    // in their next round instead of after a lease time.
    void Retire();
    // A digest of the accounts and their providers (not their totals): it changes with any edit.
    std::string AccountsDigest();

    const std::string& Instance() const { return Name; }

  private:
    std::vector<std::int64_t> Ids(const char* sql, TSQLParams params);

    TIMDatabase& Db;
    std::string Name;
    double Lease;
};

}  // namespace vesk
