/*
 * Reads vesk.conf into a settings struct that starts with the defaults, then lets environment
 * variables override it, and can also rewrite one key in the file's text. One table of keys drives
 * matching, conversion, warnings and the environment pass. While inih parses, its line reader and
 * its key handler share one reading state, which gives each message its line number. Unknown names
 * become warnings, while malformed lines and refused values end in an exception. The rewriting
 * works on the text line by line without inih, so comments and the order of lines survive.
 */
#include "storage/OutsideSettings.hpp"

#include <ini.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "storage/TextCase.hpp"

namespace vesk {

namespace {

// Nine digits always fit in 32 bits, so ReadNumber can bound the length of the text instead of
// checking each step for overflow. AllowedValues quotes this limit, so the two must change
// together.
constexpr std::uint32_t kLargestNumber = 999999999;  // nine digits

using S = TOutsideSettings;
// An empty environment name means the key is taken from the file only. The std::monostate entry
// stores nothing here, but it makes [Database] and its Url known, so they cause no warning.
const TOutsideKey kOutsideKeys[] = {
    {"Vesk", "CipherPassPhrase", "VESK_CIPHER_PASSPHRASE", &S::CipherPassPhrase},
    {"Vesk", "PendingCipherPassPhrase", "", &S::PendingCipherPassPhrase},
    {"Vesk", "WeatherWsdlUrl", "VESK_WEATHER_WSDL_URL", &S::WeatherWsdlUrl},
    {"Vesk", "WeatherNamespace", "VESK_WEATHER_NAMESPACE", &S::WeatherNamespace},
    {"Vesk", "ProviderHosts", "VESK_PROVIDER_HOSTS", &S::ProviderHosts},
    {"Vesk", "MetricsAddress", "VESK_METRICS_ADDRESS", &S::MetricsAddress},
    {"Vesk", "AimlSraixUrl", "VESK_AIML_SRAIX_URL", &S::AimlSraixUrl},
    {"Vesk", "AimlSraixTimeout", "VESK_AIML_SRAIX_TIMEOUT", &S::AimlSraixTimeout},
    {"Vesk", "AimlLearnLimit", "VESK_AIML_LEARN_LIMIT", &S::AimlLearnLimit},
    {"Vesk", "LogDebug", "VESK_LOG_DEBUG", &S::LogDebug},
    // Read by DatabaseUrl, which every process asks before anything else.
    {"Database", "Url", "VESK_DATABASE_URL", std::monostate{}},
};

// A whole number of at most nine digits, blanks around allowed.
bool ReadNumber(std::string_view text, std::uint32_t& target) {
    text = TrimControl(text);
    if (text.empty() || text.size() > 9) return false;
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    // Written only once the whole text has passed, so a refused value leaves the earlier one in
    // place.
    target = value;
    return true;
}

// Stores text into key's place; false when it is no value the key takes.
bool Assign(TOutsideSettings& settings, const TOutsideKey& key, std::string_view text) {
    if (auto* member = std::get_if<std::string TOutsideSettings::*>(&key.Target)) {
        settings.*(*member) = std::string(text);
        return true;
    }
    if (auto* member = std::get_if<std::uint32_t TOutsideSettings::*>(&key.Target))
        return ReadNumber(text, settings.*(*member));
    if (auto* member = std::get_if<bool TOutsideSettings::*>(&key.Target)) {
        std::uint32_t on = 0;
        // A flag goes through ReadNumber, so " 1 " and "01" count as on, while "2" and "yes" are
        // refused.
        if (!ReadNumber(text, on) || on > 1) return false;
        settings.*(*member) = on == 1;
    }
    // Also reached by a key without a target: its value is accepted and not stored.
    return true;
}

// Keys before any section count as [Vesk].
bool SameSection(std::string_view section, std::string_view keySection) {
    return Utf8SameText(section.empty() ? std::string_view("Vesk") : section, keySection);
}

const TOutsideKey* FindKey(std::string_view section, std::string_view name) {
    for (const TOutsideKey& key : kOutsideKeys)
        if (SameSection(section, key.Section) && Utf8SameText(key.Name, name)) return &key;
    return nullptr;
}

bool KnownSection(std::string_view section) {
    for (const TOutsideKey& key : kOutsideKeys)
        if (SameSection(section, key.Section)) return true;
    return false;
}

// Letters to change, add or remove to make one word the other, without regard to case.
std::size_t Distance(std::string_view a, std::string_view b) {
    // Edit distance with a single row: before round i, row[j] holds the distance between the first
    // i - 1 letters of a and the first j of b. Letters are compared byte by byte, so a changed
    // UTF-8 letter can count more than once.
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const bool same = std::tolower(static_cast<unsigned char>(a[i - 1])) ==
                              std::tolower(static_cast<unsigned char>(b[j - 1]));
            // row[j] is still from the previous round, row[j - 1] already from this one, and
            // diagonal is the previous round's value at j - 1, saved before it was overwritten.
            // For "ab" against "b" the row goes from 0 1 to 1 1 to 2 1, so the distance is 1.
            const std::size_t next = std::min({row[j] + 1, row[j - 1] + 1, diagonal + !same});
            diagonal = row[j];
            row[j] = next;
        }
    }
    return row[b.size()];
}

