// The real `vesk -service` and administration commands on a home whose database is a private
// PostgreSQL server, against the lab YMSG server.
#include <gtest/gtest.h>

#include <fstream>

#include "PostgresServer.hpp"
#include "ServiceHelpers.hpp"
#include "storage/TempHome.hpp"
#include "storage/f_IMDatabase.hpp"

using namespace vesk::test;

namespace {

const std::string kBin = std::string(VESK_BINARY_DIR) + "/bin/";

// Sets up one PostgreSQL server, one home and one lab server for each test. Members go in reverse
// order of declaration, so Server is destroyed before Postgres, and Dir, whose folder holds the
// home and the output files, goes last.
class PostgresServiceTest : public ::testing::Test {
  protected:
    TTempDir Dir;
    // Built from Dir.Path, so Dir has to stay declared above it.
    std::string Home = Dir.Path + "home/";
    std::unique_ptr<TPostgresServer> Postgres;
    std::string Database;
    std::string Url;
    std::unique_ptr<TLabProcess> Server;
    std::string Port;

    void SetUp() override {
        try {
            Postgres = std::make_unique<TPostgresServer>();
        } catch (const std::exception& e) {
            // Records a fatal failure and returns, so the lines below do not run with a null
            // Postgres.
            GTEST_FAIL() << "the PostgreSQL server for this test cannot start: " << e.what();
        }
        Database = Postgres->CreateDatabase();
        Url = Postgres->Url(Database);
        // The home has to exist before UsePostgres or a command works on it.
        RunProgram({kBin + "vesk", "--init-home", Home}, Dir.Path);
        // The temporary stream closes at the end of this statement, so the file is complete before
        // the lab server is given its path. Names without a line of their own, such as alice,
        // robot3 and robot4, log in with "pass" through the * line.
        std::ofstream(Dir.Path + "accounts") << "robot1:robotpass1\nrobot2:robotpass2\n*:pass\n";
        Server = std::make_unique<TLabProcess>(
            std::vector<std::string>{kBin + "vesk-lab-server", "--accounts", Dir.Path + "accounts",
                                     "--verbose"},
            Dir.Path + "server.out");
        // Kept as text because it mostly goes into command lines; the chat calls turn it back into
        // a number.
        Port = std::to_string(Server->Port());
    }

    // The home's database becomes the PostgreSQL one.
    void UsePostgres() {
        // Appends, so what --init-home wrote stays. The call decides where later commands store
        // their rows: AddRobots before it fills the SQLite file, after it the PostgreSQL database.
        std::ofstream(Home + "vesk.conf", std::ios::app) << "\n[Database]\nUrl = " << Url << "\n";
    }

    // A provider, two robots and the service's run mode, in whatever database the home uses.
    void AddRobots() {
        // The provider comes first because both accounts name it. Each password goes in through
        // standard input, not as an argument. RunMode is set to 2 because the service starts no
        // robots in mode 1.
        Vesk({"provider", "add", "--name", "lab", "--host", "127.0.0.1", "--port", Port});
        Vesk({"account", "add", "--provider", "lab", "--robot", "robot1", "--owner", "boss"},
             "robotpass1\n");
        Vesk({"account", "add", "--provider", "lab", "--robot", "robot2", "--owner", "boss"},
             "robotpass2\n");
        Vesk({"settings", "RunMode", "2"});
    }

    // Puts the program and --home in front of args, which is why args is taken by value. It hands
    // back only the output; a test that needs the exit code calls RunProgram itself.
    std::string Vesk(std::vector<std::string> args, const std::string& input = {},
                     std::vector<std::string> env = {}) {
        args.insert(args.begin(), {kBin + "vesk", "--home", Home});
        return RunProgram(args, Dir.Path, input, env);
    }

    // The result is text, so callers compare with "2" and not with 2.
    std::string Value(const std::string& sql) { return Postgres->Value(Database, sql); }

    // The answers robot gave to the messages of user.
    std::vector<std::string> Chat(const std::string& user, const std::string& robot,
                                  const std::string& message) {
        std::string out;
        RunLabChat(static_cast<std::uint16_t>(std::stoi(Port)), user, "pass",
                   {"--to", robot, "--expect", "1", "--timeout", "30", "--say", message}, out);
        std::vector<std::string> lines;
        std::istringstream in(out);
        // rfind from position 0 matches only at the start of the line: for robot1, "robot1:
        // Gregorian" is kept and a line that merely mentions robot1 further on is not. The kept
        // lines still carry the prefix, and no answer gives an empty list.
        for (std::string line; std::getline(in, line);)
            if (line.rfind(robot + ": ", 0) == 0) lines.push_back(line);
        return lines;
    }
};

}  // namespace

