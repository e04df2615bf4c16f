#pragma once

#include <string>

#include "robots/RobotsConfig.hpp"
#include "storage/Logger.hpp"

namespace vesk {

class TIMGeneralInfo;
struct TOutsideSettings;

// The robots' configuration as a program reads it, once: the settings of table Configurations,
// the home's vesk.conf and the home's files. The service and the window build theirs here.
TRobotsConfig RobotsConfigOf(const TIMGeneralInfo& settings, const TOutsideSettings& conf,
                             const std::string& home);
// The same from the process's settings, the home and its vesk.conf read now.
TRobotsConfig ProcessRobotsConfig();
// The process totals the watcher counts into: the settings', saved when the process ends.
TIMWatcherTotals ProcessTotals();
// The chat engine's settings of the home's vesk.conf, read again for a reload; a file that
// cannot be read leaves the defaults (logged).
TAIEngineSettings ReloadedAimlSettings(const std::string& home, TLogSink& log);

}  // namespace vesk
