// A fleet: several real `vesk -service` instances, each in a home of its own as on separate
// machines, share one private PostgreSQL database and the robots of a lab YMSG server.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <regex>
#include <set>

#include "FrozenProxy.hpp"
#include "MetricsClient.hpp"
#include "PostgresServer.hpp"
#include "ServiceHelpers.hpp"
#include "storage/TempHome.hpp"
#include "storage/f_IMDatabase.hpp"

using namespace vesk::test;

namespace {

const std::string kBin = std::string(VESK_BINARY_DIR) + "/bin/";
constexpr int kRobots = 30;

std::string RobotName(int n) {
    return (n < 10 ? "robot0" : "robot") + std::to_string(n);
}

class FleetTest : public ::testing::Test {
  protected:
    TTempDir Dir;
    std::unique_ptr<TPostgresServer> Postgres;
    std::string Database;
    std::string Url;
    std::unique_ptr<TLabProcess> Server;
    std::string Port;
    std::map<std::string, std::unique_ptr<TLabProcess>> Instances;
    std::map<std::string, int> Sent;    // messages sent to the robots, by user
    std::map<std::string, int> SentTo;  // and by robot

    void SetUp() override {
        try {
            Postgres = std::make_unique<TPostgresServer>();
        } catch (const std::exception& e) {
            GTEST_FAIL() << "the PostgreSQL server for this test cannot start: " << e.what();
        }
        Database = Postgres->CreateDatabase();
        Url = Postgres->Url(Database);
        vesk::InitDatabaseSchema(Url);
        std::ofstream(Dir.Path + "accounts") << "*:pass\n";
        std::vector<std::string> server{kBin + "vesk-lab-server", "--accounts",
                                        Dir.Path + "accounts", "--verbose"};
        for (const std::string& option : ServerOptions()) server.push_back(option);
        Server = std::make_unique<TLabProcess>(server, Dir.Path + "server.out");
        Port = std::to_string(Server->Port());

        // The first home is made and filled; the others get its vesk.conf, so every machine
        // has the same pass phrase and database.
        RunProgram({kBin + "vesk", "--init-home", Home("a")}, Dir.Path);
        std::ofstream(Home("a") + "vesk.conf", std::ios::app)
            << "\n[Database]\nUrl = " << Url << "\n";
        for (const char* name : {"b", "c", "d"}) {
            RunProgram({kBin + "vesk", "--init-home", Home(name)}, Dir.Path);
            std::filesystem::copy_file(Home("a") + "vesk.conf", Home(name) + "vesk.conf",
                                       std::filesystem::copy_options::overwrite_existing);
        }
        Vesk({"provider", "add", "--name", "lab", "--host", "127.0.0.1", "--port", Port});
        for (int n = 1; n <= kRobots; ++n)
            Vesk(
                {"account", "add", "--provider", "lab", "--robot", RobotName(n), "--owner", "boss"},
                "pass\n");
        Vesk({"settings", "RunMode", "2"});
        Vesk({"settings", "SaveInterval", "1"});
        // Short leases keep the test short: a lease of 6 s renewed every 2 s.
        Postgres->Exec(Database, "insert into Configurations (Name, Value) values ('LeaseTime', '" +
                                     std::to_string(LeaseSeconds()) + "'), ('LeaseRenewal', '2')");
    }

    virtual int LeaseSeconds() const { return 6; }
    virtual std::vector<std::string> ServerOptions() const { return {}; }

    std::string Home(const std::string& name) const { return Dir.Path + "home-" + name + "/"; }

    std::string Vesk(std::vector<std::string> args, const std::string& input = {}) {
        args.insert(args.begin(), {kBin + "vesk", "--home", Home("a")});
        return RunProgram(args, Dir.Path, input);
    }

    void StartInstance(const std::string& name) {
        Instances[name] = std::make_unique<TLabProcess>(
            std::vector<std::string>{kBin + "vesk", "--home", Home(name), "-service", "--instance",
                                     name},
            Dir.Path + "instance-" + name + ".out");
    }

    // Every instance's log and output, for failure messages.
    std::string Logs() const {
        std::string text;
        for (const auto& [name, process] : Instances)
            text += "--- " + name + "\n" + TodaysLog(Home(name)) + process->Text();
        return text + "--- lab server\n" + Server->Text();
    }

