#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "WatcherFixture.hpp"
#include "conversation/f_IMWatcher.hpp"
#include "core/f_IMYahooContactInfo.hpp"
#include "storage/f_IMConsts.hpp"

using namespace vesk;
using vesk::test::TStoredHome;

namespace {

constexpr double kSecond = 1.0 / 86400.0;

// A watcher on a temporary home with a clock the test moves by hand.
class WatcherTest : public ::testing::Test {
  protected:
    TStoredHome Stored;
    double Clock = 45000.25;
    std::unique_ptr<TIMWatcher> Watcher = MakeWatcher();
    TIMAccount Account;

    WatcherTest() {
        Account.ProviderType = 1;
        Account.Owner = "boss";
    }

    std::unique_ptr<TIMWatcher> MakeWatcher() {
        return std::make_unique<TIMWatcher>(Stored.Database, Stored.Limits, Stored.Totals(),
                                            NullLog(), Stored.Home.Path + "flush.lock",
                                            [this] { return Clock; });
    }

    // Sends one message from user after waiting seconds; returns whether it passed.
    bool Send(const std::string& user, double seconds = 0, std::uint8_t* introduce = nullptr) {
        Clock += seconds * kSecond;
        TIMYahooContactInfo record;
        record.UserID = user;
        if (user == Account.Owner) record.Flags = cfOwner;
        bool passed = Watcher->CheckUser(record, Account);
        if (introduce) *introduce = static_cast<std::uint8_t>(record.Introduce);
        EXPECT_NE(record.UserInfo, nullptr);
        return passed;
    }
};

}  // namespace

TEST_F(WatcherTest, RecordWithoutUserPassesUncounted) {
    TIMYahooContactInfo timer;
    timer.Flags = cfTimer;
    EXPECT_TRUE(Watcher->CheckUser(timer, Account));
    EXPECT_EQ(timer.Introduce, TIntroduce::None);
    EXPECT_EQ(timer.UserInfo, nullptr);
    EXPECT_EQ(Account.TotalMessageNo, 0u);
}

TEST_F(WatcherTest, FirstMessageAlwaysPassesEvenInBlockingMode) {
    Stored.Limits.RestrictionMsg = 3;
    Watcher = MakeWatcher();
    std::uint8_t introduce = 0;
    EXPECT_TRUE(Send("alice", 0, &introduce));
    EXPECT_EQ(introduce, 2);
    EXPECT_FALSE(Send("alice", 100, &introduce));
    EXPECT_EQ(introduce, 1);
    EXPECT_TRUE(Send("boss", 0)) << "the owner is never blocked";
    EXPECT_TRUE(Send("boss", 0));
    EXPECT_EQ(Account.TotalMessageNo, 4u);
    EXPECT_EQ(Account.TotalBlockMessageNo, 1u);
    EXPECT_EQ(Stored.Settings.TotalBlockMessageNo, 1u);
}

struct FloodCase {
    const char* name;
    double gap;              // seconds between messages
    std::vector<bool> pass;  // verdicts for messages 2..n
};

TEST_F(WatcherTest, FixedIntervalModeMeasuresWholeSecondsFromTheLastMessage) {
    Stored.Limits.RestrictionMsg = 2;
    Stored.Limits.MIntervalRecMsg = 5;
    Watcher = MakeWatcher();
    for (const FloodCase& c :
         {FloodCase{"4s apart: blocked, each block restarts", 4, {false, false, false}},
          FloodCase{"5s apart: all pass", 5, {true, true, true}},
          FloodCase{"61s apart: pass", 61, {true, true}}}) {
        const std::string user = std::string("u") + std::to_string(c.gap);
        EXPECT_TRUE(Send(user, 0)) << c.name;
        for (bool expected : c.pass) EXPECT_EQ(Send(user, c.gap), expected) << c.name;
    }
}

TEST_F(WatcherTest, AdaptiveModeUsesTheIntervalOfTheLastIdleCycle) {
    Stored.Limits.RestrictionMsg = 1;
    Stored.Limits.TimeoutIdle = 1;
    Watcher = MakeWatcher();
    EXPECT_TRUE(Send("a", 0));
    // 600 messages in the 60 s before the cycle: 10 per second, interval 2 s with the defaults.
    for (int i = 0; i < 599; ++i) Send("b" + std::to_string(i % 7), 0.1);
    Clock += 0.1 * kSecond;
    Watcher->OnIdle();
    EXPECT_EQ(Stored.Settings.AIntervalRecMsg, 2);
    EXPECT_TRUE(Send("a", 0));
    EXPECT_FALSE(Send("a", 1));
    EXPECT_TRUE(Send("a", 2));
}

