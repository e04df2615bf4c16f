#include "desktop/RobotHost.hpp"

#include <future>

#include "shell/RobotsSettings.hpp"
#include "shell/StartUp.hpp"
#include "storage/Logger.hpp"
#include "storage/f_IMDatabase.hpp"

namespace vesk {

// Thread is declared last, so Io, Work and Robots exist before run() begins. The work guard keeps
// run() from returning while nothing is queued.
TRobotHost::TRobotHost() : Work(asio::make_work_guard(Io)), Thread([this] { Io.run(); }) {}

TRobotHost::~TRobotHost() {
    std::promise<void> stopped;
    asio::post(Io, [this, &stopped] {
        try {
            Robots.reset();
        } catch (...) {
        }
        HomeLock.reset();
        stopped.set_value();
    });
    stopped.get_future().wait();
    Work.reset();
    Io.stop();
}

std::string TRobotHost::InstanceName() {
    return TIMFleet::HostName() + "-desktop";
}

void TRobotHost::Start(TRobotsConfig config, std::function<void(bool, std::string)> done) {
    asio::post(Io, [this, config = std::move(config), done = std::move(done)]() mutable {
        if (Robots) return done(false, "the robots already run");
        try {
            HomeLock = std::make_unique<THomeLock>(config.Home);
            if (!HomeLock->TryTake(kDesktopHolder)) {
                const std::string holder = HomeLock->Holder();
                HomeLock.reset();
                return done(false, (holder.empty() ? std::string("another process") : holder) +
                                       " runs the robots of this home");
            }
            SetLogDebug(config.LogDebug);
            Robots =
                std::make_unique<TRobotsHost>(Io, rmApplication, std::move(config), *IMDatabase,
                                              ProcessLog(), ProcessTotals(), InstanceName());
            if (Robots->Start()) return done(true, "");
            Robots.reset();
            HomeLock.reset();
            done(false, "");
        } catch (const std::exception& e) {
            IMLog(std::string("Cannot start the robots: ") + e.what(), TLogSeverity::Error);
            // The host's destructor releases whatever the failed start made.
            try {
                Robots.reset();
            } catch (...) {
            }
            HomeLock.reset();
            done(false, e.what());
        }
    });
}

void TRobotHost::Stop(std::function<void(std::string)> done) {
    asio::post(Io, [this, done = std::move(done)] {
        std::string error;
        try {
            if (Robots) Robots->Stop();
        } catch (const std::exception& e) {
            IMLog(std::string("Error while stopping the robots: ") + e.what(), TLogSeverity::Error);
            error = e.what();
        }
        try {
            Robots.reset();
        } catch (const std::exception& e) {
            if (error.empty()) error = e.what();
        }
        HomeLock.reset();
        done(error);
    });
}

}  // namespace vesk