TEST_F(PostgresServiceTest, TheServiceRunsItsRobotsFromPostgres) {
    ASSERT_FALSE(HasFatalFailure());
    UsePostgres();
    int code = 0;
    std::string said =
        RunProgram({kBin + "vesk", "--home", Home, "db", "init"}, Dir.Path, {}, {}, &code);
    EXPECT_EQ(code, 0) << said;
    EXPECT_NE(said.find("is ready (schema version "), std::string::npos) << said;
    // Again: nothing to do, nothing lost.
    said = RunProgram({kBin + "vesk", "--home", Home, "db", "init"}, Dir.Path, {}, {}, &code);
    EXPECT_EQ(code, 0) << said;
    AddRobots();
    EXPECT_EQ(Value("select count(*) from Accounts"), "2");
    EXPECT_EQ(Value("select Value from Configurations where Name = 'RunMode'"), "2");
    // The home's SQLite file is not used.
    EXPECT_EQ(QueryNumber(Home, "select count(*) from Accounts"), 0);

    TLabProcess service({kBin + "vesk", "--home", Home, "-service"}, Dir.Path + "service.out");
    // Both names begin with "robot", so a count of 2 means that robot1 and robot2 have each logged
    // in.
    ASSERT_TRUE(WaitUntil([&] { return Count(Server->Text(), "login robot") >= 2; }))
        << Server->Text() << service.Text();
    EXPECT_EQ(Chat("alice", "robot1", "/date").size(), 1u);
    EXPECT_EQ(Chat("alice", "robot2", "/date").size(), 1u);
    // The service has to end before the queries below, which look at the totals and users stored
    // by the time of its exit.
    service.Signal(SIGTERM);
    EXPECT_EQ(service.Wait(), 0) << service.Text();
    // Totals and users went to PostgreSQL.
    EXPECT_EQ(Value("select TotalMessageNo from Accounts where RobotID = 'robot1'"), "1");
    // The chat logged in as alice; the row has to be found under a different case of the name too.
    EXPECT_EQ(Value("select count(*) from Users where username = 'ALICE'"), "1");
    EXPECT_NE(TodaysLog(Home).find("Database postgresql:///" + Database), std::string::npos);
}

// A server that cannot be reached is one line naming the host (never the password), and the
// service waits for it instead of ending.
TEST_F(PostgresServiceTest, TheServiceWaitsForAnUnreachableDatabase) {
    ASSERT_FALSE(HasFatalFailure());
    UsePostgres();
    // The schema has to be there before AddRobots stores rows, and both have to be done before
    // Pause cuts the commands off from the database.
    vesk::InitDatabaseSchema(Url);
    AddRobots();
    Postgres->Pause();
    // libpq takes a host that begins with a slash as the folder of a Unix socket, here passed in
    // the query part of the URL. The password gives the checks below a text to search for.
    const std::string secretUrl = "postgresql://vesk:s3cret@/" + Database +
                                  "?host=" + Postgres->Folder() +
                                  "&port=" + std::to_string(TPostgresServer::kPort);
    int code = 0;
    // vesk.conf already holds Url; the variable hands this run the URL with the password in it.
    const std::string said = RunProgram({kBin + "vesk", "--home", Home, "account", "list"},
                                        Dir.Path, {}, {"VESK_DATABASE_URL=" + secretUrl}, &code);
    EXPECT_EQ(code, 1);
    EXPECT_NE(said.find("Cannot reach the database on " + Postgres->Folder()), std::string::npos)
        << said;
    EXPECT_EQ(said.find("s3cret"), std::string::npos) << said;

    TLabProcess service({kBin + "vesk", "--home", Home, "-service"}, Dir.Path + "service.out", {},
                        {"VESK_DATABASE_URL=" + secretUrl});
    // Resume has to wait for this line. Resumed earlier, the service could connect at its first
    // try and the waiting would go untested.
    ASSERT_TRUE(service.WaitFor("trying again in 2 s", std::chrono::seconds(60))) << service.Text();
    EXPECT_EQ(service.Text().find("s3cret"), std::string::npos) << service.Text();
    Postgres->Resume();
    // The longer limit leaves room for the pauses between the service's tries.
    ASSERT_TRUE(WaitUntil([&] { return Count(Server->Text(), "login robot") >= 2; },
                          std::chrono::seconds(120)))
        << Server->Text() << service.Text();
    service.Signal(SIGTERM);
    EXPECT_EQ(service.Wait(), 0) << service.Text();
}