TEST_F(WatcherTest, UserIdsDifferingInCaseShareOneNode) {
    std::uint8_t introduce = 0;
    Send("Alice", 0, &introduce);
    EXPECT_EQ(introduce, 2);
    Send("ALICE", 1, &introduce);
    EXPECT_EQ(introduce, 1);
    EXPECT_EQ(Watcher->UserCount(), 1u);
}

TEST(WatcherMath, AdaptiveIntervalRoundsHalvesToEvenAndSaturates) {
    struct Case {
        int rate, delay, limit, expected;
    };
    for (auto c :
         {Case{2, 2, 10, 0}, Case{3, 2, 10, 1}, Case{7, 2, 10, 1}, Case{8, 2, 10, 2},
          Case{12, 2, 10, 2}, Case{13, 2, 10, 3}, Case{5, 1, 2, 2}, Case{3, 1, 2, 2},
          Case{1, 1, 2, 0}, Case{200, 200, 0, 0}, Case{255, 255, 1, 255}, Case{200, 2, 1, 255}}) {
        EXPECT_EQ(TIMWatcher::AdaptiveInterval(static_cast<std::uint8_t>(c.rate),
                                               static_cast<std::uint8_t>(c.delay),
                                               static_cast<std::uint8_t>(c.limit)),
                  c.expected)
            << c.rate << " " << c.delay << " " << c.limit;
    }
}

TEST(WatcherMath, ClearPrivateEmptiesUnderscoreLinesAndKeepsThem) {
    TStringList lines{"name[0]=Bob", "_secret=1", "", "_"};
    TIMWatcher::ClearPrivate(lines);
    EXPECT_EQ(lines, (TStringList{"name[0]=Bob", "", "", ""}));
}

TEST_F(WatcherTest, StoredUsersComeBackAsKnownWithPrivateLinesCleared) {
    Send("o'brien", 0);
    {
        TIMYahooContactInfo record;
        record.UserID = "o'brien";
        Clock += 30 * kSecond;
        Watcher->CheckUser(record, Account);
        std::lock_guard lock(record.UserInfo->Lock);
        record.UserInfo->Lines = {"name[0]=Obi :rank", "_mood[0]=odd"};
    }
    Watcher->Flush(fmAll);
    EXPECT_EQ(Watcher->UserCount(), 0u);
    EXPECT_EQ(Stored.CountUsers(), 1);

    Watcher = MakeWatcher();  // a restart
    TIMYahooContactInfo again;
    again.UserID = "O'Brien";
    Clock += 3600 * kSecond;
    ASSERT_TRUE(Watcher->CheckUser(again, Account));
    EXPECT_EQ(again.Introduce, TIntroduce::Known);
    EXPECT_EQ(again.UserInfo->Lines, (TStringList{"name[0]=Obi :rank", ""}));
    Watcher->Flush(fmAll);

    auto q = Stored.Database.NewQuery();
    Stored.Database.PrepareSQL(
        *q, SQLSelectUser, {{"username", std::string("o'brien")}, {"provider", std::int64_t{1}}});
    q->Open();
    ASSERT_FALSE(q->IsEmpty());
    EXPECT_EQ(q->FieldAsInteger("TotalMessageNo"), 3);
    EXPECT_EQ(q->FieldAsInteger("LastMessageNo"), 1);
    EXPECT_EQ(q->FieldAsInteger("TotalDuration"), 30);
    EXPECT_EQ(q->FieldAsInteger("LastDuration"), 0);
    EXPECT_DOUBLE_EQ(q->FieldAsDateTime("FirstEnter"), 45000.25);
    EXPECT_EQ(Stored.CountUsers(), 1) << "the second store updates the row";
}

