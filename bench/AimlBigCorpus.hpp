// A generated AIML set shaped like the large public bots: 98,000 categories in 60 files (about
// 11 MB), patterns of 4-5 words on average (73 % plain words, 19 % holding "*", 10 % "_"),
// templates with srai/sr chains of 1-4 steps, star, set, random, think and person, a few
// that-patterns, 7 topic blocks and 720 keys defined twice; and a start-up file with 60 input
// substitutions and 10 pairs each for person, person2 and gender. Deterministic.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "AimlCorpus.hpp"

namespace vesk {
namespace bigcorpus {

// Derives a whole benchmark bot home from category numbers: hash-based predicates on a number
// settle its pattern, context, template kind and srai target, so files and test inputs are
// computed separately and still agree. A category i first maps to a key k. Pattern and
// that-pattern follow k, while topic, kind and template follow i, which gives a repeated key a
// template of its own. WriteBigCorpus builds the srai table once, then writes the files in number
// order. BigCorpusInputs repeats the derivation, so after a change to a predicate or multiplier
// the files must be written again to fit the inputs.
inline constexpr std::size_t Categories = 98000;
inline constexpr std::size_t Files = 60;
// Rounded up so that the files have room for the whole range: (98000 + 59) / 60 = 1634 and 60 *
// 1634 = 98040. The last file holds the remaining 1594.
inline constexpr std::size_t PerFile = (Categories + Files - 1) / Files;

using corpus::Mix;
using corpus::Upper;
using corpus::Vocabulary;

// Leading words of everyday questions and statements; many patterns share them.
inline const std::vector<std::string>& Leads() {
    // Entries are picked by index modulo the size, so adding or reordering leads changes the
    // patterns and that-patterns of many keys.
    static const std::vector<std::string> leads = {
        "WHAT IS",   "WHAT ARE", "DO YOU",     "I AM",     "I DO NOT", "CAN YOU",
        "ARE YOU",   "I LIKE",   "WHO IS",     "TELL ME",  "WHY DO",   "HOW DO",
        "YOU ARE",   "I THINK",  "IS IT",      "WHERE IS", "I WANT",   "DID YOU",
        "HAVE YOU",  "I HAVE",   "WHEN DID",   "IT IS",    "LET US",   "I CANNOT",
        "WOULD YOU", "DO NOT",   "YOU CANNOT", "WHAT DO",  "I WILL",   "THAT IS"};
    return leads;
}

// Drops empty pieces, so leading, trailing or doubled spaces add no words; "I DO NOT" gives three.
// After the last word, end is text.size() and pos moves past it, which ends the loop. Empty text
// gives an empty list.
inline std::vector<std::string> SplitWords(const std::string& text) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find(' ', pos);
        if (end == std::string::npos) end = text.size();
        if (end > pos) out.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return out;
}

// Keys defined twice: the category takes the pattern of the one a file earlier.
inline bool IsDuplicate(std::size_t i) {
    // The lower bound keeps the first file free of duplicates, because KeyOf subtracts PerFile and
    // would wrap below zero there.
    return i >= PerFile && i % 136 == 135;
}
// For example i = 1767 is 136 * 12 + 135, so it takes key 1767 - 1634 = 133. One step is enough:
// 1634 leaves 2 modulo 136, so the key always has remainder 133 and is not a duplicate itself. A
// new PerFile or period must keep this true, since callers apply KeyOf once.
inline std::size_t KeyOf(std::size_t i) {
    return IsDuplicate(i) ? i - PerFile : i;
}

// Shares its hash with HasUnderscore, so the two ranges can be read on one scale: 0-169 star only,
// 170-189 both wildcards, 190-269 underscore only, the rest plain words.
inline bool HasStar(std::size_t k) {
    return Mix(k * 7 + 1) % 1000 < 190;
}
// The argument to Mix must stay the same as in HasStar; otherwise the overlap of 20 in 1000 keys
// with both wildcards is no longer fixed by the bounds.
inline bool HasUnderscore(std::size_t k) {
    std::uint32_t r = Mix(k * 7 + 1) % 1000;
    return r >= 170 && r < 270;
}
// Its own multiplier and offset make this choice separate from the wildcard choice, so a
// that-pattern can go with either sort of pattern. About 16 keys in 1000 have one.
inline bool HasThat(std::size_t k) {
    return Mix(k * 11 + 5) % 1000 < 16;
}
// 7 topic blocks of 40 categories, in files 3, 11, 19, ...
inline bool InTopic(std::size_t i) {
    // Takes the category number, not the key, because a topic is a place in a file. File 59 also
    // has remainder 3 modulo 8, but 59 / 8 = 7 leaves it out.
    std::size_t file = i / PerFile, slot = i % PerFile;
    return file % 8 == 3 && file / 8 < 7 && slot >= 100 && slot < 140;
}
// Meaningful only where InTopic holds. Category 18074 is slot 100 of file 11, and 11 / 8 = 1 gives
// TOPIC1; the block numbers run from 0 to 6.
inline std::string TopicOf(std::size_t i) {
    return "TOPIC" + std::to_string(i / PerFile / 8);
}

// The pattern of key k: an optional lead, two words that make it unique, fillers to 2-7 words
// in all, wildcards placed at the start, the end or the middle.
inline std::vector<std::string> PatternWords(std::size_t k) {
    const auto& v = Vocabulary();
    std::vector<std::string> words;
    // Six keys in ten get a lead. It adds two or three words ahead of the identifying pair.
    if (Mix(k * 3 + 2) % 10 < 6)
        for (auto& w : SplitWords(Leads()[Mix(k * 5 + 3) % Leads().size()])) words.push_back(w);
    // These two words are the digits of k in base 1020, the size of the vocabulary, so the pair
    // differs for keys below 1020 * 1020. Key 1023 gives words 3 and 1, BAT BAR.
    words.push_back(Upper(v[k % v.size()]));
    words.push_back(Upper(v[(k / v.size()) % v.size()]));
    // Counts the lead and the pair but not the wildcards, which are added later. When a three-word
    // lead already makes five words and want is 3, the filler loop adds nothing.
    const std::size_t want = 2 + Mix(k * 17 + 9) % 6;  // 2..7 words
    for (std::size_t f = 0; words.size() < want; ++f)
        words.push_back(Upper(v[Mix(k * 31 + f) % v.size()]));
    // One draw places both wildcards, so a key with both has three layouts: "_" first and "*"
    // last, "_ *" together at the front, or "*" after the first word and "_" last. Inserting at
    // begin() + 1 is valid because at least two words are present.
    const std::uint32_t place = Mix(k * 19 + 4) % 3;
    if (HasStar(k)) {
        if (place == 0)
            words.push_back("*");
        else if (place == 1)
            words.insert(words.begin(), "*");
        else
            words.insert(words.begin() + 1, "*");
    }
    if (HasUnderscore(k)) {
        if (place == 2)
            words.push_back("_");
        else
            words.insert(words.begin(), "_");
    }
    return words;
}

// A user sentence that matches key k (wildcards filled with ordinary words).
inline std::string InputFor(std::size_t k) {
    std::string s;
    // Alternates the fillers so that a pattern with two wildcards gets a one-word and a three-word
    // match: "_ BAT BAR *" becomes "today BAT BAR my old friend". Pattern words stay in upper
    // case.
    std::size_t filler = 0;
    for (const auto& w : PatternWords(k)) {
        if (!s.empty()) s += ' ';
        if (w == "*" || w == "_")
            s += filler++ % 2 ? "my old friend" : "today";
        else
            s += w;
    }
    return s;
}

enum class TKind { Srai, Star, Set, Random, Think, Person, Plain };

// Takes the category number, so a duplicate draws its own kind. The bounds are cumulative per
// thousand: 310 srai, 190 star, 90 set, 80 random, 30 think, 20 person and the remaining 280
// plain. Moving one bound changes the share on both sides of it.
inline TKind KindOf(std::size_t i) {
    std::uint32_t r = Mix(i * 13 + 8) % 1000;
    if (r < 310) return TKind::Srai;
    if (r < 500) return TKind::Star;
    if (r < 590) return TKind::Set;
    if (r < 670) return TKind::Random;
    if (r < 700) return TKind::Think;
    if (r < 720) return TKind::Person;
    return TKind::Plain;
}

// srai chains: a category reduces to an earlier one, so chains end; at most 4 steps.
class TChains {
  public:
    // Goes through the categories in ascending order, because the depth of a target must be final
    // before a later category builds on it. Category 0 is skipped: nothing comes before it, and
    // the modulo by i would divide by zero.
    TChains() : Target(Categories, 0), Depth(Categories, 0) {
        for (std::size_t i = 0; i < Categories; ++i) {
            if (KindOf(i) != TKind::Srai || i == 0) continue;
            // The depth wanted of the target, so the new chain has one step more: want = 2 looks
            // for a target of depth 2 and gives this category depth 3.
            const std::uint8_t want = static_cast<std::uint8_t>(Mix(i * 23 + 1) % 4);  // 0..3
            for (std::uint32_t t = 0; t < 64; ++t) {
                // The modulo by i keeps the target strictly earlier, which rules out cycles.
                std::size_t j = Mix(i * 29 + t) % i;
                // A target must be reachable from its sentence alone. Topic and that-patterns
                // depend on the conversation, and a duplicate shares its pattern with another
                // category.
                if (IsDuplicate(j) || InTopic(j) || HasThat(KeyOf(j))) continue;
                // The first 33 tries insist on the wanted depth; later ones take any target below
                // depth 4, which keeps the limit of four steps. If all 64 fail, Target stays 0 and
                // TemplateOf writes plain text instead.
                if (Depth[j] == want || (t > 32 && Depth[j] < 4)) {
                    // Stored plus one because category 0 is a valid target and 0 already means
                    // none.
                    Target[i] = j + 1;
                    Depth[i] = static_cast<std::uint8_t>(Depth[j] + 1);
                    break;
                }
            }
        }
    }
    // 1 + the category an srai reduces to; 0 when it is not one.
    std::vector<std::size_t> Target;
    // Steps from a category to the end of its chain along Target, 0 when it has no target. A
    // template written as sr reduces the matched words instead, so this number does not describe
    // it.
    std::vector<std::uint8_t> Depth;
};

inline std::string TemplateOf(std::size_t i, const TChains& chains) {
    const auto& v = Vocabulary();
    const std::string w = v[Mix(i + 7) % v.size()];
    const std::size_t k = KeyOf(i);
    // Guards the templates that use star: a pattern without a wildcard captures nothing, so those
    // kinds have a wording without it.
    const bool wild = HasStar(k) || HasUnderscore(k);
    switch (KindOf(i)) {
        case TKind::Srai:
            if (chains.Target[i] == 0) return "Nothing more to say about " + w + ".";
            // A quarter of the srai categories with a wildcard hand on what the wildcard matched
            // and leave their Target unused.
            if (wild && Mix(i) % 4 == 0) return "<sr/>";
            // Target is one-based, hence the subtraction. The sentence comes from InputFor, so
            // wildcards in the target's pattern are already filled with words.
            return "<srai>" + InputFor(KeyOf(chains.Target[i] - 1)) + "</srai>";
        case TKind::Star:
            return wild ? "Why do you say <star/>?" : "Why do you say that, " + w + "?";
        case TKind::Set:
            return wild ? "I will remember <set name=\"it\"><star/></set>."
                        : "Now we talk about <set name=\"topic\">" + w + "</set>.";
        case TKind::Random:
            return "<random><li>Maybe " + w + ".</li><li>I think so, " + w +
                   ".</li><li>Really?</li><li>Tell me more.</li></random>";
        case TKind::Think:
            return "<think><set name=\"mood\">" + w + "</set></think>I see, <get name=\"name\"/>.";
        case TKind::Person:
            return wild ? "You said <person><star/></person>." : "<person/>";
        default:
            return Mix(i) % 3 ? "I am " + w + " and you are <get name=\"name\"/>."
                              : "My name is <bot name=\"name\"/>, I like " + w + ".";
    }
}

inline const std::vector<std::array<const char*, 2>>& InputSubstitutions() {
    // The spaces around both sides limit a pair to whole words and keep the words apart after the
    // replacement. WriteBigCorpus puts the strings into XML attributes as they are, so an entry
    // must not contain a double quote, an ampersand or a less-than sign.
    static const std::vector<std::array<const char*, 2>> pairs = {{" i'm ", " i am "},
                                                                  {" im ", " i am "},
                                                                  {" you're ", " you are "},
                                                                  {" youre ", " you are "},
                                                                  {" don't ", " do not "},
                                                                  {" dont ", " do not "},
                                                                  {" can't ", " cannot "},
                                                                  {" cant ", " cannot "},
                                                                  {" won't ", " will not "},
                                                                  {" wont ", " will not "},
                                                                  {" isn't ", " is not "},
                                                                  {" isnt ", " is not "},
                                                                  {" aren't ", " are not "},
                                                                  {" wasn't ", " was not "},
                                                                  {" weren't ", " were not "},
                                                                  {" doesn't ", " does not "},
                                                                  {" didn't ", " did not "},
                                                                  {" haven't ", " have not "},
                                                                  {" hasn't ", " has not "},
                                                                  {" hadn't ", " had not "},
                                                                  {" wouldn't ", " would not "},
                                                                  {" shouldn't ", " should not "},
                                                                  {" couldn't ", " could not "},
                                                                  {" it's ", " it is "},
                                                                  {" its ", " it is "},
                                                                  {" what's ", " what is "},
                                                                  {" whats ", " what is "},
                                                                  {" who's ", " who is "},
                                                                  {" whos ", " who is "},
                                                                  {" where's ", " where is "},
                                                                  {" how's ", " how is "},
                                                                  {" that's ", " that is "},
                                                                  {" thats ", " that is "},
                                                                  {" there's ", " there is "},
                                                                  {" let's ", " let us "},
                                                                  {" i've ", " i have "},
                                                                  {" you've ", " you have "},
                                                                  {" we've ", " we have "},
                                                                  {" they've ", " they have "},
                                                                  {" i'll ", " i will "},
                                                                  {" you'll ", " you will "},
                                                                  {" we'll ", " we will "},
                                                                  {" i'd ", " i would "},
                                                                  {" you'd ", " you would "},
                                                                  {" they're ", " they are "},
                                                                  {" we're ", " we are "},
                                                                  {" he's ", " he is "},
                                                                  {" she's ", " she is "},
                                                                  {" u ", " you "},
                                                                  {" r ", " are "},
                                                                  {" ur ", " your "},
                                                                  {" y ", " why "},
                                                                  {" pls ", " please "},
                                                                  {" plz ", " please "},
                                                                  {" thx ", " thanks "},
                                                                  {" ok ", " okay "},
                                                                  {" gonna ", " going to "},
                                                                  {" wanna ", " want to "},
                                                                  {" favourite ", " favorite "},
                                                                  {" colour ", " color "}};
    return pairs;
}

// Writes home/startup.xml and home/aiml/big-NN.aiml (plus one catch-all "*" in the first file).
inline void WriteBigCorpus(const std::string& home) {
    namespace fs = std::filesystem;
    fs::create_directories(fs::path(home) / "aiml");
    {
        std::ofstream out(fs::path(home) / "startup.xml");
        out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<startup>\n<bots>\n"
               "<bot id=\"big\" enabled=\"true\">\n<property name=\"name\" value=\"Big\"/>\n"
               "<property name=\"master\" value=\"the operator\"/>\n"
               "<learn>aiml/*.aiml</learn>\n</bot>\n</bots>\n<substitutions>\n<input>\n";
        for (const auto& p : InputSubstitutions())
            out << "<substitute find=\"" << p[0] << "\" replace=\"" << p[1] << "\"/>\n";
        out << "</input>\n";
        const char* person[][2] = {{" i ", " you "},           {" me ", " you "},
                                   {" my ", " your "},         {" mine ", " yours "},
                                   {" am ", " are "},          {" you ", " me "},
                                   {" your ", " my "},         {" yours ", " mine "},
                                   {" myself ", " yourself "}, {" we ", " you "}};
        // The three sections get the same ten pairs.
        for (const char* section : {"person", "person2", "gender"}) {
            out << "<" << section << ">\n";
            for (const auto& p : person)
                out << "<substitute find=\"" << p[0] << "\" replace=\"" << p[1] << "\"/>\n";
            out << "</" << section << ">\n";
        }
        out << "</substitutions>\n<sentence-splitters><splitter value=\".\"/>"
               "<splitter value=\"!\"/><splitter value=\"?\"/></sentence-splitters>\n"
               "</startup>\n";
    }
    // Built once for all files, because an srai may point to a category in any earlier file.
    const TChains chains;
    for (std::size_t file = 0; file < Files; ++file) {
        std::string name = std::to_string(file);
        // Two digits for each file, big-00 to big-59, so that sorting by name keeps the number
        // order.
        if (name.size() < 2) name = "0" + name;
        std::ofstream out(fs::path(home) / "aiml" / ("big-" + name + ".aiml"));
        out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<aiml version=\"1.0.1\">\n"
               "<!-- generated for the benchmarks -->\n";
        if (file == 0)
            out << "<category><pattern>*</pattern><template>I hear you.</template></category>\n";
        bool topicOpen = false;
        // The bound on Categories matters in the last file, which starts at 96406 and ends before
        // its 1634 slots are used up.
        for (std::size_t i = file * PerFile; i < Categories && i < (file + 1) * PerFile; ++i) {
            // The topic element is opened and closed where membership changes. In file 3 it opens
            // before category 5002 and closes before 5042, so the categories after the block are
            // outside the topic again.
            if (InTopic(i) && !topicOpen) {
                out << "<topic name=\"" << TopicOf(i) << "\">\n";
                topicOpen = true;
            } else if (!InTopic(i) && topicOpen) {
                out << "</topic>\n";
                topicOpen = false;
            }
            const std::size_t k = KeyOf(i);
            out << "<category>\n<pattern>" << corpus::Join(PatternWords(k)) << "</pattern>\n";
            // Asked of the key, so a duplicate repeats the that-pattern along with the pattern.
            // The trailing "*" leaves the end of the bot's previous sentence open.
            if (HasThat(k)) out << "<that>" << Leads()[k % Leads().size()] << " *</that>\n";
            // Takes i rather than k, so the two definitions of a key draw their templates
            // separately.
            out << "<template>" << TemplateOf(i, chains) << "</template>\n</category>\n";
        }
        // Needed only if a topic block reaches the last category of a file.
        if (topicOpen) out << "</topic>\n";
        out << "</aiml>\n";
    }
}

// A mixed list of user lines: matching sentences written the way people type them
// (contractions the substitutions undo, lower case, punctuation, two sentences), and lines
// only the catch-all answers.
inline std::vector<std::string> BigCorpusInputs(std::size_t n = 1000) {
    // An opener ending in a full stop becomes a sentence of its own at the splitter. The others
    // run into the matching sentence and put words in front of it.
    static const char* openers[] = {
        "i'm sure ", "don't ask. ", "so ", "", "ok ", "", "you're right. ", "", "it's true: ", ""};
    std::vector<std::string> inputs;
    const auto& v = Vocabulary();
    // Each pass adds exactly one line, so j equals the number of lines so far, and a shorter list
    // is the beginning of a longer one.
    for (std::size_t j = 0; inputs.size() < n; ++j) {
        // The hash picks a start, and the loop below steps forward, wrapping at the end, to a
        // category that needs no topic or previous answer. A category can be picked more than
        // once.
        std::size_t i = Mix(j * 977 + 13) % Categories;
        while (InTopic(i) || HasThat(KeyOf(i))) i = (i + 1) % Categories;
        std::string s = InputFor(KeyOf(i));
        // Lower-cases every second line, leaving the others with upper-case pattern words, so the
        // list exercises both.
        for (char& c : s)
            if (j % 2 && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        // One line in six ignores the chosen category and uses "what's" and "u", which the input
        // substitutions expand. The rest join opener and sentence: j = 1 gives "don't ask. ", the
        // sentence in lower case and a question mark.
        switch (j % 6) {
            case 5:
                inputs.push_back("what's " + v[Mix(j) % v.size()] + " u know " + v[j % v.size()]);
                break;
            default:
                inputs.push_back(openers[j % 10] + s + (j % 3 ? "?" : ""));
                break;
        }
    }
    return inputs;
}

}  // namespace bigcorpus
}  // namespace vesk
