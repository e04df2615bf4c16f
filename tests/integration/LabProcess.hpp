#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "LabServerProcess.hpp"

namespace vesk::test {

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A child process of the test with its output in a file (read while it runs), optional standard
// input from a file and extra environment variables; killed and reaped when destroyed.
class TLabProcess {
  public:
    TLabProcess(std::vector<std::string> argv, std::string outputFile, std::string inputFile = {},
                std::vector<std::string> env = {})
        : Output(std::move(outputFile)) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, Output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawn_file_actions_addopen(
            &actions, 0, inputFile.empty() ? "/dev/null" : inputFile.c_str(), O_RDONLY, 0);
        try {
            Pid = Spawn(argv, &actions, env);
        } catch (...) {
            posix_spawn_file_actions_destroy(&actions);
            throw;
        }
        posix_spawn_file_actions_destroy(&actions);
    }
    ~TLabProcess() {
        if (Pid > 0) {
            ::kill(Pid, SIGKILL);
            ::waitpid(Pid, nullptr, 0);
        }
    }
    TLabProcess(const TLabProcess&) = delete;
    TLabProcess& operator=(const TLabProcess&) = delete;

    std::string Text() const { return ReadFile(Output); }

    // Waits until the output holds text; false after the time-out.
    bool WaitFor(const std::string& text,
                 std::chrono::seconds limit = std::chrono::seconds(30)) const {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (Text().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    // The port of a "listening on PORT" first line.
    int Port() const {
        if (!WaitFor("listening on ")) throw std::runtime_error("no port from " + Output);
        return std::stoi(Text().substr(Text().find("listening on ") + 13));
    }

    void Signal(int sig) const { ::kill(Pid, sig); }
    pid_t ProcessId() const { return Pid; }

    // Waits for the process to end; its exit code, or -1 after the time-out or a signal.
    int Wait(std::chrono::seconds limit = std::chrono::seconds(60)) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(Pid, &status, WNOHANG) == Pid) {
                Pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }

  private:
    std::string Output;
    pid_t Pid = -1;
};

// Runs a program to its end and returns its output; throws when it fails.
inline std::string RunProgram(const std::vector<std::string>& argv, const std::string& dir,
                              const std::string& input = {}, std::vector<std::string> env = {},
                              int* exitCode = nullptr) {
    static int counter = 0;
    const std::string base = dir + "run" + std::to_string(++counter);
    std::string inputFile;
    if (!input.empty()) {
        inputFile = base + ".in";
        std::ofstream(inputFile) << input;
    }
    TLabProcess p(argv, base + ".out", inputFile, std::move(env));
    int code = p.Wait();
    if (exitCode)
        *exitCode = code;
    else if (code != 0)
        throw std::runtime_error(argv[0] + " failed: " + p.Text());
    return p.Text();
}

}  // namespace vesk::test
