/*
 * Stores word sets and key-value maps under case-folded names, and folds each query the same way
 * before looking it up. Set members are split into words and filed under their first word, longest
 * first, so a caller can learn which member lengths fit at a position without trying the whole
 * set. Map keys are reduced to one folded string. The built-in rules answer where no stored set
 * has the name, or where the stored maps give no value for the key.
 */
#include "aiml/f_AISets.hpp"

#include <algorithm>

#include "storage/TextCase.hpp"

namespace vesk {

namespace {

std::vector<std::string> FoldedWords(std::string_view phrase) {
    std::vector<std::string> words;
    // A run of separators yields no empty words, as a word is kept only when end lies past pos.
    for (std::size_t pos = 0; pos < phrase.size();) {
        std::size_t end = phrase.find_first_of(" \t\r\n", pos);
        if (end == std::string_view::npos) end = phrase.size();
        if (end > pos) words.push_back(Utf8Fold(phrase.substr(pos, end - pos)));
        pos = end + 1;
    }
    return words;
}

}  // namespace

void TAISets::Add(std::string_view name, const std::vector<std::vector<std::string>>& members) {
    TSet& set = Sets[Utf8Fold(name)];
    for (const auto& member : members) {
        std::vector<std::string> words;
        // One part may hold several words: {"New York", "City"} and {"New", "York", "City"} become
        // the same three-word member.
        for (const std::string& part : member)
            for (std::string& w : FoldedWords(part)) words.push_back(std::move(w));
        if (words.empty()) continue;
        auto& list = set.ByFirst[words.front()];
        // Skipping duplicates keeps Members a count of distinct members.
        if (std::find(list.begin(), list.end(), words) != list.end()) continue;
        list.push_back(std::move(words));
        // MemberLengths relies on this order: equal lengths stand together, so comparing with the
        // last length is enough to drop repeats.
        std::stable_sort(list.begin(), list.end(),
                         [](const auto& a, const auto& b) { return a.size() > b.size(); });
        ++set.Members;
    }
}

const TAISets::TSet* TAISets::Find(std::string_view name) const {
    auto it = Sets.find(Utf8Fold(name));
    return it == Sets.end() ? nullptr : &it->second;
}

bool TAISets::Has(std::string_view name) const {
    return Find(name) != nullptr || IsBuiltinSet(name);
}

std::size_t TAISets::Size(std::string_view name) const {
    const TSet* set = Find(name);
    return set ? set->Members : 0;
}

bool TAISets::Contains(std::string_view name, std::string_view phrase) const {
    const TSet* set = Find(name);
    const std::vector<std::string> words = FoldedWords(phrase);
    // A stored set hides the built-in one of its name completely, unlike a stored map, which falls
    // back for keys it lacks.
    if (!set && words.size() == 1 && IsBuiltinSet(name)) return IsNumberWord(words.front());
    if (!set || words.empty()) return false;
    auto it = set->ByFirst.find(words.front());
    return it != set->ByFirst.end() &&
           std::find(it->second.begin(), it->second.end(), words) != it->second.end();
}

void TAISets::MemberLengths(std::string_view name, const std::vector<std::string_view>& words,
                            std::size_t from, std::size_t limit,
                            std::vector<std::size_t>& lengths) const {
    lengths.clear();
    const TSet* set = Find(name);
    if (from >= words.size() || limit == 0) return;
    if (!set) {
        if (IsBuiltinSet(name) && IsNumberWord(words[from])) lengths.push_back(1);
        return;
    }
    auto it = set->ByFirst.find(Utf8Fold(words[from]));
    if (it == set->ByFirst.end()) return;
    for (const auto& member : it->second) {
        // With five words and from at 3, a three-word member is passed over, since 3 + 3 > 5.
        if (member.size() > limit || from + member.size() > words.size()) continue;
        bool same = true;
        // Starts at 1 because the ByFirst lookup has already matched the first word.
        for (std::size_t i = 1; same && i < member.size(); ++i)
            same = Utf8Fold(words[from + i]) == member[i];
        if (same && (lengths.empty() || lengths.back() != member.size()))
            lengths.push_back(member.size());
    }
}

// Keys are phrases: folded, their blanks collapsed.
std::string MapKey(std::string_view key) {
    std::string out;
    for (const std::string& w : FoldedWords(key)) {
        if (!out.empty()) out += ' ';
        out += w;
    }
    return out;
}

void TAIMaps::Add(std::string_view name,
                  const std::vector<std::pair<std::string, std::string>>& pairs) {
    auto& map = Maps[Utf8Fold(name)];
    // Keys that differ only in case or spacing are one key here, and emplace leaves the first
    // value in place.
    for (const auto& [key, value] : pairs) map.emplace(MapKey(key), value);
}

bool TAIMaps::Has(std::string_view name) const {
    return Maps.count(Utf8Fold(name)) != 0 || IsBuiltinMap(name);
}

bool TAIMaps::Get(std::string_view name, std::string_view key, std::string& value) const {
    // A folder's own map of a built-in name wins for the keys it holds; the rule answers the
    // others.
    auto map = Maps.find(Utf8Fold(name));
    if (map == Maps.end()) return BuiltinMapValue(name, key, value);
    auto it = map->second.find(MapKey(key));
    if (it == map->second.end()) return BuiltinMapValue(name, key, value);
    value = it->second;
    return true;
}

}  // namespace vesk
