#include "storage/Logger.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "storage/DateTime.hpp"

namespace vesk {

std::unique_ptr<TIMLogger> IMLogger;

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
    std::string line = FormatLine(message, level);
    if (Display) {
        try {
            if (Display->size() > DisplayMaxLines) Display->clear();
            if (DisplayLevel >= level) Display->push_back(line);
        } catch (...) {
        }
    }
    if (!Stream || FileLevel < level) return;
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
    if (!Stream) FileNameValue.clear();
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

void TIMLogger::Log(const std::string& message, int /*severity*/) {
    TLogger::Log(message, 0);
}

}  // namespace vesk
