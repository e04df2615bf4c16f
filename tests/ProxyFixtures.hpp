#pragma once

// Real SOCKS proxies for tests: danted (SOCKS 4 and 5, no authentication) and microsocks
// (SOCKS 5 with user name and password), each started on 127.0.0.1 on a free port and ended
// when the object goes.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace vesk::test {

// A port nobody listens on right now (bind to 0, read it, let it go).
inline std::uint16_t FreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

inline bool CanConnect(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// A child process, ended with SIGTERM (then SIGKILL) when the object goes.
class TChildProcess {
  public:
    explicit TChildProcess(const std::vector<std::string>& argv) {
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        if (::posix_spawn(&Pid, args[0], nullptr, nullptr, args.data(), environ) != 0)
            throw std::runtime_error("cannot start " + argv[0]);
    }
    ~TChildProcess() {
        if (Pid <= 0) return;
        ::kill(Pid, SIGTERM);
        for (int i = 0; i < 300; ++i) {
            if (::waitpid(Pid, nullptr, WNOHANG) == Pid) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::kill(Pid, SIGKILL);
        ::waitpid(Pid, nullptr, 0);
    }
    TChildProcess(const TChildProcess&) = delete;
    TChildProcess& operator=(const TChildProcess&) = delete;
    pid_t Pid = -1;
};

// Waits until something accepts connections on port.
inline void WaitListening(std::uint16_t port, const std::string& what) {
    for (int i = 0; i < 1000; ++i) {
        if (CanConnect(port)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    throw std::runtime_error(what + " does not listen on port " + std::to_string(port));
}

// danted on 127.0.0.1: SOCKS 4 and SOCKS 5 without authentication, to loopback only.
class TDanteProxy {
  public:
    TDanteProxy() {
        Dir = std::filesystem::temp_directory_path() /
              ("vesk-danted-" + std::to_string(::getpid()) + "-" + std::to_string(FreePort()));
        std::filesystem::create_directories(Dir);
        Port = FreePort();
        const auto conf = Dir / "danted.conf";
        std::ofstream(conf) << "logoutput: " << (Dir / "danted.log").string() << "\n"
                            << "internal: 127.0.0.1 port = " << Port << "\n"
                            << "external: 127.0.0.1\n"
                            << "clientmethod: none\n"
                            << "socksmethod: none\n"
                            << "user.privileged: root\n"
                            << "user.unprivileged: nobody\n"
                            << "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                            << "socks pass { from: 127.0.0.0/8 to: 127.0.0.0/8 "
                               "command: connect }\n";
        Process = std::make_unique<TChildProcess>(std::vector<std::string>{
            "/usr/sbin/danted", "-f", conf.string(), "-p", (Dir / "danted.pid").string()});
        WaitListening(Port, "danted");
    }
    ~TDanteProxy() {
        Process.reset();
        std::error_code ec;
        std::filesystem::remove_all(Dir, ec);
    }
    std::uint16_t Port = 0;

  private:
    std::filesystem::path Dir;
    std::unique_ptr<TChildProcess> Process;
};

// microsocks on 127.0.0.1: SOCKS 5 with user name and password.
class TMicroSocksProxy {
  public:
    TMicroSocksProxy(const std::string& user, const std::string& password) : Port(FreePort()) {
        Process = std::make_unique<TChildProcess>(
            std::vector<std::string>{"/usr/bin/microsocks", "-i", "127.0.0.1", "-p",
                                     std::to_string(Port), "-u", user, "-P", password});
        WaitListening(Port, "microsocks");
    }
    std::uint16_t Port = 0;

  private:
    std::unique_ptr<TChildProcess> Process;
};

}  // namespace vesk::test
