/*
 * Turns messages into stamped single lines, appends them to one file per day and, when asked,
 * copies them to stderr. An entry passes through LogEntry, which takes Lock, to WriteLocked, which
 * builds the line, and on to WriteLines, which has CheckFile open or roll the file and WriteWhole
 * put the bytes down. Failed opens and writes add to Lost, and the next write that works reports
 * that count first. A thread inside a batch gathers its file lines in thread-local storage and
 * hands them over when the outermost EndBatch runs. TIMLogger sits in front and holds back
 * repeated errors under a lock of its own.
 */
#include "storage/Logger.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "storage/DateTime.hpp"

namespace vesk {

namespace {
constexpr auto kRepeatWindow = std::chrono::minutes(1);
constexpr std::size_t kRepeatHead = 120;  // how much of a repeated error its count line quotes
// Process-wide rather than per logger, and atomic because they are read without a common lock,
// TellStderr taking none at all.
std::atomic<bool> ToStderr{false};
std::atomic<bool> ConversationsToStderr{false};

// The entries of a batch (TLogBatch) of the thread: for one logger at a time.
struct TThreadBatch {
    // Compared by address only, to tell whether the running batch belongs to the logger being
    // called.
    const void* Owner = nullptr;
    int Depth = 0;
    std::string Lines;
    std::uint64_t Count = 0;
};
// One per thread, so threads gather at the same time without seeing each other's lines.
thread_local TThreadBatch Batch;

// Appends message with CR LF, CR and LF shown as "\n"; a text without them (nearly every one)
// is found so by two memchr scans and copied whole.
void AppendOneLine(std::string& out, std::string_view message) {
    const char* data = message.data();
    const std::size_t size = message.size();
    const void* cr = std::memchr(data, '\r', size);
    const void* lf = std::memchr(data, '\n', size);
    if (!cr && !lf) {
        out.append(message);
        return;
    }
    // The earlier of the two breaks; a null pointer means that kind is absent and must not enter
    // the comparison. Text before it is copied in one piece.
    const char* first = static_cast<const char*>(!cr ? lf : !lf ? cr : std::min(cr, lf));
    std::size_t i = static_cast<std::size_t>(first - data);
    out.append(data, i);
    for (; i < size; ++i) {
        const char c = data[i];
        if (c == '\r' || c == '\n') {
            out += "\\n";
            // Skips the LF of a CR LF pair so it gives one mark, not two: CR LF LF gives two marks
            // in all.
            if (c == '\r' && i + 1 < size && data[i + 1] == '\n') ++i;
        } else {
            out += c;
        }
    }
}

// The first moment of the local day after the one now falls on.
std::time_t NextMidnight(std::time_t now) {
    std::tm tm{};
    ::localtime_r(&now, &tm);
    // mktime normalizes the overflow: 31 January becomes day 32, which it turns into 1 February.
    tm.tm_mday += 1;
    tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
    // Lets mktime work out whether daylight saving applies at that midnight, which may differ from
    // now.
    tm.tm_isdst = -1;
    const std::time_t next = std::mktime(&tm);
    // If mktime fails or gives no later moment, a day from now keeps the roll time ahead of the
    // clock.
    return next > now ? next : now + 24 * 3600;
}

// One write(2) of the whole text to a descriptor, again after a signal.
ssize_t WriteOnce(int fd, const char* data, std::size_t size) {
    ssize_t n;
    do {
        n = ::write(fd, data, size);
    } while (n < 0 && errno == EINTR);
    return n;
}
}  // namespace

void SetLogToStderr(bool on) {
    ToStderr = on;
}

bool LogToStderr() {
    return ToStderr;
}

void SetConversationsToStderr(bool on) {
    ConversationsToStderr = on;
}

// Builds the line first and sends it with one write, so that it stays in one piece beside other
// threads' output.
void TellStderr(int priority, const std::string& text) {
    std::string line;
    if (ToStderr) line = "<" + std::to_string(priority) + ">";
    line += "vesk: " + text + "\n";
    WriteOnce(STDERR_FILENO, line.data(), line.size());
}

// The variable is inherited by child processes, so its presence proves nothing once stderr is
// redirected; the device and inode must match as well.
bool StderrIsJournal() {
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (!stream || !*stream) return false;
    unsigned long long dev = 0, ino = 0;
    if (std::sscanf(stream, "%llu:%llu", &dev, &ino) != 2) return false;
    struct stat st {};
    if (::fstat(STDERR_FILENO, &st) != 0) return false;
    return static_cast<unsigned long long>(st.st_dev) == dev &&
           static_cast<unsigned long long>(st.st_ino) == ino;
}

std::string WaitText(std::chrono::milliseconds wait) {
    using namespace std::chrono;
    const long long ms = wait.count();
    // Below ten seconds a wait that is not whole seconds keeps its milliseconds: 1500 gives "1500
    // ms". From there on the fraction is dropped: 12345 gives "12 s".
    if (ms < 1000 || ms % 1000 != 0) {
        if (ms < 10000) return std::to_string(ms) + " ms";
    }
    long long s = ms / 1000;
    auto part = [](long long n, const char* unit) { return std::to_string(n) + " " + unit; };
    if (s < 60) return part(s, "s");
    // Minutes are taken before s is cut to its remainder. 3725 s gives h = 1 and m = 2, shown as
    // "1 h 2 min"; with hours present the 5 s are left out.
    const long long h = s / 3600, m = s % 3600 / 60;
    s %= 60;
    if (h > 0) return m ? part(h, "h") + " " + part(m, "min") : part(h, "h");
    return s ? part(m, "min") + " " + part(s, "s") : part(m, "min");
}

void AppendOneLogLine(std::string& out, std::string_view message) {
    AppendOneLine(out, message);
}

std::string OneLogLine(const std::string& message) {
    std::string line;
    line.reserve(message.size());
    AppendOneLine(line, message);
    return line;
}

namespace {
std::atomic<bool> DebugLines{false};
}  // namespace

void SetLogDebug(bool on) {
    DebugLines = on;
}

bool LogDebug() {
    return DebugLines;
}

namespace {

class TNullLog final : public TLogSink {
  public:
    void Log(const std::string&, TLogSeverity) override {}
};

}  // namespace

TLogSink& NullLog() {
    static TNullLog sink;
    return sink;
}

TLogger::TLogger(std::string fileNameFormat, std::string directory, std::uint8_t fileLevel,
                 std::uint16_t keepDays, std::vector<std::string>* display,
                 std::uint8_t displayLevel, std::uint16_t displayMaxLines, bool logStartStop)
    : FileNameFormat(std::move(fileNameFormat)),
      Directory(std::move(directory)),
      FileLevel(fileLevel),
      KeepDays(keepDays),
      Display(display),
      DisplayLevel(displayLevel),
      DisplayMaxLines(displayMaxLines),
      LogStartStop(logStartStop) {
    std::lock_guard guard(Lock);
    if (!LogStartStop) return;
    CheckFile();
    WriteLocked("Log system started.", 0);
}

TLogger::~TLogger() {
    std::lock_guard guard(Lock);
    // With entries lost, the closing line is also a last chance to report them in the file. If
    // that fails too, Lost stays above zero and the count goes to stderr below.
    if (LogStartStop && (Stream >= 0 || Lost > 0)) WriteLocked("Log system closed.", 0);
    if (Lost > 0)
        TellStderr(kLogError, std::to_string(Lost) + " log entries were lost (" + LostReason + ")");
    if (Stream >= 0) {
        FlushFile();
        ::close(Stream);
        Stream = -1;
    }
}

std::string TLogger::FileName() const {
    std::lock_guard guard(Lock);
    return FileNameValue;
}

void TLogger::SetRetryInterval(std::chrono::steady_clock::duration interval) {
    std::lock_guard guard(Lock);
    RetryInterval = interval;
}

void TLogger::AppendPrefix(std::string& out, std::uint8_t level, std::time_t now) {
    // StampSecond is set after the formatting, so a throw there leaves the old second in place and
    // the next entry formats again.
    if (now != StampSecond) {
        Stamp = FormatDateTime("yyyy-mm-dd hh:nn.ss", DateTimeNow());
        StampSecond = now;
    }
    out += '[';
    if (level < 10) {
        out += static_cast<char>('0' + level);
    } else {
        out += std::to_string(level);
    }
    out += ']';
    out += Stamp;
    out += ' ';
}

// Line breaks in message are kept, unlike in a logged entry. The cast is sound because
// AppendPrefix changes only the mutable stamp cache.
std::string TLogger::FormatLine(const std::string& message, std::uint8_t level) const {
    std::lock_guard guard(Lock);
    std::string line;
    const_cast<TLogger*>(this)->AppendPrefix(line, level, std::time(nullptr));
    line += message;
    return line;
}

void TLogger::Log(const std::string& message, std::uint8_t level) {
    LogEntry(message, level, kLogInfo);
}

void TLogger::LogEntry(const std::string& message, std::uint8_t level, int priority,
                       bool conversation) {
    try {
        std::lock_guard guard(Lock);
        WriteLocked(message, level, priority, conversation);
    } catch (...) {
        // The log never raises.
    }
}

void TLogger::BeginBatch() {
    if (Batch.Owner != nullptr && Batch.Owner != this) return;  // another log's batch
    Batch.Owner = this;
    ++Batch.Depth;
}

void TLogger::EndBatch() {
    // Only the outermost EndBatch of the owning logger goes on. Another logger's call returns
    // before the depth is touched, matching its ignored BeginBatch.
    if (Batch.Owner != this || --Batch.Depth > 0) return;
    // Released before the write, so the batch is over even if writing throws; the gathered lines
    // are then dropped, not kept for a later batch.
    Batch.Owner = nullptr;
    if (Batch.Count == 0) return;
    try {
        std::lock_guard guard(Lock);
        WriteLines(Batch.Lines, Batch.Count);
    } catch (...) {
    }
    Batch.Lines.clear();
    Batch.Count = 0;
    // A burst's buffer is not kept by a thread that may stay quiet after it.
    if (Batch.Lines.capacity() > 64 * 1024) std::string().swap(Batch.Lines);
}

void TLogger::ReopenFile() {
    std::lock_guard guard(Lock);
    if (Stream >= 0) {
        ::close(Stream);
        Stream = -1;
    }
    // The next entry opens the file by its name, made anew when it was moved away.
    Reopen = true;
}

void TLogger::WriteLocked(const std::string& message, std::uint8_t level, int priority,
                          bool conversation) {
    // Comes before the level check, so FileLevel does not hold back the stderr copy.
    if (ToStderr && (!conversation || ConversationsToStderr)) {
        // The journal stamps the time itself; one write keeps entries of threads apart.
        std::string copy = "<" + std::to_string(priority) + ">";
        AppendOneLine(copy, message);
        copy += '\n';
        WriteOnce(STDERR_FILENO, copy.data(), copy.size());
    }
    const std::time_t now = std::time(nullptr);
    // Only the file part waits for the batch; the stderr copy and the display get the entry at
    // once, and its stamp is the time it was logged.
    const bool gather = Batch.Owner == this;
    std::string& line = gather ? Batch.Lines : Line;
    // Where this entry begins in the batch, so that the display copy and the drop below leave
    // earlier entries alone.
    const std::size_t start = gather ? line.size() : 0;
    if (!gather) line.clear();
    AppendPrefix(line, level, now);
    AppendOneLine(line, message);
    if (Display) {
        try {
            // Emptied whole, not trimmed: with a limit of 3, the entry that finds 4 lines clears
            // them all.
            if (Display->size() > DisplayMaxLines) Display->clear();
            if (DisplayLevel >= level) Display->push_back(line.substr(start));
        } catch (...) {
        }
    }
    if (FileLevel < level) {
        // Takes back just this entry; in a batch the lines gathered before it remain.
        line.resize(start);
        return;
    }
    line += "\r\n";
    if (gather) {
        ++Batch.Count;
        return;
    }
    WriteLines(line, 1);
    // A long entry's buffer is not kept.
    if (Line.capacity() > 64 * 1024) std::string().swap(Line);
}

void TLogger::WriteLines(const std::string& lines, std::uint64_t count) {
    const std::time_t now = std::time(nullptr);
    if (Stream < 0) {
        // The first use and a requested reopening try at once; after a failed open, entries within
        // RetryInterval are only counted, sparing an open call for each.
        const bool retry =
            !Opened || Reopen ||
            (OpenFailed && std::chrono::steady_clock::now() - OpenFailedAt >= RetryInterval);
        if (retry) CheckFile(now);
        if (Stream < 0) {
            if (OpenFailed) {
                Lost += count;
                LostReason = "the log file could not be opened";
            }
            return;
        }
    }
    try {
        // Checked when writing, not when logging, so a batch begun before midnight and ended after
        // it goes whole into the new day's file.
        if (RollCheck) CheckFile(now);
        if (Stream < 0) return;
        int code = 0;
        if (Lost > 0) {
            const std::string text = "Log writing works again; " + std::to_string(Lost) +
                                     " log entries were lost (" + LostReason + ")";
            if (ToStderr) {
                const std::string copy = "<" + std::to_string(kLogWarning) + ">" + text + "\n";
                WriteOnce(STDERR_FILENO, copy.data(), copy.size());
            }
            std::string note;
            AppendPrefix(note, 0, now);
            note += text;
            note += "\r\n";
            // Lost is reset only once the note is in the file; on failure the old count stays and
            // this call's entries are added to it.
            if (!WriteWhole(note, code)) return WriteFailed(code, count);
            Lost = 0;
        }
        if (!WriteWhole(lines, code)) return WriteFailed(code, count);
        Reopen = false;
        if (FlushOnWrite) FlushFile();
    } catch (...) {
        if (Display) {
            try {
                Display->push_back("Error Writeing to log file " + FileNameValue);
            } catch (...) {
            }
        }
    }
}

bool TLogger::WriteWhole(const std::string& bytes, int& code) {
    // Appending mode: every write lands at the file's current end, even when another process
    // has the same day file open.
    const ssize_t n = WriteOnce(Stream, bytes.data(), bytes.size());
    if (n == static_cast<ssize_t>(bytes.size())) return true;
    if (n < 0) {
        code = errno;
        return false;
    }
    // Part of the line landed (the disk filled up under it): finish it, or take it back.
    const ssize_t rest = WriteOnce(Stream, bytes.data() + n, bytes.size() - n);
    if (rest == static_cast<ssize_t>(bytes.size()) - n) return true;
    // A second write that is short without an error sets no errno, so it is reported as a full
    // disk.
    code = rest < 0 ? errno : ENOSPC;
    // After an appending write the offset stands behind the bytes just written. If 50 bytes of a
    // line landed in a file of 1000, end is 1050 and the cut goes back to 1000.
    const off_t end = ::lseek(Stream, 0, SEEK_CUR);
    if (end >= 0) {
        const off_t written = n + (rest > 0 ? rest : 0);
        if (::ftruncate(Stream, end - written) != 0) {
            // Nothing better to do: the torn line stays.
        }
    }
    return false;
}

void TLogger::WriteFailed(int code, std::uint64_t count) {
    Lost += count;
    LostReason = std::strerror(code);
    // Reopen is cleared only by a write that works, so further failures in the same streak stay
    // silent.
    if (!Reopen)
        TellStderr(kLogError, "cannot write to the log file " + FileNameValue + ": " + LostReason +
                                  "; lost entries are counted until writing works again");
    // The next entry opens the file afresh (it may have been replaced or its disk remounted).
    ::close(Stream);
    Stream = -1;
    Reopen = true;
}

void TLogger::CheckFile() {
    CheckFile(std::time(nullptr));
}

void TLogger::CheckFile(std::time_t now) {
    // Within the open file's day (and a clock that did not go back) nothing is formatted.
    if (Stream >= 0 && now < RollAt && now >= OpenedAt) return;
    const bool first = !Opened;
    Opened = true;
    const std::string name = Directory + FormatDateTime(FileNameFormat, DateTimeNow());
    RollAt = NextMidnight(now);
    OpenedAt = now;
    bool rolled = first;
    if (Stream >= 0) {
        // The clock moved back within the same day, for instance: the file stays open, with RollAt
        // and OpenedAt already renewed above.
        if (name == FileNameValue) return;
        struct stat st {};
        const bool empty = ::fstat(Stream, &st) == 0 && st.st_size == 0;
        ::close(Stream);
        Stream = -1;
        // A day file that never received an entry is not left behind.
        if (empty) ::unlink(FileNameValue.c_str());
        rolled = true;
    }
    // Runs while FileNameValue still holds the previous name, so PurgeFiles spares the file just
    // closed.
    if (rolled) PurgeFiles();
    FileNameValue = name;
    Stream = ::open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (Stream >= 0) {
        OpenFailed = false;
        return;
    }
    const int code = errno;
    // Makes FileName() report that no file is open.
    FileNameValue.clear();
    // Told once per streak of failures: the terminal or the journal is the only place left.
    if (!OpenFailed)
        TellStderr(kLogError, "cannot open the log file " + name + ": " + std::strerror(code) +
                                  "; trying again every minute");
    OpenFailed = true;
    // Steady time, so setting the system clock neither delays nor hastens the next try.
    OpenFailedAt = std::chrono::steady_clock::now();
}

void TLogger::PurgeFiles() {
    if (KeepDays == 0) return;
    namespace fs = std::filesystem;
    std::error_code ec;
    const auto now = fs::file_time_type::clock::now();
    // An unreadable folder sets ec and ends the loop at once, without a throw.
    for (const auto& entry : fs::directory_iterator(Directory, ec)) {
        if (!entry.is_regular_file(ec) || entry.path() == FileNameValue) continue;
        auto written = entry.last_write_time(ec);
        if (ec) continue;
        // Age goes by the last write, not the date in the name, and any regular file in the folder
        // counts. With KeepDays 7 the limit is 168 hours.
        if (now - written > std::chrono::hours(24) * KeepDays) fs::remove(entry.path(), ec);
    }
}

void TLogger::FlushFile() {
    if (Stream >= 0) ::fsync(Stream);
}

// The quotes keep the "s" of the fixed part from being read as seconds. Lines come at level 0,
// under the file level of 10, so none is filtered out; with no display the 5 and 0 have no effect.
TIMLogger::TIMLogger(const std::string& programDir, bool logStartStop, std::uint16_t keepDays)
    : TLogger("yyyy-mm-dd\"#Vesk.log\"", programDir + "Logs/", 10, keepDays, nullptr, 5, 0,
              logStartStop) {}

TIMLogger::~TIMLogger() {
    std::string repeats;
    {
        std::lock_guard guard(RepeatLock);
        repeats = TakeRepeatLine();
    }
    // Runs before the base destructor, so the count lands ahead of the closing line.
    if (!repeats.empty()) TLogger::Log(repeats, 0);
}

// The caller holds RepeatLock and must call this before replacing LastError, which the line
// quotes. An error of 200 bytes is quoted as its first 120 and "...".
std::string TIMLogger::TakeRepeatLine() {
    if (Repeats == 0) return {};
    std::string head = LastError.substr(0, kRepeatHead);
    if (head.size() < LastError.size()) head += "...";
    std::string line =
        "The last error was repeated " + std::to_string(Repeats) + " more times: " + head;
    Repeats = 0;
    return line;
}

void TIMLogger::Log(const std::string& message, TLogSeverity severity) {
    if (severity == TLogSeverity::Debug) {
        if (LogDebug()) LogEntry(message, 0, kLogDebug);
        return;
    }
    if (severity == TLogSeverity::Conversation) return LogEntry(message, 0, kLogInfo, true);
    std::string repeats;
    // Events leave LastError alone, so one logged between two equal errors does not break the
    // streak. Errors and warnings share it, compared by text only.
    if (severity != TLogSeverity::Event) {
        std::lock_guard guard(RepeatLock);
        const auto now = std::chrono::steady_clock::now();
        // A failure met again and again (a script that cannot import, per robot per tick) is
        // counted, not written each time.
        if (message == LastError && now - LastErrorAt < kRepeatWindow) {
            // LastErrorAt is not moved, so the window runs from the last written error. One
            // failing every 10 s is written at 0 s, counted 5 times, and written again at 60 s
            // after the count line.
            ++Repeats;
            return;
        }
        repeats = TakeRepeatLine();
        LastError = message;
        LastErrorAt = now;
    }
    // Written after RepeatLock is released, so the two locks are not held together and file work
    // does not block the repeat check.
    if (!repeats.empty()) TLogger::Log(repeats, 0);
    LogEntry(message, 0,
             severity == TLogSeverity::Event     ? kLogInfo
             : severity == TLogSeverity::Warning ? kLogWarning
                                                 : kLogError);
}

}  // namespace vesk
