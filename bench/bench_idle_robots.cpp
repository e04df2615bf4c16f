// Idle robots: N robot connections on one io_context, logged into a lab server (a separate
// process), then left idle for a while. Prints the time until all are logged in, and the host
// process's CPU (% of one core) and resident memory while idle.
//
// usage: bench_idle_robots [robots=1000] [idle seconds=30] [login gap ms=10] [user timer ms=1000]

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio.hpp>

#include "../tests/LabServerProcess.hpp"
#include "core/f_IMCore.hpp"

using namespace std::chrono;
using namespace vesk;

namespace {

// The host process runs all robots on the main thread through one io_context, while a second
// thread returns their records and the lab server's work stays outside the process's own figures.
// A timer polls the account states every 100 ms: it first waits until all robots are logged in,
// then lets the idle period pass and stops the loop. CPU time is sampled at the start of that
// period and again after the loop ends, and the difference is set against the wall time. Robots
// are stopped only after the figures are printed.
double CpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Finds the line starting with the key and a colon; stol skips the padding before the number and
// stops at the unit. The result is in kB, or -1 when the key is absent.
long StatusKb(const std::string& key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
    return -1;
}

// Each robot needs a socket, so a large run can exceed the usual soft limit. Raising it as far as
// the hard limit needs no privilege; if a call fails, the old limit stays.
void RaiseFileLimit() {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int robots = argc > 1 ? std::stoi(argv[1]) : 1000;
    const int idleSeconds = argc > 2 ? std::stoi(argv[2]) : 30;
    const int gapMs = argc > 3 ? std::stoi(argv[3]) : 10;
    const int userTimerMs = argc > 4 ? std::stoi(argv[4]) : 1000;
    // Done before the lab server starts, because a child process inherits the limits in force at
    // its creation.
    RaiseFileLimit();

    test::TLabServerProcess lab({"*:secret"});
    asio::io_context io(1);

    // The dispatcher's place: every record goes straight back to its robot.
    auto dispatch = NewBuffer();
    std::jthread dispatcher([dispatch](std::stop_token stop) {
        while (auto packet = dispatch->WaitPop(stop)) {
            // The reply queue pointer is copied out first, since the packet that holds it is moved
            // away in the next statement.
            auto reply = packet->ReplyBuffer;
            reply->Push(std::move(packet));
        }
    });

    // Declared after the io_context and the dispatcher thread, so the robots are destroyed before
    // either of them.
    std::vector<std::unique_ptr<TIMCore>> cores;
    cores.reserve(robots);
    const auto start = steady_clock::now();
    for (int i = 0; i < robots; ++i) {
        auto account = std::make_unique<TIMAccount>();
        account->Host = "127.0.0.1";
        account->Port = std::to_string(lab.Port);
        account->RobotID = "robot" + std::to_string(i);
        account->Password = "secret";
        account->Owner = "owner";
        account->ProviderType = ptYahoo;
        TIMCoreOptions options;
        // Logins are spread out: with a 10 ms gap robot 0 starts at once and robot 999 after 9.99
        // s.
        options.StartDelay = milliseconds(gapMs) * i;
        // The option holds 16 bits, so only arguments from 0 to 65535 keep their value.
        options.UserTimerInterval = static_cast<std::uint16_t>(userTimerMs);
        options.EncryptLibrary = test::LabBinDir() + "/../lib/YMSG12ENCRYPT.so";
        cores.push_back(
            std::make_unique<TIMCore>(io, std::move(account), dispatch, nullptr, options));
    }

    // Phase 1: until every robot shows "Login"; phase 2: idle, measured.
    double loginSeconds = -1, cpuAtIdle = 0;
    steady_clock::time_point idleStart;
    bool failed = false;
    asio::steady_timer check(io);
    // Each run arms the timer once and its handler calls poll again, so returning early ends the
    // chain. The lambda is held in a std::function so that it can refer to itself, and the locals
    // it captures by reference outlive io.run().
    std::function<void()> poll = [&] {
        check.expires_after(milliseconds(100));
        check.async_wait([&](std::error_code) {
            const auto now = steady_clock::now();
            if (loginSeconds < 0) {
                int in = 0;
                for (auto& c : cores) in += c->Account().State == asLogin;
                if (in == robots) {
                    loginSeconds = duration<double>(now - start).count();
                    idleStart = now;
                    cpuAtIdle = CpuSeconds();
                } else if (now - start > seconds(60) + milliseconds(gapMs) * robots) {
                    // The deadline grows with the staggered starts: 1,000 robots at 10 ms get 60 +
                    // 10 = 70 seconds.
                    std::cerr << "only " << in << " of " << robots << " logged in\n";
                    failed = true;
                    return io.stop();
                }
            } else if (now - idleStart >= seconds(idleSeconds)) {
                return io.stop();
            }
            poll();
        });
    };
    poll();
    io.run();
    if (failed) return 1;

    // The real elapsed time is used rather than the requested one, because the poll notices the
    // end of the period only at its next tick.
    const double wall = duration<double>(steady_clock::now() - idleStart).count();
    const double cpu = CpuSeconds() - cpuAtIdle;
    int reconnects = 0;
    // This is a snapshot of the final state: a robot that dropped and logged in again during the
    // idle period is not counted.
    for (auto& c : cores) reconnects += c->Account().State != asLogin;
    std::printf("robots                 %d (login gap %d ms, user timer %d ms)\n", robots, gapMs,
                userTimerMs);
    std::printf("all logged in after    %.2f s\n", loginSeconds);
    std::printf("idle                   %.1f s\n", wall);
    // CPU time covers all threads of the process, so 0.6 s over 30 s prints as 2 % of one core.
    std::printf("host CPU while idle    %.2f %% of one core\n", 100.0 * cpu / wall);
    std::printf("RSS                    %.1f MB (peak %.1f MB)\n", StatusKb("VmRSS") / 1024.0,
                StatusKb("VmHWM") / 1024.0);
    std::printf("not logged in at end   %d\n", reconnects);
    for (auto& c : cores) c->Stop();
    dispatch->Close();
    return 0;
}
