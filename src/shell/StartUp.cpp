#include "shell/StartUp.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include "shell/ProgramDir.hpp"
#include "storage/FileModes.hpp"
#include "storage/Logger.hpp"
#include "storage/f_IMConsts.hpp"
#include "storage/f_IMDatabase.hpp"
#include "storage/f_IMGeneralInfo.hpp"

namespace vesk {

std::unique_ptr<TIMDatabase> IMDatabase;
std::unique_ptr<TIMGeneralInfo> IMGeneralInfo;
std::unique_ptr<TIMLogger> IMLogger;

void IMLog(const std::string& message, TLogSeverity severity) {
    if (severity == TLogSeverity::Debug && !LogDebug()) return;
    if (IMLogger) IMLogger->Log(message, severity);
}

namespace {
constexpr int kMaxDatabaseWait = 60;  // seconds between two tries at most

// Follows IMLogger, which the process instances make and end.
class TProcessLog final : public TLogSink {
  public:
    void Log(const std::string& message, TLogSeverity severity) override {
        IMLog(message, severity);
    }
    bool WantsDebug() const override { return LogDebug(); }
    std::string FileName() const override { return IMLogger ? IMLogger->FileName() : ""; }
    std::string LinePrefix() const override { return IMLogger ? IMLogger->LinePrefix() : ""; }
    void BeginBatch() override {
        if (IMLogger) IMLogger->BeginBatch();
    }
    void EndBatch() override {
        if (IMLogger) IMLogger->EndBatch();
    }
    void ReopenFile() override {
        if (IMLogger) IMLogger->ReopenFile();
    }
};

// A warning for the operator: in the log, and on stderr unless stderr is the journal, which has
// it already through the log's copy.
void WarnOperator(const std::string& text) {
    IMLog(text, TLogSeverity::Warning);
    if (!LogToStderr()) std::fprintf(stderr, "vesk: %s\n", text.c_str());
}
}  // namespace

TLogSink& ProcessLog() {
    static TProcessLog sink;
    return sink;
}

TProcessInstances::TProcessInstances(TProcessRole role) {
    const bool service = role == TProcessRole::Service;
    // A database server that cannot be reached may come back; a service waits for it.
    for (int delay = 1;; delay = std::min(delay * 2, kMaxDatabaseWait)) {
        try {
            IMDatabase = std::make_unique<TIMDatabase>(HomeDatabase(ProgramDir()));
            break;
        } catch (const EDatabaseUnreachable& e) {
            if (!service) throw;
            std::fprintf(stderr, "vesk: %s; trying again in %d s\n", e.what(), delay);
            std::this_thread::sleep_for(std::chrono::seconds(delay));
        }
    }
    try {
        IMGeneralInfo = std::make_unique<TIMGeneralInfo>(*IMDatabase, ProgramDir());
    } catch (...) {
        IMDatabase.reset();
        throw;
    }
    UsePrivateFileModes(IMGeneralInfo->GroupRead != 0);
    SetLogDebug(IMGeneralInfo->LogDebug);
    SetConversationsToStderr(IMGeneralInfo->JournalConversations != 0);
    IMLogger = std::make_unique<TIMLogger>(ProgramDir(), role != TProcessRole::Administration,
                                           IMGeneralInfo->LogKeepDays);
    // A command run by hand says so on the terminal; the service's log keeps what it started
    // with.
    for (const std::string& warning : IMGeneralInfo->ConfWarnings) {
        if (role == TProcessRole::Administration)
            std::fprintf(stderr, "vesk: warning: %s\n", warning.c_str());
        else
            WarnOperator("Warning: " + warning);
    }
    if (service && IMDatabase->Kind() == TDatabaseKind::PostgreSQL)
        IMLog("Database " + IMDatabase->Description());
}

TProcessInstances::~TProcessInstances() {
    Close();
}

bool TProcessInstances::Close() {
    if (Closed) return true;
    Closed = true;
    IMLogger.reset();
    // The log is closed by now, so a failed save is told on the terminal.
    bool saved = true;
    try {
        IMGeneralInfo->SaveSettings();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vesk: cannot save the settings: %s\n", e.what());
        saved = false;
    }
    IMGeneralInfo.reset();
    IMDatabase.reset();
    return saved;
}

void WarnAboutHomeSafety() {
    for (const auto& path : OpenToOthers(ProgramDir()))
        WarnOperator("Warning: other users can read " + path + "; run chmod o-rwx on it");
    if (IMGeneralInfo && IMGeneralInfo->CipherPassPhrase == kDefaultCipherPassPhrase)
        WarnOperator(
            "Warning: the stored passwords are encrypted with the built-in pass phrase, which "
            "anyone can look up; run \"vesk passphrase change\"");
}

}  // namespace vesk
