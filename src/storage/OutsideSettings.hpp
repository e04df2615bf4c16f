#pragma once

#include <cstdint>
#include <string>

namespace vesk {

// <home>vesk.conf: the settings kept outside the database.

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

}  // namespace vesk