// A home moves into PostgreSQL whole, and its robots log in from there with the copied
// passwords; a target that already holds accounts is refused, and an instance whose pass phrase
// cannot decrypt the passwords says so at start.
TEST_F(PostgresServiceTest, CopyMovesAHomeIntoPostgres) {
    ASSERT_FALSE(HasFatalFailure());
    // UsePostgres has not been called yet, so these rows land in the home's SQLite file, the
    // source of the copy.
    AddRobots();
    Vesk({"settings", "LimitMsg", "20"});
    // Written straight into the file, as no chat runs before the copy. The half in 45000.5 shows
    // whether the date keeps its fraction on the way.
    RunProgram({"/usr/bin/sqlite3", Home + "data/VeskDB.db",
                "insert into Users (username, Provider, FirstEnter, TotalMessageNo, AliceInfo) "
                "values ('carol', 1, 45000.5, 7, 'name=Carol')"},
               Dir.Path);
    int code = 0;
    std::string said = RunProgram({kBin + "vesk", "--home", Home, "db", "copy", "--to", Url},
                                  Dir.Path, {}, {}, &code);
    ASSERT_EQ(code, 0) << said;
    EXPECT_NE(said.find("Copied 1 providers, 2 accounts, "), std::string::npos) << said;
    EXPECT_NE(said.find(" and 1 users to "), std::string::npos) << said;
    EXPECT_EQ(Value("select count(*) from Accounts"), "2");
    EXPECT_EQ(Value("select Value from Configurations where Name = 'LimitMsg'"), "20");
    // Joins three columns into one text so that a single comparison covers them; carol's is the
    // only row in Users, so no condition is needed.
    EXPECT_EQ(Value("select TotalMessageNo || ' ' || AliceInfo || ' ' || FirstEnter from Users"),
              "7 name=Carol 45000.5");

    said = RunProgram({kBin + "vesk", "--home", Home, "db", "copy", "--to", Url}, Dir.Path, {}, {},
                      &code);
    EXPECT_EQ(code, 1);
    EXPECT_NE(said.find("already holds 2 accounts"), std::string::npos) << said;

    // From here on the commands and the service work on the copy.
    UsePostgres();
    // New rows get keys above the copied ones.
    said = Vesk({"account", "add", "--provider", "lab", "--robot", "robot3", "--owner", "boss",
                 "--active", "false"},
                "x\n");
    // The copy brought accounts 1 and 2, so the next key has to be 3. A key counter left at its
    // start would hand out 1 again and clash with a copied row.
    EXPECT_NE(said.find("Account 3 added."), std::string::npos) << said;

    said = RunProgram({kBin + "vesk", "--home", Home, "-service"}, Dir.Path, {},
                      {"VESK_CIPHER_PASSPHRASE=not the phrase of this home"}, &code);
    EXPECT_EQ(code, 1);
    // All three passwords are counted, that of the inactive robot3 included.
    EXPECT_NE(said.find("of the 3 stored passwords"), std::string::npos) << said;

    // Started without the variable, so the home's own pass phrase applies again. robot3 is
    // inactive, which leaves two logins to wait for.
    TLabProcess service({kBin + "vesk", "--home", Home, "-service"}, Dir.Path + "service.out");
    ASSERT_TRUE(WaitUntil([&] { return Count(Server->Text(), "login robot") >= 2; }))
        << Server->Text() << service.Text();
    EXPECT_EQ(Chat("alice", "robot1", "/date").size(), 1u);
    service.Signal(SIGTERM);
    EXPECT_EQ(service.Wait(), 0) << service.Text();
}

// A service that found no active account at start starts its robots at the hang-up after one
// was added (the accounts read off the connections' thread).
TEST_F(PostgresServiceTest, HangUpStartsTheRobotsOfAServiceThatHadNone) {
    ASSERT_FALSE(HasFatalFailure());
    Vesk({"provider", "add", "--name", "lab", "--host", "127.0.0.1", "--port", Port});
    Vesk({"settings", "RunMode", "2"});
    // Only a provider and the run mode are stored so far, so the service comes up with no robot to
    // start.
    TLabProcess service({kBin + "vesk", "--home", Home, "-service"}, Dir.Path + "service.out");
    // Once it catches SIGHUP (before, the signal would end it).
    ASSERT_TRUE(WaitUntil([&] {
        std::ifstream status("/proc/" + std::to_string(service.ProcessId()) + "/status");
        // SigCgt is a hexadecimal mask in which bit n - 1 stands for signal n. SIGHUP is 1, so the
        // shift is 0 and the lowest bit counts: a mask of 4001 has bits 0 and 14 set, meaning
        // SIGHUP and SIGTERM are caught.
        for (std::string line; std::getline(status, line);)
            if (line.rfind("SigCgt:", 0) == 0)
                return (std::stoull(line.substr(7), nullptr, 16) >> (SIGHUP - 1) & 1) != 0;
        // Reached when the status file cannot be opened or has no such line; WaitUntil then tries
        // again.
        return false;
    }));
    Vesk({"account", "add", "--provider", "lab", "--robot", "robot1", "--owner", "boss"},
         "robotpass1\n");
    service.Signal(SIGHUP);
    ASSERT_TRUE(WaitUntil([&] { return Count(Server->Text(), "login robot1") == 1; }))
        << Server->Text() << TodaysLog(Home);
    EXPECT_NE(TodaysLog(Home).find("Accounts taken in: robots started"), std::string::npos);
    EXPECT_EQ(Chat("alice", "robot1", "/date").size(), 1u);
    service.Signal(SIGTERM);
    EXPECT_EQ(service.Wait(), 0) << service.Text();
}

