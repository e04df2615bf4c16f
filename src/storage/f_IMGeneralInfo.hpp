#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "storage/DateTime.hpp"
#include "storage/OutsideSettings.hpp"
#include "storage/f_IMCryptography.hpp"
#include "storage/f_IMDatabase.hpp"

namespace vesk {

class TIMStore;

inline constexpr std::uint16_t kDefaultNetworkTimeout = 30;

// The general settings and the process-wide message totals. Loaded once from table
// Configurations at construction, saved at destruction in one transaction. A save writes only
// the keys this process changed and adds the totals it counted (x = x + delta), so several
// processes on one home never undo each other's changes.
// The numeric fields are atomics: the watcher, the connections and the main thread share them.
class TIMGeneralInfo {
  public:
    // Loads the settings of database; vesk.conf is the home's.
    TIMGeneralInfo(TIMDatabase& database, const std::string& home);
    // Saves when SaveSettings has not run yet; a failure there is told on stderr, not thrown
    // (whoever wants to know calls SaveSettings first).
    ~TIMGeneralInfo();
    TIMGeneralInfo(const TIMGeneralInfo&) = delete;
    TIMGeneralInfo& operator=(const TIMGeneralInfo&) = delete;

    std::atomic<TDateTime> LoadedAt{0};
    // The settings of table Configurations; their keys, defaults and ranges are SettingKeys().
    std::atomic<std::uint8_t> TimeoutIdle;
    std::atomic<std::uint8_t> TimeoutConnection;
    std::atomic<std::uint8_t> TimeoutFlush;
    std::atomic<std::uint8_t> DelayMsg;
    std::atomic<std::uint8_t> DelayCpu;
    std::atomic<std::uint8_t> LimitCPU;
    std::atomic<std::uint8_t> LimitMsg;
    std::atomic<std::uint8_t> RestrictionMsg;
    std::atomic<double> AIntervalRecMsg;
    std::atomic<double> MIntervalRecMsg;
    std::atomic<std::uint16_t> UserTimerInterval;
    std::atomic<std::uint32_t> TotalBlockMessageNo;
    std::atomic<std::uint32_t> TotalMessageNo;
    std::atomic<std::uint32_t> TotalDuration;
    std::atomic<std::uint8_t> RunMode;
    // Seconds a robot waits for each network step (connect, SOCKS handshake, each login answer)
    // before it gives the attempt up; 0 means the default.
    std::atomic<std::uint16_t> NetworkTimeout;
    // Milliseconds between two robots' logins, at start and when they reconnect after a network
    // fault, so many robots do not storm the server at once; 0: no gap.
    std::atomic<std::uint16_t> LoginGap;
    // Seconds a script run may take before it is interrupted; 0: no limit.
    std::atomic<std::uint16_t> ScriptTimeout;
    // Records each queue between the threads holds before it drops user messages; 0: no limit.
    std::atomic<std::uint32_t> QueueLimit;
    // Seconds between two saves of the users whose records changed.
    std::atomic<std::uint16_t> SaveInterval;
    // Answers a minute, each way, above which a conversation between a robot and a user is cut
    // (two programs answering each other); 0: no limit.
    std::atomic<std::uint16_t> ConversationLimit;
    // Seconds a sender is ignored after one of their messages ran the script to its time limit;
    // 0: never.
    std::atomic<std::uint16_t> SlowSenderBlock;
    // Threads that run the script and the plug-in: one works while runs are short, the others
    // serve the other senders while a run takes long. 0 counts as 1.
    std::atomic<std::uint8_t> ScriptWorkers;
    // Users kept in memory at most; past it, the least recently seen are saved and forgotten.
    // 0: no limit.
    std::atomic<std::uint32_t> UserLimit;
    // 1: the files and folders Vesk creates are readable by the home's group (0640/0750)
    // instead of by the owner alone (0600/0700).
    std::atomic<std::uint8_t> GroupRead;
    // A fleet on a PostgreSQL home: seconds an instance's claim on an account lasts unless it is
    // renewed, and seconds between two renewals (rounds). Unused on a SQLite home.
    std::atomic<std::uint16_t> LeaseTime;
    std::atomic<std::uint16_t> LeaseRenewal;
    // Day files of the log older than this many days are removed at the day roll; 0: kept.
    std::atomic<std::uint16_t> LogKeepDays;
    // 1: users' messages and the answers reach the journal too, not only the day files.
    std::atomic<std::uint8_t> JournalConversations;

