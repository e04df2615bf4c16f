/*
 * Tells systemd how the service is doing: ready, reloading, stopping, the number of robots online,
 * and watchdog pings. Ready sends the first status and starts Tick, which then rearms its own
 * timer until Stopping. A ping needs both a running event loop, which Tick proves by running, and
 * a dispatcher that is not stuck on one message.
 */
#include "shell/SystemdNotify.hpp"

#include <systemd/sd-daemon.h>
#include <time.h>

#include <algorithm>

#include "conversation/f_IMProcess.hpp"
#include "core/f_IMAccount.hpp"
#include "robots/f_IMRobotItem.hpp"
#include "robots/f_IMRobots.hpp"
#include "shell/StartUp.hpp"
#include "storage/Logger.hpp"

namespace vesk {

TSystemdNotifier::TSystemdNotifier(asio::io_context& io, const TIMRobots& robots,
                                   std::chrono::milliseconds stuckLimit)
    : Io(io), Robots(robots), StuckLimit(stuckLimit), Timer(io), Period(std::chrono::seconds(1)) {
    std::uint64_t usec = 0;
    // Without a watchdog the period stays at one second; an interval of 1.5 s shortens it to 750
    // ms.
    if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0) {
        WatchdogInterval = std::chrono::microseconds(usec);
        // Two pings per interval, so one late tick does not cost the service its life.
        Period = std::min<std::chrono::steady_clock::duration>(Period, WatchdogInterval / 2);
    }
}

std::string TSystemdNotifier::OnlineText(const TIMRobots& robots) {
    std::size_t online = 0;
    for (const auto& item : robots.Items()) {
        const auto state = item->Account().State.load();
        // Suspended robots count as online too.
        if (state == asLogin || state == asSuspend) ++online;
    }
    return std::to_string(online) + " of " + std::to_string(robots.Items().size()) +
           " robots online";
}

bool TSystemdNotifier::DispatcherProgresses(const TIMRobots& robots,
                                            std::chrono::steady_clock::duration limit) {
    const TIMProcess* dispatcher = robots.DispatcherThread();
    // No dispatcher thread counts as progress, so pings go on when there is nothing to be stuck.
    return !dispatcher || dispatcher->BusyFor() < limit;
}

void TSystemdNotifier::Send(const std::string& message) {
    sd_notify(0, message.c_str());
}

void TSystemdNotifier::Ready() {
    LastStatus = OnlineText(Robots);
    Send("READY=1\nSTATUS=" + LastStatus);
    Tick();
}

void TSystemdNotifier::Reloading() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // systemd matches a reload by this monotonic time in microseconds: 5 s and 250000000 ns give
    // 5250000.
    const long long usec = now.tv_sec * 1000000LL + now.tv_nsec / 1000;
    Send("RELOADING=1\nMONOTONIC_USEC=" + std::to_string(usec));
}

void TSystemdNotifier::Reloaded() {
    LastStatus = OnlineText(Robots);
    Send("READY=1\nSTATUS=" + LastStatus);
}

void TSystemdNotifier::Stopping() {
    // Set before the cancel, because a tick already queued still runs and must then return without
    // pinging or rearming.
    Stopped = true;
    Timer.cancel();
    Send("STOPPING=1\nSTATUS=Stopping the robots");
}

// Runs on the network thread: that it runs at all shows the event loop makes progress.
void TSystemdNotifier::Tick() {
    if (Stopped) return;
    const std::string status = OnlineText(Robots);
    // Status is sent only when the text changed, not on every tick.
    if (status != LastStatus) {
        LastStatus = status;
        Send("STATUS=" + status);
    }
    if (WatchdogInterval.count() > 0) {
        const auto limit = StuckLimit;
        if (DispatcherProgresses(Robots, limit)) {
            WasStuck = false;
            Send("WATCHDOG=1");
        } else if (!WasStuck) {
            // Logged once per stall; the flag clears when the dispatcher moves on, and pings
            // resume.
            WasStuck = true;
            IMLog("The dispatcher has been on one message for more than " + WaitText(limit) +
                      ": watchdog pings stop, so systemd restarts the service",
                  TLogSeverity::Error);
        }
    }
    Timer.expires_after(Period);
    Timer.async_wait([this](const std::error_code& ec) {
        // A cancelled wait arrives with an error and ends the chain here.
        if (!ec) Tick();
    });
}

}  // namespace vesk