// On a single machine (the home's SQLite file) SIGHUP takes in accounts changed while the
// service runs; the robots not changed keep their sessions.
TEST_F(PostgresServiceTest, HangUpTakesInChangedAccounts) {
    ASSERT_FALSE(HasFatalFailure());
    AddRobots();
    TLabProcess service({kBin + "vesk", "--home", Home, "-service"}, Dir.Path + "service.out");
    ASSERT_TRUE(WaitUntil([&] { return Count(Server->Text(), "login robot") >= 2; }))
        << Server->Text() << service.Text();

    Vesk({"account", "add", "--provider", "lab", "--robot", "robot3", "--owner", "boss"}, "pass\n");
    // A changed account is reconnected, which takes robot2 from one login to two, while the new
    // robot3 gets its first.
    Vesk({"account", "set", "robot2", "--status", "edited while running"});
    service.Signal(SIGHUP);
    ASSERT_TRUE(WaitUntil([&] {
        return Count(Server->Text(), "login robot3") == 1 &&
               Count(Server->Text(), "login robot2") == 2;
    })) << Server->Text();
    // Waited for separately, as the log line need not be there yet when the lab server has seen
    // the logins.
    ASSERT_TRUE(WaitUntil([&] {
        return TodaysLog(Home).find("Accounts taken in: 1 started, 0 stopped, 1 reconnected") !=
               std::string::npos;
    })) << TodaysLog(Home);
    EXPECT_EQ(Chat("alice", "robot3", "/date").size(), 1u);

    // Two ways to lose a robot, switching it off and removing it, taken in by a single hang-up.
    // robot2 may already have logged out for its reconnect, hence "at least 1" for it below.
    Vesk({"account", "set", "robot3", "--active", "false"});
    Vesk({"account", "remove", "robot2"});
    service.Signal(SIGHUP);
    ASSERT_TRUE(WaitUntil([&] {
        return Count(Server->Text(), "logout robot3") == 1 &&
               Count(Server->Text(), "logout robot2") >= 1;
    })) << Server->Text();
    // robot1 was never touched: one login, still answering.
    EXPECT_EQ(Count(Server->Text(), "login robot1"), 1) << Server->Text();
    EXPECT_EQ(Count(Server->Text(), "logout robot1"), 0) << Server->Text();
    EXPECT_EQ(Chat("alice", "robot1", "/date").size(), 1u);

    // A robot taken in is known as one: the others do not answer it.
    Vesk({"account", "add", "--provider", "lab", "--robot", "robot4", "--owner", "boss"}, "pass\n");
    service.Signal(SIGHUP);
    ASSERT_TRUE(WaitUntil([&] { return Count(Server->Text(), "login robot4") == 1; }))
        << Server->Text();
    std::string out;
    // Called directly because Chat waits up to 30 s for an answer; here none may come, so 3 s are
    // enough.
    RunLabChat(static_cast<std::uint16_t>(std::stoi(Port)), "robot4", "pass",
               {"--to", "robot1", "--expect", "1", "--timeout", "3", "--say", "/date"}, out);
    EXPECT_EQ(out.find("robot1: "), std::string::npos) << out;
    // Silence alone could also mean that the message got lost. The log line shows that robot1
    // received it and left it unanswered on purpose.
    EXPECT_TRUE(WaitUntil([&] {
        return TodaysLog(Home).find(
                   "Robot robot1: messages from robot4, a robot of this service, "
                   "are not answered") != std::string::npos;
    })) << TodaysLog(Home);
    service.Signal(SIGTERM);
    EXPECT_EQ(service.Wait(), 0) << service.Text();
}
