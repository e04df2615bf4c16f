// The sets and maps every bot folder has without a file of its own: the set "number" and the
// maps "successor", "predecessor", "singular" and "plural". A folder's own file of the same
// name wins.

#include <array>
#include <charconv>
#include <climits>
#include <string>
#include <string_view>

#include "aiml/f_AISets.hpp"
#include "storage/TextCase.hpp"

namespace vesk {

namespace {

// One noun in both forms. PluralOf searches by One and SingularOf by Many, so a single row serves
// both directions.
struct TIrregular {
    std::string_view One, Many;
};

// Nouns whose plural no rule below makes, and nouns that stay the same.
constexpr std::array<TIrregular, 18> Irregulars = {{{"man", "men"},
                                                    {"woman", "women"},
                                                    {"child", "children"},
                                                    {"person", "people"},
                                                    {"mouse", "mice"},
                                                    {"goose", "geese"},
                                                    {"tooth", "teeth"},
                                                    {"foot", "feet"},
                                                    {"ox", "oxen"},
                                                    {"die", "dice"},
                                                    {"sheep", "sheep"},
                                                    {"fish", "fish"},
                                                    {"deer", "deer"},
                                                    {"series", "series"},
                                                    {"species", "species"},
                                                    {"news", "news"},
                                                    {"cactus", "cacti"},
                                                    {"crisis", "crises"}}};
// "f" and "fe" nouns whose plural ends in "ves" (the others take "s": roofs, chiefs).
constexpr std::array<std::string_view, 12> VesNouns = {"leaf", "loaf",  "wolf",  "half",
                                                       "calf", "shelf", "thief", "elf",
                                                       "life", "knife", "wife",  "scarf"};
// "o" nouns whose plural takes "es" (the others take "s": photos, pianos).
constexpr std::array<std::string_view, 7> OesNouns = {"potato", "tomato",  "hero",   "echo",
                                                      "veto",   "torpedo", "volcano"};

// Knows lower-case letters only, which is enough because LastWordBy lower-cases the word before a
// rule sees it.
bool IsVowel(char c) {
    return c == 'a' || c == 'e' || c == 'i' || c == 'o' || c == 'u';
}

// Exact comparison, so the word must already be in lower case like the lists.
template <std::size_t N>
bool OneOf(const std::array<std::string_view, N>& list, std::string_view word) {
    for (std::string_view w : list)
        if (w == word) return true;
    return false;
}

// Expects a lower-case word. The exception lists come first because the general endings below
// would also accept those words: "wolf" would become "wolfs" and "hero" would become "heros".
std::string PluralOf(const std::string& w) {
    for (const auto& [one, many] : Irregulars)
        if (w == one) return std::string(many);
    // Drops "fe" or "f" before adding "ves": "knife" loses two letters and gives "knives", "leaf"
    // loses one and gives "leaves".
    if (OneOf(VesNouns, w)) return w.substr(0, w.size() - (w.back() == 'e' ? 2 : 1)) + "ves";
    if (OneOf(OesNouns, w)) return w + "es";
    const std::size_t n = w.size();
    // A consonant before the "y" is required: "city" gives "cities", while "day" falls through to
    // "days". The length test protects the look at the letter before.
    if (n > 1 && w[n - 1] == 'y' && !IsVowel(w[n - 2])) return w.substr(0, n - 1) + "ies";
    if (w.ends_with("s") || w.ends_with("x") || w.ends_with("z") || w.ends_with("ch") ||
        w.ends_with("sh"))
        return w + "es";
    return w + "s";
}

// The reverse of PluralOf, again for a lower-case word and with the lists ahead of the endings. A
// word that no rule recognises as a plural comes back unchanged.
std::string SingularOf(const std::string& w) {
    for (const auto& [one, many] : Irregulars)
        if (w == many) return std::string(one);
    // Rebuilds each listed plural and compares: "wolf" gives the stem "wol", so "wolves" matches.
    // The plain "s" rule would leave "wolve".
    for (std::string_view one : VesNouns) {
        const std::string stem(one.substr(0, one.size() - (one.back() == 'e' ? 2 : 1)));
        if (w == stem + "ves") return std::string(one);
    }
    // Needed ahead of the plain "s" rule, which would turn "potatoes" into "potatoe".
    for (std::string_view one : OesNouns)
        if (w == std::string(one) + "es") return std::string(one);
    const std::size_t n = w.size();
    if (n > 3 && w.ends_with("ies")) return w.substr(0, n - 3) + "y";
    // Takes off "es" where the ending shows it was added: "boxes" gives "box" and "glasses" gives
    // "glass". A single "s" before "es" is not listed, so "roses" goes to the next rule and gives
    // "rose".
    if (n > 3 && (w.ends_with("sses") || w.ends_with("xes") || w.ends_with("zes") ||
                  w.ends_with("ches") || w.ends_with("shes")))
        return w.substr(0, n - 2);
    // Words in "ss" or "us" are taken as singular already, so "glass" and "bus" keep their last
    // letter.
    if (n > 1 && w.ends_with("s") && !w.ends_with("ss") && !w.ends_with("us"))
        return w.substr(0, n - 1);
    return w;
}

// The new word written in the letter case of the old one (all capitals, a capital first, or
// as the rules wrote it).
std::string InCaseOf(std::string_view old, const std::string& word) {
    // With the new word "dogs", an old "DOG" gives "DOGS", "Dog" gives "Dogs" and "dog" leaves it
    // as it is. The comparison with the lower form keeps text without letter case, such as digits,
    // from counting as capitals.
    const std::string upper = Utf8Upper(old), lower = Utf8Lower(old);
    if (old == upper && old != lower) return Utf8Upper(word);
    if (!old.empty() && old.substr(0, 1) == upper.substr(0, 1) && old != lower)
        return Utf8Upper(word.substr(0, 1)) + word.substr(1);
    return word;
}

// Applies a noun rule to the last word of a phrase ("guinea pig" to "guinea pigs").
std::string LastWordBy(std::string_view phrase, std::string (*rule)(const std::string&)) {
    // The head keeps its trailing space, so the parts join without adding one. "Guinea Pig" splits
    // into "Guinea " and "Pig"; the rule sees "pig", returns "pigs", and InCaseOf makes it "Pigs".
    const std::size_t cut = phrase.find_last_of(' ');
    const std::string_view head =
        cut == std::string_view::npos ? std::string_view() : phrase.substr(0, cut + 1);
    const std::string_view last = cut == std::string_view::npos ? phrase : phrase.substr(cut + 1);
    return std::string(head) + InCaseOf(last, rule(Utf8Lower(last)));
}

// Accepts the text only if all of it is one number that fits a long long, so "12a" and "1.5" fail.
// The plus sign is stepped over by hand because from_chars does not take one.
bool WholeNumber(std::string_view text, long long& value) {
    const char* first = text.data();
    const char* last = first + text.size();
    if (first != last && *first == '+') ++first;
    auto [end, ec] = std::from_chars(first, last, value);
    return first != last && ec == std::errc() && end == last;
}

}  // namespace

// Accepts an optional sign, digits and at most one decimal point with digits on both sides. The
// variable point holds the number of digits before the point, so zero can mean that none was seen.
// "3.14" ends with point 1 and digits 3 and passes; "5." ends with 1 and 1 and fails; ".5" fails
// at its first character.
bool IsNumberWord(std::string_view word) {
    std::size_t i = 0;
    if (i < word.size() && (word[i] == '-' || word[i] == '+')) ++i;
    std::size_t digits = 0, point = 0;
    for (; i < word.size(); ++i) {
        const char c = word[i];
        if (c >= '0' && c <= '9') {
            ++digits;
        } else if (c == '.' && digits > 0 && point == 0) {
            point = digits;
        } else {
            return false;
        }
    }
    return digits > 0 && (point == 0 || digits > point);
}

bool IsBuiltinSet(std::string_view name) {
    return Utf8Fold(name) == "number";
}

// These names must stay in step with the branches of BuiltinMapValue, which does its own
// comparison.
bool IsBuiltinMap(std::string_view name) {
    const std::string n = Utf8Fold(name);
    return n == "successor" || n == "predecessor" || n == "singular" || n == "plural";
}

// Returns false and leaves value untouched for an unknown map, a blank key, or a key the number
// maps cannot step.
bool BuiltinMapValue(std::string_view name, std::string_view key, std::string& value) {
    const std::string n = Utf8Fold(name);
    const std::string_view k = TrimControl(key);
    if (k.empty()) return false;
    if (n == "successor" || n == "predecessor") {
        long long number = 0;
        if (!WholeNumber(k, number)) return false;
        const long long step = n == "successor" ? 1 : -1;
        // Stepping past either end of long long would be undefined behaviour, so the two limits
        // have no successor or predecessor. Otherwise "41" gives "42", and the predecessor of "0"
        // is "-1".
        if ((step > 0 && number == LLONG_MAX) || (step < 0 && number == LLONG_MIN)) return false;
        value = std::to_string(number + step);
        return true;
    }
    if (n == "plural") {
        value = LastWordBy(k, PluralOf);
        return true;
    }
    if (n == "singular") {
        value = LastWordBy(k, SingularOf);
        return true;
    }
    return false;
}

}  // namespace vesk
