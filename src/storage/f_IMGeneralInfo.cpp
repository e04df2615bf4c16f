#include "storage/f_IMGeneralInfo.hpp"

#include <ini.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "storage/Logger.hpp"
#include "storage/ProgramDir.hpp"
#include "storage/TextCase.hpp"
#include "storage/f_IMConsts.hpp"

namespace vesk {

std::unique_ptr<TIMGeneralInfo> IMGeneralInfo;

namespace {

int ConfHandler(void* user, const char* section, const char* name, const char* value) {
    auto* settings = static_cast<TOutsideSettings*>(user);
    // Keys count in the [Vesk] section or before any section; other sections belong to others.
    if (*section && !Utf8SameText(section, "Vesk")) return 1;
    if (Utf8SameText(name, "CipherPassPhrase"))
        settings->CipherPassPhrase = value;
    else if (Utf8SameText(name, "WeatherWsdlUrl"))
        settings->WeatherWsdlUrl = value;
    else if (Utf8SameText(name, "WeatherNamespace"))
        settings->WeatherNamespace = value;
    return 1;
}

void FromEnvironment(const char* variable, std::string& target) {
    if (const char* v = std::getenv(variable); v && *v) target = v;
}

}  // namespace

TOutsideSettings ReadOutsideSettings(const std::string& home) {
    TOutsideSettings settings;
    std::string file = home;
    if (!file.empty() && file.back() != '/') file += '/';
    file += kConfFileName;
    int rc = ini_parse(file.c_str(), ConfHandler, &settings);
    if (rc > 0) throw std::runtime_error(file + " line " + std::to_string(rc) + ": syntax error");
    if (rc == -2) throw std::runtime_error(file + ": out of memory");
    // A file that exists but cannot be read must not quietly give the default pass phrase.
    if (rc == -1 && access(file.c_str(), F_OK) == 0)
        throw std::runtime_error("Cannot read " + file + ": " + std::strerror(errno));
    FromEnvironment("VESK_CIPHER_PASSPHRASE", settings.CipherPassPhrase);
    FromEnvironment("VESK_WEATHER_WSDL_URL", settings.WeatherWsdlUrl);
    FromEnvironment("VESK_WEATHER_NAMESPACE", settings.WeatherNamespace);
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
    WeatherWsdlUrl = std::move(outside.WeatherWsdlUrl);
    WeatherNamespace = std::move(outside.WeatherNamespace);
    LoadSettings();
}

TIMGeneralInfo::~TIMGeneralInfo() {
    if (Saved) return;
    try {
        SaveSettings();
    } catch (const std::exception& e) {
        IMLog(std::string("Saving the settings failed: ") + e.what(), 1);
    }
}

std::int64_t TIMGeneralInfo::ReadSetting(TIMDatabase& database, TIMQuery& query,
                                         const std::string& key, std::int64_t def) {
    query.Close();
    database.PrepareSQL(query, SQLSelectConfiguration, {{"name", key}});
    query.Open();
    std::int64_t result = def;
    if (!query.Eof()) result = query.FieldAsInteger("Value");
    query.Close();
    return result;
}

double TIMGeneralInfo::ReadSetting(TIMDatabase& database, TIMQuery& query, const std::string& key,
                                   double def) {
    query.Close();
    database.PrepareSQL(query, SQLSelectConfiguration, {{"name", key}});
    query.Open();
    double result = def;
    if (!query.Eof()) result = query.FieldAsFloat("Value");
    query.Close();
    return result;
}

void TIMGeneralInfo::WriteSetting(TIMDatabase& database, TIMQuery& query, const std::string& key,
                                  const TVariant& value) {
    database.PrepareSQL(query, SQLSelectConfiguration, {{"name", key}});
    query.Open();
    bool exists = !query.Eof();
    query.Close();
    if (!exists)
        database.PrepareSQL(query, SQLInsertConfiguration, {{"name", key}, {"value", value}});
    else
        database.PrepareSQL(query, SQLUpdateConfiguration, {{"value", value}, {"name", key}});
    query.Execute();
}

namespace {

// Stored values are cut to the field's width, as an unsigned field of that size would.
template <typename T>
void LoadInto(TIMDatabase& db, TIMQuery& q, const char* key, std::atomic<T>& field) {
    field = static_cast<T>(TIMGeneralInfo::ReadSetting(db, q, key, std::int64_t{field.load()}));
}

void LoadInto(TIMDatabase& db, TIMQuery& q, const char* key, std::atomic<double>& field) {
    field = TIMGeneralInfo::ReadSetting(db, q, key, field.load());
}

}  // namespace

void TIMGeneralInfo::LoadSettings() {
    LoadedAt = DateTimeNow();
    TIMQueryPtr q = Database.NewQuery();
    LoadInto(Database, *q, "UserTimerInterval", UserTimerInterval);
    LoadInto(Database, *q, "totalblockmessageno", TotalBlockMessageNo);
    LoadInto(Database, *q, "totalmessageno", TotalMessageNo);
    LoadInto(Database, *q, "totalduration", TotalDuration);
    LoadInto(Database, *q, "TimeoutIdle", TimeoutIdle);
    LoadInto(Database, *q, "TimeoutConnection", TimeoutConnection);
    LoadInto(Database, *q, "TimeoutFlush", TimeoutFlush);
    LoadInto(Database, *q, "DelayMsg", DelayMsg);
    LoadInto(Database, *q, "DelayCpu", DelayCpu);
    LoadInto(Database, *q, "LimitCPU", LimitCPU);
    LoadInto(Database, *q, "LimitMsg", LimitMsg);
    LoadInto(Database, *q, "RestrictionMsg", RestrictionMsg);
    LoadInto(Database, *q, "AIntervalRecMsg", AIntervalRecMsg);
    LoadInto(Database, *q, "MIntervalRecMsg", MIntervalRecMsg);
    LoadInto(Database, *q, "RunMode", RunMode);
    LoadInto(Database, *q, "NetworkTimeout", NetworkTimeout);
    LoadInto(Database, *q, "ScriptTimeout", ScriptTimeout);
    LoadInto(Database, *q, "QueueLimit", QueueLimit);
    LoadInto(Database, *q, "SaveInterval", SaveInterval);
    Database.FreeQuery(q);
}

void TIMGeneralInfo::SaveSettings() {
    // The new total is kept only once the transaction has committed, so a failed save never
    // counts this run twice.
    TDateTime savedAt = DateTimeNow();
    std::uint32_t total = CurrentTotalDuration();
    auto I = [](std::int64_t v) { return TVariant{v}; };
    auto D = [](double v) { return TVariant{v}; };
    {
        TIMTransaction transaction(Database);
        TIMQueryPtr q = Database.NewQuery();
        WriteSetting(Database, *q, "UserTimerInterval", I(UserTimerInterval));
        WriteSetting(Database, *q, "totalblockmessageno", I(TotalBlockMessageNo));
        WriteSetting(Database, *q, "totalmessageno", I(TotalMessageNo));
        WriteSetting(Database, *q, "totalduration", I(total));
        WriteSetting(Database, *q, "TimeoutIdle", I(TimeoutIdle));
        WriteSetting(Database, *q, "TimeoutConnection", I(TimeoutConnection));
        WriteSetting(Database, *q, "TimeoutFlush", I(TimeoutFlush));
        WriteSetting(Database, *q, "DelayMsg", I(DelayMsg));
        WriteSetting(Database, *q, "DelayCpu", I(DelayCpu));
        WriteSetting(Database, *q, "LimitCPU", I(LimitCPU));
        WriteSetting(Database, *q, "LimitMsg", I(LimitMsg));
        WriteSetting(Database, *q, "RestrictionMsg", I(RestrictionMsg));
        WriteSetting(Database, *q, "AIntervalRecMsg", D(AIntervalRecMsg));
        WriteSetting(Database, *q, "MIntervalRecMsg", D(MIntervalRecMsg));
        WriteSetting(Database, *q, "RunMode", I(RunMode));
        WriteSetting(Database, *q, "NetworkTimeout", I(NetworkTimeout));
        WriteSetting(Database, *q, "ScriptTimeout", I(ScriptTimeout));
        WriteSetting(Database, *q, "QueueLimit", I(QueueLimit));
        WriteSetting(Database, *q, "SaveInterval", I(SaveInterval));
        Database.FreeQuery(q);
        transaction.Commit();
    }
    TotalDuration = total;
    LoadedAt = savedAt;
    Saved = true;
}

std::uint32_t TIMGeneralInfo::CurrentTotalDuration() const {
    double seconds = std::floor((DateTimeNow() - LoadedAt.load()) * 86400.0 + 1e-6);
    if (!(seconds > 0)) seconds = 0;
    return TotalDuration + static_cast<std::uint32_t>(seconds);
}

}  // namespace vesk
