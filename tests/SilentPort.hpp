#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>

namespace vesk::test {

// A port on 127.0.0.1 that takes connections (the kernel completes them) and never says a word.
class TSilentPort {
  public:
    TSilentPort() {
        Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof a;
        if (Fd < 0 || ::bind(Fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(Fd, 64) != 0 || ::getsockname(Fd, reinterpret_cast<sockaddr*>(&a), &size))
            throw std::runtime_error("cannot listen on 127.0.0.1");
        Port = ntohs(a.sin_port);
    }
    ~TSilentPort() { ::close(Fd); }
    TSilentPort(const TSilentPort&) = delete;
    TSilentPort& operator=(const TSilentPort&) = delete;
    std::uint16_t Port = 0;

  private:
    int Fd = -1;
};

}  // namespace vesk::test
