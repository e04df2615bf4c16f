#include <gtest/gtest.h>

#include <asio.hpp>

#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "BackendFixture.hpp"
#include "conversation/f_IMWatcher.hpp"
#include "core/f_IMYahooContactInfo.hpp"
#include "robots/f_IMRobots.hpp"
#include "shell/Admin.hpp"
#include "shell/CommandLine.hpp"
#include "shell/ProgramDir.hpp"
#include "shell/StartUp.hpp"
#include "storage/f_IMFleetStatus.hpp"
#include "storage/f_IMGeneralInfo.hpp"
#include "storage/f_IMLeases.hpp"
#include "storage/f_IMStore.hpp"

using namespace vesk;

namespace {

constexpr double kSecond = 1.0 / 86400.0;

// A home on either engine with the process-wide database and settings, and a provider with
// accounts r1..r4 (active) and r5 (inactive).
class FleetBackendTest : public test::BackendTest {
  protected:
    void SetUp() override {
        BackendTest::SetUp();
        if (HasFatalFailure()) return;
        SetProgramDir(Home.Path);
        IMDatabase = std::move(Db);
        IMGeneralInfo = std::make_unique<TIMGeneralInfo>(*IMDatabase, Home.Path);
        TIMStore store(*IMDatabase, IMGeneralInfo->PassPhrases());
        TProviderRow p;
        p.Name = "lab";
        p.Host = "127.0.0.1";
        p.Port = "5050";
        const std::int64_t provider = store.AddProvider(p);
        for (int i = 1; i <= 5; ++i) {
            TAccountRow a;
            a.RobotID = "r" + std::to_string(i);
            a.Owner = "boss";
            a.Password = "pw";
            a.Active = i != 5;
            a.ProviderID = provider;
            store.AddAccount(a);
        }
    }
    void TearDown() override {
        if (IMGeneralInfo) IMGeneralInfo->SaveSettings();
        IMGeneralInfo.reset();
        IMDatabase.reset();
    }

    bool Postgres() const { return GetParam() == test::TBackend::PostgreSQL; }

    // Runs a command; its code, and what it wrote (standard output, then standard error).
    static std::pair<int, std::string> Run(const std::vector<std::string>& args) {
        std::istringstream in;
        std::ostringstream out, err;
        const int code = RunAdmin(ParseCommandLine(args), in, out, err);
        return {code, out.str() + err.str()};
    }
};

struct TCommandCase {
    std::vector<std::string> Args;
    int Code[2];                       // SQLite, PostgreSQL
    std::vector<std::string> Says[2];  // regular expressions found in the output
};

std::map<std::int64_t, std::vector<std::string>> ByAccount(
    const std::vector<TFleetRobotRow>& rows) {
    std::map<std::int64_t, std::vector<std::string>> out;
    for (const auto& r : rows)
        out[r.AccountId].push_back(r.Robot + "@" + (r.Instance.empty() ? "-" : r.Instance) + ":" +
                                   std::to_string(r.State) + (r.Live ? "" : " silent"));
    return out;
}

}  // namespace

