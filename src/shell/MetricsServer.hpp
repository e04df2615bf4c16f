#pragma once

#include <memory>
#include <string>

#include <asio.hpp>

namespace vesk {

class TIMRobots;

// The metrics of the running robots in Prometheus text format (version 0.0.4).
std::string MetricsText(const TIMRobots& robots);

// What a request's head gets: 200 for "GET /metrics" (or HEAD), 404 for any other path, 400 for
// anything that is not an HTTP/1 request line.
int MetricsStatusFor(const std::string& requestHead);

// A minimal HTTP server on the service's event loop that serves MetricsText on /metrics and
// nothing else. Each connection gets one request of at most 8 KB within 5 seconds, one answer,
// and is closed; so a slow or hostile client costs a socket for 5 seconds and no thread.
class TMetricsServer {
  public:
    // address is "host:port" ("[::1]:9464" for IPv6); throws with a clear message when it is
    // malformed or cannot be bound.
    TMetricsServer(asio::io_context& io, const TIMRobots& robots, const std::string& address);
    ~TMetricsServer();
    TMetricsServer(const TMetricsServer&) = delete;
    TMetricsServer& operator=(const TMetricsServer&) = delete;

    unsigned short Port() const;

  private:
    struct TState;
    std::shared_ptr<TState> State;
};

}  // namespace vesk
