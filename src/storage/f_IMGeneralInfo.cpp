/*
 * Holds the program's settings in atomic fields and moves them between memory, the settings store
 * and text, all driven by one table, kSettingKeys. The constructor takes the values kept outside
 * the database, sets the table's defaults and then loads the stored values over them. Baseline
 * remembers each value as loaded or last saved, so SaveSettings writes only what changed and sends
 * running totals as differences. The destructor saves if no save has succeeded before.
 */
#include "storage/f_IMGeneralInfo.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <string_view>
#include <type_traits>

#include "storage/TextCase.hpp"
#include "storage/f_IMStore.hpp"

namespace vesk {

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
    ConfWarnings = std::move(outside.Warnings);
    // Defaults must be in place before LoadSettings, which hands each field's present value to the
    // store lookup as the fallback for a missing key.
    for (const TSettingKey& key : SettingKeys())
        std::visit(
            [&](auto member) {
                using T = typename std::decay_t<decltype(this->*member)>::value_type;
                // The table keeps every default as a double, whatever the field's type, so it is
                // cast back to the type the atomic holds.
                this->*member = static_cast<T>(key.Default);
            },
            key.Field);
    LoadSettings();
}

TIMGeneralInfo::~TIMGeneralInfo() {
    // Set at the end of a successful SaveSettings; after a failed one it is unchanged, so the
    // destructor tries again.
    if (Saved) return;
    // An exception leaving a destructor would end the process, so a failed save is only reported
    // on stderr.
    try {
        SaveSettings();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vesk: saving the settings failed: %s\n", e.what());
    }
}

