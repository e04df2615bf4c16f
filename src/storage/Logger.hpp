#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

// What a log line reports; the numbers are the severities the log has always used.
enum class TLogSeverity : int {
    Event = 0,
    Error = 1,
    Warning = 2,
    Debug = 3,  // written only while debug lines are on
    // A user's message and the robot's answer: in the file; on stderr (the journal) only while
    // SetConversationsToStderr is on.
    Conversation = 4,
};

// Syslog priorities of the lines copied to stderr for the journal.
inline constexpr int kLogError = 3;
inline constexpr int kLogWarning = 4;
inline constexpr int kLogInfo = 6;
inline constexpr int kLogDebug = 7;

// Copies every log entry to stderr as "<priority>message", one line each (the journal's
// format), besides the daily file. Off unless asked for.
void SetLogToStderr(bool on);
bool LogToStderr();
// Whether conversation lines are copied to stderr too (setting JournalConversations; off by
// default: the journal is readable by more people than the day files).
void SetConversationsToStderr(bool on);

// A line for the operator that bypasses the log: on stderr, as "vesk: text", with the
// priority prefix of the journal when the log's lines go there.
void TellStderr(int priority, const std::string& text);

// True when systemd connected stderr to the journal: $JOURNAL_STREAM names stderr's device and
// inode.
bool StderrIsJournal();

// A wait as people read it: "500 ms", "30 s", "10 min", "1 min 30 s", "2 h 5 min".
std::string WaitText(std::chrono::milliseconds wait);

// Where a part of the system writes its log lines. Each part is given one through its
// constructor: the daily log of the process, or a test's capture. Log is safe from any thread and
// never throws. Severity as for TIMLogger::Log.
class TLogSink {
  public:
    virtual ~TLogSink() = default;
    virtual void Log(const std::string& message, TLogSeverity severity = TLogSeverity::Event) = 0;
    // Whether debug lines are written: a caller may skip building one when they are not.
    virtual bool WantsDebug() const { return false; }
    // For a line written from a signal handler, which cannot call Log: the file the lines go to
    // and what a line written now starts with; empty when there is no file.
    virtual std::string FileName() const { return {}; }
    virtual std::string LinePrefix() const { return {}; }
    // Between the two, the entries this thread logs are gathered and reach the file in one
    // write at the end (use TLogBatch). They nest; a sink that cannot gather ignores them.
    virtual void BeginBatch() {}
    virtual void EndBatch() {}
    // Opens the file afresh by its name before the next entry (after it was moved or rotated).
    virtual void ReopenFile() {}
};

// The entries one thread logs while it lives reach the file in one write when it ends (each
// entry whole; a crash loses at most what it gathered).
class TLogBatch {
  public:
    explicit TLogBatch(TLogSink& log) : Sink(log) { Sink.BeginBatch(); }
    ~TLogBatch() { Sink.EndBatch(); }
    TLogBatch(const TLogBatch&) = delete;
    TLogBatch& operator=(const TLogBatch&) = delete;

  private:
    TLogSink& Sink;
};

// A sink that drops every line (a part that is given no log).
TLogSink& NullLog();

// A daily log writer: one file per day, named by a date format, lines ending with CR LF.
// Safe to call from any thread; it never throws from Log. Each entry reaches the file in one
// write of the whole line (or of a batch of whole lines); an entry that cannot be written is
// counted, told once on stderr, and the count is logged once writing works again, so the file
// never holds part of an entry. The time of a line is formatted once per second, and the day
// rolls over when the clock passes the end of the open file's day; files older than keepDays
// days are removed at the start and at each roll (0: none).
class TLogger {
  public:
    // Without logStartStop the start and stop lines are left out and the day file is opened only
    // when the first entry comes.
    TLogger(std::string fileNameFormat, std::string directory, std::uint8_t fileLevel,
            std::uint16_t keepDays, std::vector<std::string>* display, std::uint8_t displayLevel,
            std::uint16_t displayMaxLines, bool logStartStop = true);
    virtual ~TLogger();
    TLogger(const TLogger&) = delete;
    TLogger& operator=(const TLogger&) = delete;

    void Log(const std::string& message, std::uint8_t level);
    std::string FormatLine(const std::string& message, std::uint8_t level) const;

    // The full name of the open file; empty when none is open.
    std::string FileName() const;

    // How long after a failed open the next entry tries again (a minute unless a test says).
    void SetRetryInterval(std::chrono::steady_clock::duration interval);