TEST_F(WatcherTest, IdleCycleFlushesSilentUsersButNotOnesWithRecordsInFlight) {
    Stored.Limits.TimeoutIdle = 1;
    Stored.Limits.TimeoutFlush = 2;
    Watcher = MakeWatcher();
    Send("quiet", 0);
    TIMYahooContactInfo held;
    held.UserID = "busy";
    Watcher->CheckUser(held, Account);  // its record is still on its way

    Clock += 90 * kSecond;
    Watcher->OnIdle();  // a cycle, but the flush period has not passed
    EXPECT_EQ(Watcher->UserCount(), 2u);

    Clock += 60 * kSecond;
    Watcher->OnIdle();
    EXPECT_EQ(Watcher->UserCount(), 1u) << "only the user without records in flight leaves";
    // The idle cycle only hands the users over; the saver thread writes them.
    for (int i = 0; i < 3000 && Stored.CountUsers() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(Stored.CountUsers(), 2) << "the silent user and the changed one";

    std::uint8_t introduce = 0;
    Send("quiet", 1, &introduce);
    EXPECT_EQ(introduce, 3) << "a new session starts from the stored row";
}

TEST_F(WatcherTest, TenThousandChangedUsersAreWrittenInOneBatch) {
    for (int i = 0; i < 10000; ++i) Send("user" + std::to_string(i), 0);
    Clock += 30 * kSecond;
    Send("user7", 0);
    Watcher->SaveChanges();
    EXPECT_EQ(Stored.CountUsers(), 10000);
    EXPECT_EQ(Watcher->UserCount(), 10000u) << "saving keeps the users in memory";
    // A row written mid-session holds the session so far.
    auto q = Stored.Database.NewQuery();
    Stored.Database.PrepareSQL(*q, SQLSelectUser,
                               {{"username", std::string("user7")}, {"provider", std::int64_t{1}}});
    q->Open();
    EXPECT_EQ(q->FieldAsInteger("TotalMessageNo"), 2);
    EXPECT_EQ(q->FieldAsInteger("TotalDuration"), 30);
    q->Close();

    // Only what changed since goes out next time, and the end of the session counts once.
    Send("user7", 10);
    Watcher->SaveChanges();
    Watcher->Flush(fmAll);
    q->Open();
    EXPECT_EQ(q->FieldAsInteger("TotalMessageNo"), 3);
    EXPECT_EQ(q->FieldAsInteger("TotalDuration"), 40);
    EXPECT_EQ(q->FieldAsInteger("LastDuration"), 40);
}

TEST_F(WatcherTest, KillDuringASaveLeavesTheDatabaseWholeWithEveryCommittedUser) {
#ifdef __SANITIZE_ADDRESS__
    // The forked child starts threads of its own; under this compiler's AddressSanitizer such a
    // child can hang on the sanitizer's own locks, copied held from the parent.
    GTEST_SKIP() << "fork without exec is not reliable under AddressSanitizer";
#endif
    // A child process writes batch after batch of 10,000 changing users and reports each one
    // committed; it is killed in the middle of a later one.
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(report[0]);
        TIMDatabase database(Stored.Home.DatabaseFile());
        double clock = 45000.25;
        TIMWatcher watcher(database, Stored.Limits, Stored.Totals(), NullLog(),
                           Stored.Home.Path + "flush.lock", [&] { return clock; });
        TIMAccount account;
        account.ProviderType = 1;
        for (int round = 1;; ++round) {
            for (int i = 0; i < 10000; ++i) {
                TIMYahooContactInfo record;
                record.UserID = "user" + std::to_string(i);
                watcher.CheckUser(record, account);
            }
            watcher.SaveChanges();
            const char done = 'c';
            if (::write(report[1], &done, 1) != 1) ::_exit(1);
        }
    }
    ::close(report[1]);
    char done = 0;
    int committed = 0;
    while (committed < 2 && ::read(report[0], &done, 1) == 1) ++committed;
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(report[0]);
    ASSERT_EQ(committed, 2);

    auto q = Stored.Database.NewQuery();
    Stored.Database.PrepareSQL(*q, "pragma integrity_check");
    q->Open();
    EXPECT_EQ(q->FieldAsString("integrity_check"), "ok");
    q->Close();
    EXPECT_EQ(Stored.CountUsers(), 10000);
    Stored.Database.PrepareSQL(*q,
                               "select min(TotalMessageNo) as low, max(TotalMessageNo) as "
                               "high from Users");
    q->Open();
    // Every batch is whole: all users carry the same round, at least the second.
    EXPECT_GE(q->FieldAsInteger("low"), 2);
    EXPECT_EQ(q->FieldAsInteger("low"), q->FieldAsInteger("high"));
}

namespace {

// The robot's answer to user, as the connection reports it.
void Answer(TIMWatcher& watcher, TIMAccount& account, const std::string& user) {
    TIMYahooContactInfo record;
    record.UserID = user;
    record.Answers = {"an answer"};
    watcher.Answered(record, account);
}

}  // namespace

