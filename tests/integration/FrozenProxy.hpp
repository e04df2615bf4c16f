#pragma once

// A TCP port on 127.0.0.1 in front of a Unix socket (a private PostgreSQL server's), which a
// test can freeze: while frozen no byte moves either way and nothing is closed, as on a link
// that went silent. New connections wait in the backlog meanwhile.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vesk::test {

class TFrozenProxy {
  public:
    explicit TFrozenProxy(std::string socketPath) : Target(std::move(socketPath)) {
        Listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof addr;
        if (::bind(Listener, reinterpret_cast<sockaddr*>(&addr), size) != 0 ||
            ::listen(Listener, 64) != 0 ||
            ::getsockname(Listener, reinterpret_cast<sockaddr*>(&addr), &size) != 0)
            throw std::runtime_error("the proxy cannot listen");
        PortNumber = ntohs(addr.sin_port);
        Worker = std::jthread([this](std::stop_token stop) { Run(stop); });
    }
    ~TFrozenProxy() {
        Worker.request_stop();
        Worker.join();
        for (auto [a, b] : Pairs) ::close(a), ::close(b);
        ::close(Listener);
    }
    TFrozenProxy(const TFrozenProxy&) = delete;
    TFrozenProxy& operator=(const TFrozenProxy&) = delete;

    int Port() const { return PortNumber; }
    void Freeze(bool frozen) { Frozen = frozen; }

  private:
    int ConnectTarget() const {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, Target.c_str(), sizeof addr.sun_path - 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
        ::close(fd);
        return -1;
    }

    void Run(std::stop_token stop) {
        while (!stop.stop_requested()) {
            if (Frozen) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                continue;
            }
            std::vector<pollfd> fds{{Listener, POLLIN, 0}};
            for (auto [a, b] : Pairs) fds.push_back({a, POLLIN, 0}), fds.push_back({b, POLLIN, 0});
            if (::poll(fds.data(), fds.size(), 20) <= 0 || Frozen) continue;
            if (fds[0].revents & POLLIN) {
                const int client = ::accept4(Listener, nullptr, nullptr, SOCK_CLOEXEC);
                const int server = client < 0 ? -1 : ConnectTarget();
                if (server < 0) {
                    if (client >= 0) ::close(client);
                } else {
                    Pairs.push_back({client, server});
                }
            }
            std::vector<std::pair<int, int>> kept;
            for (std::size_t i = 0; i < (fds.size() - 1) / 2; ++i) {
                const auto [a, b] = Pairs[i];
                const bool open = Forward(fds[1 + 2 * i], a, b) && Forward(fds[2 + 2 * i], b, a);
                if (open) {
                    kept.push_back(Pairs[i]);
                } else {
                    ::close(a);
                    ::close(b);
                }
            }
            for (std::size_t i = (fds.size() - 1) / 2; i < Pairs.size(); ++i)
                kept.push_back(Pairs[i]);
            Pairs = std::move(kept);
        }
    }

    // Moves what from has to to; false once either side is gone.
    static bool Forward(const pollfd& polled, int from, int to) {
        if (!(polled.revents & (POLLIN | POLLHUP | POLLERR))) return true;
        char buffer[16384];
        const ssize_t n = ::read(from, buffer, sizeof buffer);
        if (n <= 0) return false;
        for (ssize_t sent = 0; sent < n;) {
            const ssize_t w = ::write(to, buffer + sent, static_cast<std::size_t>(n - sent));
            if (w <= 0) return false;
            sent += w;
        }
        return true;
    }

    std::string Target;
    int Listener = -1;
    int PortNumber = 0;
    std::atomic<bool> Frozen{false};
    std::vector<std::pair<int, int>> Pairs;  // client, server
    std::jthread Worker;
};

}  // namespace vesk::test
