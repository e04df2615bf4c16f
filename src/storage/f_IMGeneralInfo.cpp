#include "storage/f_IMGeneralInfo.hpp"

#include <ini.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <vector>

#include "storage/Logger.hpp"
#include "storage/ProgramDir.hpp"
#include "storage/TextCase.hpp"
#include "storage/f_IMStore.hpp"

namespace vesk {

std::unique_ptr<TIMGeneralInfo> IMGeneralInfo;

namespace {

// A whole number of at most nine digits, blanks around allowed.
bool ReadNumber(std::string_view text, std::uint32_t& target) {
    text = TrimControl(text);
    if (text.empty() || text.size() > 9) return false;
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    target = value;
    return true;
}

int ConfHandler(void* user, const char* section, const char* name, const char* value) {
    auto* settings = static_cast<TOutsideSettings*>(user);
    // Keys count in the [Vesk] section or before any section; other sections belong to others.
    if (*section && !Utf8SameText(section, "Vesk")) return 1;
    if (Utf8SameText(name, "CipherPassPhrase")) {
        settings->CipherPassPhrase = value;
        settings->CipherPassPhraseInFile = true;
    } else if (Utf8SameText(name, "PendingCipherPassPhrase"))
        settings->PendingCipherPassPhrase = value;
    else if (Utf8SameText(name, "WeatherWsdlUrl"))
        settings->WeatherWsdlUrl = value;
    else if (Utf8SameText(name, "WeatherNamespace"))
        settings->WeatherNamespace = value;
    else if (Utf8SameText(name, "ProviderHosts"))
        settings->ProviderHosts = value;
    else if (Utf8SameText(name, "MetricsAddress"))
        settings->MetricsAddress = value;
    else if (Utf8SameText(name, "AimlSraixUrl"))
        settings->AimlSraixUrl = value;
    else if (Utf8SameText(name, "AimlSraixTimeout"))
        return ReadNumber(value, settings->AimlSraixTimeout) ? 1 : 0;
    else if (Utf8SameText(name, "AimlLearnLimit"))
        return ReadNumber(value, settings->AimlLearnLimit) ? 1 : 0;
    else if (Utf8SameText(name, "LogDebug")) {
        std::uint32_t on = 0;
        if (!ReadNumber(value, on) || on > 1) return 0;
        settings->LogDebug = on == 1;
    }
    return 1;
}

void FromEnvironment(const char* variable, std::string& target) {
    if (const char* v = std::getenv(variable); v && *v) target = v;
}

// A number from the environment; a malformed one is an error, as in the file.
void FromEnvironment(const char* variable, std::uint32_t& target) {
    const char* v = std::getenv(variable);
    if (!v || !*v) return;
    if (!ReadNumber(v, target))
        throw std::runtime_error(std::string(variable) + " is not a whole number");
}

}  // namespace

std::string ConfFile(const std::string& home) {
    std::string file = home;
    if (!file.empty() && file.back() != '/') file += '/';
    return file + kConfFileName;
}

std::string ReadConfFile(const std::string& home) {
    std::ifstream in(ConfFile(home), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string WithOutsideSetting(const std::string& confText, const std::string& key,
                               const std::string& value) {
    std::vector<std::string> lines;
    std::istringstream in(confText);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // The line of key in our section: active (0) or commented out (1), by its index.
    std::optional<std::size_t> found[2];
    bool ours = true;  // before any section header counts as [Vesk]
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::string_view text = lines[i];
        text.remove_prefix(std::min(text.find_first_not_of(" \t"), text.size()));
        if (!text.empty() && text.front() == '[') {
            const auto end = text.find(']');
            ours = end != std::string_view::npos && Utf8SameText(text.substr(1, end - 1), "Vesk");
            continue;
        }
        const bool commented = !text.empty() && (text.front() == ';' || text.front() == '#');
        if (commented) text.remove_prefix(1);
        const auto eq = text.find_first_of("=:");
        if (!ours || eq == std::string_view::npos) continue;
        std::string name(TrimControl(text.substr(0, eq)));
        if (Utf8SameText(name, key) && !found[commented]) found[commented] = i;
    }
    const std::string line = key + " = " + value;
    if (found[0])
        lines[*found[0]] = line;
    else if (found[1])
        lines[*found[1]] = line;
    else
        lines.insert(lines.end(), {"", "[Vesk]", line});
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    return text;
}

TOutsideSettings ReadOutsideSettings(const std::string& home) {
    TOutsideSettings settings;
    const std::string file = ConfFile(home);
    // A folder in its place would read as an empty file and give the built-in pass phrase.
    if (struct stat st{}; ::stat(file.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        throw std::runtime_error(file + " is not a file");
    int rc = ini_parse(file.c_str(), ConfHandler, &settings);
    if (rc > 0) throw std::runtime_error(file + " line " + std::to_string(rc) + ": syntax error");
    if (rc == -2) throw std::runtime_error(file + ": out of memory");
    // A file that exists but cannot be read must not quietly give the default pass phrase.
    if (rc == -1 && access(file.c_str(), F_OK) == 0)
        throw std::runtime_error("Cannot read " + file + ": " + std::strerror(errno));
    FromEnvironment("VESK_CIPHER_PASSPHRASE", settings.CipherPassPhrase);
    FromEnvironment("VESK_WEATHER_WSDL_URL", settings.WeatherWsdlUrl);
    FromEnvironment("VESK_WEATHER_NAMESPACE", settings.WeatherNamespace);
    FromEnvironment("VESK_PROVIDER_HOSTS", settings.ProviderHosts);
    FromEnvironment("VESK_METRICS_ADDRESS", settings.MetricsAddress);
    FromEnvironment("VESK_AIML_SRAIX_URL", settings.AimlSraixUrl);
    FromEnvironment("VESK_AIML_SRAIX_TIMEOUT", settings.AimlSraixTimeout);
    FromEnvironment("VESK_AIML_LEARN_LIMIT", settings.AimlLearnLimit);
    std::uint32_t debug = settings.LogDebug ? 1 : 0;
    FromEnvironment("VESK_LOG_DEBUG", debug);
    settings.LogDebug = debug != 0;
    return settings;
}

namespace {
TIMDatabase& ProcessDatabase() {
    if (!IMDatabase) throw std::logic_error("The settings need IMDatabase to be open");
    return *IMDatabase;
}
}  // namespace

TIMGeneralInfo::TIMGeneralInfo() : TIMGeneralInfo(ProcessDatabase(), ProgramDir()) {}

TIMGeneralInfo::TIMGeneralInfo(TIMDatabase& database, const std::string& home)
    : Database(database) {
    TOutsideSettings outside = ReadOutsideSettings(home);
    CipherPassPhrase = std::move(outside.CipherPassPhrase);
    PendingCipherPassPhrase = std::move(outside.PendingCipherPassPhrase);
    WeatherWsdlUrl = std::move(outside.WeatherWsdlUrl);
    WeatherNamespace = std::move(outside.WeatherNamespace);
    ProviderHosts = std::move(outside.ProviderHosts);
    MetricsAddress = std::move(outside.MetricsAddress);
    SetLogDebug(outside.LogDebug);
    LoadSettings();
}

TIMGeneralInfo::~TIMGeneralInfo() {
    if (Saved) return;
    try {
        SaveSettings();
    } catch (const std::exception& e) {
        IMLog(std::string("Saving the settings failed: ") + e.what(), TLogSeverity::Error);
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
    TIMStore store(Database);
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
        TIMStore store(Database);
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
