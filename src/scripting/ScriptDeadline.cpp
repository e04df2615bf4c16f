#include "scripting/ScriptDeadline.hpp"

#include <Python.h>

#include <algorithm>

namespace vesk {

namespace {
// A script that catches the interruption gets it again this often.
constexpr auto kRepeat = std::chrono::seconds(1);
}  // namespace

TScriptDeadline::TScriptDeadline() : Watcher([this](std::stop_token stop) { Watch(stop); }) {}

TScriptDeadline::~TScriptDeadline() {
    Watcher.request_stop();
    Changed.notify_all();
}

void TScriptDeadline::Arm(std::chrono::milliseconds limit) {
    if (limit.count() <= 0) return;
    const unsigned long threadId = PyThread_get_thread_ident();
    const TClock::time_point deadline = TClock::now() + limit;
    std::lock_guard guard(Lock);
    std::erase_if(Runs, [&](const TRun& run) { return run.ThreadId == threadId; });
    Runs.push_back({threadId, deadline, false});
    // A watch thread that looks earlier sees this run then.
    if (deadline < WakeAt) {
        WakeAt = deadline;
        Changed.notify_all();
    }
}

bool TScriptDeadline::Disarm() {
    const unsigned long threadId = PyThread_get_thread_ident();
    std::lock_guard guard(Lock);
    auto it = std::find_if(Runs.begin(), Runs.end(),
                           [&](const TRun& run) { return run.ThreadId == threadId; });
    if (it == Runs.end()) return false;
    const bool fired = it->Fired;
    if (fired) PyThreadState_SetAsyncExc(threadId, nullptr);  // one raised too late is dropped
    Runs.erase(it);
    return fired;
}

void TScriptDeadline::Watch(std::stop_token stop) {
    std::unique_lock guard(Lock);
    while (!stop.stop_requested()) {
        if (WakeAt == TClock::time_point::max()) {
            Changed.wait(guard, stop, [this] { return WakeAt != TClock::time_point::max(); });
            continue;
        }
        const TClock::time_point wake = WakeAt;
        if (Changed.wait_until(guard, stop, wake, [&] { return WakeAt < wake; })) continue;
        if (stop.stop_requested()) break;
        auto due = [](const TRun& run, TClock::time_point now) { return run.Deadline <= now; };
        if (std::any_of(Runs.begin(), Runs.end(),
                        [&](const TRun& run) { return due(run, TClock::now()); })) {
            // The GIL comes first, then the lock, as in the running thread: while this thread
            // holds both, no run can end unseen, so an exception never lands in a later run.
            guard.unlock();
            const PyGILState_STATE gil = PyGILState_Ensure();
            guard.lock();
            const TClock::time_point now = TClock::now();
            for (TRun& run : Runs) {
                if (!due(run, now)) continue;
                PyThreadState_SetAsyncExc(run.ThreadId, PyExc_TimeoutError);
                run.Fired = true;
                run.Deadline = now + kRepeat;
            }
            guard.unlock();
            PyGILState_Release(gil);
            guard.lock();
        }
        // The runs that ended meanwhile are gone: sleep until the next limit, or until armed.
        WakeAt = TClock::time_point::max();
        for (const TRun& run : Runs) WakeAt = std::min(WakeAt, run.Deadline);
    }
}

}  // namespace vesk
