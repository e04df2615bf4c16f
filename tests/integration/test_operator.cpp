// What an operator meets with the real service: a refused login said in words and not retried
// every minute, counters that count from the process start, and a metrics endpoint that no
// flood of clients can use to starve the robots.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "MetricsClient.hpp"
#include "ServiceHelpers.hpp"
#include "storage/f_SharedMemory.hpp"
#include "vesk/Version.hpp"

using namespace vesk::test;
using namespace std::chrono_literals;

namespace {

class OperatorTest : public TLabHomeTest {
  protected:
    // The service's metrics port, once its log names it.
    int MetricsPort() {
        int port = 0;
        EXPECT_TRUE(WaitUntil([&] { return (port = ServedMetricsPort(Log())) > 0; })) << Log();
        return port;
    }
    std::map<std::string, double> Samples(int port) {
        std::string problem;
        auto samples = Scrape(port, problem);
        EXPECT_EQ(problem, "");
        return samples;
    }
    void ServeMetrics() {
        std::ofstream(Home + "vesk.conf", std::ios::app) << "MetricsAddress = 127.0.0.1:0\n";
    }
};

}  // namespace

// robot2's password is wrong: the server refuses it once, the robot says so in words (status,
// log, metric) and waits instead of trying every minute; an edit of the account and a reload
// log it in.
TEST_F(OperatorTest, AWrongPasswordIsSaidInWordsAndWaitsForAnEdit) {
    Vesk({"account", "set", "robot2", "--password"}, "not-the-password\n");
    ServeMetrics();
    StartService({}, {}, 1);
    ASSERT_TRUE(WaitUntil([&] { return Count(Log(), "Robot robot2: Wrong password") == 1; }))
        << Log();
    const std::string line = Log().substr(Log().find("Robot robot2: Wrong password"));
    EXPECT_NE(line.find("code 13"), std::string::npos) << line;
    EXPECT_NE(line.find("tries again in 1 h"), std::string::npos) << line;
    EXPECT_EQ(Count(Log(), "Robot robot2: connection closed"), 0) << Log();

    std::string status;
    ASSERT_TRUE(WaitUntil([&] {
        status = Vesk({"status"});
        return status.find("Wrong password, waiting for an edit of its account or login at") !=
               std::string::npos;
    })) << status;
    // The provider by its name.
    EXPECT_NE(status.find("robot2  boss   lab"), std::string::npos) << status;
    const int port = MetricsPort();
    auto samples = Samples(port);
    EXPECT_EQ(samples["vesk_logins_total{result=\"bad_password\"}"], 1);
    EXPECT_EQ(samples["vesk_logins_total{result=\"ok\"}"], 1);
    EXPECT_EQ(samples["vesk_robot_state{robot=\"robot2\"}"], 9);
    EXPECT_EQ(samples["vesk_robots{state=\"bad_password\"}"], 1);

    // Some seconds later: still the one refusal the server saw.
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(Count(Server->Text(), "login refused robot2"), 1) << Server->Text();

    // A reload without an edit leaves it waiting; the edit and a reload log it in.
    Service->Signal(SIGHUP);
    ASSERT_TRUE(WaitUntil([&] { return Count(Log(), "Accounts taken in:") == 1; })) << Log();
    EXPECT_EQ(Count(Server->Text(), "login refused robot2"), 1);
    Vesk({"account", "set", "robot2", "--password"}, "robotpass2\n");
    Service->Signal(SIGHUP);
    ASSERT_TRUE(WaitUntil([&] { return Count(Server->Text(), "login robot2") == 1; }))
        << Server->Text() << Log();
    ASSERT_TRUE(
        WaitUntil([&] { return Samples(port)["vesk_robot_state{robot=\"robot2\"}"] == 5; }));
    EXPECT_EQ(Samples(port)["vesk_logins_total{result=\"ok\"}"], 2);
    ASSERT_EQ(StopService(), 0);
}

