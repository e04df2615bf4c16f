#pragma once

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
    mutable std::recursive_mutex Lock;
};

// The system's log: "<home>Logs/yyyy-mm-dd#Vesk.log", every line at level 0.
class TIMLogger : public TLogger {
  public:
    explicit TIMLogger(const std::string& programDir);
    // Severity 0 is an event, 1 an error; both are written at level 0.
    void Log(const std::string& message, int severity);
};

// The process-wide log; null before start-up and after shut-down.
extern std::unique_ptr<TIMLogger> IMLogger;

// Logs through IMLogger when it exists; the call every part of the system uses.
void IMLog(const std::string& message, int severity = 0);

}  // namespace vesk
