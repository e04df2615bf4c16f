#include "shell/StartUp.hpp"

#include <cstdio>
#include <stdexcept>

#include "storage/Logger.hpp"
#include "storage/ProgramDir.hpp"
#include "storage/f_IMConsts.hpp"
#include "storage/f_IMDatabase.hpp"
#include "storage/f_IMGeneralInfo.hpp"

namespace vesk {

TProcessInstances::TProcessInstances() {
    IMDatabase = std::make_unique<TIMDatabase>();
    try {
        IMGeneralInfo = std::make_unique<TIMGeneralInfo>();
    } catch (...) {
        IMDatabase.reset();
        throw;
    }
    IMLogger = std::make_unique<TIMLogger>(ProgramDir());
}

TProcessInstances::~TProcessInstances() {
    IMLogger.reset();
    // The log is closed by now, so a failed save is told on the terminal.
    try {
        IMGeneralInfo->SaveSettings();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vesk: cannot save the settings: %s\n", e.what());
    }
    IMGeneralInfo.reset();
    IMDatabase.reset();
}

}  // namespace vesk
