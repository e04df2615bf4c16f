#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "scripting/ScriptDeadline.hpp"
#include "scripting/f_IMScript.hpp"
#include "storage/Logger.hpp"

namespace vesk {

// The operator's Python 3 script. The source is read and compiled once, when the host is made;
// every RunScript executes it again in this host's own globals, so top-level names persist from
// one message to the next. The script sees the record through the "Vesk" module and twelve
// variable objects (UserID, Status, IsAlice...). A script that sets the top-level name
// VeskTimerTicks to False says it does nothing on timer records; WantsTimerRecords then says so.
class TIMPythonScript : public TIMScript {
  public:
    // Loads the given file (the home's Scripts/Script.py); a missing or unreadable file logs
    // "Error in loading Script !" and every run executes an empty program. The script's failures
    // are told to log.
    TIMPythonScript(const std::filesystem::path& scriptFile, TLogSink& log);
    // Uses the given source text; sourceName is the file name tracebacks show.
    TIMPythonScript(std::string_view sourceText, std::string_view sourceName, TLogSink& log);
    ~TIMPythonScript() override;
    TIMPythonScript(const TIMPythonScript&) = delete;
    TIMPythonScript& operator=(const TIMPythonScript&) = delete;

    // Runs the script for the packet's record. A Python error never leaves here: it is logged
    // ("Error in Script !" and the traceback) and, for the robot's owner, answered with
    // "*** An error has occurred in the python script"; what the script did before it stays.
    // Safe to call from any thread. Runs of one host are serialised, except that once the runs in
    // progress have all taken OverlapAfter, a run on another thread starts beside them (the GIL
    // interleaves them; each sees its own record), so a slow run does not hold up the others.
    // A run longer than the time limit is interrupted and handled like a failure; the log line
    // says "timed out".
    void RunScript(TIMTransmitPacket& packet) override;
    // The read failure or the compile error (traceback), if any.
    std::string LoadError() const override;
    bool WantsTimerRecords() const override { return TimerRecords.load(std::memory_order_relaxed); }

    // Zero: no limit. The default is five seconds.
    void SetTimeLimit(std::chrono::milliseconds limit) { TimeLimit = limit; }
    // Before the first run; the default is a quarter of a second.
    void SetOverlapAfter(std::chrono::milliseconds wait) { OverlapAfter = wait; }

  private:
    struct TPythonState;

    void Prepare(const std::string& sourceName);
    // Waits for this thread's turn to run (returns when the run starts), and ends it.
    std::chrono::steady_clock::time_point EnterRun();
    void LeaveRun(std::chrono::steady_clock::time_point start);

    TLogSink& Log;
    std::string Source;                   // the script text, read once
    std::string ReadError;                // why the file could not be read
    std::unique_ptr<TPythonState> State;  // globals, compiled code, variables, current record
    std::mutex RunLock;
    std::condition_variable RunEnded;
    std::vector<std::chrono::steady_clock::time_point> RunStarts;  // of the runs in progress
    std::chrono::milliseconds TimeLimit{5000};
    std::chrono::milliseconds OverlapAfter{250};
    std::atomic<bool> TimerRecords{true};
    TScriptDeadline Deadline;
};

}  // namespace vesk
