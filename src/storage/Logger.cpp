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
std::atomic<bool> ToStderr{false};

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
    if (ms < 1000 || ms % 1000 != 0) {
        if (ms < 10000) return std::to_string(ms) + " ms";
    }
    long long s = ms / 1000;
    auto part = [](long long n, const char* unit) { return std::to_string(n) + " " + unit; };
    if (s < 60) return part(s, "s");
    const long long h = s / 3600, m = s % 3600 / 60;
    s %= 60;
    if (h > 0) return m ? part(h, "h") + " " + part(m, "min") : part(h, "h");
    return s ? part(m, "min") + " " + part(s, "s") : part(m, "min");
}

std::string OneLogLine(const std::string& message) {
    if (message.find_first_of("\r\n") == std::string::npos) return message;
    std::string line;
    line.reserve(message.size() + 8);
    for (std::size_t i = 0; i < message.size(); ++i) {
        const char c = message[i];
        if (c == '\r' || c == '\n') {
            line += "\\n";
            if (c == '\r' && i + 1 < message.size() && message[i + 1] == '\n') ++i;
        } else {
            line += c;
        }
    }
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
    PurgeFiles();
    WriteLocked("Log system started.", 0);
}

TLogger::~TLogger() {
    std::lock_guard guard(Lock);
    if (LogStartStop && (Stream >= 0 || Lost > 0)) WriteLocked("Log system closed.", 0);
    if (Lost > 0)
        std::fprintf(stderr, "vesk: %llu log entries were lost (%s)\n",
                     static_cast<unsigned long long>(Lost), LostReason.c_str());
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

std::string TLogger::FormatLine(const std::string& message, std::uint8_t level) const {
    return "[" + std::to_string(level) + "]" +
           FormatDateTime("yyyy-mm-dd hh:nn.ss", DateTimeNow()) + " " + message;
}

void TLogger::Log(const std::string& message, std::uint8_t level) {
    LogEntry(message, level, kLogInfo);
}

void TLogger::LogEntry(const std::string& message, std::uint8_t level, int priority) {
    try {
        std::lock_guard guard(Lock);
        WriteLocked(message, level, priority);
    } catch (...) {
        // The log never raises.
    }
}

void TLogger::WriteLocked(const std::string& message, std::uint8_t level, int priority) {
    const std::string text = OneLogLine(message);
    if (ToStderr) {
        // The journal stamps the time itself; one write keeps entries of threads apart.
        const std::string copy = "<" + std::to_string(priority) + ">" + text + "\n";
        WriteOnce(STDERR_FILENO, copy.data(), copy.size());
    }
    std::string line = FormatLine(text, level);
    if (Display) {
        try {
            if (Display->size() > DisplayMaxLines) Display->clear();
            if (DisplayLevel >= level) Display->push_back(line);
        } catch (...) {
        }
    }
    if (FileLevel < level) return;
    if (Stream < 0) {
        const bool retry =
            !Opened || Reopen ||
            (OpenFailed && std::chrono::steady_clock::now() - OpenFailedAt >= RetryInterval);
        if (retry) CheckFile();
        if (Stream < 0) {
            if (OpenFailed) {
                ++Lost;
                LostReason = "the log file could not be opened";
            }
            return;
        }
    }
    try {
        line += "\r\n";
        if (RollCheck) CheckFile();
        if (PurgeOnWrite) PurgeFiles();
        if (Stream < 0) return;
        int code = 0;
        if (Lost > 0) {
            const std::string note = FormatLine("Log writing works again; " + std::to_string(Lost) +
                                                    " log entries were lost (" + LostReason + ")",
                                                0) +
                                     "\r\n";
            if (!WriteWhole(note, code)) return WriteFailed(code);
            Lost = 0;
        }
        if (!WriteWhole(line, code)) return WriteFailed(code);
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
    code = rest < 0 ? errno : ENOSPC;
    const off_t end = ::lseek(Stream, 0, SEEK_CUR);
    if (end >= 0) {
        const off_t written = n + (rest > 0 ? rest : 0);
        if (::ftruncate(Stream, end - written) != 0) {
            // Nothing better to do: the torn line stays.
        }
    }
    return false;
}

void TLogger::WriteFailed(int code) {
    ++Lost;
    LostReason = std::strerror(code);
    if (!Reopen)
        std::fprintf(stderr,
                     "vesk: cannot write to the log file %s: %s; lost entries are counted until "
                     "writing works again\n",
                     FileNameValue.c_str(), LostReason.c_str());
    // The next entry opens the file afresh (it may have been replaced or its disk remounted).
    ::close(Stream);
    Stream = -1;
    Reopen = true;
}

void TLogger::CheckFile() {
    Opened = true;
    const std::string name = Directory + FormatDateTime(FileNameFormat, DateTimeNow());
    if (Stream >= 0) {
        if (name == FileNameValue) return;
        struct stat st {};
        const bool empty = ::fstat(Stream, &st) == 0 && st.st_size == 0;
        ::close(Stream);
        Stream = -1;
        if (empty) ::unlink(FileNameValue.c_str());
    }
    FileNameValue = name;
    Stream = ::open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (Stream >= 0) {
        OpenFailed = false;
        return;
    }
    const int code = errno;
    FileNameValue.clear();
    // Told once per streak of failures: the terminal or the journal is the only place left.
    if (!OpenFailed)
        std::fprintf(stderr, "vesk: cannot open the log file %s: %s; trying again every minute\n",
                     name.c_str(), std::strerror(code));
    OpenFailed = true;
    OpenFailedAt = std::chrono::steady_clock::now();
}

void TLogger::PurgeFiles() {
    if (KeepDays == 0) return;
    namespace fs = std::filesystem;
    std::error_code ec;
    const auto now = fs::file_time_type::clock::now();
    for (const auto& entry : fs::directory_iterator(Directory, ec)) {
        auto written = entry.last_write_time(ec);
        if (ec) continue;
        if (now - written > std::chrono::hours(24) * KeepDays) fs::remove(entry.path(), ec);
    }
}

void TLogger::FlushFile() {
    if (Stream >= 0) ::fsync(Stream);
}

TIMLogger::TIMLogger(const std::string& programDir, bool logStartStop)
    : TLogger("yyyy-mm-dd\"#Vesk.log\"", programDir + "Logs/", 10, 0, nullptr, 5, 0, logStartStop) {
}

TIMLogger::~TIMLogger() {
    std::string repeats;
    {
        std::lock_guard guard(RepeatLock);
        repeats = TakeRepeatLine();
    }
    if (!repeats.empty()) TLogger::Log(repeats, 0);
}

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
    std::string repeats;
    if (severity != TLogSeverity::Event) {
        std::lock_guard guard(RepeatLock);
        const auto now = std::chrono::steady_clock::now();
        // A failure met again and again (a script that cannot import, per robot per tick) is
        // counted, not written each time.
        if (message == LastError && now - LastErrorAt < kRepeatWindow) {
            ++Repeats;
            return;
        }
        repeats = TakeRepeatLine();
        LastError = message;
        LastErrorAt = now;
    }
    if (!repeats.empty()) TLogger::Log(repeats, 0);
    LogEntry(message, 0,
             severity == TLogSeverity::Event     ? kLogInfo
             : severity == TLogSeverity::Warning ? kLogWarning
                                                 : kLogError);
}

}  // namespace vesk
