// A generated AIML set for the benchmarks: a start-up file and aiml/*.aiml with the requested
// number of categories. Three quarters of the patterns are plain words, the rest hold "*" or
// "_"; some categories carry a that-pattern or a topic. Templates mix plain text, star, set/get,
// srai, random and condition. Everything is deterministic.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace vesk {
namespace corpus {

// Builds a smaller-featured AIML set and the inputs for it from category numbers, and supplies the
// vocabulary, hash and string helpers that the big corpus reuses. Everything rests on fixed
// remainders of the category number and on a hash without state, so the writer and the input list
// agree without sharing data. PatternWords is the common point: the writer puts its words in upper
// case into the files, Template quotes them in srai, and InputFor turns them into a sentence. The
// inputs fit only a corpus written with the same number of categories.
inline const std::vector<std::string>& Vocabulary() {
    // Built once, and its order is part of the result, because words are chosen by index. The last
    // part changes fastest: index 0 is "ban", 17 is "ben" and 85 is "dan".
    static const std::vector<std::string> words = [] {
        const char* first[] = {"b", "d", "f", "g", "k", "l", "m", "n", "p", "r", "s", "t"};
        const char* vowel[] = {"a", "e", "i", "o", "u"};
        const char* last[] = {"n", "r", "s", "t",  "m",  "l",  "k",  "x", "d",
                              "p", "z", "g", "nd", "rt", "st", "mp", "lk"};
        std::vector<std::string> w;
        for (const char* a : first)
            for (const char* v : vowel)
                for (const char* c : last) w.push_back(std::string(a) + v + c);
        return w;  // 12 * 5 * 17 = 1020 words
    }();
    return words;
}

// Changes only ASCII letters, independent of the locale; wildcards, spaces and digits pass
// through.
inline std::string Upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// Scrambles the number by shifts and a multiplication that wraps modulo 2^64, then returns the low
// 32 bits. It keeps no state, so callers get separate choices by varying the argument. Zero maps
// to zero.
inline std::uint32_t Mix(std::uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdull;
    x ^= x >> 33;
    return static_cast<std::uint32_t>(x);
}

// The pattern words of category i: the first two words make every pattern distinct.
inline std::vector<std::string> PatternWords(std::size_t i) {
    const auto& v = Vocabulary();
    // The pair is i written in base 1020, so it repeats only from i = 1020 * 1020 on. Category
    // 1023 starts with "bat bar", and as 1023 % 12 = 3 it ends in "*".
    std::vector<std::string> words{v[i % v.size()], v[(i / v.size()) % v.size()]};
    std::size_t extra = Mix(i) % 3;
    for (std::size_t k = 0; k < extra; ++k) words.push_back(v[Mix(i * 31 + k) % v.size()]);
    switch (i % 12) {  // a quarter get a wildcard
        case 3:
            words.push_back("*");
            break;
        case 7:
            words.insert(words.begin(), "_");
            break;
        case 11:
            words.insert(words.begin() + 1, "*");
            break;
        default:
            break;
    }
    return words;
}

// Must name the same remainders as the switch in PatternWords; Template relies on it to use star
// only where a wildcard captures something.
inline bool HasWildcard(std::size_t i) {
    return i % 12 == 3 || i % 12 == 7 || i % 12 == 11;
}
// Remainders 1 and 2 modulo 40 keep that-patterns and topics on different categories. Neither can
// be a multiple of 12, so the categories Template names in srai need no context.
inline bool HasThat(std::size_t i) {
    return i % 40 == 1;
}
inline bool HasTopic(std::size_t i) {
    return i % 40 == 2;
}

// The separator goes before each word except the first, so there is no trailing space; an empty
// list gives an empty string.
inline std::string Join(const std::vector<std::string>& words) {
    std::string s;
    for (const auto& w : words) s += (s.empty() ? "" : " ") + w;
    return s;
}

inline std::string Template(std::size_t i) {
    const auto& v = Vocabulary();
    const std::string w = v[Mix(i + 7) % v.size()];
    // Drawn from the hash rather than from i % 12, so template kinds are spread over patterns with
    // and without wildcards.
    switch (Mix(i + 3) % 8) {
        case 0:
        case 1:
            return "The answer is " + w + ".";
        case 2:
            return HasWildcard(i) ? "You said <star/> about " + w + "."
                                  : "Plain reply " + std::to_string(i) + ".";
        case 3:
            return "<think><set name=\"last\">" + w +
                   "</set></think>Remembered <get name=\"last\"/>.";
        case 4: {
            std::size_t target = (i / 12) * 12;  // a plain category
            return "<srai>" + Join(PatternWords(target)) + "</srai>";
        }
        case 5:
            return "<random><li>One " + w + ".</li><li>Two " + w + ".</li><li>Three.</li></random>";
        case 6:
            return "<condition name=\"mood\"><li value=\"happy\">Glad.</li><li value=\"sad\">Sorry."
                   "</li><li>Neutral " +
                   w + ".</li></condition>";
        default:
            return "Hello <get name=\"name\">friend</get>, " + w + " it is.";
    }
}

// Writes home/startup.xml and home/aiml/corpus-NN.aiml with `categories` categories (plus one
// catch-all "*").
inline void WriteAimlCorpus(const std::string& home, std::size_t categories = 100000) {
    namespace fs = std::filesystem;
    fs::create_directories(fs::path(home) / "aiml");
    // The stream is a temporary, so the file is closed at the end of this statement. The comma
    // substitution matters to AimlCorpusInputs, which writes "Well, " in front of some sentences.
    std::ofstream(fs::path(home) / "startup.xml")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<startup><bots>"
           "<bot id=\"bench\" enabled=\"true\"><property name=\"name\" value=\"Bench\"/>"
           "<learn>aiml/*.aiml</learn></bot></bots>"
           "<substitutions><input><substitute find=\" i'm \" replace=\" i am \"/>"
           "<substitute find=\",\" replace=\" \"/></input></substitutions>"
           "<sentence-splitters><splitter value=\".\"/><splitter value=\"!\"/>"
           "<splitter value=\"?\"/></sentence-splitters></startup>\n";
    const std::size_t perFile = 5000;
    // The default 100000 categories give 20 files, 00 to 19. With zero categories the loop does
    // not run, and the catch-all is not written either.
    for (std::size_t file = 0; file * perFile < categories; ++file) {
        std::string name = std::to_string(file);
        if (name.size() < 2) name = "0" + name;
        std::ofstream out(fs::path(home) / "aiml" / ("corpus-" + name + ".aiml"));
        out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<aiml version=\"1.0\">\n";
        if (file == 0)
            out << "<category><pattern>*</pattern><template>I hear you.</template></category>\n";
        for (std::size_t i = file * perFile; i < categories && i < (file + 1) * perFile; ++i) {
            const auto& v = Vocabulary();
            // Each topic category has a topic element of its own, closed right after it. The names
            // come from the first seven words of the vocabulary.
            if (HasTopic(i)) out << "<topic name=\"" << Upper(v[i % 7]) << "\">";
            out << "<category>\n  <pattern>" << Upper(Join(PatternWords(i))) << "</pattern>\n";
            if (HasThat(i)) out << "  <that>" << Upper(v[Mix(i) % v.size()]) << " *</that>\n";
            out << "  <template>" << Template(i) << "</template>\n</category>\n";
            if (HasTopic(i)) out << "</topic>\n";
        }
        out << "</aiml>\n";
    }
}

// An input that matches category i (wildcards filled with words).
inline std::string InputFor(std::size_t i) {
    // Words stay in the lower case of the vocabulary while the files hold them in upper case, so a
    // match depends on the engine ignoring case.
    std::string s;
    std::size_t filler = 0;
    for (const auto& w : PatternWords(i)) {
        if (!s.empty()) s += ' ';
        if (w == "*" || w == "_") {
            s += filler++ % 2 ? "very much indeed" : "something";
        } else {
            s += w;
        }
    }
    return s;
}

// A mixed list of inputs for a corpus of `categories`: plain and wildcard matches, sentences
// with punctuation, and inputs that only the catch-all answers.
inline std::vector<std::string> AimlCorpusInputs(std::size_t n = 200,
                                                 std::size_t categories = 100000) {
    std::vector<std::string> inputs;
    const auto& v = Vocabulary();
    for (std::size_t k = 0; inputs.size() < n; ++k) {
        // The number of categories must not be zero, because it is the divisor here.
        std::size_t i = Mix(k * 977 + 13) % categories;
        switch (k % 5) {
            case 0:
            case 1:
                inputs.push_back(InputFor(i));
                break;
            case 2:
                // Moves to remainder 3 in the same group of twelve, a pattern ending in "*": i =
                // 50 becomes 51. Category 3 stands in when that number is past the end.
                inputs.push_back(InputFor(i - i % 12 + 3 < categories ? i - i % 12 + 3 : 3));
                break;
            case 3:
                inputs.push_back("Well, " +
                                 InputFor(i - i % 12 + 7 < categories ? i - i % 12 + 7 : 7) + "!");
                break;
            default:
                // No vocabulary word starts with z or equals "here", so patterns that begin or end
                // with a vocabulary word cannot match this line.
                inputs.push_back("zzz " + v[Mix(k) % v.size()] + " qqq unknown words here");
                break;
        }
    }
    return inputs;
}

}  // namespace corpus

using corpus::AimlCorpusInputs;
using corpus::WriteAimlCorpus;

}  // namespace vesk
