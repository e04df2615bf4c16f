// The real `vesk -service` against `vesk-lab-server --classic`, which behaves like the classic
// (version 9/10) servers that still run: logins, offline batches, buddy requests, a second login
// of the same id, silent peers and reconnects.
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>

#include "ServiceHelpers.hpp"
#include "SilentPort.hpp"
#include "storage/TempHome.hpp"

using namespace vesk::test;
using namespace std::chrono_literals;

namespace {

// Ends with a slash, so program names are appended directly.
const std::string kBin = std::string(VESK_BINARY_DIR) + "/bin/";

class ClassicTest : public ::testing::Test {
  protected:
    TTempDir Dir;
    std::string Home = Dir.Path + "home/";
    std::unique_ptr<TLabProcess> Server;
    std::unique_ptr<TLabProcess> Service;
    std::string Port;
    // Numbers the output files, so a restarted server writes to a new one and counts over its text
    // begin at zero.
    int Servers = 0;

    void SetUp() override {
        RunProgram({kBin + "vesk", "--init-home", Home}, Dir.Path);
        std::ofstream(Dir.Path + "accounts")
            << "robot1:robotpass1\nrobot2:robotpass2\nalice:alicepass\nboss:bosspass\n"
               "carol:carolpass\n";
        StartServer("0");
        Vesk({"settings", "RunMode", "2"});
    }

    void StartServer(const std::string& port) {
        // The old server must be killed and reaped before the new one starts. With the assignment
        // alone the new process would be created first and could find the port still taken.
        Server.reset();
        Server = std::make_unique<TLabProcess>(
            std::vector<std::string>{kBin + "vesk-lab-server", "--accounts", Dir.Path + "accounts",
                                     "--port", port, "--classic", "--verbose"},
            Dir.Path + "server" + std::to_string(++Servers) + ".out");
        // Port() waits for the "listening on" line and throws if it does not come, so the server
        // takes connections once this returns.
        Port = std::to_string(Server->Port());
    }

    // A provider for the lab server (extra options appended) and robot1 on it, owned by boss.
    void AddRobot(std::vector<std::string> providerOptions) {
        std::vector<std::string> args{"provider", "add",       "--name", "lab",
                                      "--host",   "127.0.0.1", "--port", Port};
        args.insert(args.end(), providerOptions.begin(), providerOptions.end());
        Vesk(args);
        // The password goes in through standard input, not as an argument.
        Vesk({"account", "add", "--provider", "lab", "--robot", "robot1", "--owner", "boss"},
             "robotpass1\n");
    }

    // Without exitCode a failing command throws. With it the code is stored and the output
    // returned, which is what tests of refused commands need.
    std::string Vesk(std::vector<std::string> args, const std::string& input = {},
                     int* exitCode = nullptr) {
        args.insert(args.begin(), {kBin + "vesk", "--home", Home});
        return RunProgram(args, Dir.Path, input, {}, exitCode);
    }

    // Returns as soon as the process is started; the tests wait for the logins themselves.
    void StartService() {
        Service = std::make_unique<TLabProcess>(
            std::vector<std::string>{kBin + "vesk", "--home", Home, "-service"},
            Dir.Path + "service.out");
    }

    // Gives the exit code, or -1 when a signal ended the service or it did not stop in time.
    int StopService() {
        Service->Signal(SIGTERM);
        return Service->Wait();
    }

    // Runs the lab chat as user at version 10 with the options given; returns its output.
    std::string Chat(const std::string& user, const std::vector<std::string>& options) {
        // The password is built as user + "pass", which fits alice, boss and carol but not robot1;
        // a test that logs in as robot1 calls RunLabChat directly.
        std::vector<std::string> all{"--protocol", "10"};
        all.insert(all.end(), options.begin(), options.end());
        std::string out;
        RunLabChat(static_cast<std::uint16_t>(std::stoi(Port)), user, user + "pass", all, out);
        return out;
    }

    std::string Log() const { return TodaysLog(Home); }

