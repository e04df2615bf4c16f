#pragma once

#include <chrono>
#include <string>

#include <asio.hpp>

namespace vesk {

class TIMRobots;

// The service's side of systemd's notify protocol (sd_notify): readiness, reload and stop
// notices, the "N of M robots online" status line, and the watchdog. Without $NOTIFY_SOCKET
// every call does nothing.
class TSystemdNotifier {
  public:
    // The watchdog's pings stop while the dispatcher has been on one message for stuckLimit.
    TSystemdNotifier(asio::io_context& io, const TIMRobots& robots,
                     std::chrono::milliseconds stuckLimit);
    TSystemdNotifier(const TSystemdNotifier&) = delete;
    TSystemdNotifier& operator=(const TSystemdNotifier&) = delete;

    // READY=1 with the status, then the status and watchdog timer. Call once the robots started
    // (or did not start, with another host's run mode: the service is up all the same).
    void Ready();
    // RELOADING=1 before a reload, READY=1 after it.
    void Reloading();
    void Reloaded();
    // STOPPING=1; the timer ends.
    void Stopping();

    // "2 of 3 robots online".
    static std::string OnlineText(const TIMRobots& robots);
    // True while the dispatcher is waiting or has been on its packet for less than limit.
    static bool DispatcherProgresses(const TIMRobots& robots,
                                     std::chrono::steady_clock::duration limit);

  private:
    void Tick();
    void Send(const std::string& message);

    asio::io_context& Io;
    const TIMRobots& Robots;
    std::chrono::milliseconds StuckLimit;
    asio::steady_timer Timer;
    std::chrono::microseconds WatchdogInterval{0};  // 0: no watchdog asked for
    std::chrono::steady_clock::duration Period;
    std::string LastStatus;
    bool Stopped = false;
    bool WasStuck = false;
};

}  // namespace vesk
