#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace vesk {

// Interrupts Python runs that take too long: a watch thread raises TimeoutError into a running
// thread once its limit has passed (and again every second while the script swallows it). Runs
// on several threads are watched at once, each against its own limit. Only code that runs Python
// bytecode sees it; a blocking call (a sleep, a socket read) is interrupted when it returns.
// The watch thread sleeps while no run is armed, and a run that ends before its limit wakes it
// not at all: runs one after another cost it one wake-up per time limit at most.
class TScriptDeadline {
  public:
    TScriptDeadline();
    ~TScriptDeadline();
    TScriptDeadline(const TScriptDeadline&) = delete;
    TScriptDeadline& operator=(const TScriptDeadline&) = delete;

    // Both on the running thread with the GIL held. A zero limit arms nothing.
    void Arm(std::chrono::milliseconds limit);
    // True when this thread's run was interrupted; clears an interruption not yet delivered.
    bool Disarm();

  private:
    using TClock = std::chrono::steady_clock;
    struct TRun {
        unsigned long ThreadId = 0;
        TClock::time_point Deadline;
        bool Fired = false;
    };
    void Watch(std::stop_token stop);

    std::mutex Lock;
    std::condition_variable_any Changed;
    std::vector<TRun> Runs;  // the armed runs, one per thread
    // When the watch thread looks next; max while it sleeps until a run is armed.
    TClock::time_point WakeAt = TClock::time_point::max();
    std::jthread Watcher;  // last: starts once everything above exists
};

}  // namespace vesk