    // Counts over the whole output of the current server, not from the moment of the call, so
    // count is a total since the last StartServer.
    bool WaitServer(const std::string& text, int count = 1) {
        return WaitUntil([&] { return Count(Server->Text(), text) >= count; });
    }

    // Gives -1 when the query has no row.
    std::int64_t Number(const std::string& sql) { return QueryNumber(Home, sql); }
};

}  // namespace

TEST_F(ClassicTest, AtVersion10TheRobotAnswersAnOfflineBatchABuddyAddAndAFlood) {
    AddRobot({"--protocol", "10"});
    // Three messages while the robot is away: the server keeps them for its next login.
    Chat("alice", {"--to", "robot1", "--say", "/date", "--say", "/time", "--say", "/date gs",
                   "--expect", "0"});
    // Waits for the last of the three, so the whole batch is stored before the service starts and
    // the robot gets it in one delivery.
    ASSERT_TRUE(WaitServer("offline alice -> robot1: /date gs")) << Server->Text();

    StartService();
    ASSERT_TRUE(WaitServer("login robot1")) << Server->Text();
    ASSERT_TRUE(WaitServer("delivered 3 offline messages to robot1"));
    ASSERT_TRUE(WaitUntil([&] { return Count(Log(), "[User: alice]") >= 3; })) << Log();
    const std::string log = Log();
    // The closing bracket matters: without it "/date" would also match "/date gs".
    const auto first = log.find("[Receive: /date]");
    const auto second = log.find("[Receive: /time]");
    const auto third = log.find("[Receive: /date gs]");
    // Checking the third is enough. A missing first or second would be npos, the largest value,
    // and fail one of the comparisons below.
    ASSERT_NE(third, std::string::npos) << log;
    EXPECT_LT(first, second);
    EXPECT_LT(second, third);

    // carol adds the robot: the server names her in key 3 and takes no authorization.
    Chat("carol", {"--add", "robot1", "--expect", "0"});
    ASSERT_TRUE(WaitServer("add carol -> robot1"));
    ASSERT_TRUE(WaitUntil([&] { return Count(Log(), "New Contact is Exist") >= 1; }));

    // A flood: the robot answers what the flood limit lets through and stays connected.
    std::vector<std::string> flood{"--to", "robot1", "--expect", "1", "--timeout", "20"};
    for (int i = 0; i < 30; ++i) flood.insert(flood.end(), {"--say", "hello " + std::to_string(i)});
    EXPECT_NE(Chat("alice", flood).find("robot1: "), std::string::npos);
    // The chat ends at its first answer; the robot must have taken in the whole flood first.
    ASSERT_TRUE(WaitUntil([&] {
        // Each flood message is logged either as received or as blocked, so only the sum reaches
        // 30; how many fall on each side is left open.
        const std::string text = Log();
        return Count(text, "[Receive: hello ") + Count(text, "User : alice block message !") >= 30;
    })) << Log();

    // The service has ended before the last checks, so the output and the database no longer
    // change under them.
    EXPECT_EQ(StopService(), 0);
    const std::string server = Server->Text();
    // A single login shows that the robot was not disconnected during the flood.
    EXPECT_EQ(Count(server, "login robot1"), 1) << server;
    EXPECT_EQ(Count(server, "dropped"), 0) << server;
    EXPECT_EQ(Count(server, "no challenge"), 0);
    // carol became a user; the owner's logins are no messages.
    EXPECT_EQ(Number("select count(*) from Users where username='carol'"), 1);
    EXPECT_EQ(Number("select count(*) from Users where username='boss'"), 0);
    // Three offline messages, one for carol's buddy request and the 30 of the flood; the blocked
    // ones count too.
    EXPECT_EQ(Number("select TotalMessageNo from Accounts where RobotID='robot1'"), 3 + 1 + 30);
}

