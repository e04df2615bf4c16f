// The metrics endpoint on its own thread: what it serves, and that a process without a
// descriptor left makes it wait instead of accepting again at once.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "integration/MetricsClient.hpp"
#include "shell/MetricsServer.hpp"

using namespace vesk;
using namespace std::chrono_literals;

namespace {

// The robots' loop, running on a thread of its own as the service's does.
struct TRobotsLoop {
    asio::io_context Io;
    asio::executor_work_guard<asio::io_context::executor_type> Work{Io.get_executor()};
    std::jthread Thread{[this] { Io.run(); }};
    ~TRobotsLoop() {
        Work.reset();
        Io.stop();
    }
};

TRobotsView OneRobot() {
    TRobotsView view;
    view.Robots.push_back({"robot1", 9});
    view.Queues.push_back({"dispatch", 3, 1});
    return view;
}

int OpenDescriptors() {
    int n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

}  // namespace

TEST(MetricsServer, ServesTheRobotsViewAndRefusesOtherMethods) {
    TRobotsLoop robots;
    TMetricsServer server(robots.Io, OneRobot, "127.0.0.1:0");
    EXPECT_GE(server.ConnectionLimit(), 1);
    EXPECT_LE(server.ConnectionLimit(), TMetricsServer::kMaxConnections);
    std::string problem;
    auto samples = test::Scrape(server.Port(), problem);
    EXPECT_EQ(problem, "");
    EXPECT_EQ(samples["vesk_robot_state{robot=\"robot1\"}"], 9);
    EXPECT_EQ(samples["vesk_robots{state=\"bad_password\"}"], 1);
    EXPECT_EQ(samples["vesk_queue_length{queue=\"dispatch\"}"], 3);
    const std::string post = test::HttpExchange(server.Port(), "POST /metrics HTTP/1.1\r\n\r\n");
    EXPECT_EQ(post.rfind("HTTP/1.1 405 Method Not Allowed\r\n", 0), 0u) << post;
    EXPECT_NE(post.find("Allow: GET, HEAD\r\n"), std::string::npos) << post;
}

// With one descriptor left, clients queue up: the server takes what it can, then waits 100 ms,
// 200 ms, ... between tries instead of spinning on the failing accept; once descriptors are back
// it serves again.
TEST(MetricsServer, OutOfDescriptorsItWaitsBeforeTheNextAccept) {
    TRobotsLoop robots;
    TMetricsServer server(robots.Io, OneRobot, "127.0.0.1:0");
    const int port = server.Port();
    // One scrape first: the sanitizer build checks each type once and needs a pipe to do it,
    // which a process out of descriptors cannot open.
    std::string problem;
    test::Scrape(port, problem);
    ASSERT_EQ(problem, "");
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(OpenDescriptors() + 1);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    // Clients from another process, whose descriptors do not count here.
    const pid_t clients = ::fork();
    if (clients == 0) {
        ::setrlimit(RLIMIT_NOFILE, &saved);
        for (int i = 0; i < 20; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(static_cast<std::uint16_t>(port));
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(1);
        }
        ::sleep(2);
        ::_exit(0);
    }
    std::this_thread::sleep_for(1500ms);
    const int failed = server.FailedAccepts();
    ::setrlimit(RLIMIT_NOFILE, &saved);
    int status = 0;
    ::waitpid(clients, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // 100 + 200 + 400 + 800 ms of waiting fit in the time: a handful, not thousands.
    EXPECT_GE(failed, 1);
    EXPECT_LE(failed, 6);
    // The descriptors are back: the queued clients are gone, and a scrape is served.
    std::map<std::string, double> samples;
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until) {
        problem.clear();
        samples = test::Scrape(port, problem);
        if (problem.empty()) break;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(problem, "");
    EXPECT_EQ(samples["vesk_robot_state{robot=\"robot1\"}"], 9);
}
