/*
 * Starts a local HTTP service for the lifetime of an object and builds the URL that reaches it.
 * The constructor returns only after the child has printed its port, so Port and WsdlUrl are
 * usable at once, and the destructor ends the child and reaps it. A separate helper finds a port
 * for cases where nothing should answer.
 */
#pragma once

// The lab weather service (which also answers as a lab bot service) as a child process, for the
// web service and chat engine tests.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace vesk {

// The lab weather service as a child process; killed when the object goes.
class TLabWeather {
  public:
    explicit TLabWeather(std::vector<std::string> args = {}) {
        const std::string program = std::string(VESK_BINARY_DIR) + "/bin/vesk-lab-weather";
        std::vector<std::string> all = {program};
        all.insert(all.end(), args.begin(), args.end());
        // These pointers refer to strings in all, which must not change until the spawn is done.
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);

        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        const int rc = posix_spawn(&Pid, program.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // With the parent's write end closed, a child that exits early shows up as end of file
        // instead of a long wait.
        close(fds[1]);
        if (rc != 0) {
            close(fds[0]);
            throw std::runtime_error("cannot start " + program);
        }
        std::string line;
        char c;
        pollfd p{fds[0], POLLIN, 0};
        // Reads one byte at a time up to the first newline. The 20 s limit applies to each byte,
        // not to the whole line; a timeout, error or end of file leaves the line short, and the
        // parse below decides.
        while (line.find('\n') == std::string::npos && poll(&p, 1, 20000) == 1 &&
               read(fds[0], &c, 1) == 1)
            line += c;
        close(fds[0]);
        // "listening on 8080" sets Port to 8080; other text ends up in the exception message.
        if (std::sscanf(line.c_str(), "listening on %hu", &Port) != 1)
            throw std::runtime_error("lab weather service did not start: " + line);
    }
    ~TLabWeather() {
        kill(Pid, SIGTERM);
        waitpid(Pid, nullptr, 0);
    }
    TLabWeather(const TLabWeather&) = delete;
    TLabWeather& operator=(const TLabWeather&) = delete;

    std::string WsdlUrl() const { return WsdlUrlAt(Port); }
    // Static, so a URL can also be made for a port without a service, such as one from FreePort.
    static std::string WsdlUrlAt(unsigned short port) {
        return "http://127.0.0.1:" + std::to_string(port) + "/globalweather.asmx?WSDL";
    }
    unsigned short Port = 0;

  private:
    pid_t Pid = -1;
};

// A loopback port nobody listens on (bound, then released).
inline unsigned short FreePort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in addr is still 0, so the system picks a free one, which getsockname then reads
    // back. Without a call to listen, connections to it are refused.
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

}  // namespace vesk
