/*
 * Launches helper programs with posix_spawn and captures what they print through a pipe. Both the
 * server class and the chat function go through SpawnPiped, which builds the pipe and leaves
 * argument and environment handling to Spawn. The server object runs a reader thread that splits
 * the pipe into lines, while test threads wait on those lines through a mutex and a condition
 * variable. The chat function needs no thread: it drains the pipe itself and then collects the
 * exit code.
 */
#pragma once

// The lab YMSG server and chat client as child processes, for integration tests and the
// idle-robots benchmark.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace vesk::test {

// Where the built programs are: the build tree's bin/ for tests, else beside this executable.
inline std::string LabBinDir() {
#ifdef VESK_BINARY_DIR
    return std::string(VESK_BINARY_DIR) + "/bin";
#else
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    // For /x/bin/tool this gives /x/bin/../bin, normalized to /x/bin. If the link cannot be read,
    // exe is empty and the result is the relative path ../bin.
    return (exe.parent_path() / ".." / "bin").lexically_normal().string();
#endif
}

// Starts argv with the file actions given and the environment plus extraEnv.
inline pid_t Spawn(const std::vector<std::string>& argv, const posix_spawn_file_actions_t* actions,
                   const std::vector<std::string>& extraEnv = {}) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // The extra entries come before the inherited ones, so a lookup that scans from the front
    // finds them first when a name occurs twice.
    std::vector<std::string> envText(extraEnv);
    for (char** e = environ; *e; ++e) envText.emplace_back(*e);
    // Pointers are taken only once envText is complete; growing it later could move the strings
    // and leave them dangling.
    std::vector<char*> env;
    for (auto& e : envText) env.push_back(e.data());
    env.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, args[0], actions, nullptr, args.data(), env.data()) != 0)
        throw std::runtime_error("cannot start " + argv[0]);
    return pid;
}

// Starts argv with stdout (and stderr) on a pipe; returns the pid and the read end.
inline pid_t SpawnPiped(const std::vector<std::string>& argv, int& readFd,
                        const std::vector<std::string>& extraEnv = {}) {
    int fds[2];
    // Close-on-exec keeps both pipe ends out of spawned programs; the copies that dup2 makes as 1
    // and 2 lose the flag and survive. The parent must also close its write end, or the reader
    // would never see end of file.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    pid_t pid = -1;
    try {
        pid = Spawn(argv, &actions, extraEnv);
    } catch (...) {
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[0]);
        ::close(fds[1]);
        throw;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    readFd = fds[0];
    return pid;
}

// vesk-lab-server on 127.0.0.1 with --verbose; every output line is kept.
class TLabServerProcess {
  public:
    // accounts: "id:password" lines; port 0 lets the server pick.
    TLabServerProcess(const std::vector<std::string>& accounts, std::uint16_t port = 0) {
        // The process id separates concurrent test processes and the counter separates servers
        // within one process, as in vesk-lab-4711-2.
        Dir = std::filesystem::temp_directory_path() /
              ("vesk-lab-" + std::to_string(::getpid()) + "-" + std::to_string(++Counter()));
        std::filesystem::create_directories(Dir);
        {
            // The inner scope closes the stream, so the accounts are on file before the server
            // starts.
            std::ofstream out(Dir / "accounts");
            for (const auto& a : accounts) out << a << "\n";
        }
        Pid = SpawnPiped({LabBinDir() + "/vesk-lab-server", "--accounts",
                          (Dir / "accounts").string(), "--port", std::to_string(port), "--verbose"},
                         Fd);
        Reader = std::thread([this] { ReadLines(); });
        // Also fails at once, without using up the timeout, when the server exits before printing
        // the line.
        if (!WaitLine("listening on ")) throw std::runtime_error("lab server did not start");
        std::lock_guard guard(Lock);
        // The prefix is 13 characters long, so "listening on 4711" leaves "4711" and Port becomes
        // 4711. This matters when port 0 was asked for.
        for (const auto& l : Lines)
            if (l.rfind("listening on ", 0) == 0) Port = std::stoi(l.substr(13));
    }
    ~TLabServerProcess() {
        ::kill(Pid, SIGTERM);
        ::waitpid(Pid, nullptr, 0);
        // The child's exit closes the write end, which ends the blocking read and lets the thread
        // finish. Fd is closed only after the join, so the thread never reads a descriptor that
        // has been closed or reused.
        Reader.join();
        ::close(Fd);
        std::error_code ec;
        std::filesystem::remove_all(Dir, ec);
    }
    TLabServerProcess(const TLabServerProcess&) = delete;
    TLabServerProcess& operator=(const TLabServerProcess&) = delete;