std::int64_t TIMGeneralInfo::ReadSetting(TIMStore& store, const std::string& key,
                                         std::int64_t def) {
    // The fallback covers a key for which the store returns no value; it is returned to the caller
    // and not written back.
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

template <typename T>
constexpr TSettingKey Number(std::string_view name, TSettingMember<T> field, T def,
                             std::string_view meaning, std::int64_t min = 0,
                             std::int64_t max = std::numeric_limits<T>::max(),
                             std::string_view choices = {}) {
    // The table is constexpr, so reaching this throw stops compilation: a default of 3 with a
    // range of 1 to 2 never gets into a built program. Without an explicit max the limit is the
    // field type's largest value, for example 255 for std::uint8_t.
    if (def < min || def > max) throw std::logic_error("a default outside its range");
    return {name,    field,  TSettingKind::Number, static_cast<double>(def), min, max,
            meaning, choices};
}

constexpr TSettingKey Seconds(std::string_view name, TSettingMember<double> field,
                              std::string_view meaning) {
    // The zero limits are not a range. SetSettingFromText checks Seconds values by its own rule
    // and SettingRangeText describes them without Min and Max.
    return {name, field, TSettingKind::Seconds, 0, 0, 0, meaning, {}};
}

constexpr TSettingKey Total(std::string_view name, TSettingMember<std::uint32_t> field,
                            std::string_view meaning) {
    // A total starts at 0 and has no range, as SetSettingFromText refuses to set one.
    return {name, field, TSettingKind::Total, 0, 0, 0, meaning, {}};
}

using G = TIMGeneralInfo;
// Each row ties a stored key to its field. The name is what gets looked up in the store, so
// renaming a row leaves the old stored value unread and the setting at its default. A new row is
// enough to have a field given its default, loaded, compared and saved, because those steps loop
// over this table.
constexpr TSettingKey kSettingKeys[] = {
    Number<std::uint8_t>("RunMode", &G::RunMode, 1, "who runs the robots", 1, 2,
                         "1 Application: the window, 2 Service: vesk -service"),
    Number<std::uint8_t>("GroupRead", &G::GroupRead, 0,
                         "who may read the files and folders Vesk makes", 0, 1,
                         "0 the owner alone, 1 the home's group too"),
    Number<std::uint16_t>("UserTimerInterval", &G::UserTimerInterval, 1000,
                          "milliseconds between two timer ticks of each robot"),
    Number<std::uint8_t>("TimeoutIdle", &G::TimeoutIdle, 1,
                         "minutes between two idle cycles of the user watcher"),
    Number<std::uint8_t>("TimeoutConnection", &G::TimeoutConnection, 0, "kept; nothing reads it"),
    Number<std::uint8_t>("TimeoutFlush", &G::TimeoutFlush, 2,
                         "minutes of silence after which a user is saved and forgotten"),
    Number<std::uint8_t>("DelayMsg", &G::DelayMsg, 2,
                         "seconds of wait per LimitMsg messages a second (RestrictionMsg 1)"),
    Number<std::uint8_t>("DelayCpu", &G::DelayCpu, 2, "kept; nothing reads it"),
    Number<std::uint8_t>("LimitCPU", &G::LimitCPU, 100, "kept; nothing reads it"),
    Number<std::uint8_t>("LimitMsg", &G::LimitMsg, 10,
                         "messages a second that cost DelayMsg seconds of wait; 0: no wait"),
    Number<std::uint8_t>("RestrictionMsg", &G::RestrictionMsg, 1,
                         "the flood limit: 0 none, 1 adaptive, 2 the fixed MIntervalRecMsg"),
    Number<std::uint16_t>("NetworkTimeout", &G::NetworkTimeout, kDefaultNetworkTimeout,
                          "seconds each network step may take; 0: the default"),
    Seconds("AIntervalRecMsg", &G::AIntervalRecMsg,
            "the adaptive interval; the watcher computes it anew"),
    Seconds("MIntervalRecMsg", &G::MIntervalRecMsg,
            "seconds a user waits between two messages (RestrictionMsg 2)"),
    Number<std::uint16_t>("ScriptTimeout", &G::ScriptTimeout, 5,
                          "seconds one run of the script may take; 0: no limit"),
    Number<std::uint32_t>("QueueLimit", &G::QueueLimit, 1000,
                          "records each queue between the threads holds; 0: no limit"),
    Number<std::uint16_t>("SaveInterval", &G::SaveInterval, 10,
                          "seconds between two saves of the changed users"),
    Number<std::uint16_t>("LoginGap", &G::LoginGap, 50,
                          "milliseconds between two robots' logins; 0: no gap"),
    Number<std::uint16_t>("ConversationLimit", &G::ConversationLimit, 20,
                          "answers a minute each way that cut a conversation; 0: no limit"),
    Number<std::uint16_t>("SlowSenderBlock", &G::SlowSenderBlock, 60,
                          "seconds a sender whose message ran out the script's time is ignored"),
    Number<std::uint8_t>("ScriptWorkers", &G::ScriptWorkers, 4,
                         "threads that run the script and the plug-in; 0 counts as 1"),
    Number<std::uint32_t>("UserLimit", &G::UserLimit, 100000, "users kept in memory; 0: no limit"),
    Number<std::uint16_t>("LeaseTime", &G::LeaseTime, 30,
                          "a fleet: seconds a lease on an account lasts unless renewed"),
    Number<std::uint16_t>("LeaseRenewal", &G::LeaseRenewal, 10,
                          "a fleet: seconds between two rounds of an instance"),
    Number<std::uint16_t>("LogKeepDays", &G::LogKeepDays, 30,
                          "days the log's day files are kept; older ones go at the day roll; "
                          "0: kept for ever"),
    Number<std::uint8_t>("JournalConversations", &G::JournalConversations, 0,
                         "whether users' messages and answers reach the journal too", 0, 1,
                         "0 the day files only, 1 the journal too"),
    Total("totalblockmessageno", &G::TotalBlockMessageNo, "messages blocked, over all runs"),
    Total("totalmessageno", &G::TotalMessageNo, "messages received, over all runs"),
    Total("totalduration", &G::TotalDuration, "seconds Vesk ran, over all runs"),
};

// A whole number, blanks around it allowed.
std::optional<std::int64_t> WholeNumber(std::string_view text) {
    // Trimming comes first because from_chars does not skip leading blanks.
    text = TrimControl(text);
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Parsing must use up the whole text: "1.5" stops at the point and is refused, though 1 was
    // read. A number too large for 64 bits sets ec and is refused as well.
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

}  // namespace

std::span<const TSettingKey> SettingKeys() {
    // The span refers to a static table, so it and pointers to its elements stay valid while the
    // program runs.
    return kSettingKeys;
}

const TSettingKey* FindSettingKey(std::string_view name) {
    // Compares without regard to case, so "runmode" finds RunMode. The result points into the
    // table, or is null for an unknown name.
    for (const TSettingKey& key : kSettingKeys)
        if (Utf8SameText(key.Name, name)) return &key;
    return nullptr;
}

std::string SettingValueText(const TIMGeneralInfo& settings, const TSettingKey& key) {
    return std::visit(
        [&](auto member) {
            // The field is loaded once into a const local, which is why the type test below names
            // const double. to_string promotes small integers to int, so a std::uint8_t of 4 gives
            // the digit "4" and not a control character.
            const auto value = (settings.*member).load();
            if constexpr (std::is_same_v<decltype(value), const double>)
                return FloatToText(value);
            else
                return std::to_string(value);
        },
        key.Field);
}

double SettingNumber(const TIMGeneralInfo& settings, const TSettingKey& key) {
    // A double holds every value of the integer fields exactly, as the widest has 32 bits.
    return std::visit([&](auto member) { return static_cast<double>((settings.*member).load()); },
                      key.Field);
}

std::string SettingDefaultText(const TSettingKey& key) {
    // Going through long long gives whole numbers without decimals: 1000 becomes "1000", where
    // to_string on the double would give "1000.000000".
    return key.Kind == TSettingKind::Seconds ? FloatToText(key.Default)
                                             : std::to_string(static_cast<long long>(key.Default));
}

std::string SettingRangeText(const TSettingKey& key) {
    switch (key.Kind) {
        case TSettingKind::Seconds:
            return "seconds, 0 or more";
        case TSettingKind::Total:
            return "counted by the robots";
        case TSettingKind::Number:
            break;
    }
    // Only Number settings get here, the kind whose Min and Max are a real range.
    // SetSettingFromText puts the same text in its error message, so for GroupRead both read "0 to
    // 1" followed by the choices in brackets.
    std::string text = std::to_string(key.Min) + " to " + std::to_string(key.Max);
    if (!key.Choices.empty()) text += " (" + std::string(key.Choices) + ")";
    return text;
}

// Changes the field in memory only; the store sees it at the next SaveSettings. Each check throws
// before the assignment, so a refused text leaves the old value in place.
void SetSettingFromText(TIMGeneralInfo& settings, const TSettingKey& key, std::string_view text) {
    const std::string name(key.Name);
    if (key.Kind == TSettingKind::Total)
        throw ESettingValue(name + " is a total kept by the robots");
    if (key.Kind == TSettingKind::Seconds) {
        const std::string_view trimmed = TrimControl(text);
        double value = 0;
        const auto [end, ec] =
            std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), value);
        // from_chars also reads "nan" and "inf". Writing the test as !(value >= 0) catches NaN,
        // for which every comparison is false, along with negative numbers; isfinite catches
        // infinity.
        if (ec != std::errc() || end != trimmed.data() + trimmed.size() || trimmed.empty() ||
            !(value >= 0) || !std::isfinite(value))
            throw ESettingValue(name + " must be a number of seconds, 0 or more");
        settings.*std::get<TSettingMember<double>>(key.Field) = value;
        return;
    }
    const std::optional<std::int64_t> value = WholeNumber(text);
    // The range check is what makes the cast below lossless. For ScriptWorkers, 300 is refused
    // here as above 255; cast unchecked to 8 bits it would become 44.
    if (!value || *value < key.Min || *value > key.Max)
        throw ESettingValue(name + " must be a whole number from " + SettingRangeText(key));
    std::visit(
        [&](auto member) {
            using T = typename std::decay_t<decltype(settings.*member)>::value_type;
            settings.*member = static_cast<T>(*value);
        },
        key.Field);
}