TEST_F(ClassicTest, AtVersion15TheRobotNamesTheVersionToTryAndKeepsTrying) {
    // No protocol is given, so the provider gets the default, which the messages below show to be
    // 15.
    AddRobot({});
    StartService();
    // The second occurrence proves that the robot tried again after the first failure.
    ASSERT_TRUE(WaitServer("no challenge for robot1 at version 15", 2)) << Server->Text();
    ASSERT_TRUE(WaitUntil([&] {
        return Count(Log(),
                     "Robot robot1: Server sent no challenge at protocol 15: set the protocol of "
                     "provider \"lab\" to 10; next attempt in") >= 2;
    })) << Log();
    // The log line already begins with the robot's name, so the error text must not bring it along
    // again.
    EXPECT_EQ(Count(Log(), "Robot robot1: Robot robot1"), 0) << "the robot is named once";
    EXPECT_EQ(Count(Log(), "Login encryption cannot answer"), 0);
    EXPECT_EQ(StopService(), 0);
}

// The robot told so waits long before it takes the id back; that wait is its own: when the server
// goes away and comes back meanwhile, the other robot is back at its own back-off.
TEST_F(ClassicTest, ASecondLoginOfTheSameIdSendsTheRobotIntoTheLongWaitAndOnlyIt) {
    AddRobot({"--protocol", "10"});
    Vesk({"account", "add", "--provider", "lab", "--robot", "robot2", "--owner", "boss"},
         "robotpass2\n");
    StartService();
    ASSERT_TRUE(WaitServer("login robot1"));
    ASSERT_TRUE(WaitServer("login robot2"));
    std::string out;
    RunLabChat(static_cast<std::uint16_t>(std::stoi(Port)), "robot1", "robotpass1",
               {"--protocol", "10", "--expect", "0"}, out);
    ASSERT_TRUE(WaitServer("elsewhere robot1"));
    ASSERT_TRUE(WaitUntil([&] {
        return Count(Log(), "Logged in elsewhere; next attempt in 10 min") == 1;
    })) << Log();
    // Well past the ordinary back-off, the robot has not taken the id back.
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(Count(Server->Text(), "login robot1"), 2) << Server->Text();

    // The server is gone for a few seconds; robot2 comes back at its back-off, not after
    // robot1's wait.
    Server.reset();
    std::this_thread::sleep_for(4s);
    StartServer(Port);
    const auto back = std::chrono::steady_clock::now();
    ASSERT_TRUE(WaitUntil([&] { return Count(Server->Text(), "login robot2") == 1; }, 20s))
        << Server->Text() << Log();
    std::cout << "[ classic  ] robot2 back "
              << std::chrono::duration<double>(std::chrono::steady_clock::now() - back).count()
              << " s after the server returned" << std::endl;
    EXPECT_NE(Chat("alice", {"--to", "robot2", "--say", "/date", "--expect", "1"})
                  .find("robot2: Gregorian"),
              std::string::npos);
    EXPECT_EQ(Count(Server->Text(), "login robot1"), 0) << Server->Text();
    EXPECT_EQ(StopService(), 0);
}

TEST_F(ClassicTest, AForcedReconnectKeepsTheStatusAndDoesNotGreetAgain) {
    AddRobot({"--protocol", "10"});
    StartService();
    // Seeing the greeting here gives the count of zero after the restart its meaning: the service
    // does greet on its first login.
    ASSERT_TRUE(WaitServer("robot1 -> boss: Vesk Started"));
    EXPECT_NE(Chat("boss", {"--to", "robot1", "--say", "/status Back soon", "--expect", "1"})
                  .find("robot1: "),
              std::string::npos);
    ASSERT_TRUE(WaitServer("status robot1: Back soon"));

    StartServer(Port);  // the server goes away and comes back on the same port
    ASSERT_TRUE(WaitServer("login robot1")) << Server->Text();
    // The new server knows nothing of the earlier status, so the robot must have sent it again
    // after logging in.
    ASSERT_TRUE(WaitServer("status robot1: Back soon")) << Server->Text();
    EXPECT_NE(Chat("alice", {"--to", "robot1", "--say", "/date", "--expect", "1"})
                  .find("robot1: Gregorian"),
              std::string::npos);
    // Checked after the robot has answered alice, so it is well past its login. The text holds
    // only what happened since the restart.
    EXPECT_EQ(Count(Server->Text(), "Vesk Started"), 0) << Server->Text();
    EXPECT_EQ(StopService(), 0);
}