    // Waits until some output line contains text.
    bool WaitLine(const std::string& text,
                  std::chrono::seconds timeout = std::chrono::seconds(20)) {
        std::unique_lock guard(Lock);
        // Lines are searched from the first one, so text printed before the call counts too. The
        // wait also ends when the output does; the second check, still under the lock, then tells
        // a match from a mere end. A timeout gives false.
        return Changed.wait_for(guard, timeout, [&] {
            for (const auto& l : Lines)
                if (l.find(text) != std::string::npos) return true;
            return Ended;
        }) && !MissingAfterEnd(text);
    }
    std::vector<std::string> Output() const {
        // Returns a copy made under the lock, so the caller can walk it while the reader thread
        // adds lines.
        std::lock_guard guard(Lock);
        return Lines;
    }

    std::uint16_t Port = 0;

  private:
    static int& Counter() {
        static int n = 0;
        return n;
    }
    // The caller must already hold Lock; taking it again here would deadlock, since std::mutex is
    // not recursive.
    bool MissingAfterEnd(const std::string& text) const {
        for (const auto& l : Lines)
            if (l.find(text) != std::string::npos) return false;
        return true;
    }
    void ReadLines() {
        // Holds the tail of a chunk until its newline arrives: after "ab\ncd", "ab" is stored and
        // "cd" waits for the next read. Text without a final newline is not stored.
        std::string partial;
        char buf[4096];
        for (;;) {
            const auto n = ::read(Fd, buf, sizeof buf);
            if (n <= 0) break;
            partial.append(buf, static_cast<std::size_t>(n));
            std::size_t eol;
            while ((eol = partial.find('\n')) != std::string::npos) {
                {
                    std::lock_guard guard(Lock);
                    Lines.push_back(partial.substr(0, eol));
                }
                partial.erase(0, eol + 1);
                Changed.notify_all();
            }
        }
        std::lock_guard guard(Lock);
        // Set under the lock and then announced, so a waiter cannot miss it between its check and
        // its sleep.
        Ended = true;
        Changed.notify_all();
    }

    std::filesystem::path Dir;
    pid_t Pid = -1;
    int Fd = -1;
    // Guards Lines and Ended, which the reader thread writes; mutable so that Output can lock it
    // in a const method.
    mutable std::mutex Lock;
    std::condition_variable Changed;
    std::vector<std::string> Lines;
    bool Ended = false;
    std::thread Reader;
};

// Runs vesk-lab-chat to the end; returns its exit code and puts its output in output.
inline int RunLabChat(std::uint16_t port, const std::string& user, const std::string& password,
                      const std::vector<std::string>& options, std::string& output) {
    std::vector<std::string> argv{LabBinDir() + "/vesk-lab-chat", "--port", std::to_string(port),
                                  "--user", user};
    argv.insert(argv.end(), options.begin(), options.end());
    int fd = -1;
    const pid_t pid = SpawnPiped(argv, fd, {"VESK_LAB_PASSWORD=" + password});
    char buf[4096];
    // Reads to end of file before waiting for the child, which could otherwise block on a full
    // pipe and never exit. Text is appended, so what output already held stays.
    for (;;) {
        const auto n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        output.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal has no exit code and gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace vesk::test