TEST_F(WatcherTest, AConversationFasterThanPeopleTypeIsCutUntilAPause) {
    Stored.Limits.RestrictionMsg = 0;
    Stored.Limits.ConversationLimit = 3;
    Watcher = MakeWatcher();
    Account.RobotID = "robot1";
    // Both ways above the limit within a minute: the fourth exchange is cut.
    for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(Send("bot", 1)) << i;
        Answer(*Watcher, Account, "bot");
    }
    EXPECT_FALSE(Send("bot", 1));
    EXPECT_FALSE(Send("bot", 30)) << "still cut: no pause of a minute";
    EXPECT_EQ(Account.TotalBlockMessageNo, 2u);
    // A person who writes fast but gets few answers is not cut, nor is the owner.
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(Send("typist", 1)) << i;
    for (int i = 0; i < 10; ++i) {
        EXPECT_TRUE(Send("boss", 1));
        Answer(*Watcher, Account, "boss");
    }
    // After a minute's pause the conversation starts afresh.
    EXPECT_TRUE(Send("bot", 61));
}

TEST_F(WatcherTest, RobotsOfTheServiceAreNeverAdmittedNorKept) {
    Watcher->SetRobots({"Robot2"});
    for (const char* robot : {"robot2", "ROBOT2"}) {
        TIMYahooContactInfo record;
        record.UserID = robot;
        EXPECT_FALSE(Watcher->CheckUser(record, Account)) << robot;
        EXPECT_EQ(record.UserInfo, nullptr);
    }
    EXPECT_TRUE(Send("alice"));
    EXPECT_EQ(Watcher->UserCount(), 1u);
    EXPECT_EQ(Account.TotalMessageNo, 1u);
}

TEST_F(WatcherTest, PastTheUserLimitSavedUsersGoFirstAndNobodyIsLost) {
    Stored.Limits.UserLimit = 16;
    Watcher = MakeWatcher();
    for (int i = 0; i < 8; ++i) Send("saved" + std::to_string(i), 1);
    Watcher->SaveChanges();  // these are stored now
    for (int i = 0; i < 9; ++i) Send("fresh" + std::to_string(i), 1);
    // Seventeen: a sixteenth goes, the oldest of the saved ones, none of the unsaved.
    EXPECT_EQ(Watcher->UserCount(), 15u);
    std::uint8_t introduce = 0;
    Send("fresh0", 1, &introduce);
    EXPECT_EQ(introduce, 1) << "an unsaved user stays while saved ones can go";
    Send("saved7", 1, &introduce);
    EXPECT_EQ(introduce, 1);
    // Many more: unsaved users go too (handed to the saver), and none is lost.
    for (int i = 0; i < 40; ++i) Send("crowd" + std::to_string(i), 1);
    EXPECT_LE(Watcher->UserCount(), 16u);
    Send("fresh1", 1, &introduce);
    EXPECT_EQ(introduce, 3) << "forgotten, and found again as a known user";
    Watcher->Flush(fmAll);
    EXPECT_EQ(Stored.CountUsers(), 8 + 9 + 40);
    auto q = Stored.Database.NewQuery();
    Stored.Database.PrepareSQL(*q, "select TotalMessageNo as n from Users where username='fresh1'");
    q->Open();
    EXPECT_EQ(q->FieldAsInteger("n"), 2);
}

// A save that fails keeps what it counted: the next one adds it together with what came since,
// also for a user that left memory and came back meanwhile, and nothing counts twice.
TEST_F(WatcherTest, AFailedSaveKeepsItsCountsForTheNextOne) {
    auto stored = [this](const std::string& user) {
        auto q = Stored.Database.NewQuery();
        Stored.Database.PrepareSQL(*q, SQLSelectUser,
                                   {{"username", user}, {"provider", std::int64_t{1}}});
        q->Open();
        return q->Eof() ? -1 : q->FieldAsInteger("TotalMessageNo");
    };
    Send("kept", 0);
    Send("kept", 1);
    Send("gone", 0);
    Watcher->SaveChanges();
    EXPECT_EQ(stored("kept"), 2);

    Stored.Database.ExecSQL("alter table Users rename to UsersAside");
    Send("kept", 1);
    Send("kept", 1);
    Send("kept", 1);
    Send("gone", 1);
    EXPECT_THROW(Watcher->SaveChanges(), EDatabaseError);
    // Everyone leaves memory while the rows wait (this write fails too), and comes back from the
    // waiting rows.
    EXPECT_THROW(Watcher->Flush(fmAll), EDatabaseError);
    EXPECT_EQ(Watcher->UserCount(), 0u);
    std::uint8_t introduce = 0;
    Send("kept", 1, &introduce);
    EXPECT_EQ(introduce, 3) << "known from its waiting row";
    Stored.Database.ExecSQL("alter table UsersAside rename to Users");
    Watcher->Flush(fmAll);
    EXPECT_EQ(stored("kept"), 6);
    EXPECT_EQ(stored("gone"), 2);
}