// "; did you mean X?" for a name one or two letters away from a key of the section, or a
// word on the section a key of that name belongs to.
std::string Hint(std::string_view section, std::string_view name) {
    // An exact name in another section is tried before similar spellings: Url under [Vesk] is
    // pointed to [Database].
    for (const TOutsideKey& key : kOutsideKeys)
        if (!SameSection(section, key.Section) && Utf8SameText(key.Name, name))
            return "; it belongs in section [" + std::string(key.Section) + "]";
    const TOutsideKey* near = nullptr;
    for (const TOutsideKey& key : kOutsideKeys)
        if (SameSection(section, key.Section) && Distance(key.Name, name) <= 2) {
            if (near) return {};  // two candidates: no guess
            near = &key;
        }
    return near ? "; did you mean " + std::string(near->Name) + "?" : std::string();
}

std::string SectionHint(std::string_view name) {
    for (const std::string_view section : {"Vesk", "Database"})
        if (Distance(section, name) <= 2) return "; did you mean [" + std::string(section) + "]?";
    return {};
}

// One reading of a vesk.conf: the lines are counted as inih asks for them, so the handler
// knows the line of each key.
struct TConfReading {
    TOutsideSettings Settings;
    std::string File;
    std::FILE* Stream = nullptr;
    int Line = 0;
    // False while the rest of a line longer than the buffer is still to come.
    bool AtLineStart = true;
    std::set<std::string> Warned;  // unknown "section\nkey" and sections, told once
    std::string Error;             // the first value that is not allowed
    int ErrorLine = 0;

    void Warn(const std::string& what, const std::string& text) {
        // what is the identity used to drop repeats, text the message shown. A repeated unknown
        // key is thus reported with the line of its first appearance only.
        if (Warned.insert(what).second)
            Settings.Warnings.push_back(File + " line " + std::to_string(Line) + ": " + text);
    }
};

// Stands in for fgets as inih's reader. inih gets the buffer unchanged; the line is only looked at
// on the way, because ConfHandler is called for keys and would not see an unknown section that has
// none.
char* ReadLine(char* buffer, int size, void* user) {
    auto& r = *static_cast<TConfReading*>(user);
    char* got = std::fgets(buffer, size, r.Stream);
    if (!got) return nullptr;
    // Kept before AtLineStart is updated for the next call. A long line arrives in several pieces,
    // and only the first may raise the line number or be taken for a header.
    const bool lineStart = r.AtLineStart;
    if (lineStart) ++r.Line;
    const std::size_t length = std::strlen(got);
    r.AtLineStart = length > 0 && got[length - 1] == '\n';
    if (!lineStart) return got;
    std::string_view text(got, length);
    // A UTF-8 byte order mark would hide a header on the first line. Only the local view skips it.
    if (r.Line == 1 && text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    // find_first_not_of gives npos when there are only blanks; the minimum turns that into the
    // whole length, which remove_prefix needs to stay in range.
    text.remove_prefix(std::min(text.find_first_not_of(" \t"), text.size()));
    if (text.starts_with('[')) {
        const std::string name(TrimControl(text.substr(1, text.find(']') - 1)));
        if (text.find(']') != std::string_view::npos && !KnownSection(name))
            r.Warn("[" + Utf8Lower(name),
                   "unknown section [" + name + "]; its keys are ignored" + SectionHint(name));
    }
    return got;
}

// Returns 1 to accept a line and 0 to refuse it, as inih expects. Unknown names return 1, so they
// stay warnings.
int ConfHandler(void* user, const char* section, const char* name, const char* value) {
    auto& r = *static_cast<TConfReading*>(user);
    if (!KnownSection(section)) return 1;  // told once at its header
    const TOutsideKey* key = FindKey(section, name);
    if (!key) {
        // Keys before any header are named as [Vesk], so the same unknown key there and under the
        // real header is told once.
        const std::string where = *section ? std::string(section) : "Vesk";
        r.Warn(Utf8Lower(where) + "\n" + Utf8Lower(name),
               "unknown key " + std::string(name) + " in section [" + where + "]; it is ignored" +
                   Hint(section, name));
        return 1;
    }
    if (Assign(r.Settings, *key, value)) {
        // Tells a phrase written in the file from the default, even when both texts are equal.
        // RequireConfiguredPassPhrase and ChangePassPhrase depend on it.
        if (key->Name == "CipherPassPhrase") r.Settings.CipherPassPhraseInFile = true;
        return 1;
    }
    // Parsing may go on after a refused value, so only the first is kept, with its line for the
    // comparison in ReadOutsideSettings.
    if (r.Error.empty()) {
        r.Error = r.File + " line " + std::to_string(r.Line) + ": " + std::string(key->Name) +
                  " must be " + AllowedValues(*key);
        r.ErrorLine = r.Line;
    }
    return 0;
}

}  // namespace

