#include "shell/StartUp.hpp"

#include <cstdio>
#include <stdexcept>

#include "storage/FileModes.hpp"
#include "storage/Logger.hpp"
#include "storage/ProgramDir.hpp"
#include "storage/f_IMConsts.hpp"
#include "storage/f_IMDatabase.hpp"
#include "storage/f_IMGeneralInfo.hpp"

namespace vesk {

TProcessInstances::TProcessInstances(bool logStartStop) {
    IMDatabase = std::make_unique<TIMDatabase>();
    try {
        IMGeneralInfo = std::make_unique<TIMGeneralInfo>();
    } catch (...) {
        IMDatabase.reset();
        throw;
    }
    UsePrivateFileModes(IMGeneralInfo->GroupRead != 0);
    IMLogger = std::make_unique<TIMLogger>(ProgramDir(), logStartStop);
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
    auto warn = [](const std::string& text) {
        IMLog(text, 2);
        // The journal has it already through the log's copy.
        if (!LogToStderr()) std::fprintf(stderr, "vesk: %s\n", text.c_str());
    };
    for (const auto& path : OpenToOthers(ProgramDir()))
        warn("Warning: other users can read " + path + "; run chmod o-rwx on it");
    if (IMGeneralInfo && IMGeneralInfo->CipherPassPhrase == kDefaultCipherPassPhrase)
        warn(
            "Warning: the stored passwords are encrypted with the built-in pass phrase, which "
            "anyone can look up; run \"vesk passphrase change\"");
}

}  // namespace vesk
