#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "storage/f_IMDatabase.hpp"

namespace vesk {

// One robot an instance runs, as it publishes it.
struct TFleetRobotState {
    std::int64_t AccountId;
    std::string Robot;
    int State;
};

// One row of `vesk status` on a fleet: a robot with the instance that runs it.
struct TFleetRobotRow {
    std::int64_t AccountId = 0;
    std::string Robot;
    std::string Instance;  // empty: no instance runs it
    int State = 0;
    bool Live = false;         // the instance's heartbeat is younger than the stale time
    double HeartbeatAge = -1;  // seconds; -1 when the instance has no heartbeat row
};

// One row of `vesk fleet`.
struct TFleetInstanceRow {
    std::string Name;
    int Robots = 0;
    double HeartbeatAge = 0;  // seconds
    bool Live = false;
    std::string Digest;  // of its operator code ("" before it told one)
};

// Until the lease time is a setting the commands read, an instance silent this long counts as
// stopped: the default lease time.
inline constexpr double kFleetStaleSeconds = 30;

// The fleet's status table on a PostgreSQL database: each instance keeps its own rows current,
// and the administration commands read everyone's.
class TIMFleetStatus {
  public:
    explicit TIMFleetStatus(TIMDatabase& database);

    // Makes the instance's rows exactly robots, in a constant number of statements whatever the
    // number of robots; rows that did not change are not written. An account given twice counts
    // once (the last). The same set as the last publish of this object sends nothing, except
    // every kRepublishEvery-th time, so rows lost elsewhere come back.
    void Publish(const std::string& instance, const std::vector<TFleetRobotState>& robots);

    // Every robot by name: each published row whose instance is alive, a row of a silent
    // instance only when no live instance publishes the account, and every active account that
    // no instance publishes (Instance empty).
    std::vector<TFleetRobotRow> Robots(double staleSeconds = kFleetStaleSeconds);
    // Every instance with a heartbeat row, by name.
    std::vector<TFleetInstanceRow> Instances(double staleSeconds = kFleetStaleSeconds);
    // Removes the instances silent for a day, with their leases and status; how many.
    int ForgetSilent();
    // Removes one instance's row, leases and status (a machine gone for good).
    void Forget(const std::string& instance);

    static constexpr int kRepublishEvery = 6;

  private:
    using TRows = std::map<std::int64_t, std::pair<std::string, int>>;

    TIMDatabase& Db;
    // What the last publish wrote (one thread publishes through an object).
    std::string LastInstance;
    TRows LastRows;
    int Unchanged = 0;
};

}  // namespace vesk