TEST_F(ClassicTest, ASilentServerAndASilentProxyTimeOutAndAreTriedAgain) {
    TSilentPort silent;
    // One second keeps the repeated time-outs short; the same value appears in the expected
    // messages.
    Vesk({"settings", "NetworkTimeout", "1"});
    Vesk({"provider", "add", "--name", "mute", "--host", "127.0.0.1", "--port",
          std::to_string(silent.Port), "--protocol", "10"});
    // This provider points at the working lab server but reaches it through the silent port as its
    // proxy, so the attempt already stalls in the SOCKS handshake. The one above stalls at the
    // login instead.
    Vesk({"provider", "add", "--name", "proxied", "--host", "127.0.0.1", "--port", Port,
          "--protocol", "10", "--socks-host", "127.0.0.1", "--socks-port",
          std::to_string(silent.Port)});
    Vesk({"account", "add", "--provider", "mute", "--robot", "robot1", "--owner", "boss"},
         "robotpass1\n");
    // alice serves as a second robot here, so each provider has one of its own and the log lines
    // can be told apart.
    Vesk({"account", "add", "--provider", "proxied", "--robot", "alice", "--owner", "boss"},
         "alicepass\n");
    StartService();
    // Two time-outs of each kind are needed, as the second shows that a new attempt followed the
    // first.
    ASSERT_TRUE(WaitUntil([&] {
        const std::string log = Log();
        return Count(log, "Robot robot1: verify timed out after 1 s; next attempt in") >= 2 &&
               Count(log, "Robot alice: SOCKS handshake timed out after 1 s; next attempt in") >= 2;
    })) << Log();
    EXPECT_EQ(StopService(), 0);
}

TEST_F(ClassicTest, ProvidersTakeAProtocolCanBeEditedAndUnknownOptionsAreRefused) {
    Vesk({"provider", "add", "--name", "lab", "--host", "127.0.0.1", "--port", Port, "--protocol",
          "10"});
    EXPECT_NE(Vesk({"provider", "list"}).find("127.0.0.1:" + Port + "  10"), std::string::npos)
        << Vesk({"provider", "list"});
    EXPECT_NE(Vesk({"provider", "set", "lab", "--port", "6000", "--protocol", "9"})
                  .find("Provider 1 saved."),
              std::string::npos);
    const std::string list = Vesk({"provider", "list"});
    // The host was not given to set, so it must have kept its value while port and protocol
    // changed.
    EXPECT_NE(list.find("127.0.0.1:6000  9"), std::string::npos) << list;

    struct TCase {
        std::vector<std::string> Args;
        const char* Error;
    };
    // The cases cover a misspelt option, an option that belongs to another command, a value that
    // is no number, and unknown options on commands that otherwise need none.
    const std::vector<TCase> cases = {
        {{"provider", "add", "--name", "x", "--host", "h", "--port", "1", "--protcol", "10"},
         "unknown option --protcol for vesk provider add"},
        {{"provider", "set", "lab", "--robot", "r"},
         "unknown option --robot for vesk provider set"},
        {{"provider", "set", "lab", "--protocol", "ten"}, "--protocol must be a whole number"},
        {{"account", "list", "--all"}, "unknown option --all for vesk account list"},
        {{"settings", "--verbose"}, "unknown option --verbose for vesk settings"},
    };
    for (const auto& c : cases) {
        int code = 0;
        // Passing code keeps RunProgram from throwing on the expected failure, so the message can
        // be read.
        const std::string out = Vesk(c.Args, {}, &code);
        EXPECT_EQ(code, 2) << out;
        EXPECT_NE(out.find(c.Error), std::string::npos) << out;
    }
    // With lab as the only provider the list has two lines; a third would mean that the refused
    // add had stored x.
    EXPECT_EQ(Count(Vesk({"provider", "list"}), "\n"), 2) << "nothing was added";
}
