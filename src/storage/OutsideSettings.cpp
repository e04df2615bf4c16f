#include "storage/OutsideSettings.hpp"

#include <ini.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "storage/TextCase.hpp"

namespace vesk {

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

}  // namespace vesk
