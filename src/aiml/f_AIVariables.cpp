#include "aiml/f_AIVariables.hpp"

#include <charconv>

#include "storage/TextCase.hpp"

namespace vesk {

namespace {

bool IsAsciiText(std::string_view text) {
    for (unsigned char c : text)
        if (c >= 0x80) return false;
    return true;
}

bool SameAsciiFolded(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Index of the line whose name equals name (case-insensitive), or -1. Two ASCII names compare
// in place; only a name with other characters is folded.
long FindName(const TStringList& list, std::string_view name) {
    const bool keyAscii = IsAsciiText(name);
    std::string key;
    for (std::size_t i = 0; i < list.size(); ++i) {
        std::string_view line = list[i];
        std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view n = line.substr(0, eq);
        if (keyAscii && IsAsciiText(n)) {
            if (SameAsciiFolded(n, name)) return static_cast<long>(i);
            continue;
        }
        if (n == name) return static_cast<long>(i);
        if (key.empty()) key = Utf8Fold(name);
        if (Utf8Fold(n) == key) return static_cast<long>(i);
    }
    return -1;
}

}  // namespace

std::string TAIMemory::IndexedKey(std::string_view name, int index) {
    std::string key(name);
    key.push_back('[');
    if (index >= 0 && index < 10)
        key.push_back(static_cast<char>('0' + index));  // nearly every key: no number formatting
    else
        key += std::to_string(index);
    key.push_back(']');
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
    // A value is one line of the stored list: line breaks become spaces, or the list would
    // split it into stray lines when it is saved and read back.
    std::string line;
    line.reserve(name.size() + 1 + value.size());
    line.append(name).push_back('=');
    for (std::size_t k = 0; k < value.size();) {
        const std::size_t brk = value.find_first_of("\r\n", k);
        line.append(value.substr(k, brk == std::string_view::npos ? brk : brk - k));
        if (brk == std::string_view::npos) break;
        k = brk + (value[brk] == '\r' && brk + 1 < value.size() && value[brk + 1] == '\n' ? 2 : 1);
        line += ' ';
    }
    if (i >= 0)
        list[static_cast<std::size_t>(i)] = std::move(line);
    else
        list.push_back(std::move(line));
}

void TAIMemory::SetVar(std::string_view name, std::string_view value) {
    SetIndexedVar(name, 0, value);
}

void TAIMemory::SetIndexedVar(std::string_view name, int index, std::string_view value) {
    if (!Vars) return;
    // Stored with the user: a user who can make a template keep their words must not make the
    // user's row grow without end.
    value = value.substr(0, Utf8Cut(value, kPredicateValueLimit));
    SetListValue(*Vars, IndexedKey(name, index), value);
}

std::string TAIMemory::GetVar(std::string_view name) const {
    return GetIndexedVar(name, 0);
}

std::string TAIMemory::GetIndexedVar(std::string_view name, int index) const {
    if (!Vars) return {};
    return ListValue(*Vars, IndexedKey(name, index));
}

void TAIMemory::SetBotProperty(std::string_view name, std::string_view value) {
    SetListValue(Properties, name, value);
}

std::string TAIMemory::GetBotProperty(std::string_view name) const {
    return ListValue(Properties, name);
}

void TAIMemory::ShiftHistory(std::string_view name, int depth) {
    if (!Vars) return;
    // One pass over the list: the history's lines are renamed in place.
    for (std::size_t i = 0; i < Vars->size();) {
        std::string& line = (*Vars)[i];
        const std::size_t open = name.size();
        if (line.size() <= open + 2 || line[open] != '[' ||
            !SameAsciiFolded(std::string_view(line).substr(0, open), name)) {
            ++i;
            continue;
        }
        const std::size_t close = line.find(']', open);
        int index = 0;
        const auto [end, ec] = std::from_chars(line.data() + open + 1, line.data() + close, index);
        if (close == std::string::npos || ec != std::errc() || end != line.data() + close ||
            close + 1 >= line.size() || line[close + 1] != '=') {
            ++i;
            continue;
        }
        if (index + 1 >= depth) {
            Vars->erase(Vars->begin() + static_cast<long>(i));
            continue;
        }
        line.replace(0, close + 1, IndexedKey(name, index + 1));
        ++i;
    }
}

void TAIMemory::ClearVars() {
    if (Vars) Vars->clear();
}

}  // namespace vesk
