#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include "PostgresServer.hpp"
#include "storage/f_IMDatabase.hpp"
#include "storage/f_IMFleetStatus.hpp"
#include "storage/f_IMLeases.hpp"

using namespace vesk;

namespace {

// Two instances of a fleet, each with its own connection, on one private PostgreSQL database.
class LeaseTest : public ::testing::Test {
  protected:
    void SetUp() override {
        try {
            Server = std::make_unique<test::TPostgresServer>();
        } catch (const std::exception& e) {
            GTEST_FAIL() << "the PostgreSQL server for this test cannot start: " << e.what();
        }
        Database = Server->CreateDatabase();
        Url = Server->Url(Database);
        InitDatabaseSchema(Url);
        Db1 = std::make_unique<TIMDatabase>(Url);
        Db2 = std::make_unique<TIMDatabase>(Url);
        for (int i = 0; i < 10; ++i)
            Db1->ExecSQL(
                "insert into Accounts (Active, RobotID, ProviderID) values ('True', :r, 1)",
                {{"r", "robot" + std::to_string(i)}});
    }

    static std::set<std::int64_t> Set(const std::vector<std::int64_t>& ids) {
        return {ids.begin(), ids.end()};
    }

    std::unique_ptr<test::TPostgresServer> Server;
    std::string Database, Url;
    std::unique_ptr<TIMDatabase> Db1, Db2;
};

}  // namespace

TEST_F(LeaseTest, EachAccountHasOneHolderAndTheFairShareSplitsThem) {
    TIMLeases a(*Db1, "a", 30), b(*Db2, "b", 30);
    a.Heartbeat(0);
    EXPECT_EQ(a.FairShare().Share, 10);
    b.Heartbeat(0);
    EXPECT_EQ(a.FairShare().Share, 5);
    EXPECT_EQ(a.FairShare().Free, 10);
    const auto mine = Set(a.Claim(a.FairShare().Share));
    EXPECT_EQ(b.FairShare().Free, 5);
    const auto theirs = Set(b.Claim(b.FairShare().Share));
    EXPECT_EQ(mine.size(), 5u);
    EXPECT_EQ(theirs.size(), 5u);
    for (auto id : mine) EXPECT_FALSE(theirs.count(id)) << id;
    // Nothing is free any more; renewing keeps exactly what each holds.
    EXPECT_EQ(b.FairShare().Free, 0);
    EXPECT_TRUE(b.Claim(5).empty());
    EXPECT_EQ(Set(a.Renew()), mine);
    EXPECT_EQ(Set(b.Renew()), theirs);

    // Released leases (several in one call) go to whoever claims next.
    const std::set<std::int64_t> given{*mine.begin(), *mine.rbegin()};
    a.Release({given.begin(), given.end()});
    EXPECT_EQ(Set(b.Claim(5)), given);
    EXPECT_EQ(a.Renew().size(), 3u);
    a.ReleaseAll();
    EXPECT_TRUE(a.Renew().empty());
    EXPECT_EQ(b.Claim(10).size(), 3u);
    // An instance that stops beating no longer counts once its heartbeat is older than a lease.
    Db1->ExecSQL("update Instances set Heartbeat = now() - interval '1 minute' where Name = 'a'");
    EXPECT_EQ(b.FairShare().Share, 10);

    // One that stops cleanly leaves at once, its leases and status rows free for the others.
    a.Heartbeat(0);
    EXPECT_EQ(b.FairShare().Share, 5);
    TIMFleetStatus status(*Db2);
    status.Publish("b", {{1, "r1", 2}});
    b.Retire();
    for (const TFleetRobotRow& row : status.Robots()) EXPECT_NE(row.Instance, "b") << row.Robot;
    EXPECT_EQ(a.FairShare().Share, 10);
    EXPECT_TRUE(b.Renew().empty());
    EXPECT_EQ(a.Claim(10).size(), 10u);
}

// A lease that its holder did not renew in time goes to another instance; the old holder's
// renewal then no longer names it.
TEST_F(LeaseTest, AnExpiredLeaseMovesAndItsOldHolderLearnsIt) {
    TIMLeases a(*Db1, "a", 1), b(*Db2, "b", 30);
    EXPECT_EQ(a.Claim(10).size(), 10u);
    EXPECT_TRUE(b.Claim(10).empty());
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(b.Claim(10).size(), 10u);
    EXPECT_TRUE(a.Renew().empty());
}

// The accounts' digest tells a round whether there is anything to take in: an edit changes it,
// the totals the robots add do not.
TEST_F(LeaseTest, TheAccountsDigestChangesWithAnEditNotWithTotals) {
    TIMLeases a(*Db1, "a", 30);
    Db1->ExecSQL(
        "insert into Providers (ProviderID, Name, ProviderType, Host, Port) "
        "values (1, 'lab', 1, '127.0.0.1', '5050')");
    const std::string first = a.AccountsDigest();
    EXPECT_EQ(first.size(), 32u);
    Db2->ExecSQL("update Accounts set TotalMessageNo = TotalMessageNo + 5");
    EXPECT_EQ(a.AccountsDigest(), first);
    for (const char* edit :
         {"update Accounts set Status = 'away' where RobotID = 'robot3'",
          "update Accounts set Active = 'False' where RobotID = 'robot4'",
          "update Providers set Port = '5051'", "delete from Accounts where RobotID = 'robot5'"}) {
        const std::string before = a.AccountsDigest();
        Db2->ExecSQL(edit);
        EXPECT_NE(a.AccountsDigest(), before) << edit;
    }
}

// Claims at the same moment from two connections never hand one account to both.
TEST_F(LeaseTest, ConcurrentClaimsNeverOverlap) {
    TIMLeases a(*Db1, "a", 30), b(*Db2, "b", 30);
    std::vector<std::int64_t> first, second;
    for (int round = 0; round < 5; ++round) {
        std::thread one([&] { first = a.Claim(10); });
        std::thread two([&] { second = b.Claim(10); });
        one.join();
        two.join();
        auto all = Set(first);
        for (auto id : second) EXPECT_TRUE(all.insert(id).second) << "account " << id << " twice";
        EXPECT_EQ(all.size(), 10u);
        a.ReleaseAll();
        b.ReleaseAll();
    }
}

// A name is one process's while its heartbeat lives: another process (a cloned machine) is
// refused, the same home's next process (a restart after a crash) is not, and anyone may take a
// name whose heartbeat is older than a lease.
TEST_F(LeaseTest, ALiveNameBelongsToTheProcessThatBeatsIt) {
    TIMLeases first(*Db1, "a", 2, "token-1");
    ASSERT_TRUE(first.Heartbeat(3, "digest-1"));
    TIMLeases clone(*Db2, "a", 2, "token-2", "token-0");
    EXPECT_FALSE(clone.Heartbeat(0));
    EXPECT_GE(clone.HeartbeatAge(), 0);
    EXPECT_EQ(
        Server->Value(Database, "select Token || ' ' || Robots || ' ' || Digest from Instances"),
        "token-1 3 digest-1");
    EXPECT_TRUE(first.Heartbeat(1));
    TIMLeases restarted(*Db2, "a", 2, "token-3", "token-1");
    EXPECT_TRUE(restarted.Heartbeat(0));
    EXPECT_FALSE(first.Heartbeat(1));  // the name is the restarted process's now
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    EXPECT_TRUE(clone.Heartbeat(0));
    EXPECT_LT(TIMLeases(*Db1, "nobody", 2).HeartbeatAge(), 0);
}
