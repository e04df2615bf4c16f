#include "storage/Logger.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "storage/DateTime.hpp"

namespace vesk {

std::unique_ptr<TIMLogger> IMLogger;

namespace {
constexpr auto kRepeatWindow = std::chrono::minutes(1);
constexpr std::size_t kRepeatHead = 120;  // how much of a repeated error its count line quotes
}  // namespace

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

void IMLog(const std::string& message, int severity) {
    if (IMLogger) IMLogger->Log(message, severity);
}

TLogger::TLogger(std::string fileNameFormat, std::string directory, std::uint8_t fileLevel,
                 std::uint16_t keepDays, std::vector<std::string>* display,
                 std::uint8_t displayLevel, std::uint16_t displayMaxLines)
    : FileNameFormat(std::move(fileNameFormat)),
      Directory(std::move(directory)),
      FileLevel(fileLevel),
      KeepDays(keepDays),
      Display(display),
      DisplayLevel(displayLevel),
      DisplayMaxLines(displayMaxLines) {
    std::lock_guard guard(Lock);
    CheckFile();
    PurgeFiles();
    if (LogStartStop) WriteLocked("Log system started.", 0);
}

TLogger::~TLogger() {
    std::lock_guard guard(Lock);
    if (Stream) {
        if (LogStartStop) WriteLocked("Log system closed.", 0);
        FlushFile();
        std::fclose(Stream);
        Stream = nullptr;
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
    try {
        std::lock_guard guard(Lock);
        WriteLocked(message, level);
    } catch (...) {
        // The log never raises.
    }
}

void TLogger::WriteLocked(const std::string& message, std::uint8_t level) {
    std::string line = FormatLine(OneLogLine(message), level);
    if (Display) {
        try {
            if (Display->size() > DisplayMaxLines) Display->clear();
            if (DisplayLevel >= level) Display->push_back(line);
        } catch (...) {
        }
    }
    if (FileLevel < level) return;
    if (!Stream) {
        if (!OpenFailed || std::chrono::steady_clock::now() - OpenFailedAt < RetryInterval) return;
        CheckFile();
        if (!Stream) return;
    }
    try {
        line += "\r\n";
        if (RollCheck) CheckFile();
        if (PurgeOnWrite) PurgeFiles();
        if (!Stream) return;
        // Appending mode: every write lands at the file's current end, even when another
        // process has the same day file open.
        if (std::fwrite(line.data(), 1, line.size(), Stream) != line.size())
            throw std::runtime_error("short write");
        std::fflush(Stream);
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

void TLogger::CheckFile() {
    const std::string name = Directory + FormatDateTime(FileNameFormat, DateTimeNow());
    if (Stream) {
        if (name == FileNameValue) return;
        long size = std::ftell(Stream);
        std::fflush(Stream);
        std::fclose(Stream);
        Stream = nullptr;
        if (size == 0) ::unlink(FileNameValue.c_str());
    }
    FileNameValue = name;
    Stream = std::fopen(name.c_str(), "ab");
    if (Stream) {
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
    if (Stream) {
        std::fflush(Stream);
        ::fsync(fileno(Stream));
    }
}

TIMLogger::TIMLogger(const std::string& programDir)
    : TLogger("yyyy-mm-dd\"#Vesk.log\"", programDir + "Logs/", 10, 0, nullptr, 5, 0) {}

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

void TIMLogger::Log(const std::string& message, int severity) {
    std::string repeats;
    if (severity != 0) {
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
    TLogger::Log(message, 0);
}

}  // namespace vesk
