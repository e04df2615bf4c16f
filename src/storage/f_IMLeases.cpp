/*
 * Keeps one instance's place in the fleet by running the lease statements under that instance's
 * name. Heartbeat, HeartbeatAge and Retire deal with the instance itself, FairShare turns counts
 * into a target, and Renew, Claim and the releases change which accounts it holds. The object
 * remembers none of the held accounts, so the ids that Renew and Claim return are what a caller
 * has to go by.
 */
#include "storage/f_IMLeases.hpp"

#include <cmath>

#include "storage/f_IMConsts.hpp"

namespace vesk {

TIMLeases::TIMLeases(TIMDatabase& database, std::string instance, double leaseSeconds,
                     std::string token, std::string previous)
    : Db(database),
      Name(std::move(instance)),
      Lease(leaseSeconds),
      Token(std::move(token)),
      Previous(std::move(previous)) {
    if (Db.Kind() != TDatabaseKind::PostgreSQL)
        throw EDatabaseError("Leases need a PostgreSQL database");
}

std::vector<std::int64_t> TIMLeases::Ids(const char* sql, TSQLParams params) {
    TIMQueryPtr q = Db.NewQuery();
    Db.PrepareSQL(*q, sql, params);
    std::vector<std::int64_t> ids;
    for (q->Open(); !q->Eof(); q->Next()) ids.push_back(q->FieldAsInteger("AccountID"));
    return ids;
}

bool TIMLeases::Heartbeat(int robots, const std::string& digest) {
    TIMQueryPtr q = Db.NewQuery();
    Db.PrepareSQL(*q, SQLHeartbeat,
                  {{"name", Name},
                   {"robots", std::int64_t{robots}},
                   {"token", Token},
                   {"previous", Previous},
                   {"digest", digest},
                   {"lease", Lease}});
    q->Open();
    // The statement answers with a row when the heartbeat was taken; an empty result is the
    // refusal.
    return !q->Eof();
}

double TIMLeases::HeartbeatAge() {
    TIMQueryPtr q = Db.NewQuery();
    Db.PrepareSQL(*q, SQLInstanceAge, {{"name", Name}});
    q->Open();
    return q->Eof() ? -1 : q->FieldAsFloat("age");
}

TIMLeases::TShare TIMLeases::FairShare(std::optional<std::int64_t> activeAccounts) {
    TIMQueryPtr q = Db.NewQuery();
    TSQLParamList params{{"lease", Lease}};
    if (activeAccounts) params.push_back({"active", *activeAccounts});
    Db.PrepareSQL(*q, SQLFairShare, params);
    q->Open();
    const std::int64_t accounts = q->FieldAsInteger("accounts");
    // At least 1, so the division below holds even when no instance is counted as live.
    const std::int64_t instances = std::max<std::int64_t>(1, q->FieldAsInteger("instances"));
    const std::int64_t leased = q->FieldAsInteger("leased");
    // Adding instances - 1 rounds up: 7 accounts on 3 instances give (7 + 2) / 3 = 3. With 5
    // leased, 2 are free. The passed count may be older than the leased one, so the difference is
    // kept from going below 0.
    return {static_cast<int>((accounts + instances - 1) / instances),
            static_cast<int>(std::max<std::int64_t>(0, accounts - leased)),
            static_cast<int>(instances)};
}

std::vector<std::int64_t> TIMLeases::Renew() {
    return Ids(SQLRenewLeases, {{"name", Name}, {"lease", Lease}});
}

std::vector<std::int64_t> TIMLeases::Claim(int count) {
    if (count <= 0) return {};
    TIMTransaction transaction(Db);
    Db.ExecSQL(SQLClaimPlan);
    std::vector<std::int64_t> ids =
        Ids(SQLClaimLeases, {{"name", Name}, {"lease", Lease}, {"count", std::int64_t{count}}});
    // The ids go back only after the commit, so a commit that throws hands out no account.
    transaction.Commit();
    return ids;
}

void TIMLeases::Release(const std::vector<std::int64_t>& accountIds) {
    if (accountIds.empty()) return;
    Db.ExecSQL(SQLReleaseLease, {{"name", Name}, {"ids", PgIntegerArray(accountIds)}});
}

void TIMLeases::ReleaseAll() {
    Db.ExecSQL(SQLReleaseLeases, {{"name", Name}});
}

std::string TIMLeases::AccountsDigest(std::int64_t* active) {
    TIMQueryPtr q = Db.NewQuery();
    Db.PrepareSQL(*q, SQLAccountsDigest);
    q->Open();
    if (active) *active = q->FieldAsInteger("active");
    return q->FieldAsString("digest");
}

void TIMLeases::Retire() {
    Db.ExecSQL(SQLRetireInstance, {{"name", Name}});
}

}  // namespace vesk
