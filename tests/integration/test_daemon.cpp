// The real `vesk -service` as systemd runs it: its journal lines, readiness and watchdog
// messages, the metrics endpoint, and what its operators read in the log and from `vesk status`.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "MetricsClient.hpp"
#include "ServiceHelpers.hpp"
#include "storage/TempHome.hpp"

using namespace vesk::test;
using namespace std::chrono_literals;

namespace {

const std::string kBin = std::string(VESK_BINARY_DIR) + "/bin/";

using DaemonTest = TLabHomeTest;

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// systemd's end of the notify protocol: a datagram socket that keeps every message it gets.
class TNotifySocket {
  public:
    explicit TNotifySocket(const std::string& path) : Path(path) {
        Fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        path.copy(addr.sun_path, sizeof addr.sun_path - 1);
        if (Fd < 0 || ::bind(Fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            throw std::runtime_error("cannot bind " + path);
        Reader = std::jthread([this](std::stop_token stop) {
            char buffer[4096];
            while (!stop.stop_requested()) {
                pollfd p{Fd, POLLIN, 0};
                if (::poll(&p, 1, 100) <= 0) continue;
                const ssize_t n = ::recv(Fd, buffer, sizeof buffer, 0);
                if (n <= 0) continue;
                std::lock_guard guard(Lock);
                Got.emplace_back(buffer, static_cast<std::size_t>(n));
            }
        });
    }
    ~TNotifySocket() {
        Reader = {};
        ::close(Fd);
    }

    std::vector<std::string> Messages() const {
        std::lock_guard guard(Lock);
        return Got;
    }
    // How many messages hold text.
    int Count(const std::string& text) const {
        int n = 0;
        for (const auto& m : Messages()) n += m.find(text) != std::string::npos;
        return n;
    }
    // The index of the first message from start on that holds text, or -1.
    int Find(const std::string& text, int start = 0) const {
        const auto all = Messages();
        for (int i = start; i < static_cast<int>(all.size()); ++i)
            if (all[i].find(text) != std::string::npos) return i;
        return -1;
    }

    std::string Path;

  private:
    int Fd = -1;
    mutable std::mutex Lock;
    std::vector<std::string> Got;
    std::jthread Reader;
};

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
    StartService({"--log-stderr"});  // two more robot logins, four in all
    ASSERT_TRUE(Service->WaitFor("<3>Robot nobody: connect failed")) << Service->Text();
    ASSERT_EQ(StopService(), 0);
}

// What an operator reads: one log entry per answer, /send as the robot's own message, a waiting
// robot's state by name with its next attempt, administration commands that log only changes.
TEST_F(DaemonTest, TheLogAndStatusTellWhatHappenedOnceAndPlainly) {
    Vesk({"provider", "add", "--name", "dead", "--host", "127.0.0.1", "--port", "1"});
    Vesk({"account", "add", "--provider", "dead", "--robot", "nobody", "--owner", "boss"},
         "secret\n");
    StartService();
    // The sample script answers "help" from a new user with three lines: one entry.
    ASSERT_EQ(Chat("alice", "robot1", {"help"}, 3).size(), 3u);
    ASSERT_TRUE(WaitUntil([&] { return Count(Log(), "[Receive: help]") >= 1; })) << Log();
    // /send is the robot writing to alice for its owner, not alice writing.
    Chat("boss", "robot1", {"/send alice see you at five"}, 0, 3);
    ASSERT_TRUE(WaitUntil([&] {
        return Count(Log(),
                     "[Robot: robot1] [To: alice] [Sent for the owner boss] "
                     "[Send:<OWENER> see you at five") == 1;
    })) << Log();
    EXPECT_EQ(Count(Log(), "[Receive: /send"), 0) << Log();

    // The robot that cannot connect: its state by name and when it tries again, in people's
    // units in the log too.
    ASSERT_TRUE(WaitUntil([&] { return Count(Log(), "Robot nobody: connect failed") >= 1; }));
    EXPECT_EQ(Count(Log(), " ms\r\n"), 0) << Log();
    std::string status;
    ASSERT_TRUE(WaitUntil([&] {
        status = Vesk({"status"});
        return status.find("Closed, waiting, login at ") != std::string::npos;
    })) << status;

    // Reading changes nothing and logs nothing; a change logs itself and says how it takes
    // effect while the service runs.
    const int changes = Count(Log(), "Administration:");  // the set-up's commands
    EXPECT_EQ(changes, 6);
    Vesk({"account", "list"});
    Vesk({"settings"});
    Vesk({"status"});
    // (The service's own lines go on meanwhile: the dead robot keeps trying.)
    EXPECT_EQ(Count(Log(), "Administration:"), changes) << Log();
    EXPECT_EQ(Count(Log(), "Log system started."), 1) << Log();
    const std::string said = Vesk({"account", "set", "robot2", "--status", "busy"});
    EXPECT_NE(said.find("takes this in at its next reload"), std::string::npos) << said;
    const std::string setting = Vesk({"settings", "LimitMsg", "30"});
    EXPECT_NE(setting.find("uses this after a restart"), std::string::npos) << setting;
    ASSERT_EQ(StopService(), 0);
    const std::string log = Log();
    EXPECT_EQ(Count(log, "Administration: vesk account set robot2 --status\r\n"), 1) << log;
    EXPECT_EQ(Count(log, "Administration:"), changes + 2) << log;
    EXPECT_EQ(Count(log, "busy"), 0) << "option values stay out of the log";
    EXPECT_EQ(Count(log, "Log system started."), 1) << log;
    EXPECT_EQ(Count(log, "Log system closed."), 1) << log;
    // The answer's three lines are one entry, and the robot is named once per entry.
    EXPECT_EQ(Count(log, "[Receive: help]"), 1) << log;
    EXPECT_EQ(Count(log, "Robot nobody: Robot nobody"), 0);
}

// The sample script and the README tell the operator what a running service needs.
TEST(DaemonDocs, SampleScriptAndReadmeNameReloadAndTheFloodSettings) {
    const std::string script = ReadFile(std::string(VESK_SOURCE_DIR) + "/home/Scripts/Script.py");
    EXPECT_NE(script.find("systemctl reload"), std::string::npos);
    EXPECT_EQ(script.find("stop and start the robots"), std::string::npos);
    const std::string readme = ReadFile(std::string(VESK_SOURCE_DIR) + "/README.md");
    for (const char* key : {"`RestrictionMsg`", "`MIntervalRecMsg`", "`DelayMsg`", "`LimitMsg`",
                            "recomputed once a minute"})
        EXPECT_NE(readme.find(key), std::string::npos) << key;
}

// Type=notify: ready once the robots are up, the online count as the status, reload and stop
// notices, and watchdog pings while everything makes progress.
TEST_F(DaemonTest, SystemdHearsReadinessStatusReloadStopAndWatchdogPings) {
    TNotifySocket systemd(Dir.Path + "notify");
    StartService({}, {"NOTIFY_SOCKET=" + systemd.Path, "WATCHDOG_USEC=1000000"});
    ASSERT_TRUE(WaitUntil([&] { return systemd.Find("READY=1") >= 0; }));
    EXPECT_NE(systemd.Messages()[systemd.Find("READY=1")].find("STATUS="), std::string::npos);
    ASSERT_TRUE(WaitUntil([&] { return systemd.Count("STATUS=2 of 2 robots online") >= 1; }))
        << ::testing::PrintToString(systemd.Messages());
    ASSERT_TRUE(WaitUntil([&] { return systemd.Count("WATCHDOG=1") >= 3; }));

    Service->Signal(SIGHUP);
    ASSERT_TRUE(WaitUntil([&] { return systemd.Find("RELOADING=1") >= 0; }));
    const std::string reloading = systemd.Messages()[systemd.Find("RELOADING=1")];
    EXPECT_NE(reloading.find("MONOTONIC_USEC="), std::string::npos) << reloading;
    ASSERT_TRUE(
        WaitUntil([&] { return systemd.Find("READY=1", systemd.Find("RELOADING=1")) > 0; }));

    ASSERT_EQ(StopService(), 0);
    EXPECT_GE(systemd.Find("STOPPING=1"), 0);
    const int stopping = systemd.Find("STOPPING=1");
    EXPECT_EQ(systemd.Find("WATCHDOG=1", stopping), -1) << "no ping after the stop began";
}

// A script that swallows every interruption holds the dispatcher for ever: once it is stuck past
// its limit the pings stop (one log line says why), so systemd's watchdog restarts the service.
TEST_F(DaemonTest, WatchdogPingsStopWhileTheDispatcherIsStuck) {
    Vesk({"settings", "ScriptTimeout", "1"});
    std::ofstream(Home + "Scripts/Script.py") << R"(import Vesk, time
if Vesk.ListParamCount() > 0 and Vesk.ListParam(0) == "hang":
    while True:
        try:
            time.sleep(0.05)
        except BaseException:
            pass
Vesk.InstantMessage("fine")
)";
    TNotifySocket systemd(Dir.Path + "notify");
    StartService({}, {"NOTIFY_SOCKET=" + systemd.Path, "WATCHDOG_USEC=1000000"});
    ASSERT_EQ(Chat("alice", "robot1", {"hi"}, 1).size(), 1u);
    ASSERT_TRUE(WaitUntil([&] { return systemd.Count("WATCHDOG=1") >= 2; }));
    Chat("alice", "robot1", {"hang"}, 0, 1);
    ASSERT_TRUE(WaitUntil(
        [&] { return Count(Log(), "watchdog pings stop, so systemd restarts the service") == 1; },
        60s))
        << Log();
    const int pings = systemd.Count("WATCHDOG=1");
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(systemd.Count("WATCHDOG=1"), pings) << "no ping while the dispatcher is stuck";
    EXPECT_EQ(Count(Log(), "watchdog pings stop"), 1) << "said once";
}

// The metrics endpoint: values move as messages flow, the text parses, and only /metrics is
// served; a bad or idle client neither gets more nor slows the others.
TEST_F(DaemonTest, MetricsEndpointServesPrometheusTextAndNothingElse) {
    std::ofstream(Home + "vesk.conf", std::ios::app) << "MetricsAddress = 127.0.0.1:0\n";
    StartService();
    int port = 0;
    ASSERT_TRUE(WaitUntil([&] { return (port = ServedMetricsPort(Log())) > 0; })) << Log();
    auto scrape = [&] {
        const std::string answer = HttpExchange(port, "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
        EXPECT_NE(answer.find("Content-Type: text/plain; version=0.0.4"), std::string::npos);
        std::string problem;
        auto samples = ParseMetrics(answer.substr(answer.find("\r\n\r\n") + 4), problem);
        EXPECT_EQ(problem, "");
        return samples;
    };
    auto before = scrape();
    EXPECT_EQ(before["vesk_robots{state=\"login\"}"], 2);
    EXPECT_GE(before["vesk_logins_total{result=\"ok\"}"], 2);
    EXPECT_GT(before["process_resident_memory_bytes"], 0);
    EXPECT_GT(before["process_cpu_seconds_total"], 0);

    // An idle client holds its socket; meanwhile every other request is answered.
    const int idle = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(idle, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::pair<const char*, const char*> requests[] = {
        {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 404 "},
        {"GET /metricsx HTTP/1.1\r\n\r\n", "HTTP/1.1 404 "},
        {"POST /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 405 "},
        {"garbage\r\n\r\n", "HTTP/1.1 400 "},
        {"GET /metrics SMTP/1.0\r\n\r\n", "HTTP/1.1 400 "},
    };
    for (const auto& [request, status] : requests)
        EXPECT_EQ(HttpExchange(port, request).rfind(status, 0), 0u) << request;
    // A request head larger than the server takes is refused, not waited for.
    EXPECT_EQ(HttpExchange(port, "GET /metrics HTTP/1.1\r\nX: " + std::string(20000, 'a'))
                  .rfind("HTTP/1.1 400 ", 0),
              0u);
    ::close(idle);

    // A message answered by the chat engine moves the counters.
    ASSERT_EQ(Chat("alice", "robot1", {"hello there"}, 2).size(), 2u);
    ASSERT_TRUE(
        WaitUntil([&] { return scrape()["vesk_messages_answered_total{robot=\"robot1\"}"] >= 1; }));
    auto after = scrape();
    EXPECT_GT(after["vesk_messages_received_total{robot=\"robot1\"}"],
              before["vesk_messages_received_total{robot=\"robot1\"}"]);
    EXPECT_GT(after["vesk_script_runs_total"], before["vesk_script_runs_total"]);
    EXPECT_GE(after["vesk_aiml_reply_seconds_count"], 1);
    EXPECT_EQ(after["vesk_aiml_reply_seconds_bucket{le=\"+Inf\"}"],
              after["vesk_aiml_reply_seconds_count"]);
    EXPECT_GT(after["vesk_messages_answered_total{robot=\"robot1\"}"],
              before["vesk_messages_answered_total{robot=\"robot1\"}"]);
    ASSERT_EQ(StopService(), 0);
}
