#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/f_IMContactInfo.hpp"
#include "core/f_LoadDLL.hpp"
#include "storage/Logger.hpp"
#include "vesk/plugin.h"

namespace vesk {

// The operator's native plug-in, <home>plugin/plugin.so, with its three C entries (see
// include/vesk/plugin.h). The module is loaded from a private copy, so the file can be replaced
// while it runs. Every call into it is guarded:
//  - an exception counts as a failure;
//  - a call that runs past its limit is logged once, and its return;
//  - a fatal signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT) inside a call, in its
//    constructors while it loads, or on a thread of its own in its code writes one line naming
//    the plug-in to the log and to stderr, then the process dies of that signal, so systemd
//    (Restart=on-failure) starts it again. Users not yet saved are lost with it. A plug-in that
//    sets its own handler for one of them gets ours back after Initial and Final and within
//    250 ms (not after each Process: that look would cost a system call per message).
// Cost per call: two clock reads and a few stores (bench/bench_plugin.cpp).
class TIMPlugin {
  public:
    // Loads the module of home. A missing file means no plug-in; a module that cannot be loaded
    // or was built for another interface version is logged and released. A call running longer
    // than hangLimit is logged; the crash line of a fatal signal goes to log's file.
    TIMPlugin(const std::string& home, TLogSink& log,
              std::chrono::milliseconds hangLimit = std::chrono::seconds(5));
    ~TIMPlugin();
    TIMPlugin(const TIMPlugin&) = delete;
    TIMPlugin& operator=(const TIMPlugin&) = delete;

    static std::string ModulePath(const std::string& home);
    // Whether home has a plug-in file at all (a reload without one drops the plug-in).
    static bool Present(const std::string& home);

    bool Loaded() const { return Module != nullptr; }
    bool HasInitial() const { return InitialEntry != nullptr; }

    // Each returns false when the entry is missing, reports a failure or throws.
    bool CallInitial(const std::string& home);
    bool CallProcess(TIMContactInfo& record);
    bool CallFinal();

    void SetHangLimit(std::chrono::milliseconds limit) { HangLimit = limit; }

  private:
    class TCall;
    void WatchCalls(std::stop_token stop);

    std::string Path;
    TLogSink& Log;
    std::unique_ptr<TLoadDll> Module;
    VeskInitialFn InitialEntry = nullptr;
    VeskProcessFn ProcessEntry = nullptr;
    VeskFinalFn FinalEntry = nullptr;

    // The call in progress: its entry name and start (steady clock, ns; 0 when none).
    std::atomic<const char*> CallEntry{nullptr};
    std::atomic<std::int64_t> CallStarted{0};
    std::atomic<bool> HangLogged{false};
    int RangeSlot = -1;  // its code's place in the crash handler's table
    std::chrono::milliseconds HangLimit;
    std::mutex WatchLock;
    std::condition_variable_any WatchWake;
    std::jthread Watcher;
};

}  // namespace vesk
