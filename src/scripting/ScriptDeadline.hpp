#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace vesk {

// Interrupts a Python run that takes too long: a watch thread raises TimeoutError into the
// running thread once the limit has passed (and again every second while the script swallows
// it). Only code that runs Python bytecode sees it; a blocking call (a sleep, a socket read)
// is interrupted when it returns.
class TScriptDeadline {
  public:
    TScriptDeadline();
    ~TScriptDeadline();
    TScriptDeadline(const TScriptDeadline&) = delete;
    TScriptDeadline& operator=(const TScriptDeadline&) = delete;

    // Both with the GIL held by the running thread. A zero limit arms nothing.
    void Arm(std::chrono::milliseconds limit);
    // True when the run was interrupted; clears an interruption not yet delivered.
    bool Disarm();

  private:
    void Watch(std::stop_token stop);

    std::mutex Lock;
    std::condition_variable_any Changed;
    bool Armed = false;
    bool Fired = false;
    unsigned long ThreadId = 0;
    std::chrono::steady_clock::time_point Deadline;
    std::jthread Watcher;  // last: starts once everything above exists
};

}  // namespace vesk
