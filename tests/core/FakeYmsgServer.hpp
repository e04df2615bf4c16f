/*
 * Listens on a loopback port and plays the server side of a YMSG login for a client under test. An
 * acceptor thread starts one reader thread per connection; the reader cuts the bytes into packets,
 * and each packet is recorded and, if it is a login step, answered. Tests look at the record or
 * wait on it from their own thread, so one mutex guards the shared state and also keeps writes to
 * a socket from mixing. Stopping shuts the sockets down to wake the blocked threads, then joins
 * them, after which the server can listen again on the same port.
 */
#pragma once

// A small YMSG server for connection tests: answers the login steps without checking the
// response, records every packet it receives, and can push instant messages to the robot.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/YmsgWire.hpp"

namespace vesk::test {

struct TFakePacket {
    // Tells packets sent before a reconnect from those sent after it.
    int Connection = 0;  // 1 for the first accepted connection, 2 for the next...
    std::uint16_t Service = 0;
    std::uint16_t Version = 0;
    std::map<std::string, std::string> Pairs;  // first value of each key
};

class TFakeYmsgServer {
  public:
    // Port 0 lets the system pick a free port, so tests running side by side do not collide.
    TFakeYmsgServer() { Listen(0); }
    ~TFakeYmsgServer() { Stop(); }

    std::uint16_t Port() const { return FPort; }

    // How many login steps (verify, challenge, login) the server answers; the rest go unanswered.
    std::atomic<int> AnsweredSteps{3};
    // The challenge carries no challenge text, as classic servers answer newer clients.
    std::atomic<bool> EmptyChallenge{false};

    // Closes the listener and every connection.
    void Stop() {
        {
            // The shutdowns wake the threads blocked in accept and recv. The lock must be free
            // again before the joins below, because those threads take it on their way out.
            std::lock_guard guard(Lock);
            if (ListenFd >= 0) {
                ::shutdown(ListenFd, SHUT_RDWR);
                ::close(ListenFd);
                // Marks the listener as closed, so a second call, such as the destructor's after a
                // test's own Stop, does not close the descriptor again.
                ListenFd = -1;
            }
            for (auto& [id, fd] : Connections) ::shutdown(fd, SHUT_RDWR);
        }
        if (Acceptor.joinable()) Acceptor.join();
        std::vector<std::thread> readers;
        {
            // The acceptor has ended, so no reader can be added any more. The threads are moved
            // out under the lock and joined without it, since Serve needs the lock to finish.
            std::lock_guard guard(Lock);
            readers.swap(Readers);
        }
        for (auto& t : readers) t.join();
    }
    // Listens again on the same port.
    void Restart() { Listen(FPort); }

    // Sends raw bytes to the newest connection, in the given pieces (one write each).
    void SendRaw(const std::vector<std::string>& pieces) {
        // Held across all pieces, so that no login reply lands between them and the reader cannot
        // close the descriptor meanwhile.
        std::lock_guard guard(Lock);
        if (Connections.empty()) throw std::runtime_error("no connection");
        // Ids only grow and the map is sorted by id, so the last entry is the newest connection
        // still open.
        const int fd = Connections.rbegin()->second;
        for (const auto& piece : pieces) {
            WriteAll(fd, piece);
            // The pause makes it likely that the client reads each piece separately instead of
            // getting them merged by TCP.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    static std::string Message(const std::string& from, const std::string& text) {
        std::string payload, out;
        AppendPair(payload, "4", from);
        AppendPair(payload, "14", text);
        AppendPacket(out, ysMessage, {}, payload);
        return out;
    }

    std::vector<TFakePacket> Packets() const {
        std::lock_guard guard(Lock);
        return Received;
    }
    // Counts every connection ever accepted, closed ones included, so it shows reconnects.
    int ConnectionCount() const {
        std::lock_guard guard(Lock);
        return Accepted;
    }

    // Waits (generous time-out) until pred(packets) holds.
    template <class Pred>
    bool WaitFor(Pred pred, std::chrono::seconds timeout = std::chrono::seconds(20)) {
        // pred runs with the lock held: it must use the packets it is given and not call Packets()
        // or ConnectionCount(), which would deadlock.
        std::unique_lock guard(Lock);
        return Changed.wait_for(guard, timeout, [&] { return pred(Received); });
    }

  private:
    void Listen(std::uint16_t port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        // Address reuse lets Restart bind the same port while old connections still linger in the
        // system.
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(fd, 64) != 0) {
            ::close(fd);
            throw std::runtime_error("fake server cannot listen");
        }
        socklen_t len = sizeof addr;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        // Reads back the port the system chose when 0 was asked for; Restart uses it later.
        FPort = ntohs(addr.sin_port);
        {
            std::lock_guard guard(Lock);
            ListenFd = fd;
        }
        // fd is captured by value because Stop resets ListenFd while this thread may still be
        // using it.
        Acceptor = std::thread([this, fd] {
            for (;;) {
                const int c = ::accept(fd, nullptr, nullptr);
                if (c < 0) return;
                std::lock_guard guard(Lock);
                const int id = ++Accepted;
                Connections[id] = c;
                Readers.emplace_back([this, c, id] { Serve(c, id); });
            }
        });
    }

    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // connection into an error return instead of a SIGPIPE that would end the test program.
    static void WriteAll(int fd, const std::string& data) {
        std::size_t done = 0;
        while (done < data.size()) {
            const auto n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return;
            done += static_cast<std::size_t>(n);
        }
    }

