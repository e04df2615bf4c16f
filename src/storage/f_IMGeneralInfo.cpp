#include "storage/f_IMGeneralInfo.hpp"

#include <cmath>
#include <cstdio>
#include <string_view>
#include <type_traits>

#include "storage/f_IMStore.hpp"

namespace vesk {

std::unique_ptr<TIMGeneralInfo> IMGeneralInfo;

TIMGeneralInfo::TIMGeneralInfo(TIMDatabase& database, const std::string& home)
    : Database(database) {
    TOutsideSettings outside = ReadOutsideSettings(home);
    CipherPassPhrase = std::move(outside.CipherPassPhrase);
    PendingCipherPassPhrase = std::move(outside.PendingCipherPassPhrase);
    WeatherWsdlUrl = std::move(outside.WeatherWsdlUrl);
    WeatherNamespace = std::move(outside.WeatherNamespace);
    ProviderHosts = std::move(outside.ProviderHosts);
    MetricsAddress = std::move(outside.MetricsAddress);
    LogDebug = outside.LogDebug;
    LoadSettings();
}

TIMGeneralInfo::~TIMGeneralInfo() {
    if (Saved) return;
    try {
        SaveSettings();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vesk: saving the settings failed: %s\n", e.what());
    }
}

std::int64_t TIMGeneralInfo::ReadSetting(TIMStore& store, const std::string& key,
                                         std::int64_t def) {
    return store.LoadIntegerSetting(key).value_or(def);
}

double TIMGeneralInfo::ReadSetting(TIMStore& store, const std::string& key, double def) {
    return store.LoadRealSetting(key).value_or(def);
}

void TIMGeneralInfo::WriteSetting(TIMStore& store, const std::string& key, const TVariant& value) {
    store.SaveSetting(key, value.Text());
}

void TIMGeneralInfo::AddToSetting(TIMStore& store, const std::string& key, std::int64_t delta) {
    store.AddToSetting(key, delta);
}

namespace {

// Every key of table Configurations with its field, in the order they are read and written.
template <typename F>
void ForEachSetting(TIMGeneralInfo& s, F&& f) {
    f("UserTimerInterval", s.UserTimerInterval);
    f("totalblockmessageno", s.TotalBlockMessageNo);
    f("totalmessageno", s.TotalMessageNo);
    f("totalduration", s.TotalDuration);
    f("TimeoutIdle", s.TimeoutIdle);
    f("TimeoutConnection", s.TimeoutConnection);
    f("TimeoutFlush", s.TimeoutFlush);
    f("DelayMsg", s.DelayMsg);
    f("DelayCpu", s.DelayCpu);
    f("LimitCPU", s.LimitCPU);
    f("LimitMsg", s.LimitMsg);
    f("RestrictionMsg", s.RestrictionMsg);
    f("AIntervalRecMsg", s.AIntervalRecMsg);
    f("MIntervalRecMsg", s.MIntervalRecMsg);
    f("RunMode", s.RunMode);
    f("NetworkTimeout", s.NetworkTimeout);
    f("GroupRead", s.GroupRead);
    f("ScriptTimeout", s.ScriptTimeout);
    f("QueueLimit", s.QueueLimit);
    f("SaveInterval", s.SaveInterval);
    f("LoginGap", s.LoginGap);
    f("ConversationLimit", s.ConversationLimit);
    f("SlowSenderBlock", s.SlowSenderBlock);
    f("ScriptWorkers", s.ScriptWorkers);
    f("UserLimit", s.UserLimit);
    f("LeaseTime", s.LeaseTime);
    f("LeaseRenewal", s.LeaseRenewal);
}

bool IsTotal(std::string_view key) {
    return key == "totalblockmessageno" || key == "totalmessageno" || key == "totalduration";
}

// Stored values are cut to the field's width, as an unsigned field of that size would.
template <typename T>
void LoadInto(TIMStore& store, const char* key, std::atomic<T>& field) {
    if constexpr (std::is_same_v<T, double>)
        field = TIMGeneralInfo::ReadSetting(store, key, field.load());
    else
        field = static_cast<T>(TIMGeneralInfo::ReadSetting(store, key, std::int64_t{field.load()}));
}

}  // namespace

void TIMGeneralInfo::LoadSettings() {
    LoadedAt = DateTimeNow();
    TIMStore store(Database, kWithoutPasswords);
    ForEachSetting(*this, [&](const char* key, auto& field) {
        LoadInto(store, key, field);
        Baseline[key] = static_cast<double>(field.load());
    });
}

void TIMGeneralInfo::SaveSettings() {
    // The new values count as saved only once the transaction has committed, so a failed save
    // never counts anything twice.
    const TDateTime savedAt = DateTimeNow();
    const std::uint32_t seconds = CurrentTotalDuration() - TotalDuration;
    std::map<std::string, double, std::less<>> current;
    {
        TIMTransaction transaction(Database);
        TIMStore store(Database, kWithoutPasswords);
        ForEachSetting(*this, [&](const char* key, auto& field) {
            using T = typename std::decay_t<decltype(field)>::value_type;
            T value = field.load();
            if (std::string_view(key) == "totalduration") value += seconds;
            current[key] = static_cast<double>(value);
            const double before = Baseline[key];
            if (current[key] == before) return;
            if constexpr (std::is_same_v<T, double>) {
                WriteSetting(store, key, TVariant{value});
            } else if (IsTotal(key)) {
                // Counters only grow; the difference is taken in the field's own width.
                const T delta = static_cast<T>(value - static_cast<T>(before));
                AddToSetting(store, key, std::int64_t{delta});
            } else {
                WriteSetting(store, key, TVariant{std::int64_t{value}});
            }
        });
        transaction.Commit();
    }
    TotalDuration += seconds;
    LoadedAt = savedAt;
    Baseline = std::move(current);
    Saved = true;
}

std::uint32_t TIMGeneralInfo::CurrentTotalDuration() const {
    double seconds = std::floor((DateTimeNow() - LoadedAt.load()) * 86400.0 + 1e-6);
    if (!(seconds > 0)) seconds = 0;
    return TotalDuration + static_cast<std::uint32_t>(seconds);
}

}  // namespace vesk