    // From vesk.conf / the environment; never loaded from or saved to the database, never logged.
    std::string CipherPassPhrase = kDefaultCipherPassPhrase;
    std::string PendingCipherPassPhrase;
    std::string WeatherWsdlUrl = kDefaultWeatherWsdlUrl;
    std::string WeatherNamespace = kDefaultWeatherNamespace;
    // Comma-separated host names for the provider editor's host list.
    std::string ProviderHosts = kDefaultProviderHosts;
    std::string MetricsAddress;
    // Debug lines reach the log (the log is told by whoever owns it).
    bool LogDebug = false;
    // What vesk.conf holds that nothing reads (unknown keys and sections), one line each with
    // its line number; told by whoever starts the process.
    std::vector<std::string> ConfWarnings;

    // The pass phrases of the password cipher (CipherPassPhrase, PendingCipherPassPhrase).
    TPassPhrases PassPhrases() const { return {CipherPassPhrase, PendingCipherPassPhrase}; }

    // Reads every key; a key without a row keeps its default. Throws on a database error or
    // a value that is not of the key's kind.
    void LoadSettings();
    // In one transaction (all or none): writes each key whose value differs from the one loaded
    // or last saved, and adds to each total what this process counted since then, this run's
    // time included. A second call writes only what changed since the first.
    void SaveSettings();

    // TotalDuration plus the whole seconds since LoadedAt.
    std::uint32_t CurrentTotalDuration() const;

    // The stored value of key, or def when it has no row.
    static std::int64_t ReadSetting(TIMStore& store, const std::string& key, std::int64_t def);
    static double ReadSetting(TIMStore& store, const std::string& key, double def);
    // Inserts or updates key.
    static void WriteSetting(TIMStore& store, const std::string& key, const TVariant& value);
    // Adds delta to the stored integer of key (a missing row counts as 0).
    static void AddToSetting(TIMStore& store, const std::string& key, std::int64_t delta);

  private:
    TIMDatabase& Database;
    bool Saved = false;
    // Each key's value as loaded or last saved: what this process has not changed.
    std::map<std::string, double, std::less<>> Baseline;
};

// ---- The one list of the settings in table Configurations. Loading and saving, `vesk settings`
// (its list, its checks) and `vesk --help` are made from it; a test holds the README to it.

enum class TSettingKind {
    Number,   // a whole number from Min to Max
    Seconds,  // a number of seconds with a fraction, 0 or more
    Total,    // a count the robots keep: shown, never set, saved as what this run added
};

template <typename T>
using TSettingMember = std::atomic<T> TIMGeneralInfo::*;
using TSettingField = std::variant<TSettingMember<std::uint8_t>, TSettingMember<std::uint16_t>,
                                   TSettingMember<std::uint32_t>, TSettingMember<double>>;

struct TSettingKey {
    std::string_view Name;  // the key, exactly as stored
    TSettingField Field;
    TSettingKind Kind;
    double Default;
    std::int64_t Min, Max;     // a Number's values
    std::string_view Meaning;  // one line for the help
    std::string_view Choices;  // what the numbers mean, when they name choices ("0 or 1")
};

// Every key, in the order `vesk settings` shows them.
std::span<const TSettingKey> SettingKeys();
// The key of that name, without regard to case; null when there is none.
const TSettingKey* FindSettingKey(std::string_view name);

// Thrown for a value a setting does not take; the text names the key and what it takes.
class ESettingValue : public std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

// The value of key in settings, as `vesk settings` shows it and the table stores it.
std::string SettingValueText(const TIMGeneralInfo& settings, const TSettingKey& key);
// The value of key in settings as a number.
double SettingNumber(const TIMGeneralInfo& settings, const TSettingKey& key);
// What key takes, in words: "0 to 255", "1 to 2 (1 Application, 2 Service)", "seconds, 0 or
// more", "counted by the robots".
std::string SettingRangeText(const TSettingKey& key);
// The default of key as `vesk settings` would show it.
std::string SettingDefaultText(const TSettingKey& key);
// Sets key in settings from text; ESettingValue when the text is not a value key takes (a total
// takes none).
void SetSettingFromText(TIMGeneralInfo& settings, const TSettingKey& key, std::string_view text);

}  // namespace vesk