    void Serve(int fd, int id) {
        // Lives as long as the connection, so a packet spread over several reads is put together.
        TYMSGFramer framer;
        char buffer[8192];
        for (;;) {
            const auto n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            framer.Feed(std::string_view(buffer, static_cast<std::size_t>(n)));
            std::string packet;
            while (framer.Next(packet)) Handle(fd, id, packet);
        }
        // Closing and erasing under one lock keeps Stop and SendRaw from using a descriptor number
        // that the system may already have given to another socket.
        std::lock_guard guard(Lock);
        ::close(fd);
        Connections.erase(id);
    }

    void Handle(int fd, int id, const std::string& packet) {
        const TYMSGHeader header = ParseHeader(packet);
        TFakePacket p{id, header.Service, header.Version, {}};
        ForEachPair(std::string_view(packet).substr(YMSGHeaderSize),
                    [&](std::string_view k, std::string_view v) {
                        // emplace does not overwrite, so the first value of a repeated key stays.
                        p.Pairs.emplace(std::string(k), std::string(v));
                    });
        std::string reply, payload;
        const int step = header.Service == ysVerify         ? 1
                         : header.Service == ysAuth         ? 2
                         : header.Service == ysAuthResponse ? 3
                                                            : 0;
        // A step beyond AnsweredSteps is turned into service 0 and gets no reply. With
        // AnsweredSteps at 1, verify (step 1) is answered while the challenge request (step 2)
        // falls to the default. Services outside the login have step 0 and end there too.
        switch (step > AnsweredSteps ? 0 : header.Service) {
            case ysVerify:
                AppendPacket(reply, ysVerify, {}, {});
                break;
            case ysAuth:
                AppendPair(payload, "1", p.Pairs["1"]);
                AppendPair(payload, "94", EmptyChallenge ? "" : "challenge1234567890abcdef");
                AppendPacket(reply, ysAuth, {}, payload);
                break;
            case ysAuthResponse:
                AppendPair(payload, "1", p.Pairs["1"]);
                AppendPacket(reply, ysLogin, {}, payload);
                break;
            default:
                break;
        }
        // The packet is recorded before the reply leaves, so a test that sees the client react to
        // the reply will find the packet in the record.
        std::lock_guard guard(Lock);
        Received.push_back(std::move(p));
        if (!reply.empty()) WriteAll(fd, reply);
        Changed.notify_all();
    }

    // Guards ListenFd, Accepted, Connections, Received and Readers, and is held for writes to the
    // sockets.
    mutable std::mutex Lock;
    std::condition_variable Changed;
    int ListenFd = -1;
    std::uint16_t FPort = 0;
    int Accepted = 0;
    std::map<int, int> Connections;  // id -> fd
    std::vector<TFakePacket> Received;
    std::thread Acceptor;
    std::vector<std::thread> Readers;
};

}  // namespace vesk::test
