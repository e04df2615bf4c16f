#include "aiml/f_AIVariables.hpp"

#include <functional>

#include "storage/TextCase.hpp"

namespace vesk {

namespace {

// Whether the name of a line (up to its first '=') folds to key, comparing whole folded texts.
bool SameFoldedName(std::string_view line, std::string_view name, std::string& key) {
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) return false;
    const std::string_view n = line.substr(0, eq);
    if (n == name) return true;
    if (key.empty()) key = Utf8Fold(name);
    return Utf8Fold(n) == key;
}

// Index of the line whose name equals name (case-insensitive), or -1.
long FindName(const TStringList& list, std::string_view name) {
    std::string key;
    const bool ascii = IsAscii(name);
    for (std::size_t i = 0; i < list.size(); ++i) {
        const std::string& line = list[i];
        // A name is nearly always written as it was stored: the same bytes, then the '='
        // (unless the name holds a '=' itself, which no line's name does).
        if (line.size() > name.size() && line[name.size()] == '=' &&
            line.compare(0, name.size(), name) == 0 && name.find('=') == std::string_view::npos)
            return static_cast<long>(i);
        if (!ascii) {
            if (SameFoldedName(line, name, key)) return static_cast<long>(i);
            continue;
        }
        // Folding maps each character alone and an ASCII one to one byte: against an ASCII
        // key, the first ASCII byte that differs settles a line, mostly its first. Only a name
        // with other characters is folded whole.
        std::size_t j = 0;
        bool wide = false;
        for (; j < line.size() && line[j] != '='; ++j) {
            if (static_cast<unsigned char>(line[j]) >= 0x80) {
                wide = true;
                break;
            }
            if (j >= name.size() || AsciiLower(line[j]) != AsciiLower(name[j])) break;
        }
        if (wide ? SameFoldedName(line, name, key)
                 : j < line.size() && line[j] == '=' && j == name.size())
            return static_cast<long>(i);
    }
    return -1;
}

// Whether a view lies in a string's own characters.
bool Inside(std::string_view view, const std::string& text) {
    const std::less<const char*> before;
    return !before(view.data(), text.data()) && before(view.data(), text.data() + text.size());
}

// A "name[index]" key as IndexedKey spells it, made on the stack for the names that fit:
// every predicate read and write makes one.
class TKey {
  public:
    TKey(std::string_view name, int index) {
        if (index < 0 || index > 9 || name.size() + 3 > sizeof(Small)) {
            Long = TAIMemory::IndexedKey(name, index);
            View = Long;
            return;
        }
        name.copy(Small, name.size());
        Small[name.size()] = '[';
        Small[name.size() + 1] = static_cast<char>('0' + index);
        Small[name.size() + 2] = ']';
        View = std::string_view(Small, name.size() + 3);
    }
    TKey(const TKey&) = delete;
    TKey& operator=(const TKey&) = delete;
    std::string_view View;

  private:
    char Small[48];
    std::string Long;
};

}  // namespace

std::string TAIMemory::IndexedKey(std::string_view name, int index) {
    if (index < 0 || index > 9) return std::string(name) + '[' + std::to_string(index) + ']';
    // Nearly every key: made at its size in one go, no number formatting.
    std::string key(name.size() + 3, '[');
    name.copy(key.data(), name.size());
    key[name.size() + 1] = static_cast<char>('0' + index);
    key[name.size() + 2] = ']';
    return key;
}

std::string TAIMemory::ListValue(const TStringList& list, std::string_view name) {
    long i = FindName(list, name);
    if (i < 0) return {};
    const std::string& line = list[static_cast<std::size_t>(i)];
    return line.substr(line.find('=') + 1);
}