    // The robots online on the lab server now, from its login and logout lines.
    std::set<std::string> Online() const {
        std::set<std::string> online;
        std::istringstream in(Server->Text());
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("login robot", 0) == 0) online.insert(line.substr(6));
            if (line.rfind("logout robot", 0) == 0) online.erase(line.substr(7));
        }
        return online;
    }

    int Logins(const std::string& robot) const {
        return Count(Server->Text(), "login " + robot + "\n");
    }

    // Leases held per instance.
    std::map<std::string, int> Held() const {
        std::map<std::string, int> held;
        const std::string rows = Postgres->Value(
            Database,
            "select coalesce(string_agg(Instance || '=' || n, ',' order by Instance), '') from "
            "(select Instance, count(*) as n from Leases where Expires > now() group by Instance) "
            "x");
        std::istringstream in(rows);
        for (std::string item; std::getline(in, item, ',');)
            held[item.substr(0, item.find('='))] = std::stoi(item.substr(item.find('=') + 1));
        return held;
    }

    // Every robot online once, with each live instance at most at its fair share.
    bool Settled(int live) const {
        if (static_cast<int>(Online().size()) != kRobots) return false;
        const int share = (kRobots + live - 1) / live;
        int total = 0;
        const auto held = Held();
        for (const auto& [name, n] : held) {
            if (n > share) return false;
            total += n;
        }
        return total == kRobots && static_cast<int>(held.size()) == live;
    }

    // The robots held by an instance.
    std::vector<std::string> RobotsOf(const std::string& instance) const {
        const std::string list =
            Postgres->Value(Database,
                            "select string_agg(a.RobotID, ',') from Leases l join Accounts a using "
                            "(AccountID) where l.Instance = '" +
                                instance + "'");
        std::vector<std::string> robots;
        std::istringstream in(list);
        for (std::string robot; std::getline(in, robot, ',');) robots.push_back(robot);
        return robots;
    }

    // Sends "/date" to each robot, each from a user of its own ("u" + the robot's number) or from
    // user when given, all at once; the robots that did not answer.
    std::vector<std::string> AskDate(const std::vector<std::string>& robots,
                                     const std::string& user = {}) {
        std::vector<std::future<bool>> answers;
        for (const auto& robot : robots) {
            const std::string from = user.empty() ? "u" + robot.substr(5) : user;
            ++Sent[from];
            ++SentTo[robot];
            answers.push_back(std::async(std::launch::async, [this, robot, from] {
                std::string out;
                RunLabChat(static_cast<std::uint16_t>(std::stoi(Port)), from, "pass",
                           {"--to", robot, "--expect", "1", "--timeout", "30", "--say", "/date"},
                           out);
                return out.find(robot + ": ") != std::string::npos;
            }));
        }
        std::vector<std::string> silent;
        for (std::size_t i = 0; i < robots.size(); ++i)
            if (!answers[i].get()) silent.push_back(robots[i]);
        return silent;
    }

    static std::vector<std::string> AllRobots() {
        std::vector<std::string> robots;
        for (int n = 1; n <= kRobots; ++n) robots.push_back(RobotName(n));
        return robots;
    }

    // What the accounts of robots counted, as the database holds it, and what was sent to them.
    std::pair<int, int> CountedAndSent(const std::vector<std::string>& robots) {
        int counted = 0, sent = 0;
        for (const auto& robot : robots) {
            counted += std::stoi(Postgres->Value(
                Database, "select TotalMessageNo from Accounts where RobotID = '" + robot + "'"));
            sent += SentTo[robot];
        }
        return {counted, sent};
    }

    static double SecondsSince(std::chrono::steady_clock::time_point t) {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
    }
};

}  // namespace