    // See TLogSink.
    void BeginBatch();
    void EndBatch();
    void ReopenFile();

  protected:
    void CheckFile();
    void PurgeFiles();
    void FlushFile();

    // Log with the syslog priority the stderr copy carries; a conversation line reaches stderr
    // only while SetConversationsToStderr is on.
    void LogEntry(const std::string& message, std::uint8_t level, int priority,
                  bool conversation = false);

  private:
    void WriteLocked(const std::string& message, std::uint8_t level, int priority = kLogInfo,
                     bool conversation = false);
    // "[level]" and the time of this second, formatted once per second (the lock is held).
    void AppendPrefix(std::string& out, std::uint8_t level, std::time_t now);
    // count whole lines to the file's end (the lock is held).
    void WriteLines(const std::string& lines, std::uint64_t count);
    // Opens the file of the day when it is not the open one (the lock is held).
    void CheckFile(std::time_t now);
    // Writes the bytes at the file's end in one write; a short write is completed or cut back.
    // False with errno's code when the bytes could not all be written.
    bool WriteWhole(const std::string& bytes, int& code);
    void WriteFailed(int code, std::uint64_t count);

    std::string FileNameFormat;
    std::string Directory;
    std::uint8_t FileLevel;
    bool RollCheck = true;
    bool FlushOnWrite = false;
    std::uint16_t KeepDays;
    std::vector<std::string>* Display;
    std::uint8_t DisplayLevel;
    std::uint16_t DisplayMaxLines;
    bool LogStartStop = true;
    int Stream = -1;      // the day file, opened for appending; -1 when none is open
    bool Opened = false;  // an open was tried
    std::string FileNameValue;
    // Set while the day file cannot be opened; the failure is told on stderr once per streak.
    bool OpenFailed = false;
    std::chrono::steady_clock::time_point OpenFailedAt;
    std::chrono::steady_clock::duration RetryInterval = std::chrono::minutes(1);
    // Entries not written since the last one that was, and why the last one was not.
    std::uint64_t Lost = 0;
    std::string LostReason;
    bool Reopen = false;     // after a failed write the next entry opens the file afresh
    std::time_t RollAt = 0;  // the end of the open file's day (local midnight)
    std::time_t OpenedAt = 0;
    mutable std::time_t StampSecond = -1;  // the second Stamp shows
    mutable std::string Stamp;             // "yyyy-mm-dd hh:nn.ss" of that second
    std::string Line;                      // the entry being written, kept from entry to entry
    mutable std::recursive_mutex Lock;
};

// Debug lines (severity Debug) are dropped unless this is on (setting LogDebug; off by default).
void SetLogDebug(bool on);
bool LogDebug();

// The message as one log line: CR LF, CR and LF are shown as the two characters "\n", so text
// from outside cannot start a line of its own.
std::string OneLogLine(const std::string& message);
// The same, appended to out.
void AppendOneLogLine(std::string& out, std::string_view message);

// The system's log: "<home>Logs/yyyy-mm-dd#Vesk.log", every line at level 0.
class TIMLogger : public TLogger, public TLogSink {
  public:
    // Administration commands pass logStartStop false: they log only what they change. Day
    // files older than keepDays days are removed at the start and at each day roll (0: none).
    explicit TIMLogger(const std::string& programDir, bool logStartStop = true,
                       std::uint16_t keepDays = 0);
    // Writes how often the last error repeated, if it did.
    ~TIMLogger() override;
    // Severity 0 is an event, 1 an error, 2 a warning, 3 a debug line (dropped unless LogDebug());
    // all are written at level 0. An error equal
    // to the last one within a minute is only counted; the count is written before the next
    // different error, the next time it is written, or at the end.
    void Log(const std::string& message, TLogSeverity severity = TLogSeverity::Event) override;
    bool WantsDebug() const override { return LogDebug(); }
    std::string FileName() const override { return TLogger::FileName(); }
    std::string LinePrefix() const override { return FormatLine("", 0); }
    void BeginBatch() override { TLogger::BeginBatch(); }
    void EndBatch() override { TLogger::EndBatch(); }
    void ReopenFile() override { TLogger::ReopenFile(); }

  private:
    // The count line for the last error; empty when it did not repeat. Resets the count.
    std::string TakeRepeatLine();

    std::mutex RepeatLock;
    std::string LastError;
    std::chrono::steady_clock::time_point LastErrorAt;
    std::uint64_t Repeats = 0;
};

}  // namespace vesk
