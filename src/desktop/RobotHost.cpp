/*
 * Runs a robot manager on one dedicated thread. Start, Stop and the destructor only post handlers
 * to Io, which run there one after another, so Robots needs no lock. Each outcome comes back
 * through done, called on that same thread.
 */
#include "desktop/RobotHost.hpp"

#include <future>

#include "storage/Logger.hpp"

namespace vesk {

// Thread is declared last, so Io, Work and Robots exist before run() begins. The work guard keeps
// run() from returning while nothing is queued.
TRobotHost::TRobotHost() : Work(asio::make_work_guard(Io)), Thread([this] { Io.run(); }) {}

TRobotHost::~TRobotHost() {
    std::promise<void> stopped;
    // Waiting here lets handlers queued earlier finish first and keeps the captured reference to
    // stopped valid. Destroying the host from its own thread would deadlock, because this handler
    // could never run.
    asio::post(Io, [this, &stopped] {
        try {
            Robots.reset();
        } catch (...) {
        }
        // Reached even when the manager's destructor throws; otherwise the wait below would never
        // end.
        stopped.set_value();
    });
    stopped.get_future().wait();
    Work.reset();
    Io.stop();
}

void TRobotHost::Start(TIMRobotsOptions options, std::function<void(bool, std::string)> done) {
    asio::post(Io, [this, options = std::move(options), done = std::move(done)]() mutable {
        if (Robots) return done(false, "the robots already run");
        try {
            Robots = std::make_unique<TIMRobots>(Io, rmApplication, std::move(options));
            if (Robots->Start()) return done(true, "");
            Robots.reset();
            done(false, "");
        } catch (const std::exception& e) {
            IMLog(std::string("Cannot start the robots: ") + e.what(), TLogSeverity::Error);
            // The manager's destructor releases whatever the failed start made.
            try {
                Robots.reset();
            } catch (...) {
            }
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
        done(error);
    });
}

}  // namespace vesk