// Three instances share thirty robots, each online exactly once; a killed instance's robots move
// to the others, a new instance takes its share, and a PostgreSQL outage logs every robot out
// before its lease can expire and back in afterwards. The lab server never sees one id twice.
TEST_F(FleetTest, EachRobotRunsOnceThroughFailoverRebalanceAndOutage) {
    ASSERT_FALSE(HasFatalFailure());
    for (const char* name : {"a", "b", "c"}) StartInstance(name);

    // Started together, they share from the start: every robot logs in exactly once.
    ASSERT_TRUE(WaitUntil([&] { return Settled(3); }, std::chrono::seconds(90))) << Logs();
    // Two more rounds: nothing moves once settled.
    std::this_thread::sleep_for(std::chrono::seconds(5));
    for (const auto& robot : AllRobots()) EXPECT_EQ(Logins(robot), 1) << robot << "\n" << Logs();
    EXPECT_EQ(Held(), (std::map<std::string, int>{{"a", 10}, {"b", 10}, {"c", 10}}));
    EXPECT_TRUE(AskDate(AllRobots()).empty()) << Logs();
    // What each instance publishes: every robot with the instance holding its lease, logged in.
    const std::string status = Vesk({"status"});
    for (const char* name : {"a", "b", "c"})
        for (const auto& robot : RobotsOf(name))
            EXPECT_TRUE(std::regex_search(status, std::regex(robot + " +" + name + " +Login")))
                << robot << "\n"
                << status;
    const std::string fleet = Vesk({"fleet"});
    for (const char* name : {"a", "b", "c"})
        EXPECT_TRUE(
            std::regex_search(fleet, std::regex(std::string(name) + " +[0-9]+ s ago +10 +Running")))
            << fleet;
    // One user talks to a robot of each instance, twice round: each instance keeps the user in
    // memory, and the user's count is still the sum of what the three counted.
    for (int pass = 0; pass < 2; ++pass)
        for (const char* name : {"a", "b", "c"})
            EXPECT_TRUE(AskDate({RobotsOf(name).front()}, "carol").empty()) << Logs();
    // The users' changes are saved every second; then b dies without a word.
    std::this_thread::sleep_for(std::chrono::seconds(3));

    const std::vector<std::string> moved = RobotsOf("b");
    std::cout << "[ fleet    ] b held " << ::testing::PrintToString(moved) << std::endl;
    ASSERT_EQ(moved.size(), 10u);
    const auto killed = std::chrono::steady_clock::now();
    Instances["b"]->Signal(SIGKILL);
    Instances["b"]->Wait();
    // What b's robots counted reached the database before the kill: written every second.
    const auto totals = CountedAndSent(moved);
    EXPECT_EQ(totals.first, totals.second) << Logs();
    ASSERT_TRUE(WaitUntil(
        [&] {
            const auto online = Online();
            return std::all_of(moved.begin(), moved.end(),
                               [&](const std::string& r) { return online.count(r) != 0; });
        },
        std::chrono::seconds(120)))
        << Logs();
    // Promised: within a lease (6 s) + a round (2 s) + the login pacing.
    std::cout << "[ fleet    ] robots of the killed instance back after " << SecondsSince(killed)
              << " s" << std::endl;
    ASSERT_TRUE(WaitUntil([&] { return Settled(2); }, std::chrono::seconds(60))) << Logs();
    EXPECT_TRUE(AskDate(moved).empty()) << Logs();
    std::this_thread::sleep_for(std::chrono::seconds(3));

    // A fourth instance joins: the others hand over their excess, logged out before released.
    StartInstance("d");
    const auto joined = std::chrono::steady_clock::now();
    ASSERT_TRUE(
        WaitUntil([&] { return Settled(3) && Held().count("d"); }, std::chrono::seconds(120)))
        << Logs();
    std::cout << "[ fleet    ] settled with the new instance after " << SecondsSince(joined) << " s"
              << std::endl;
    EXPECT_EQ(Held(), (std::map<std::string, int>{{"a", 10}, {"c", 10}, {"d", 10}}));
    const std::vector<std::string> taken = RobotsOf("d");
    std::cout << "[ fleet    ] d took " << ::testing::PrintToString(taken) << std::endl;
    EXPECT_TRUE(AskDate(taken).empty()) << Logs();
    std::this_thread::sleep_for(std::chrono::seconds(3));

    // Accounts changed in the database are taken in by the round of the instance that holds
    // them: a deactivated robot logs out, an edited one reconnects, the others stay.
    const std::string quiet = taken.front(), edited = taken.back();
    Vesk({"account", "set", quiet, "--active", "false"});
    Vesk({"account", "set", edited, "--status", "edited while running"});
    ASSERT_TRUE(WaitUntil([&] { return !Online().count(quiet) && Logins(edited) >= 2; },
                          std::chrono::seconds(60)))
        << Logs();
    Vesk({"account", "set", quiet, "--active", "true"});
    ASSERT_TRUE(WaitUntil([&] { return Settled(3); }, std::chrono::seconds(60))) << Logs();
    EXPECT_TRUE(AskDate({quiet, edited}).empty()) << Logs();
    std::this_thread::sleep_for(std::chrono::seconds(3));

    // PostgreSQL stops for 60 s, ten lease times: every instance logs its robots out
    // before the leases expire (the lab server sees them all go while the database is down),
    // then claims again once it answers.
    Postgres->Pause();
    const auto paused = std::chrono::steady_clock::now();
    ASSERT_TRUE(WaitUntil([&] { return Online().empty(); }, std::chrono::seconds(60))) << Logs();
    std::cout << "[ fleet    ] every robot logged out " << SecondsSince(paused)
              << " s into the outage (leases of 6 s)" << std::endl;
    std::this_thread::sleep_for(std::chrono::seconds(60) -
                                std::chrono::duration_cast<std::chrono::seconds>(
                                    std::chrono::steady_clock::now() - paused));
    for (const char* name : {"a", "c", "d"})
        EXPECT_NE(TodaysLog(Home(name)).find("robots logged out before their leases expire"),
                  std::string::npos)
            << name << "\n"
            << Logs();
    Postgres->Resume();
    ASSERT_TRUE(WaitUntil([&] { return Settled(3); }, std::chrono::seconds(120))) << Logs();
    EXPECT_TRUE(AskDate(AllRobots()).empty()) << Logs();

    // Across all of it, no robot ever had two sessions.
    EXPECT_EQ(Count(Server->Text(), "Double session: robot"), 0) << Logs();
    for (const char* name : {"a", "c", "d"}) {
        Instances[name]->Signal(SIGTERM);
        EXPECT_EQ(Instances[name]->Wait(), 0) << name << "\n" << Logs();
    }
    // A clean stop gives every lease back and leaves the fleet.
    EXPECT_EQ(Postgres->Value(Database, "select count(*) from Leases"), "0");
    EXPECT_EQ(Postgres->Value(Database, "select string_agg(Name, ',') from Instances"), "b");
    Server->Signal(SIGTERM);
    Server->Wait();
    // The users' totals equal the messages sent, whichever instance counted them.
    std::map<std::string, int> counted;
    std::istringstream rows(Postgres->Value(
        Database, "select string_agg(lower(username) || '=' || TotalMessageNo, ',') from Users"));
    for (std::string item; std::getline(rows, item, ',');)
        counted[item.substr(0, item.find('='))] = std::stoi(item.substr(item.find('=') + 1));
    EXPECT_EQ(counted, Sent);
}

