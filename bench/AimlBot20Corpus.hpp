// An AIML 2.0 bot folder generated in the hosted platforms' layout: categories spread over 10
// files with sets, zero-or-more wildcards, priority words, srai and map lookups; 50 sets of 40
// members (a fifth of them two words) and 50 maps, as JSON. Deterministic.
#pragma once

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace vesk {
namespace bot20corpus {

namespace fs = std::filesystem;

// Builds a bot folder on disk and hands back matching user lines. One generator with a fixed seed
// supplies every random choice, so the order of the draws decides the output and an extra draw
// changes whatever follows it. The vocabulary comes first, then the sets, then maps keyed by the
// set members, and last the categories, which refer to sets and maps by number.
inline constexpr int kSets = 50, kMaps = 50, kMembers = 40, kInputs = 1000;

inline std::string Word(std::mt19937& rng) {
    static const char* const parts[] = {"ka", "lo", "mi", "ru", "te", "sa", "no", "vi",
                                        "pe", "da", "zu", "fo", "ri", "gu", "ne", "bo"};
    std::string w;
    // Two or three syllables of two letters give words of 4 to 6 letters. Repeats are possible, so
    // the vocabulary can hold the same word twice.
    const int n = 2 + static_cast<int>(rng() % 2);
    for (int i = 0; i < n; ++i) w += parts[rng() % 16];
    return w;
}

inline std::string Upper(std::string s) {
    // toupper is undefined for negative values, which a plain char can hold, hence the cast to
    // unsigned char first.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Writes the folder (aiml/, sets/, maps/, substitutions/, system/) into dir, which must exist,
// with that many categories; returns 1,000 user lines that reach them.
inline std::vector<std::string> WriteBot20(const fs::path& Dir, int categories) {
    std::vector<std::string> Inputs;
    for (const char* sub : {"aiml", "sets", "maps", "substitutions", "system"})
        fs::create_directories(Dir / sub);
    std::mt19937 rng(20);
    std::vector<std::string> vocabulary;
    for (int i = 0; i < 3000; ++i) vocabulary.push_back(Word(rng));
    auto pick = [&] { return vocabulary[rng() % vocabulary.size()]; };
    std::vector<std::vector<std::string>> sets(kSets);
    for (int s = 0; s < kSets; ++s) {
        std::ofstream out(Dir / "sets" / ("set" + std::to_string(s) + ".set"));
        out << "[";
        for (int m = 0; m < kMembers; ++m) {
            std::string member = pick();
            out << (m ? "," : "") << "[\"" << member << "\"";
            // Members 0, 5, ... 35 get a second word, 8 of the 40. The file lists the two words as
            // separate JSON strings, while sets keeps them joined by a blank for the map keys and
            // the user lines.
            if (m % 5 == 0) {
                const std::string second = pick();
                out << ",\"" << second << "\"";
                member += " " + second;
            }
            out << "]";
            sets[s].push_back(member);
        }
        out << "]\n";
    }
    for (int m = 0; m < kMaps; ++m) {
        std::ofstream out(Dir / "maps" / ("map" + std::to_string(m) + ".map"));
        out << "[";
        // Map m has the members of set m as its keys, so a template that looks up a matched member
        // of set s in map s finds an entry.
        for (int k = 0; k < kMembers; ++k)
            out << (k ? "," : "") << "[\"" << sets[m % kSets][k] << "\",\"" << pick() << "\"]";
        out << "]\n";
    }
    std::ofstream(Dir / "system" / "bot.properties") << "[[\"name\",\"Bench\"]]\n";
    std::ofstream(Dir / "substitutions" / "normal.substitution")
        << "[[\" u \",\" you \"],[\" r \",\" are \"]]\n";
    std::ofstream files[10];
    for (int f = 0; f < 10; ++f) {
        files[f].open(Dir / "aiml" / ("bot-" + std::to_string(f) + ".aiml"));
        files[f] << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<aiml version=\"2.0\">\n";
    }
    for (int c = 0; c < categories; ++c) {
        // These five draws are made for every category, even where the shape leaves some unused,
        // so a change to one shape does not shift the words of later categories.
        const std::string a = pick(), b = pick(), d = pick();
        const int s = static_cast<int>(rng() % kSets);
        const std::string member = sets[s][rng() % kMembers];
        std::string pat, tmpl, input;
        switch (c % 10) {
            case 0:
            case 1:
            case 2:
            case 3:
                pat = Upper(a + " " + b + " " + d);
                tmpl = "Plain " + a + ".";
                input = a + " " + b + " " + d;
                break;
            case 4:
            case 5:
                pat = Upper(a) + " <set>set" + std::to_string(s) + "</set> " + Upper(b);
                tmpl = "<map name=\"map" + std::to_string(s) + "\"><star/></map> it is.";
                input = a + " " + member + " " + b;
                break;
            case 6:
                pat = "^ " + Upper(a + " " + b);
                tmpl = "Caret <star/>.";
                input = "well " + a + " " + b;
                break;
            // The input has nothing between the two words, so this shape tests "#" matching zero
            // words; the "^" shape above matches one, "well".
            case 7:
                pat = Upper(a) + " # " + Upper(b);
                tmpl = "Hash <star/>.";
                input = a + " " + b;
                break;
            case 8:
                pat = "$" + Upper(a) + " " + Upper(b) + " *";
                tmpl = "<bot name=\"name\"/> says <star/>.";
                input = a + " " + b + " and more words";
                break;
            default:
                // A word of its own: "_" comes before every exact word.
                pat = "_ " + Upper(a) + "X";
                tmpl = "<srai>" + a + " " + b + " " + d + "</srai>";
                // No syllable contains an x, so a word such as "kalox" can't equal a vocabulary
                // word.
                input = "so " + a + "x";
                break;
        }
        files[c % 10] << "<category><pattern>" << pat << "</pattern><template>" << tmpl
                      << "</template></category>\n";
        // Both counts rise together, so the first 1,000 categories give one line each: 400 plain,
        // 200 with a set and 100 of each other shape.
        if (Inputs.size() < kInputs && c % 10 == static_cast<int>(Inputs.size() % 10))
            Inputs.push_back(input);
    }
    // The catch-all answers whatever no other pattern matches, and its fixed text makes such
    // replies countable.
    files[0] << "<category><pattern>*</pattern><template>Default.</template></category>\n";
    for (auto& f : files) f << "</aiml>\n";
    while (Inputs.size() < kInputs) Inputs.push_back(pick() + " " + pick());
    // With fewer than 1,000 categories the list has been topped up with random word pairs: 300
    // categories leave 700 of them. The streams close on return, which writes out what they still
    // buffer.
    return Inputs;
}

}  // namespace bot20corpus
}  // namespace vesk