// Every _total counts from the process start: after a kill -9 the counters start at 0 and
// count only what the new process saw, while the stored totals keep growing.
TEST_F(OperatorTest, CountersStartWithTheProcessAndOnlyGoUpWithinIt) {
    ServeMetrics();
    StartService();
    int port = MetricsPort();
    ASSERT_EQ(Chat("alice", "robot1", {"/date", "/date", "/date"}, 3).size(), 3u);
    std::map<std::string, double> first;
    ASSERT_TRUE(WaitUntil([&] {
        first = Samples(port);
        // The owner's greeting is an answer too.
        return first["vesk_messages_answered_total{robot=\"robot1\"}"] == 4;
    })) << first["vesk_messages_answered_total{robot=\"robot1\"}"];
    EXPECT_EQ(first["vesk_messages_received_total{robot=\"robot1\"}"], 3);
    EXPECT_EQ(first["vesk_messages_received_total{robot=\"robot2\"}"], 0);
    EXPECT_EQ(first["vesk_build_info{version=\"" + std::string(vesk::kVersion) + "\"}"], 1);
    EXPECT_GT(first["process_start_time_seconds"], 1.6e9);
    EXPECT_EQ(first["vesk_robot_state{robot=\"robot1\"}"], 5);
    EXPECT_GE(first.count("vesk_script_errors_total"), 1u);

    Service->Signal(SIGKILL);
    Service->Wait();
    // The log of the first process names the first port; the second names its own after it.
    const std::size_t before = Log().size();
    StartService();
    ASSERT_TRUE(WaitUntil([&] { return (port = ServedMetricsPort(Log().substr(before))) > 0; }));
    auto second = Samples(port);
    EXPECT_EQ(second["vesk_messages_received_total{robot=\"robot1\"}"], 0);
    // Only the owner's greeting of this start.
    EXPECT_EQ(second["vesk_messages_answered_total{robot=\"robot1\"}"], 1);
    EXPECT_GT(second["process_start_time_seconds"], first["process_start_time_seconds"]);
    ASSERT_EQ(Chat("alice", "robot1", {"/date", "/date"}, 2).size(), 2u);
    ASSERT_TRUE(WaitUntil(
        [&] { return Samples(port)["vesk_messages_received_total{robot=\"robot1\"}"] == 2; }));
    ASSERT_EQ(StopService(), 0);
}

// The metrics endpoint flooded by far more clients than the service has descriptors: it serves
// only its share of them, so the robots go on as if nothing happened: a new user (read from the
// database) is answered and the robots come back from a server restart, all during the flood;
// afterwards the endpoint serves again.
TEST_F(OperatorTest, AFloodedMetricsEndpointLeavesTheRobotsTheirDescriptors) {
    ServeMetrics();
    // Some twenty descriptors are the service's own.
    Service = std::make_unique<TLabProcess>(
        std::vector<std::string>{"/usr/bin/prlimit", "--nofile=40:40", Bin + "vesk", "--home", Home,
                                 "-service"},
        Dir.Path + "service.out");
    Logins += 2;
    ASSERT_TRUE(WaitUntil([&] { return RobotLogins() >= Logins; })) << Service->Text();
    const int port = MetricsPort();
    EXPECT_NE(Log().find("clients at once)"), std::string::npos) << Log();

    std::vector<int> flood;
    for (int i = 0; i < 80; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
            flood.push_back(fd);
        else
            ::close(fd);
    }
    std::this_thread::sleep_for(1s);
    // A user the robots have not met: their record is read from the database.
    EXPECT_EQ(Chat("alice", "robot1", {"/date", "/date"}, 2).size(), 2u) << Log();
    EXPECT_EQ(Chat("boss", "robot2", {"/date"}, 1).size(), 1u) << Log();
    // The server restarts; the robots log in again while the flood goes on.
    StartServer();
    Logins = 2;
    ASSERT_TRUE(WaitUntil([&] { return RobotLogins() >= Logins; }, 60s)) << Server->Text() << Log();
    EXPECT_EQ(Chat("alice", "robot2", {"/date"}, 1).size(), 1u);
    for (const int fd : flood) ::close(fd);
    std::map<std::string, double> samples;
    ASSERT_TRUE(WaitUntil([&] {
        std::string problem;
        samples = Scrape(port, problem);
        return samples["vesk_robots{state=\"login\"}"] == 2;
    }));
    EXPECT_EQ(Count(Log(), "received packet dropped"), 0) << Log();
    EXPECT_EQ(Count(Log(), "Too many open files"), 0) << Log();
    ASSERT_EQ(StopService(), 0);
}

