#pragma once

#include <memory>
#include <string>

#include <asio.hpp>

namespace vesk {

class TIMRobots;

// What a request's head gets: 200 for "GET /metrics" (or HEAD), 404 for any other path, 405 for
// another method, 400 for anything that is not an HTTP/1 request line.
int MetricsStatusFor(const std::string& requestHead);

// A minimal HTTP server that serves the metrics on /metrics and nothing else, on a thread and
// event loop of its own, so no client and no flood of clients costs the robots' network thread
// anything but one copy of the robots' states a second. Each connection gets one request of at
// most 8 KB within 5 seconds, one answer, and is closed; at most kMaxConnections are served at
// once (the others wait in the listen queue), and when no descriptor is left (EMFILE) it waits
// before it accepts again instead of spinning.
class TMetricsServer {
  public:
    static constexpr int kMaxConnections = 32;

    // robotsIo runs robots; address is "host:port" ("[::1]:9464" for IPv6). Throws with a clear
    // message when it is malformed or cannot be bound.
    TMetricsServer(asio::io_context& robotsIo, const TIMRobots& robots, const std::string& address);
    // Stops the thread; call it on robotsIo's thread or while robotsIo does not run.
    ~TMetricsServer();
    TMetricsServer(const TMetricsServer&) = delete;
    TMetricsServer& operator=(const TMetricsServer&) = delete;

    unsigned short Port() const;

  private:
    struct TState;
    std::shared_ptr<TState> State;
};

}  // namespace vesk