std::span<const TOutsideKey> OutsideKeys() {
    return kOutsideKeys;
}

std::string AllowedValues(const TOutsideKey& key) {
    if (std::holds_alternative<std::uint32_t TOutsideSettings::*>(key.Target))
        return "a whole number from 0 to " + std::to_string(kLargestNumber);
    if (std::holds_alternative<bool TOutsideSettings::*>(key.Target)) return "0 or 1";
    return "a text";
}

std::string ConfFile(const std::string& home) {
    std::string file = home;
    // An empty home stays empty, giving a path relative to the working directory instead of one at
    // the root.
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
        // Used below as the index into found. With the mark removed, "; LogDebug = 0" is
        // recognised as the sample line of LogDebug.
        const bool commented = !text.empty() && (text.front() == ';' || text.front() == '#');
        if (commented) text.remove_prefix(1);
        const auto eq = text.find_first_of("=:");
        if (!ours || eq == std::string_view::npos) continue;
        std::string name(TrimControl(text.substr(0, eq)));
        if (Utf8SameText(name, key) && !found[commented]) found[commented] = i;
    }
    const std::string line = key + " = " + value;
    // An active line is preferred, since replacing the sample would leave two active lines. With
    // neither, the new line brings its own [Vesk] header, because the text may end inside another
    // section.
    if (found[0])
        lines[*found[0]] = line;
    else if (found[1])
        lines[*found[1]] = line;
    else
        lines.insert(lines.end(), {"", "[Vesk]", line});
    std::string text;
    // getline removed the line ends, so each is put back; a last line that had none gains one.
    for (const auto& l : lines) text += l + "\n";
    return text;
}

TOutsideSettings ReadOutsideSettings(const std::string& home) {
    TConfReading reading;
    reading.File = ConfFile(home);
    const std::string& file = reading.File;
    // A folder in its place would read as an empty file and give the built-in pass phrase.
    if (struct stat st{}; ::stat(file.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        throw std::runtime_error(file + " is not a file");
    reading.Stream = std::fopen(file.c_str(), "r");
    if (reading.Stream) {
        // ReadLine and ConfHandler get the same reading, so Line is that of the key being handled.
        // Values are checked here, before the environment is looked at, so a bad value in the file
        // throws even if a variable would override it.
        const int rc = ini_parse_stream(ReadLine, &reading, ConfHandler, &reading);
        std::fclose(reading.Stream);
        if (rc == -2) throw std::runtime_error(file + ": out of memory");
        if (rc > 0 && (reading.Error.empty() || rc < reading.ErrorLine))
            throw std::runtime_error(file + " line " + std::to_string(rc) +
                                     ": not a \"Key = value\" line, a [Section] or a comment");
        if (!reading.Error.empty()) throw std::runtime_error(reading.Error);
    } else if (errno != ENOENT) {
        // A file that exists but cannot be read must not quietly give the default pass phrase.
        throw std::runtime_error("Cannot read " + file + ": " + std::strerror(errno));
    }
    TOutsideSettings& settings = reading.Settings;
    // Runs after the file so that the environment wins.
    for (const TOutsideKey& key : kOutsideKeys) {
        if (key.Environment.empty() || std::holds_alternative<std::monostate>(key.Target)) continue;
        const std::string variable(key.Environment);
        const char* value = std::getenv(variable.c_str());
        // A variable set to nothing counts as unset, so it cannot blank out a value from the file.
        if (!value || !*value) continue;
        if (!Assign(settings, key, value))
            throw std::runtime_error(variable + " must be " + AllowedValues(key));
    }
    // settings is a reference into reading, so without std::move the return would copy the struct.
    return std::move(settings);
}

}  // namespace vesk