namespace {

// Makes the POSIX shared memory name as the user nobody, as another local user could; false
// when this process may not act as another user.
bool SquatAsNobody(const std::string& name) {
    if (::geteuid() != 0) return false;
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        const int fd = ::shm_open(("/" + name).c_str(), O_CREAT | O_RDWR, 0644);
        ::_exit(fd >= 0 ? 0 : 3);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

// Another local user who makes the status block's name first changes nothing: the name a home
// uses is random and recorded in its private folder, and a recorded name someone took anyway is
// replaced by a new one.
TEST_F(OperatorTest, ASquattedStatusNameKeepsNoServiceFromStarting) {
    if (::geteuid() != 0) GTEST_SKIP() << "acting as another user (nobody) needs root";
    // The name a home's block had before it was random, and one recorded by the home.
    const std::string stem = vesk::StatusBlockName(Home).substr(0, 45);
    const std::string taken = stem + "-0123456789ABCDEF";
    ASSERT_TRUE(SquatAsNobody(stem));
    ASSERT_TRUE(SquatAsNobody(taken));
    struct TUnlink {
        std::vector<std::string> Names;
        ~TUnlink() {
            for (const auto& n : Names) ::shm_unlink(("/" + n).c_str());
        }
    } cleanup{{stem, taken}};
    for (const bool recordTaken : {false, true}) {
        SCOPED_TRACE(recordTaken ? "recorded name taken" : "old name taken");
        if (recordTaken) std::ofstream(Home + "data/status.block") << taken << "\n";
        StartService();
        std::string status;
        ASSERT_TRUE(WaitUntil([&] {
            status = Vesk({"status"});
            return Count(status, " Login ") == 2;
        })) << status
            << Service->Text();
        EXPECT_EQ(Service->Text().find("belongs to another user"), std::string::npos);
        const std::string used = vesk::StatusBlockName(Home);
        cleanup.Names.push_back(used);
        EXPECT_NE(used, taken);
        EXPECT_EQ(used.rfind(stem + "-", 0), 0u) << used;
        ASSERT_EQ(StopService(), 0);
    }
}

namespace {

// A system user made for one test and removed after it.
class TTestUser {
  public:
    // dir: a folder for the commands' output.
    explicit TTestUser(std::string dir)
        : Name("vesktest" + std::to_string(::getpid())), Dir(std::move(dir)) {
        Made = RunCommand({"/usr/sbin/useradd", "--system", "--no-create-home", "--shell",
                           "/usr/sbin/nologin", Name}) == 0;
    }
    ~TTestUser() {
        if (Made) RunCommand({"/usr/sbin/userdel", Name});
    }
    TTestUser(const TTestUser&) = delete;
    TTestUser& operator=(const TTestUser&) = delete;

    std::string Name;
    bool Made = false;

  private:
    int RunCommand(const std::vector<std::string>& argv) const {
        int code = -1;
        RunProgram(argv, Dir, {}, {}, &code);
        return code;
    }
    std::string Dir;
};

std::string OwnerOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return "(missing)";
    const passwd* pw = ::getpwuid(st.st_uid);
    return pw ? pw->pw_name : std::to_string(st.st_uid);
}

}  // namespace

// Administration as root on a home of another user works as that user: the day's log, vesk.conf
// and the database stay the owner's, and the owner's service goes on using them.
TEST_F(OperatorTest, RootOnAHomeOfAnotherUserWorksAsThatUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "making a user and acting as root needs root";
    TTestUser user(Dir.Path);
    ASSERT_TRUE(user.Made) << "useradd failed";
    std::filesystem::permissions(Dir.Path, std::filesystem::perms(0755));
    ASSERT_EQ(RunProgram({"/bin/chown", "-R", user.Name + ":", Home}, Dir.Path), "");
    std::filesystem::remove_all(Home + "Logs");
    std::filesystem::create_directory(Home + "Logs");
    RunProgram({"/bin/chown", user.Name + ":", Home + "Logs"}, Dir.Path);

    EXPECT_NE(Vesk({"settings", "LimitMsg", "20"}).find("LimitMsg = 20"), std::string::npos);
    EXPECT_NE(Vesk({"passphrase", "change"}).find("Pass phrase changed"), std::string::npos);
    Vesk({"provider", "list"});
    for (const std::string& file : {Home + "vesk.conf", Home + "data/VeskDB.db"})
        EXPECT_EQ(OwnerOf(file), user.Name) << file;
    for (const auto& entry : std::filesystem::directory_iterator(Home + "Logs"))
        EXPECT_EQ(OwnerOf(entry.path().string()), user.Name) << entry.path();
    for (const auto& entry : std::filesystem::directory_iterator(Home + "data"))
        EXPECT_EQ(OwnerOf(entry.path().string()), user.Name) << entry.path();

    // The service, started by root too, runs as the owner and logs the robots in with the
    // passwords the new phrase opens.
    StartService();
    EXPECT_EQ(OwnerOf("/proc/" + std::to_string(Service->ProcessId())), user.Name);
    EXPECT_EQ(Count(Log(), "Permission denied"), 0) << Log();
    ASSERT_EQ(StopService(), 0) << Service->Text();
}
