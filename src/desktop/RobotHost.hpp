#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <asio.hpp>

#include "robots/f_IMRobots.hpp"

namespace vesk {

// The robot manager of the interactive program in run mode "Application": it lives on a host
// thread of its own with its io_context, so the window stays responsive while robots start, log
// in and stop. Every callback runs on the host thread; the caller moves its result to its own
// thread.
class TRobotHost {
  public:
    TRobotHost();
    // Stops robots that still run and ends the host thread.
    ~TRobotHost();
    TRobotHost(const TRobotHost&) = delete;
    TRobotHost& operator=(const TRobotHost&) = delete;

    // Creates a manager with host mode 1 and starts it; a manager that starts nothing is freed
    // again. done gets whether robots run, and an error text when the start failed.
    void Start(TIMRobotsOptions options, std::function<void(bool, std::string)> done);
    // Stops and frees the manager (when there is one); done gets an error text or "".
    void Stop(std::function<void(std::string)> done);

  private:
    asio::io_context Io;
    asio::executor_work_guard<asio::io_context::executor_type> Work;
    std::unique_ptr<TIMRobots> Robots;  // touched on the host thread only
    std::jthread Thread;
};

}  // namespace vesk