namespace {

// The faults a fleet lives through: leases long enough (12 s, renewed every 2 s) for a database
// restart to pass under the fence, and a lab server that tells a takeover of a silent session
// (a stalled process's) from a double session, and shows what such a session still sends.
class FleetFaultTest : public FleetTest {
  protected:
    int LeaseSeconds() const override { return 12; }
    std::vector<std::string> ServerOptions() const override { return {"--quiet-takeover", "8"}; }

    // Instance c reaches PostgreSQL through a proxy the test can freeze, and serves its metrics.
    void SetUp() override {
        FleetTest::SetUp();
        if (HasFatalFailure()) return;
        Proxy = std::make_unique<TFrozenProxy>(Postgres->Folder() + "/.s.PGSQL." +
                                               std::to_string(TPostgresServer::kPort));
        std::string conf = ReadFile(Home("c") + "vesk.conf");
        conf.replace(
            conf.find(Url), Url.size(),
            "postgresql://vesk@127.0.0.1:" + std::to_string(Proxy->Port()) + "/" + Database);
        std::ofstream(Home("c") + "vesk.conf", std::ios::trunc)
            << conf << "\n[Vesk]\nMetricsAddress = 127.0.0.1:0\n";
    }

    int MetricsPort() const { return ServedMetricsPort(TodaysLog(Home("c"))); }

    std::unique_ptr<TFrozenProxy> Proxy;
};

}  // namespace

