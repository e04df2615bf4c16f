/*
 * Writes the robots one instance runs to a shared PostgreSQL database and reads back the state of
 * the whole fleet. Publish brings the instance's rows up to date in one transaction and remembers
 * what it wrote, so that repeated identical sets mostly cost no statement. Robots and Instances
 * derive liveness from the heartbeat ages their queries return, and Robots then drops silent rows
 * that a live instance has superseded.
 */
#include "storage/f_IMFleetStatus.hpp"

#include <set>

#include "storage/f_IMConsts.hpp"

namespace vesk {

TIMFleetStatus::TIMFleetStatus(TIMDatabase& database) : Db(database) {
    if (Db.Kind() != TDatabaseKind::PostgreSQL)
        throw EDatabaseError("The fleet's status needs a PostgreSQL database");
}

void TIMFleetStatus::Publish(const std::string& instance,
                             const std::vector<TFleetRobotState>& robots) {
    // One row per account, or the insert would meet its own row twice.
    TRows rows;
    // The map also sorts by account, so the same robots given in another order still compare equal
    // to LastRows.
    for (const TFleetRobotState& r : robots) rows[r.AccountId] = {r.Robot, r.State};
    // Unchanged rises only when instance and rows both match: after a publish five identical calls
    // return here, and the sixth writes, since 6 % 6 is 0.
    if (instance == LastInstance && rows == LastRows && ++Unchanged % kRepublishEvery != 0) return;
    Unchanged = 0;
    // If a statement or the commit throws, a non-empty instance name no longer matches, so the
    // next call writes even for the same robots.
    LastInstance.clear();  // until this publish has committed
    std::vector<std::int64_t> ids, states;
    std::vector<std::string> names;
    for (const auto& [id, r] : rows) {
        // The lists stay parallel: position i in each describes the same account.
        ids.push_back(id);
        names.push_back(r.first);
        states.push_back(r.second);
    }
    const std::string idText = PgIntegerArray(ids);
    TIMTransaction transaction(Db);
    // Runs for an empty list too, where it is the only statement sent.
    Db.ExecSQL(SQLFleetStatusForget, {{"instance", instance}, {"ids", idText}});
    if (!ids.empty())
        Db.ExecSQL(SQLFleetStatusPublish, {{"instance", instance},
                                           {"ids", idText},
                                           {"robots", PgTextArray(names)},
                                           {"states", PgIntegerArray(states)}});
    transaction.Commit();
    LastInstance = instance;
    LastRows = std::move(rows);
}

std::vector<TFleetRobotRow> TIMFleetStatus::Robots(double staleSeconds) {
    std::vector<TFleetRobotRow> rows;
    {
        TIMQueryPtr q = Db.NewQuery();
        Db.PrepareSQL(*q, SQLFleetStatusRobots);
        for (q->Open(); !q->Eof(); q->Next()) {
            TFleetRobotRow row;
            row.AccountId = q->FieldAsInteger("AccountID");
            row.Robot = q->FieldAsString("Robot");
            row.Instance = q->FieldAsString("Instance");
            row.State = static_cast<int>(q->FieldAsInteger("State"));
            row.HeartbeatAge = q->FieldIsNull("age") ? -1 : q->FieldAsFloat("age");
            // The first test keeps out the -1 of a missing heartbeat, which would otherwise pass
            // as young. With 30, an age of 29.9 is live and 30 is not.
            row.Live = row.HeartbeatAge >= 0 && row.HeartbeatAge < staleSeconds;
            rows.push_back(std::move(row));
        }
    }
    // A silent instance's row is old news once a live one runs the robot.
    std::set<std::int64_t> live;
    // A pass of its own, because an account's live row may come after its silent one.
    for (const auto& r : rows)
        if (r.Live) live.insert(r.AccountId);
    std::erase_if(rows, [&](const TFleetRobotRow& r) {
        return !r.Instance.empty() && !r.Live && live.count(r.AccountId) != 0;
    });
    return rows;
}

std::vector<TFleetInstanceRow> TIMFleetStatus::Instances(double staleSeconds) {
    std::vector<TFleetInstanceRow> rows;
    TIMQueryPtr q = Db.NewQuery();
    Db.PrepareSQL(*q, SQLFleetInstances);
    for (q->Open(); !q->Eof(); q->Next()) {
        TFleetInstanceRow row;
        row.Name = q->FieldAsString("Name");
        row.Robots = static_cast<int>(q->FieldAsInteger("Robots"));
        row.HeartbeatAge = q->FieldAsFloat("age");
        row.Live = row.HeartbeatAge < staleSeconds;
        row.Digest = q->FieldAsString("digest");
        rows.push_back(std::move(row));
    }
    return rows;
}

int TIMFleetStatus::ForgetSilent() {
    TIMQueryPtr q = Db.NewQuery();
    Db.PrepareSQL(*q, SQLFleetForgetSilent);
    // Open, not Execute: the count comes back as column n of a row.
    q->Open();
    return static_cast<int>(q->FieldAsInteger("n"));
}

void TIMFleetStatus::Forget(const std::string& instance) {
    Db.ExecSQL(SQLRetireInstance, {{"name", instance}});
}

}  // namespace vesk
