#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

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
    "127.0.0.1, localhost, scs.msg.yahoo.com, scsa.msg.yahoo.com, scsb.msg.yahoo.com, "
    "scsc.msg.yahoo.com";
inline constexpr const char* kConfFileName = "vesk.conf";

// The settings kept outside the database: <home>vesk.conf, each overridden by its environment
// variable (OutsideKeys).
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

    // One line for each unknown section and key of the file, naming it and its line; whoever
    // reads the settings at start tells them.
    std::vector<std::string> Warnings;
};

// One key of vesk.conf: its section, the environment variable that wins over the file, and the
// field its value goes to (a text, a whole number from 0 to 999999999, a flag 0 or 1), or none
// for a key another reader takes (the database URL: DatabaseUrl).
struct TOutsideKey {
    std::string_view Section;
    std::string_view Name;
    std::string_view Environment;  // empty: none
    std::variant<std::monostate, std::string TOutsideSettings::*, std::uint32_t TOutsideSettings::*,
                 bool TOutsideSettings::*>
        Target;
};
// Every key the file may hold. Keys and sections are matched without regard to case; keys
// before any section count as [Vesk].
std::span<const TOutsideKey> OutsideKeys();
// What a key takes, in words ("a whole number from 0 to 999999999", "0 or 1", "a text").
std::string AllowedValues(const TOutsideKey& key);

// A missing file gives the defaults. A line that is no "Key = value", a [Section] or a comment,
// and a value its key does not take, throw std::runtime_error naming the file's line (and the
// key with what it takes); an unknown section or key is only a warning (Warnings).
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