void TAIMemory::SetListValue(TStringList& list, std::string_view name, std::string_view value) {
    long i = FindName(list, name);
    if (value.empty()) {
        if (i >= 0) list.erase(list.begin() + i);
        return;
    }
    // A line already there is written again in its own room, unless what is written comes
    // from it.
    std::string fresh;
    const bool inPlace = i >= 0 && !Inside(name, list[static_cast<std::size_t>(i)]) &&
                         !Inside(value, list[static_cast<std::size_t>(i)]);
    std::string& line = inPlace ? list[static_cast<std::size_t>(i)] : fresh;
    // Sized once, then written: a line break (CR, LF or CR LF) becomes one space, or the list
    // would split the value into stray lines when it is saved and read back.
    line.resize(name.size() + 1 + value.size());
    char* w = line.data();
    w += name.copy(w, name.size());
    *w++ = '=';
    std::size_t copied = 0;
    for (std::size_t k = 0; k < value.size(); ++k) {
        const auto c = static_cast<unsigned char>(value[k]);
        if (c > '\r' || (c != '\r' && c != '\n')) continue;  // one comparison for most
        w += value.copy(w, k - copied, copied);
        *w++ = ' ';
        if (c == '\r' && k + 1 < value.size() && value[k + 1] == '\n') ++k;
        copied = k + 1;
    }
    w += value.copy(w, value.size() - copied, copied);
    line.resize(static_cast<std::size_t>(w - line.data()));
    if (inPlace) return;
    if (i >= 0)
        list[static_cast<std::size_t>(i)] = std::move(fresh);
    else
        list.push_back(std::move(fresh));
}

void TAIMemory::SetVar(std::string_view name, std::string_view value) {
    SetIndexedVar(name, 0, value);
}

void TAIMemory::SetIndexedVar(std::string_view name, int index, std::string_view value) {
    if (!Vars) return;
    // Stored with the user: a user who can make a template keep their words must not make the
    // user's row grow without end.
    value = value.substr(0, Utf8Cut(value, kPredicateValueLimit));
    SetListValue(*Vars, TKey(name, index).View, value);
}

std::string TAIMemory::GetVar(std::string_view name) const {
    return GetIndexedVar(name, 0);
}

std::string TAIMemory::GetIndexedVar(std::string_view name, int index) const {
    if (!Vars) return {};
    return ListValue(*Vars, TKey(name, index).View);
}

std::string_view TAIMemory::ViewVar(std::string_view name) const {
    if (!Vars) return {};
    const long i = FindName(*Vars, TKey(name, 0).View);
    if (i < 0) return {};
    const std::string_view line = (*Vars)[static_cast<std::size_t>(i)];
    return line.substr(line.find('=') + 1);
}

void TAIMemory::SetBotProperty(std::string_view name, std::string_view value) {
    SetListValue(Properties, name, value);
}

std::string TAIMemory::GetBotProperty(std::string_view name) const {
    return ListValue(Properties, name);
}

void TAIMemory::PushHistory(std::string_view name, std::string_view value) {
    if (!Vars) return;
    // Every message pushes three: the key and the entry are made in room the thread keeps.
    thread_local std::string key, entry;
    key.assign(name).append(" history");
    // An empty entry still takes its place, so the indexes stay those of the messages.
    entry.resize(value.size() + 1);
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        entry[i] = c == HistorySeparator || c == '\r' || c == '\n' ? ' ' : c;
    }
    entry.back() = HistorySeparator;
    // Edited in place: a message costs one lookup and one insertion, however long the line.
    const long found = FindName(*Vars, key);
    if (found < 0) Vars->push_back(key + "=");
    std::string& line = (*Vars)[found < 0 ? Vars->size() - 1 : static_cast<std::size_t>(found)];
    const std::size_t start = line.find('=') + 1;
    line.insert(start, entry);
    // Cut after the last whole entry that fits both limits.
    std::size_t end = start;
    int entries = 0;
    for (std::size_t at = line.find(HistorySeparator, start); at != std::string::npos;
         at = line.find(HistorySeparator, at + 1)) {
        if (entries == kHistoryDepth || at + 1 - start > kPredicateValueLimit) break;
        end = at + 1;
        ++entries;
    }
    line.resize(end);
}

std::string TAIMemory::HistoryEntry(std::string_view name, int index) const {
    if (!Vars || index < 0) return {};
    const std::string line = ListValue(*Vars, std::string(name) + " history");
    std::size_t begin = 0;
    for (int i = 0; i < index; ++i) {
        begin = line.find(HistorySeparator, begin);
        if (begin == std::string::npos) return {};
        ++begin;
    }
    const std::size_t end = line.find(HistorySeparator, begin);
    if (end == std::string::npos) return {};
    return line.substr(begin, end - begin);
}

std::string TAIMemory::Recent(std::string_view name, int n) const {
    if (n <= 0) return GetIndexedVar(name, 0);
    std::string value = HistoryEntry(name, n - 1);
    return value.empty() ? GetIndexedVar(name, n) : value;
}

void TAIMemory::ClearVars() {
    if (Vars) Vars->clear();
}

}  // namespace vesk
