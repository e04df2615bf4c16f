#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vesk {

// The named word sets of a bot ("<set>NAME</set>" in patterns). A member may have several
// words; names and words compare without regard to case.
class TAISets {
  public:
    // Adds members to the set NAME (created on first use); an empty member is ignored.
    void Add(std::string_view name, const std::vector<std::vector<std::string>>& members);
    // Whether the bot has the set, from a file or built in.
    bool Has(std::string_view name) const;
    // The number of members of a set (0 for an unknown set).
    std::size_t Size(std::string_view name) const;
    // Whether a phrase (words one blank apart) is a member of the set.
    bool Contains(std::string_view name, std::string_view phrase) const;
    // The word counts of the members that the words from 'from' on begin with (at most
    // 'limit' words taken), longest first, into 'lengths'.
    void MemberLengths(std::string_view name, const std::vector<std::string_view>& words,
                       std::size_t from, std::size_t limit,
                       std::vector<std::size_t>& lengths) const;
    std::size_t Count() const { return Sets.size(); }

  private:
    struct TSet {
        // Members by their first folded word, each as its folded words, longest first.
        std::unordered_map<std::string, std::vector<std::vector<std::string>>> ByFirst;
        std::size_t Members = 0;
    };
    const TSet* Find(std::string_view name) const;
    std::unordered_map<std::string, TSet> Sets;  // by folded name
};

// The named maps of a bot ("<map name=...>key</map>" in templates): keys compare without
// regard to case.
class TAIMaps {
  public:
    // Adds pairs to the map NAME (created on first use); a key already there keeps its value.
    void Add(std::string_view name, const std::vector<std::pair<std::string, std::string>>& pairs);
    // Whether the bot has the map, from a file or built in.
    bool Has(std::string_view name) const;
    // The value of a key; false when the map or the key is unknown.
    bool Get(std::string_view name, std::string_view key, std::string& value) const;
    std::size_t Count() const { return Maps.size(); }

  private:
    std::unordered_map<std::string, std::unordered_map<std::string, std::string>> Maps;
};

// The sets and maps a bot has without a file: the set "number" (a decimal number: digits, a
// sign and one decimal point allowed) and the maps "successor" and "predecessor" (a whole number
// plus or minus one), "plural" and "singular" (English nouns, the last word of a phrase).
bool IsNumberWord(std::string_view word);
bool IsBuiltinSet(std::string_view name);
bool IsBuiltinMap(std::string_view name);
// False when the key has no value (successor of a word that is no number).
bool BuiltinMapValue(std::string_view name, std::string_view key, std::string& value);

}  // namespace vesk
