/*
 * Runs the lab server and the chat tool as real processes and judges them by their output lines,
 * exit codes and reactions to signals. TChild starts a program, hands out its output line by line
 * and reaps it. The fixture starts a new server for each test, takes the port from its first line
 * and passes it to the chat clients. The tests wait for a client's login line before starting
 * another that depends on it, because the relay needs the receiver to be online. The suite is run
 * once for each of two challenge settings.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

const std::string Bin = std::string(VESK_BINARY_DIR) + "/bin/";

// A tool started with its standard output on a pipe; ended by its own pid when the test ends.
class TChild {
  public:
    // The password travels in the environment, not in the arguments. An inherited
    // VESK_LAB_PASSWORD is dropped first, so an empty password means that the tool sees no such
    // variable at all.
    TChild(const std::vector<std::string>& args, const std::string& password = {}) {
        int fds[2];
        if (pipe(fds) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        // With an empty standard input the tool cannot wait for, or take, input from the terminal
        // running the tests.
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e)
            if (std::string_view(*e).rfind("VESK_LAB_PASSWORD=", 0) != 0) env.emplace_back(*e);
        if (!password.empty()) env.push_back("VESK_LAB_PASSWORD=" + password);
        std::vector<char*> argv, envp;
        // These arrays only borrow the strings' memory. Both args and env must stay unchanged
        // until posix_spawn returns, which is why env is completed before its pointers are
        // collected.
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        // posix_spawn does not search PATH, so the first argument has to be a path to the program.
        const int rc = posix_spawn(&Pid, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        // The parent must give up its copy of the write end, or reading would not reach end of
        // output when the child exits.
        close(fds[1]);
        Fd = fds[0];
        if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
    }
    ~TChild() {
        // Wait sets Pid to -1 once it has reaped the child. Signalling -1 would reach every
        // process the user may signal, so this check must stay.
        if (Pid > 0) {
            kill(Pid, SIGTERM);
            waitpid(Pid, nullptr, 0);
        }
        close(Fd);
    }

    // The next output line; empty at end of output or after the time-out.
    std::string ReadLine(int seconds = 20) {
        // The deadline is fixed once, so output that trickles in without a newline cannot stretch
        // the time-out.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        for (;;) {
            const auto nl = Out.find('\n');
            if (nl != std::string::npos) {
                std::string line = Out.substr(0, nl);
                // One read can bring several lines. After "a\nb\nc" the call returns "a" and keeps
                // "b\nc" for the next calls, which need no new read for "b".
                Out.erase(0, nl + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return {};
            pollfd p{Fd, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
            char buf[4096];
            const ssize_t n = read(Fd, buf, sizeof buf);
            // An unfinished last line stays in Out and is not returned.
            if (n <= 0) return {};
            Out.append(buf, static_cast<std::size_t>(n));
        }
    }

    // Call this only before Wait has reaped the child, while Pid still names it.
    void Signal(int sig) const { kill(Pid, sig); }

    // The exit code, or -1 when it does not end in time.
    int Wait(int seconds = 20) {
        // Checks a hundred times a second, so 20 seconds are 2000 tries 10 ms apart.
        for (int i = 0; i < seconds * 100; ++i) {
            int status = 0;
            if (waitpid(Pid, &status, WNOHANG) == Pid) {
                Pid = -1;
                // A child ended by a signal has no exit code and also gives -1.
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }

  private:
    pid_t Pid = -1;
    int Fd = -1;
    std::string Out;
};

class LabServerTest : public ::testing::TestWithParam<int> {
  protected:
    void SetUp() override {
        // The process id and the parameter keep test processes that run side by side out of each
        // other's directory.
        Dir = std::filesystem::temp_directory_path() /
              ("vesk-lab-" + std::to_string(getpid()) + "-" + std::to_string(GetParam()));
        std::filesystem::create_directories(Dir);
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before the server starts. Alice has her own password; the star line lets the other ids
        // in with "guest".
        std::ofstream(Dir / "accounts") << "# lab accounts\nalice:password1\n*:guest\n";
        Server = std::make_unique<TChild>(std::vector<std::string>{
            Bin + "vesk-lab-server", "--accounts", (Dir / "accounts").string(), "--challenge",
            std::to_string(GetParam()), "--verbose"});
        // Waiting for this line also ensures that the server is listening before a client starts.
        const std::string first = Server->ReadLine();
        ASSERT_EQ(first.rfind("listening on ", 0), 0u) << first;
        // 13 is the length of "listening on ".
        Port = first.substr(13);
    }
    void TearDown() override {
        // The server is stopped before its accounts file is removed.
        Server.reset();
        std::filesystem::remove_all(Dir);
    }
    std::unique_ptr<TChild> Chat(const std::string& user, const std::string& password,
                                 std::vector<std::string> extra) {
        std::vector<std::string> args{Bin + "vesk-lab-chat", "--port", Port, "--user", user,
                                      "--timeout",           "20"};
        args.insert(args.end(), extra.begin(), extra.end());
        return std::make_unique<TChild>(args, password);
    }

    std::filesystem::path Dir;
    std::unique_ptr<TChild> Server;
    std::string Port;
};

}  // namespace

TEST_P(LabServerTest, RelaysMessagesBetweenLoggedInUsers) {
    // Bob has to be online before alice sends, so his login line is awaited first.
    auto bob = Chat("bob", "guest", {"--expect", "2"});
    ASSERT_EQ(bob->ReadLine(), "logged in as bob");

    auto alice = Chat("alice", "password1",
                      {"--to", "bob", "--add", "bob", "--say", "hello bob", "--say", "again"});
    EXPECT_EQ(alice->ReadLine(), "logged in as alice");
    EXPECT_EQ(alice->Wait(), 0);

    EXPECT_EQ(bob->ReadLine(), "* alice added you");
    EXPECT_EQ(bob->ReadLine(), "alice: hello bob");
    EXPECT_EQ(bob->ReadLine(), "alice: again");
    EXPECT_EQ(bob->Wait(), 0);

    // The server's log names the sender it checked, not one the client claims.
    bool relayed = false;
    // Skips other log lines. The flag is tested before the read, so no line after the match is
    // consumed; five seconds without a line ends the search as a failure.
    for (std::string line; !relayed && (line = Server->ReadLine(5)) != "";)
        relayed = line == "relay alice -> bob: hello bob";
    EXPECT_TRUE(relayed);
}

TEST_P(LabServerTest, RefusesAWrongPassword) {
    // "guest" is valid for ids covered by the star line, but alice has her own entry and that one
    // decides.
    auto mallory = Chat("alice", "guest", {"--to", "bob", "--say", "hi"});
    EXPECT_EQ(mallory->Wait(), 1);
    // The process has ended, so an empty result here means that it printed no login line.
    EXPECT_EQ(mallory->ReadLine(2), "");
}

TEST_P(LabServerTest, EchoAnswersALoad) {
    auto echo = Chat("echobot", "guest", {"--echo"});
    ASSERT_EQ(echo->ReadLine(), "logged in as echobot");
    auto load = Chat("loader", "guest", {"--to", "echobot", "--load", "500", "--window", "8"});
    EXPECT_EQ(load->ReadLine(), "logged in as loader");
    const std::string report = load->ReadLine();
    // Only the counts are compared; the rest of the line is left open.
    EXPECT_EQ(report.rfind("sent 500 received 500 in ", 0), 0u) << report;
    EXPECT_EQ(load->Wait(), 0);
}

// A second login of an id while its first session is open replaces that session, and is counted
// and told: a fleet of robot servers must never do it.
TEST_P(LabServerTest, CountsEachMomentAnIdHasTwoSessions) {
    auto first = Chat("bob", "guest", {"--expect", "1"});
    ASSERT_EQ(first->ReadLine(), "logged in as bob");
    // Carol has a single session, so the report below must not name her.
    auto carol = Chat("carol", "guest", {"--expect", "1"});
    ASSERT_EQ(carol->ReadLine(), "logged in as carol");
    auto second = Chat("bob", "guest", {"--expect", "1"});
    ASSERT_EQ(second->ReadLine(), "logged in as bob");
    // The first session is closed by the server.
    EXPECT_EQ(first->Wait(), 1);

    std::vector<std::string> told;
    auto readUntil = [&](const std::string& prefix) {
        for (std::string line; (line = Server->ReadLine(5)) != "";) {
            // This prefix fits both the line for one id and the line with the total, so told
            // collects both kinds. The closing line is stored before the return.
            if (line.rfind("Double session", 0) == 0) told.push_back(line);
            if (line.rfind(prefix, 0) == 0) return;
        }
    };
    Server->Signal(SIGUSR1);
    readUntil("Double sessions: ");
    EXPECT_EQ(told, (std::vector<std::string>{"Double session: bob", "Double sessions: 1"}));
    // Cleared so that the second report stands alone: the total is given again at shutdown, but
    // bob's own line is not repeated.
    told.clear();
    Server->Signal(SIGTERM);
    readUntil("Double sessions: ");
    EXPECT_EQ(told, std::vector<std::string>{"Double sessions: 1"});
    EXPECT_EQ(Server->Wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(Challenges, LabServerTest, ::testing::Values(0, 1));