// Two instances beat and publish their robots; `vesk status` shows every robot with its
// instance, `vesk fleet` the instances. A home on SQLite keeps the machine's own view.
TEST_P(FleetBackendTest, StatusAndFleetShowWhatTheInstancesPublish) {
    std::unique_ptr<TIMDatabase> dbA, dbB;
    if (Postgres()) {
        dbA = std::make_unique<TIMDatabase>(Url);
        dbB = std::make_unique<TIMDatabase>(Url);
        TIMLeases a(*dbA, "alpha", 30), b(*dbB, "beta", 30);
        a.Heartbeat(2);
        b.Heartbeat(1);
        TIMFleetStatus(*dbA).Publish("alpha", {{1, "r1", 5}, {2, "r2", 7}});
        TIMFleetStatus(*dbB).Publish("beta", {{3, "r3", 2}});
    } else {
        EXPECT_THROW(TIMFleetStatus{*IMDatabase}, EDatabaseError);
    }
    const std::vector<TCommandCase> cases = {
        {{"status"},
         {3, 0},
         {{"is not running"},
          {"Robot +Instance +Status", "r1 +alpha +Login", "r2 +alpha +Closed",
           "r3 +beta +Connecting", "r4 +- +Not running"}}},
        {{"status", "--local"}, {3, 3}, {{"is not running"}, {"is not running"}}},
        {{"fleet"},
         {2, 0},
         {{"needs a home whose database is PostgreSQL"},
          {"Instance +Heartbeat +Robots +State", "alpha +[0-9]+ s ago +2 +Running",
           "beta +[0-9]+ s ago +1 +Running"}}},
        {{"fleet", "--local"}, {2, 2}, {{"unknown option --local"}, {"unknown option --local"}}},
        {{"status", "--bogus"},
         {2, 2},
         {{"unknown option --bogus for vesk status"}, {"unknown option --bogus for vesk status"}}},
    };
    const int engine = Postgres() ? 1 : 0;
    for (const TCommandCase& c : cases) {
        std::string line;
        for (const auto& a : c.Args) line += a + " ";
        SCOPED_TRACE(line);
        const auto [code, said] = Run(c.Args);
        EXPECT_EQ(code, c.Code[engine]) << said;
        for (const auto& pattern : c.Says[engine])
            EXPECT_TRUE(std::regex_search(said, std::regex(pattern)))
                << "missing /" << pattern << "/ in\n"
                << said;
        EXPECT_EQ(said.find("r5"), std::string::npos) << "an inactive account is no robot";
    }
    if (!Postgres()) return;

    // beta falls silent: its robots show it until another instance runs them.
    IMDatabase->ExecSQL(
        "update Instances set Heartbeat = now() - interval '2 minutes' where Name = 'beta'");
    TIMFleetStatus fleet(*IMDatabase);
    using TRows = std::map<std::int64_t, std::vector<std::string>>;
    EXPECT_EQ(ByAccount(fleet.Robots()), (TRows{{1, {"r1@alpha:5"}},
                                                {2, {"r2@alpha:7"}},
                                                {3, {"r3@beta:2 silent"}},
                                                {4, {"r4@-:0 silent"}}}));
    const auto [code, said] = Run({"status"});
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(std::regex_search(said, std::regex("r3 +beta +Instance silent for 2 min"))) << said;
    const std::string instances = Run({"fleet"}).second;
    EXPECT_TRUE(std::regex_search(instances, std::regex("beta +2 min [0-9 s]*ago +1 +Silent")))
        << instances;
    // A new pass phrase waits until no instance runs: they could open no password afterwards.
    {
        const auto [refused, why] = Run({"passphrase", "change"});
        EXPECT_EQ(refused, 1) << why;
        EXPECT_NE(why.find("instances of the fleet are running (alpha): stop them first"),
                  std::string::npos)
            << why;
    }
    // alpha takes r3 over and lets r2 go: a publish replaces its whole set.
    TIMFleetStatus(*dbA).Publish("alpha", {{1, "r1", 5}, {3, "r3", 1}, {3, "r3", 4}});
    EXPECT_EQ(ByAccount(fleet.Robots()), (TRows{{1, {"r1@alpha:5"}},
                                                {2, {"r2@-:0 silent"}},
                                                {3, {"r3@alpha:4"}},
                                                {4, {"r4@-:0 silent"}}}));
    // Robot names travel whole, whatever they hold; an empty set clears the instance's rows.
    const std::string odd = "o'bot, {x} \"q\" \\ end";
    TIMFleetStatus(*dbB).Publish("beta", {{2, odd, 5}});
    IMDatabase->ExecSQL("update Instances set Heartbeat = now() where Name = 'beta'");
    EXPECT_EQ(ByAccount(fleet.Robots())[2], std::vector<std::string>{odd + "@beta:5"});
    TIMFleetStatus(*dbA).Publish("alpha", {});
    EXPECT_EQ(ByAccount(fleet.Robots()), (TRows{{1, {"r1@-:0 silent"}},
                                                {2, {odd + "@beta:5"}},
                                                {3, {"r3@-:0 silent"}},
                                                {4, {"r4@-:0 silent"}}}));
    // A kept object sends an unchanged set again only now and then: rows lost elsewhere come
    // back, a change goes out at once.
    TIMFleetStatus kept(*dbA);
    kept.Publish("alpha", {{4, "r4", 5}});
    IMDatabase->ExecSQL("delete from FleetStatus where Instance = 'alpha'");
    int publishes = 0;
    while (ByAccount(fleet.Robots())[4] != std::vector<std::string>{"r4@alpha:5"} &&
           publishes < 2 * TIMFleetStatus::kRepublishEvery) {
        kept.Publish("alpha", {{4, "r4", 5}});
        ++publishes;
    }
    EXPECT_EQ(publishes, TIMFleetStatus::kRepublishEvery);
    kept.Publish("alpha", {{4, "r4", 6}});
    EXPECT_EQ(ByAccount(fleet.Robots())[4], std::vector<std::string>{"r4@alpha:6"});

    // Operating: instances running other code are pointed out; a running instance cannot be
    // forgotten, a stopped one can, and one silent for a day goes by itself.
    TIMLeases(*dbA, "alpha", 30).Heartbeat(1, "script 11111111, bot 22222222, plug-in none");
    TIMLeases(*dbB, "beta", 30).Heartbeat(1, "script 33333333, bot 22222222, plug-in none");
    IMDatabase->ExecSQL(
        "insert into Instances (Name, Heartbeat, Robots) values ('gamma', now() - interval '2 "
        "days', 0), ('delta', now() - interval '5 minutes', 0)");
    const std::vector<TCommandCase> operating = {
        {{"fleet"},
         {0, 0},
         {{},
          {"alpha .* script 11111111, bot 22222222, plug-in none",
           "differ in their script, bot or plug-in", "delta .* Silent +-"}}},
        {{"fleet", "forget", "alpha"}, {0, 2}, {{}, {"Instance alpha is running"}}},
        {{"fleet", "forget", "nobody"}, {0, 2}, {{}, {"No instance nobody in the fleet"}}},
        {{"fleet", "forget", "delta"}, {0, 0}, {{}, {"Instance delta forgotten"}}},
    };
    for (const TCommandCase& c : operating) {
        const auto [code, said] = Run(c.Args);
        EXPECT_EQ(code, c.Code[1]) << said;
        for (const auto& pattern : c.Says[1])
            EXPECT_TRUE(std::regex_search(said, std::regex(pattern))) << pattern << "\n" << said;
    }
    EXPECT_EQ(Run({"fleet"}).second.find("gamma"), std::string::npos);
    EXPECT_EQ(Run({"fleet"}).second.find("delta"), std::string::npos);
}

