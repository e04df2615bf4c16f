#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include <asio.hpp>

#include "shell/MetricsText.hpp"

namespace vesk {

// What a request's head gets: 200 for "GET /metrics" (or HEAD), 404 for any other path, 405 for
// another method, 400 for anything that is not an HTTP/1 request line.
int MetricsStatusFor(const std::string& requestHead);

// A minimal HTTP server that serves the metrics on /metrics and nothing else, on a thread and
// event loop of its own, so no client and no flood of clients costs the robots' network thread
// anything but one copy of the robots' states a second. Each connection gets one request of at
// most 8 KB within 5 seconds, one answer, and is closed. It serves at most a quarter of the
// descriptors the process had free when it started, and never more than kMaxConnections, at
// once (the others wait in the listen queue), so a flood never takes the descriptors the robots
// and the database need; when none is left anyway (EMFILE) it waits before it accepts again
// instead of spinning.
class TMetricsServer {
  public:
    static constexpr int kMaxConnections = 32;

    // view copies the robots' states; it runs on robotsIo's thread. address is "host:port"
    // ("[::1]:9464" for IPv6). Throws with a clear message when it is malformed or cannot be
    // bound.
    TMetricsServer(asio::io_context& robotsIo, std::function<TRobotsView()> view,
                   const std::string& address);
    // Stops the thread; call it on robotsIo's thread or while robotsIo does not run.
    ~TMetricsServer();
    TMetricsServer(const TMetricsServer&) = delete;
    TMetricsServer& operator=(const TMetricsServer&) = delete;

    unsigned short Port() const;
    // The clients served at once at most.
    int ConnectionLimit() const;
    // Accepts that failed for want of descriptors or memory, so far.
    int FailedAccepts() const;

  private:
    struct TState;
    std::shared_ptr<TState> State;
};

}  // namespace vesk
