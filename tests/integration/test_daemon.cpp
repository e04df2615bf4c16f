// The real `vesk -service` as systemd runs it: its journal lines, readiness and watchdog
// messages, the metrics endpoint, and what its operators read in the log and from `vesk status`.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "ServiceHelpers.hpp"
#include "storage/TempHome.hpp"

using namespace vesk::test;
using namespace std::chrono_literals;

namespace {

const std::string kBin = std::string(VESK_BINARY_DIR) + "/bin/";

class DaemonTest : public ::testing::Test {
  protected:
    TTempDir Dir;
    std::string Home = Dir.Path + "home/";
    std::unique_ptr<TLabProcess> Server;
    std::unique_ptr<TLabProcess> Service;
    std::string Port;

    void SetUp() override {
        RunProgram({kBin + "vesk", "--init-home", Home}, Dir.Path);
        std::ofstream(Dir.Path + "accounts")
            << "robot1:robotpass1\nrobot2:robotpass2\nalice:alicepass\nboss:bosspass\n";
        Server = std::make_unique<TLabProcess>(
            std::vector<std::string>{kBin + "vesk-lab-server", "--accounts", Dir.Path + "accounts",
                                     "--verbose"},
            Dir.Path + "server.out");
        Port = std::to_string(Server->Port());
        Vesk({"provider", "add", "--name", "lab", "--host", "127.0.0.1", "--port", Port});
        Vesk({"account", "add", "--provider", "lab", "--robot", "robot1", "--owner", "boss"},
             "robotpass1\n");
        Vesk({"account", "add", "--provider", "lab", "--robot", "robot2", "--owner", "boss"},
             "robotpass2\n");
        Vesk({"settings", "RunMode", "2"});
    }

    std::string Vesk(std::vector<std::string> args, const std::string& input = {}) {
        args.insert(args.begin(), {kBin + "vesk", "--home", Home});
        return RunProgram(args, Dir.Path, input);
    }

    // Starts the service with extra arguments and environment; waits for n logins.
    void StartService(std::vector<std::string> extra = {}, std::vector<std::string> env = {},
                      int logins = 2) {
        std::vector<std::string> argv{kBin + "vesk", "--home", Home, "-service"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        Service = std::make_unique<TLabProcess>(argv, Dir.Path + "service.out", std::string(),
                                                std::move(env));
        ASSERT_TRUE(WaitUntil([&] { return Count(Server->Text(), "login robot") >= logins; }))
            << "the robots did not log in:\n"
            << Server->Text() << Service->Text();
    }

    int StopService() {
        Service->Signal(SIGTERM);
        return Service->Wait();
    }

    std::vector<std::string> Chat(const std::string& user, const std::string& to,
                                  const std::vector<std::string>& messages, int expect,
                                  int timeout = 15) {
        std::vector<std::string> options{
            "--to", to, "--expect", std::to_string(expect), "--timeout", std::to_string(timeout)};
        for (const auto& m : messages) options.insert(options.end(), {"--say", m});
        std::string out;
        RunLabChat(static_cast<std::uint16_t>(std::stoi(Port)), user, user + "pass", options, out);
        std::vector<std::string> lines;
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);)
            if (line.rfind(to + ": ", 0) == 0) lines.push_back(line);
        return lines;
    }

    std::string Log() const { return TodaysLog(Home); }
};

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace

// With --log-stderr (or stderr on the journal) the start, the logins, an error and the stop
// reach stderr, each entry one line with its syslog priority; the day file is unchanged.
TEST_F(DaemonTest, JournalGetsEveryEntryWithItsPriority) {
    StartService({"--log-stderr"});
    ASSERT_TRUE(Service->WaitFor("<6>Robots Started")) << Service->Text();
    // Port 1 on loopback: nothing listens there.
    Vesk({"provider", "add", "--name", "dead", "--host", "127.0.0.1", "--port", "1"});
    Vesk({"account", "add", "--provider", "dead", "--robot", "nobody", "--owner", "boss"},
         "secret\n");
    ASSERT_EQ(StopService(), 0);
    const std::string told = Service->Text();
    for (const char* line : {"<6>Log system started.", "<6>Welcome Yahoo Messenger! ...",
                             "<6>Robots Stoped", "<6>Log system closed."})
        EXPECT_NE(told.find(std::string(line) + "\n"), std::string::npos) << line << "\n" << told;
    for (const auto& line : Lines(told))
        EXPECT_TRUE(line.size() > 3 && line[0] == '<' && line[2] == '>' &&
                    std::string("346").find(line[1]) != std::string::npos)
            << "every line is one entry with its priority: " << line;
    // The file has the same entries in its own format.
    EXPECT_NE(Log().find(" Robots Started\r\n"), std::string::npos);

    // An error is <3>: a robot whose server cannot be reached.
    StartService({"--log-stderr"}, {}, 4);
    ASSERT_TRUE(Service->WaitFor("<3>Robot nobody: connect failed")) << Service->Text();
    ASSERT_EQ(StopService(), 0);
}
