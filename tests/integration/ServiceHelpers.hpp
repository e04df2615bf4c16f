#pragma once

// Small helpers of the tests that run the real service: counting, waiting, reading the
// database and the day's log of a home, and a fixture of a home whose robots log in to a
// private lab server.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "LabProcess.hpp"
#include "storage/TempHome.hpp"

namespace vesk::test {

// How often what occurs in text.
inline int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t p = 0; (p = text.find(what, p)) != std::string::npos; p += what.size()) ++n;
    return n;
}

// Polls condition until it holds; false after limit.
inline bool WaitUntil(const std::function<bool()>& condition,
                      std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// The first column of the first row of sql in the home's database, or -1.
inline std::int64_t QueryNumber(const std::string& home, const std::string& sql) {
    sqlite3* db = nullptr;
    sqlite3_open((home + "data/VeskDB.db").c_str(), &db);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
    std::int64_t v = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
    sqlite3_finalize(st);
    sqlite3_close(db);
    return v;
}

// Today's log of the home.
inline std::string TodaysLog(const std::string& home) {
    char day[32];
    std::time_t t = std::time(nullptr);
    std::strftime(day, sizeof day, "%Y-%m-%d", std::localtime(&t));
    return ReadFile(home + "Logs/" + day + "#Vesk.log");
}

// A temporary home with the provider "lab" on a private lab server and the robots robot1 and
// robot2 (owner boss), in the run mode of the service.
class TLabHomeTest : public ::testing::Test {
  protected:
    const std::string Bin = std::string(VESK_BINARY_DIR) + "/bin/";
    TTempDir Dir;
    std::string Home = Dir.Path + "home/";
    std::unique_ptr<TLabProcess> Server;
    std::unique_ptr<TLabProcess> Service;
    std::string Port;
    int Logins = 0;  // robot logins awaited on the current server so far
    int Starts = 0;

    // The lab server's accounts file.
    virtual std::string Accounts() const {
        return "robot1:robotpass1\nrobot2:robotpass2\nalice:alicepass\nboss:bosspass\n";
    }
    // The lab password of user.
    virtual std::string Password(const std::string& user) const { return user + "pass"; }
    // The robot logins the lab server has seen.
    virtual int RobotLogins() const { return Count(Server->Text(), "login robot"); }
    // Runs once the lab server listens, before the provider and the robots are added.
    virtual void PrepareHome() {}

    void SetUp() override {
        RunProgram({Bin + "vesk", "--init-home", Home}, Dir.Path);
        std::ofstream(Dir.Path + "accounts") << Accounts();
        StartServer();
        PrepareHome();
        Vesk({"provider", "add", "--name", "lab", "--host", "127.0.0.1", "--port", Port});
        Vesk({"account", "add", "--provider", "lab", "--robot", "robot1", "--owner", "boss"},
             "robotpass1\n");
        Vesk({"account", "add", "--provider", "lab", "--robot", "robot2", "--owner", "boss"},
             "robotpass2\n");
        Vesk({"settings", "RunMode", "2"});
    }

    // (Re)starts the lab server with options, on the port it had if it ran before.
    void StartServer(const std::vector<std::string>& options = {}) {
        std::vector<std::string> argv{Bin + "vesk-lab-server", "--accounts", Dir.Path + "accounts",
                                      "--verbose"};
        if (!Port.empty()) argv.insert(argv.end(), {"--port", Port});
        argv.insert(argv.end(), options.begin(), options.end());
        Server.reset();
        Server = std::make_unique<TLabProcess>(argv, Dir.Path + "server.out");
        Port = std::to_string(Server->Port());
        Logins = 0;
    }

    std::string Vesk(std::vector<std::string> args, const std::string& input = {}) {
        args.insert(args.begin(), {Bin + "vesk", "--home", Home});
        return RunProgram(args, Dir.Path, input);
    }

    // Starts the service with extra arguments and environment, then waits until the server has
    // seen logins more robot logins (none awaited with 0).
    void StartService(const std::vector<std::string>& extra = {}, std::vector<std::string> env = {},
                      int logins = 2) {
        std::vector<std::string> argv{Bin + "vesk", "--home", Home, "-service"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        Service = std::make_unique<TLabProcess>(
            argv, Dir.Path + "service" + std::to_string(++Starts) + ".out", std::string(),
            std::move(env));
        if (logins == 0) return;
        Logins += logins;
        ASSERT_TRUE(WaitUntil([&] { return RobotLogins() >= Logins; }))
            << "the robots did not log in:\n"
            << Server->Text() << Service->Text();
    }

    int StopService() {
        Service->Signal(SIGTERM);
        return Service->Wait();
    }

    // Sends the messages as user to robot; the lines received (up to expect within timeout).
    std::vector<std::string> Chat(const std::string& user, const std::string& to,
                                  const std::vector<std::string>& messages, int expect,
                                  int timeout = 15) {
        std::vector<std::string> options{
            "--to", to, "--expect", std::to_string(expect), "--timeout", std::to_string(timeout)};
        for (const auto& m : messages) options.insert(options.end(), {"--say", m});
        std::string out;
        RunLabChat(static_cast<std::uint16_t>(std::stoi(Port)), user, Password(user), options, out);
        std::vector<std::string> lines;
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);)
            if (line.rfind(to + ": ", 0) == 0) lines.push_back(line);
        return lines;
    }

    std::string Log() const { return TodaysLog(Home); }

    // The service's peak resident memory in kB (VmHWM), read while it runs.
    long PeakMemoryKb() const {
        std::ifstream status("/proc/" + std::to_string(Service->ProcessId()) + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
        return -1;
    }
};

// The same home, whose lab server admits any other user with the password "userpass": strangers
// writing to the robots. Only robot1 and robot2 count as robot logins.
class TOpenLabHomeTest : public TLabHomeTest {
  protected:
    std::string Accounts() const override {
        return "robot1:robotpass1\nrobot2:robotpass2\nboss:bosspass\n*:userpass\n";
    }
    std::string Password(const std::string& user) const override {
        return user == "boss" ? "bosspass" : "userpass";
    }
    int RobotLogins() const override {
        return Count(Server->Text(), "login robot1\n") + Count(Server->Text(), "login robot2\n");
    }
};

}  // namespace vesk::test
