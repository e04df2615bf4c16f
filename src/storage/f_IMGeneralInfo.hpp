#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "storage/DateTime.hpp"
#include "storage/f_IMDatabase.hpp"

namespace vesk {

class TIMStore;

// The pass phrase used when none is configured.
inline constexpr const char* kDefaultCipherPassPhrase = "3F1A7C62-0D4E-4B9A-9E51-6C2D8A0B47E3";
inline constexpr const char* kDefaultWeatherWsdlUrl =
    "http://www.webservicex.net/globalweather.asmx?WSDL";
inline constexpr const char* kDefaultWeatherNamespace = "http://www.webserviceX.NET";
// The host names the provider editor offers: the lab server's address, then the classic YMSG
// servers (scs.msg.yahoo.com and its a/b/c siblings, long shut down; kept for servers that
// answer under those names).
inline constexpr const char* kDefaultProviderHosts =
    "127.0.0.1, scs.msg.yahoo.com, scsa.msg.yahoo.com, scsb.msg.yahoo.com, scsc.msg.yahoo.com";
inline constexpr const char* kConfFileName = "vesk.conf";
inline constexpr std::uint16_t kDefaultNetworkTimeout = 30;

// The settings kept outside the database: <home>vesk.conf, each overridden by its environment
// variable (VESK_CIPHER_PASSPHRASE, VESK_WEATHER_WSDL_URL, VESK_WEATHER_NAMESPACE,
// VESK_PROVIDER_HOSTS, VESK_METRICS_ADDRESS, VESK_AIML_SRAIX_URL, VESK_AIML_SRAIX_TIMEOUT,
// VESK_AIML_LEARN_LIMIT, VESK_LOG_DEBUG).
struct TOutsideSettings {
    std::string CipherPassPhrase = kDefaultCipherPassPhrase;
    // Set only while a pass phrase change is half done: the phrase it changes to.
    std::string PendingCipherPassPhrase;
    std::string WeatherWsdlUrl = kDefaultWeatherWsdlUrl;
    std::string WeatherNamespace = kDefaultWeatherNamespace;
    std::string ProviderHosts = kDefaultProviderHosts;
    // Whether vesk.conf has a CipherPassPhrase line of its own (else the built-in one holds).
    bool CipherPassPhraseInFile = false;
    std::string MetricsAddress;  // host:port of the metrics endpoint; empty: none
    // The chat engine: the bot service sraix asks (empty: none) and how long it may take, and
    // the most categories learn and learnf keep together.
    std::string AimlSraixUrl;
    std::uint32_t AimlSraixTimeout = 5;  // seconds
    std::uint32_t AimlLearnLimit = 1000;
    bool LogDebug = false;  // debug lines reach the log
};
// A missing file gives the defaults; a malformed one throws std::runtime_error naming the line.
TOutsideSettings ReadOutsideSettings(const std::string& home);
// The text of a vesk.conf with key set to value in section [Vesk]: an active line of the key is
// replaced, else its commented-out sample line, else the key is added at the end.
std::string WithOutsideSetting(const std::string& confText, const std::string& key,
                               const std::string& value);
// "<home>vesk.conf".
std::string ConfFile(const std::string& home);
// The text of <home>vesk.conf; empty when there is none.
std::string ReadConfFile(const std::string& home);

// The general settings and the process-wide message totals. Loaded once from table
// Configurations at construction, saved at destruction in one transaction. A save writes only
// the keys this process changed and adds the totals it counted (x = x + delta), so several
// processes on one home never undo each other's changes.
// The numeric fields are atomics: the watcher, the connections and the main thread share them.
class TIMGeneralInfo {
  public:
    // Uses IMDatabase and the home ProgramDir().
    TIMGeneralInfo();
    // For tests and tools: a given database and home (for vesk.conf).
    TIMGeneralInfo(TIMDatabase& database, const std::string& home);
    // Saves when SaveSettings has not run yet; a failure there is logged, not thrown.
    ~TIMGeneralInfo();
    TIMGeneralInfo(const TIMGeneralInfo&) = delete;
    TIMGeneralInfo& operator=(const TIMGeneralInfo&) = delete;

