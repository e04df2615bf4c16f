#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vesk {

// A daily log writer: one file per day, named by a date format, lines ending with CR LF.
// Safe to call from any thread; it never throws from Log.
class TLogger {
  public:
    TLogger(std::string fileNameFormat, std::string directory, std::uint8_t fileLevel,
            std::uint16_t keepDays, std::vector<std::string>* display, std::uint8_t displayLevel,
            std::uint16_t displayMaxLines);
    virtual ~TLogger();
    TLogger(const TLogger&) = delete;
    TLogger& operator=(const TLogger&) = delete;

    void Log(const std::string& message, std::uint8_t level);
    virtual std::string FormatLine(const std::string& message, std::uint8_t level) const;

    // The full name of the open file; empty when none is open.
    std::string FileName() const;

    // How long after a failed open the next entry tries again (a minute unless a test says).
    void SetRetryInterval(std::chrono::steady_clock::duration interval);

  protected:
    void CheckFile();
    void PurgeFiles();
    void FlushFile();

  private:
    void WriteLocked(const std::string& message, std::uint8_t level);

    std::string FileNameFormat;
    std::string Directory;
    std::uint8_t FileLevel;
    bool RollCheck = true;
    bool PurgeOnWrite = true;
    bool FlushOnWrite = false;
    std::uint16_t KeepDays;
    std::vector<std::string>* Display;
    std::uint8_t DisplayLevel;
    std::uint16_t DisplayMaxLines;
    bool LogStartStop = true;
    std::FILE* Stream = nullptr;
    std::string FileNameValue;
    // Set while the day file cannot be opened; the failure is told on stderr once per streak.
    bool OpenFailed = false;
    std::chrono::steady_clock::time_point OpenFailedAt;
    std::chrono::steady_clock::duration RetryInterval = std::chrono::minutes(1);
    mutable std::recursive_mutex Lock;
};

// The message as one log line: CR LF, CR and LF are shown as the two characters "\n", so text
// from outside cannot start a line of its own.
std::string OneLogLine(const std::string& message);

// The system's log: "<home>Logs/yyyy-mm-dd#Vesk.log", every line at level 0.
class TIMLogger : public TLogger {
  public:
    explicit TIMLogger(const std::string& programDir);
    // Writes how often the last error repeated, if it did.
    ~TIMLogger() override;
    // Severity 0 is an event, 1 an error; both are written at level 0. An error equal to the
    // last one within a minute is only counted; the count is written before the next different
    // error, the next time it is written, or at the end.
    void Log(const std::string& message, int severity);

  private:
    // The count line for the last error; empty when it did not repeat. Resets the count.
    std::string TakeRepeatLine();

    std::mutex RepeatLock;
    std::string LastError;
    std::chrono::steady_clock::time_point LastErrorAt;
    std::uint64_t Repeats = 0;
};

// The process-wide log; null before start-up and after shut-down.
extern std::unique_ptr<TIMLogger> IMLogger;

// Logs through IMLogger when it exists; the call every part of the system uses.
void IMLog(const std::string& message, int severity = 0);

// What a log line reports; the numbers are the severities the log has always used.
enum class TLogSeverity : int {
    Event = 0,
    Error = 1,
};
inline void IMLog(const std::string& message, TLogSeverity severity) {
    IMLog(message, static_cast<int>(severity));
}

}  // namespace vesk
