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
    using std::chrono::seconds;
    TRobotsConfig config = TRobotsConfig::ForHome(home);
    config.RunMode = settings.RunMode;
    config.QueueLimit = settings.QueueLimit;
    config.LoginGap = std::chrono::milliseconds(settings.LoginGap);
    const unsigned timeout = settings.NetworkTimeout;
    config.NetworkTimeout = seconds(timeout > 0 ? timeout : kDefaultNetworkTimeout);
    config.UserTimer = std::chrono::milliseconds(settings.UserTimerInterval);
    config.ScriptTimeout = seconds(settings.ScriptTimeout);
    config.SlowSenderBlock = seconds(settings.SlowSenderBlock);
    config.ScriptWorkers = settings.ScriptWorkers;
    TIMWatcherLimits& w = config.Watcher;
    w.RestrictionMsg = settings.RestrictionMsg;
    w.MIntervalRecMsg = settings.MIntervalRecMsg;
    w.DelayMsg = settings.DelayMsg;
    w.LimitMsg = settings.LimitMsg;
    w.TimeoutIdle = settings.TimeoutIdle;
    w.TimeoutFlush = settings.TimeoutFlush;
    w.ConversationLimit = settings.ConversationLimit;
    w.UserLimit = settings.UserLimit;
    w.SaveInterval = settings.SaveInterval;
    config.LeaseTime = seconds(settings.LeaseTime);
    config.LeaseRenewal = seconds(settings.LeaseRenewal);
    config.WeatherWsdlUrl = settings.WeatherWsdlUrl;
    config.WeatherNamespace = settings.WeatherNamespace;
    config.MetricsAddress = settings.MetricsAddress;
    config.Aiml = AimlOf(conf);
    config.LogDebug = conf.LogDebug;
    config.PassPhrases = settings.PassPhrases();
    return config;
}

TRobotsConfig ProcessRobotsConfig() {
    return RobotsConfigOf(*IMGeneralInfo, ReadOutsideSettings(ProgramDir()), ProgramDir());
}

TIMWatcherTotals ProcessTotals() {
    return {IMGeneralInfo->TotalMessageNo, IMGeneralInfo->TotalBlockMessageNo,
            IMGeneralInfo->AIntervalRecMsg};
}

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
