#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <asio.hpp>

#include "robots/HomeLock.hpp"
#include "robots/RobotsHost.hpp"

namespace vesk {

// The robots of the window in run mode "Application": a robots host made as the service makes
// its own, on a thread of its own with its io_context, so the window stays responsive while
// robots start, log in and stop. While they run the window holds the home's lock, as the
// service does, so a window and a service never run the robots of one home at once; on a
// PostgreSQL home it is an instance of the fleet. Every callback runs on the host thread; the
// caller moves its result to its own thread.
class TRobotHost {
  public:
    TRobotHost();
    // Stops robots that still run and ends the host thread.
    ~TRobotHost();
    TRobotHost(const TRobotHost&) = delete;
    TRobotHost& operator=(const TRobotHost&) = delete;

    // Takes the home's lock, then makes a robots host with host mode 1 from config and starts
    // it; a host that runs nothing is freed again and the lock let go. done gets whether robots
    // run, and an error text when the start failed or another process holds the home.
    void Start(TRobotsConfig config, std::function<void(bool, std::string)> done);
    // Stops and frees the robots host (when there is one) and lets the lock go; done gets an
    // error text or "".
    void Stop(std::function<void(std::string)> done);

    // The window's name as a fleet's instance: the host name and "-desktop", so it never shares
    // the leases of a service on the same machine.
    static std::string InstanceName();

  private:
    asio::io_context Io;
    asio::executor_work_guard<asio::io_context::executor_type> Work;
    // Touched on the host thread only.
    std::unique_ptr<THomeLock> HomeLock;
    std::unique_ptr<TRobotsHost> Robots;
    std::jthread Thread;
};

}  // namespace vesk
