/*
 * Gathers the robots' configuration from the stored settings, the home's outside settings and the
 * home path. RobotsConfigOf does the merging from what it is given, ProcessRobotsConfig feeds it
 * the process-wide instances, and a reload reads the chat engine's part alone.
 */
#include "shell/RobotsSettings.hpp"

#include "shell/ProgramDir.hpp"
#include "shell/StartUp.hpp"
#include "storage/f_IMGeneralInfo.hpp"

namespace vesk {
namespace {

TAIEngineSettings AimlOf(const TOutsideSettings& conf) {
    return AimlSettingsOf(conf.AimlLearnLimit, conf.AimlSraixUrl, conf.AimlSraixTimeout);
}

}  // namespace

TRobotsConfig RobotsConfigOf(const TIMGeneralInfo& settings, const TOutsideSettings& conf,
                             const std::string& home) {
    // The settings by key, as the one list of the settings reads them.
    TRobotsConfig config = TRobotsConfig::ForHome(
        home, [&settings](const TSettingKey& key) { return SettingNumber(settings, key); });
    config.WeatherWsdlUrl = settings.WeatherWsdlUrl;
    config.WeatherNamespace = settings.WeatherNamespace;
    config.MetricsAddress = settings.MetricsAddress;
    config.Aiml = AimlOf(conf);
    config.LogDebug = conf.LogDebug;
    config.PassPhrases = settings.PassPhrases();
    return config;
}

// IMGeneralInfo must exist by now, as it is dereferenced unchecked; the same holds for
// ProcessTotals.
TRobotsConfig ProcessRobotsConfig() {
    return RobotsConfigOf(*IMGeneralInfo, ReadOutsideSettings(ProgramDir()), ProgramDir());
}

TIMWatcherTotals ProcessTotals() {
    return {IMGeneralInfo->TotalMessageNo, IMGeneralInfo->TotalBlockMessageNo,
            IMGeneralInfo->AIntervalRecMsg};
}

// Catches the read error, so a bad file during a reload does not end the running service.
TAIEngineSettings ReloadedAimlSettings(const std::string& home, TLogSink& log) {
    try {
        return AimlOf(ReadOutsideSettings(home));
    } catch (const std::exception& e) {
        log.Log(std::string("AIML engine settings: ") + e.what() + "; the defaults hold",
                TLogSeverity::Error);
        return {};
    }
}

}  // namespace vesk
