#include "scripting/ScriptDeadline.hpp"

#include <Python.h>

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
    std::lock_guard guard(Lock);
    Armed = true;
    Fired = false;
    ThreadId = PyThread_get_thread_ident();
    Deadline = std::chrono::steady_clock::now() + limit;
    Changed.notify_all();
}

bool TScriptDeadline::Disarm() {
    std::lock_guard guard(Lock);
    const bool fired = Fired;
    if (fired) PyThreadState_SetAsyncExc(ThreadId, nullptr);  // one raised too late is dropped
    Armed = false;
    Fired = false;
    return fired;
}

void TScriptDeadline::Watch(std::stop_token stop) {
    std::unique_lock guard(Lock);
    while (!stop.stop_requested()) {
        if (!Armed) {
            Changed.wait(guard, stop, [this] { return Armed; });
            continue;
        }
        const auto deadline = Deadline;
        if (Changed.wait_until(guard, stop, deadline,
                               [&] { return !Armed || Deadline != deadline; }))
            continue;
        if (stop.stop_requested()) break;
        // The GIL comes first, then the lock, as in the running thread: while this thread holds
        // both, the run cannot end unseen, so the exception never lands in a later run.
        guard.unlock();
        const PyGILState_STATE gil = PyGILState_Ensure();
        guard.lock();
        if (Armed && Deadline == deadline) {
            PyThreadState_SetAsyncExc(ThreadId, PyExc_TimeoutError);
            Fired = true;
            Deadline = std::chrono::steady_clock::now() + kRepeat;
        }
        guard.unlock();
        PyGILState_Release(gil);
        guard.lock();
    }
}

}  // namespace vesk