    std::atomic<TDateTime> LoadedAt{0};
    std::atomic<std::uint8_t> TimeoutIdle{1};
    std::atomic<std::uint8_t> TimeoutConnection{0};
    std::atomic<std::uint8_t> TimeoutFlush{2};
    std::atomic<std::uint8_t> DelayMsg{2};
    std::atomic<std::uint8_t> DelayCpu{2};
    std::atomic<std::uint8_t> LimitCPU{100};
    std::atomic<std::uint8_t> LimitMsg{10};
    std::atomic<std::uint8_t> RestrictionMsg{1};
    std::atomic<double> AIntervalRecMsg{0};
    std::atomic<double> MIntervalRecMsg{0};
    std::atomic<std::uint16_t> UserTimerInterval{1000};
    std::atomic<std::uint32_t> TotalBlockMessageNo{0};
    std::atomic<std::uint32_t> TotalMessageNo{0};
    std::atomic<std::uint32_t> TotalDuration{0};
    std::atomic<std::uint8_t> RunMode{1};
    // Seconds a robot waits for each network step (connect, SOCKS handshake, each login answer)
    // before it gives the attempt up; 0 means the default.
    std::atomic<std::uint16_t> NetworkTimeout{kDefaultNetworkTimeout};
    // Milliseconds between two robots' logins, at start and when they reconnect after a network
    // fault, so many robots do not storm the server at once; 0: no gap.
    std::atomic<std::uint16_t> LoginGap{50};
    // Seconds a script run may take before it is interrupted; 0: no limit.
    std::atomic<std::uint16_t> ScriptTimeout{5};
    // Records each queue between the threads holds before it drops user messages; 0: no limit.
    std::atomic<std::uint32_t> QueueLimit{1000};
    // Seconds between two saves of the users whose records changed.
    std::atomic<std::uint16_t> SaveInterval{10};
    // Answers a minute, each way, above which a conversation between a robot and a user is cut
    // (two programs answering each other); 0: no limit.
    std::atomic<std::uint16_t> ConversationLimit{20};
    // Seconds a sender is ignored after one of their messages ran the script to its time limit;
    // 0: never.
    std::atomic<std::uint16_t> SlowSenderBlock{60};
    // Threads that run the script and the plug-in: one works while runs are short, the others
    // serve the other senders while a run takes long. 0 counts as 1.
    std::atomic<std::uint8_t> ScriptWorkers{4};
    // Users kept in memory at most; past it, the least recently seen are saved and forgotten.
    // 0: no limit.
    std::atomic<std::uint32_t> UserLimit{100000};
    // 1: the files and folders Vesk creates are readable by the home's group (0640/0750)
    // instead of by the owner alone (0600/0700).
    std::atomic<std::uint8_t> GroupRead{0};
    // A fleet on a PostgreSQL home: seconds an instance's claim on an account lasts unless it is
    // renewed, and seconds between two renewals (rounds). Unused on a SQLite home.
    std::atomic<std::uint16_t> LeaseTime{30};
    std::atomic<std::uint16_t> LeaseRenewal{10};

    // From vesk.conf / the environment; never loaded from or saved to the database, never logged.
    std::string CipherPassPhrase = kDefaultCipherPassPhrase;
    std::string PendingCipherPassPhrase;
    std::string WeatherWsdlUrl = kDefaultWeatherWsdlUrl;
    std::string WeatherNamespace = kDefaultWeatherNamespace;
    // Comma-separated host names for the provider editor's host list.
    std::string ProviderHosts = kDefaultProviderHosts;
    std::string MetricsAddress;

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

// The process-wide settings; created after IMDatabase, destroyed before it.
extern std::unique_ptr<TIMGeneralInfo> IMGeneralInfo;

}  // namespace vesk