// Two instances (each with its own connection, watcher, settings and robot manager) count
// messages of one user through one account; a third loads the user afterwards. Every count
// arrives once: users' totals, the account's totals and the settings' totals are added, never
// overwritten, and each instance's changed setting stays.
TEST_P(FleetBackendTest, CountsOfSeveralInstancesAddUp) {
    struct TInstance {
        explicit TInstance(const std::string& url, const std::string& home, const std::string& name)
            : Db(url),
              Settings(Db, home),
              Config(ConfigOf(home, name, Settings)),
              Robots(Io, rmService, Config, Db, NullLog(), Totals()) {
            TIMWatcherLimits limits;
            limits.RestrictionMsg = 2;  // a message within 10 s of the last one is blocked
            limits.MIntervalRecMsg = 10;
            Watcher = std::make_unique<TIMWatcher>(Db, limits, Totals(), NullLog(),
                                                   home + name + ".lock", [this] { return Clock; });
            Robots.LoadAccounts();
        }
        static TRobotsConfig ConfigOf(const std::string& home, const std::string& name,
                                      const TIMGeneralInfo& settings) {
            TRobotsConfig config = TRobotsConfig::ForHome(home);
            config.StatusBlockName = "/" + name;
            config.PassPhrases = settings.PassPhrases();
            return config;
        }
        TIMWatcherTotals Totals() {
            return {Settings.TotalMessageNo, Settings.TotalBlockMessageNo,
                    Settings.AIntervalRecMsg};
        }
        // The same user, in the case each instance happens to see.
        void Send(int count, const std::string& user = "User'One") {
            for (int i = 0; i < count; ++i) {
                TIMYahooContactInfo record;
                record.UserID = user;
                Watcher->CheckUser(record, Account());
                Clock += kSecond;
            }
        }
        TIMAccount& Account() { return Robots.Items().at(0)->Account(); }

        TIMDatabase Db;
        TIMGeneralInfo Settings;
        TRobotsConfig Config;
        asio::io_context Io;
        TIMRobots Robots;
        double Clock = 45000.5;
        std::unique_ptr<TIMWatcher> Watcher;
    };
    const std::string url = IMDatabase->FileName();
    TInstance a(url, Home.Path, "vesk-count-a-" + std::to_string(::getpid()));
    TInstance b(url, Home.Path, "vesk-count-b-" + std::to_string(::getpid()));
    ASSERT_EQ(a.Account().RobotID, "r1");

    // Both meet the user as new at the same time; each saves part way, then at the end.
    a.Send(3);
    b.Send(2, "USER'ONE");
    a.Watcher->SaveChanges();
    b.Watcher->SaveChanges();
    a.Send(1);
    a.Watcher->SaveChanges();
    a.Watcher->Flush(fmAll);
    b.Watcher->Flush(fmAll);
    a.Settings.LimitMsg = 20;
    b.Settings.DelayMsg = 9;
    a.Settings.SaveSettings();
    b.Settings.SaveSettings();
    a.Robots.WriteTotals(a.Account());
    a.Robots.WriteTotals(a.Account());  // nothing new: adds nothing
    b.Robots.WriteTotals(b.Account());

    // Loaded after both wrote: it starts from their sums and adds its own part only.
    TInstance c(url, Home.Path, "vesk-count-c-" + std::to_string(::getpid()));
    EXPECT_EQ(c.Account().TotalMessageNo.load(), 6u);
    c.Send(1);
    c.Watcher->Flush(fmAll);
    c.Robots.WriteTotals(c.Account());
    c.Settings.SaveSettings();

    TIMStore store(*IMDatabase, IMGeneralInfo->PassPhrases());
    const auto user = store.LoadUser("user'one", 1);
    ASSERT_TRUE(user);
    EXPECT_EQ(user->TotalMessageNo, 7);
    // a: 4 messages 1 s apart, 3 blocked; b: 2, 1 blocked; c: a new session, admitted.
    EXPECT_EQ(user->TotalBlockMessageNo, 4);
    EXPECT_EQ(user->TotalDuration, 3 + 1);
    EXPECT_EQ(store.LoadUsers().size(), 1u);
    const TAccountRow account = store.LoadAccount(1);
    EXPECT_EQ(account.TotalMessageNo, 7);
    EXPECT_EQ(account.TotalBlockMessageNo, 4);
    EXPECT_EQ(store.LoadSetting("totalmessageno").value_or(""), "7");
    EXPECT_EQ(store.LoadSetting("totalblockmessageno").value_or(""), "4");
    EXPECT_EQ(store.LoadSetting("LimitMsg").value_or(""), "20");
    EXPECT_EQ(store.LoadSetting("DelayMsg").value_or(""), "9");
}

VESK_BOTH_BACKENDS(FleetBackendTest);