namespace {

// Stored values are cut to the field's width, as an unsigned field of that size would.
template <typename T>
void LoadInto(TIMStore& store, const std::string& key, std::atomic<T>& field) {
    // The field's present value serves as the fallback, so a missing key changes nothing. No range
    // is checked here, unlike in SetSettingFromText: a stored 300 becomes 44 in a std::uint8_t
    // field.
    if constexpr (std::is_same_v<T, double>)
        field = TIMGeneralInfo::ReadSetting(store, key, field.load());
    else
        field = static_cast<T>(TIMGeneralInfo::ReadSetting(store, key, std::int64_t{field.load()}));
}

}  // namespace

void TIMGeneralInfo::LoadSettings() {
    // Starts the span that CurrentTotalDuration measures and adds to the stored total.
    LoadedAt = DateTimeNow();
    TIMStore store(Database, kWithoutPasswords);
    for (const TSettingKey& key : SettingKeys())
        std::visit(
            [&](auto member) {
                const std::string name(key.Name);
                LoadInto(store, name, this->*member);
                // Taken from the field after any cut to its width, not from the stored text, so
                // loading alone never makes a setting look changed to SaveSettings.
                Baseline[name] = static_cast<double>((this->*member).load());
            },
            key.Field);
}

void TIMGeneralInfo::SaveSettings() {
    // The new values count as saved only once the transaction has committed, so a failed save
    // never counts anything twice.
    const TDateTime savedAt = DateTimeNow();
    // Only the seconds since LoadedAt, as TotalDuration itself still holds the total up to then.
    const std::uint32_t seconds = CurrentTotalDuration() - TotalDuration;
    std::map<std::string, double, std::less<>> current;
    {
        // Puts all the writes in one transaction: an exception part-way rolls back the settings
        // already written.
        TIMTransaction transaction(Database);
        TIMStore store(Database, kWithoutPasswords);
        for (const TSettingKey& setting : SettingKeys()) {
            const std::string key(setting.Name);
            std::visit(
                [&](auto member) {
                    using T = typename std::decay_t<decltype(this->*member)>::value_type;
                    T value = (this->*member).load();
                    // The seconds go into the local copy, not the field, so a rollback leaves
                    // TotalDuration as it was. The test is made at run time because this lambda is
                    // compiled for every field type.
                    if (setting.Field == TSettingField(&TIMGeneralInfo::TotalDuration))
                        value += seconds;
                    current[key] = static_cast<double>(value);
                    const double before = Baseline[key];
                    // An unchanged setting is not written, so a value that something else stored
                    // since the load is not overwritten with the old one.
                    if (current[key] == before) return;
                    if constexpr (std::is_same_v<T, double>) {
                        WriteSetting(store, key, TVariant{value});
                    } else if (setting.Kind == TSettingKind::Total) {
                        // Counters only grow; the difference is taken in the field's own width.
                        const T delta = static_cast<T>(value - static_cast<T>(before));
                        // Sends the growth since the baseline rather than the total, so the
                        // baseline must move on after each commit or the same growth would be
                        // added again.
                        AddToSetting(store, key, std::int64_t{delta});
                    } else {
                        WriteSetting(store, key, TVariant{std::int64_t{value}});
                    }
                },
                setting.Field);
        }
        transaction.Commit();
    }
    // From here on the commit has succeeded. The field takes in the saved seconds and LoadedAt
    // moves to the time of this save, so the next CurrentTotalDuration counts on from there
    // without adding the span twice.
    TotalDuration += seconds;
    LoadedAt = savedAt;
    // Later saves compare with these values. For TotalDuration that is the sum including seconds,
    // matching the field just updated.
    Baseline = std::move(current);
    Saved = true;
}

std::uint32_t TIMGeneralInfo::CurrentTotalDuration() const {
    // Date-times count in days, so the difference times 86400 is seconds: half a day gives 43200.
    // The small addition keeps a rounding error from costing a second, as when 10 seconds come out
    // as 9.9999999.
    double seconds = std::floor((DateTimeNow() - LoadedAt.load()) * 86400.0 + 1e-6);
    // A clock set back gives a negative span, which counts as 0; converting a negative double to
    // an unsigned integer would be undefined.
    if (!(seconds > 0)) seconds = 0;
    return TotalDuration + static_cast<std::uint32_t>(seconds);
}

}  // namespace vesk