TEST_F(FleetFaultTest, AStallARestartATwinAndACrashCostNoDoubleSessionAndNoCount) {
    ASSERT_FALSE(HasFatalFailure());
    for (const char* name : {"a", "b", "c"}) StartInstance(name);
    ASSERT_TRUE(WaitUntil([&] { return Settled(3); }, std::chrono::seconds(90))) << Logs();

    // A second process under a live name (a cloned machine) refuses to run, in one line.
    TLabProcess twin({kBin + "vesk", "--home", Home("d"), "-service", "--instance", "a"},
                     Dir.Path + "twin.out");
    EXPECT_EQ(twin.Wait(), 1) << twin.Text();
    EXPECT_NE(twin.Text().find("Instance a already runs in another process"), std::string::npos)
        << twin.Text();
    EXPECT_TRUE(Settled(3)) << Logs();

    // PostgreSQL restarts (down for 2 s): the rounds try again every second and no robot goes.
    const int logouts = Count(Server->Text(), "logout robot");
    Postgres->Pause();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    Postgres->Resume();
    std::this_thread::sleep_for(std::chrono::seconds(10));  // past the fence of every round
    EXPECT_EQ(Count(Server->Text(), "logout robot"), logouts) << Logs();
    EXPECT_TRUE(AskDate(AllRobots()).empty()) << Logs();
    for (const char* name : {"a", "b", "c"})
        EXPECT_EQ(TodaysLog(Home(name)).find("robots logged out before their leases expire"),
                  std::string::npos)
            << name;

    // b stalls past its leases: the others take its robots over from its silent sessions. When
    // it wakes it sends nothing as those robots and logs none of them in again.
    const std::vector<std::string> stalled = RobotsOf("b");
    Instances["b"]->Signal(SIGSTOP);
    // Messages to its robots wait in its sockets: waking, it must not answer them. (Not counted
    // as sent: nobody may count them.)
    for (const auto& robot : stalled) {
        std::string out;
        RunLabChat(static_cast<std::uint16_t>(std::stoi(Port)), "early" + robot.substr(5), "pass",
                   {"--to", robot, "--expect", "0", "--say", "/date"}, out);
    }
    ASSERT_TRUE(WaitUntil(
        [&] {
            return Count(Server->Text(), "Takeover: robot") == static_cast<int>(stalled.size());
        },
        std::chrono::seconds(60)))
        << Logs();
    EXPECT_TRUE(AskDate(stalled).empty()) << Logs();
    const int logins = Count(Server->Text(), "login robot");
    Instances["b"]->Signal(SIGCONT);
    ASSERT_TRUE(
        WaitUntil([&] { return Settled(3) && Held().count("b"); }, std::chrono::seconds(60)))
        << Logs();
    EXPECT_TRUE(AskDate(AllRobots()).empty()) << Logs();
    EXPECT_EQ(Count(Server->Text(), "Sent after takeover"), 0) << Logs();
    // Only the robots it claims anew log in, each once.
    EXPECT_LE(Count(Server->Text(), "login robot") - logins, 10) << Logs();

    // c's link to PostgreSQL freezes (no byte moves, nothing closes): its rounds hang, its fence
    // logs its robots out before their leases expire, and its loop answers meanwhile.
    const int port = MetricsPort();
    ASSERT_NE(port, 0) << TodaysLog(Home("c"));
    const std::vector<std::string> cut = RobotsOf("c");
    Proxy->Freeze(true);
    ASSERT_TRUE(WaitUntil(
        [&] {
            return TodaysLog(Home("c")).find("robots logged out before their leases expire") !=
                   std::string::npos;
        },
        std::chrono::seconds(30)))
        << Logs();
    // Out at the fence, two thirds of a lease after c's last round, before the others may take
    // them (a whole lease).
    const auto online = Online();
    for (const auto& robot : cut) EXPECT_FALSE(online.count(robot)) << robot;
    const std::string metrics =
        HttpExchange(port, "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", std::chrono::seconds(10));
    EXPECT_NE(metrics.find("vesk_robots"), std::string::npos) << metrics;
    Proxy->Freeze(false);
    ASSERT_TRUE(
        WaitUntil([&] { return Settled(3) && Held().count("c"); }, std::chrono::seconds(90)))
        << Logs();
    EXPECT_TRUE(AskDate(AllRobots()).empty()) << Logs();

    // c dies without a word: what its robots counted is in the database all the same.
    const std::vector<std::string> crashed = RobotsOf("c");
    EXPECT_TRUE(AskDate(crashed).empty()) << Logs();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    Instances["c"]->Signal(SIGKILL);
    Instances["c"]->Wait();
    const auto [counted, sent] = CountedAndSent(crashed);
    EXPECT_EQ(counted, sent) << Logs();

    EXPECT_EQ(Count(Server->Text(), "Double session: robot"), 0) << Logs();
    for (const char* name : {"a", "b"}) {
        Instances[name]->Signal(SIGTERM);
        EXPECT_EQ(Instances[name]->Wait(), 0) << name << "\n" << Logs();
    }
    // What waited in the stalled instance's sockets was neither answered nor counted there.
    EXPECT_EQ(Count(TodaysLog(Home("b")), "[User: early"), 0) << Logs();
    EXPECT_EQ(
        Postgres->Value(Database,
                        "select count(*) from Users where username collate \"C\" like 'early%'"),
        "0");
}
