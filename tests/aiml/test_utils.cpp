#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "aiml/f_AINormalizer.hpp"
#include "aiml/f_AIUtils.hpp"
#include "aiml/f_AIVariables.hpp"

namespace vesk {
namespace {

using Strings = std::vector<std::string>;

TEST(Tokenizer, Splits) {
    // Delimiters next to each other or at the ends make no empty tokens, and other characters
    // stay, so " How are you" keeps its leading space. In UTF-8, 。 is E3 80 82 and 一 is E4 B8 80:
    // splitting on single bytes would cut 一 at the 80 they share.
    struct Case {
        std::string Delimiters, Text;
        Strings Tokens;
    } cases[] = {
        {" ", " a  b ", {"a", "b"}},
        {".?", "Hi. How are you?", {"Hi", " How are you"}},
        {" ", "", {}},
        {".?", "..??", {}},
        {"", "x y", {"x", "y"}},
        {"。", "一。二。", {"一", "二"}},  // a multi-byte splitter is one character
        {"!", "a!b", {"a", "b"}},
    };
    for (const auto& c : cases) {
        TAIStringTokenizer t(c.Delimiters);
        t.Tokenize(c.Text);
        EXPECT_EQ(t.Tokens(), c.Tokens) << c.Text;
        EXPECT_EQ(t.Count(), c.Tokens.size());
        // With no tokens, LastToken answers an empty string, so callers needn't check the count
        // first.
        EXPECT_EQ(t.LastToken(), c.Tokens.empty() ? "" : c.Tokens.back());
    }
}

TEST(Tokenizer, EmptySetBecomesOneSpaceAndNewSetResplits) {
    TAIStringTokenizer t("");
    // The dot isn't a delimiter yet, so "a.b" stays whole.
    t.Tokenize("a.b c");
    EXPECT_EQ(t.Delimiters(), " ");
    EXPECT_EQ(t.Tokens(), (Strings{"a.b", "c"}));
    t.SetDelimiters(" ");  // same set: nothing changes
    EXPECT_EQ(t.Count(), 2u);
    // A different set splits the remembered text again without another Tokenize call: "a.b c" now
    // breaks at the dot and keeps its space.
    t.SetDelimiters(".");
    EXPECT_EQ(t.Tokens(), (Strings{"a", "b c"}));
}

TEST(Substituter, OrderCaseAndOverlap) {
    struct Pair {
        std::string Find, Replace;
    };
    // Pairs run in the order they were added, each over the result of the one before. A to B
    // followed by B to C turns "A" into "C", while the reverse order stops at "B". In " a a " the
    // first match uses up the middle space, so the second "a" has none in front of it and stays.
    struct Case {
        std::vector<Pair> Pairs;
        std::string Text, Expected;
    } cases[] = {
        {{{" i'm ", " I am "}}, " I'M HERE ", " I am HERE "},
        {{{"A", "B"}, {"B", "C"}}, "A", "C"},
        {{{"B", "C"}, {"A", "B"}}, "A", "B"},
        {{{" a ", " x "}}, " a a ", " x a "},      // occurrences sharing a space
        {{{"ab", "abab"}}, "ab ab", "abab abab"},  // the inserted text is not searched again
        {{{"", "x"}}, "abc", "abc"},               // an empty find replaces nothing
        {{{" ÉTÉ ", " summer "}}, " été là ", " summer là "},
        {{{"a", "b"}, {"a", "b"}}, "aa", "bb"},  // duplicates stay and are applied in turn
    };
    for (const auto& c : cases) {
        // A new substituter for each case, since pairs accumulate and would otherwise carry over.
        TAISimpleSubstituter s;
        for (const auto& p : c.Pairs) s.AddSubstitution(p.Find, p.Replace);
        EXPECT_EQ(s.Substitute(c.Text), c.Expected) << c.Text;
    }
}

// A text is first read as ASCII; one that turns out not to be is read again folded, and what
// the first reading found before the wide character must neither be lost nor kept wrongly.
TEST(Substituter, PairsAroundAWideCharacter) {
    TAISimpleSubstituter s;
    s.AddSubstitution(" A ", " x ");
    s.AddSubstitution(" \xC3\x89T\xC3\x89 ", " summer ");  // ÉTÉ
    s.AddSubstitution(" b ", " y ");
    struct Case {
        std::string Text, Expected;
    } cases[] = {
        {" a \xC3\xA9t\xC3\xA9 b ", " x summer y "}, {" A c\xC3\xA9 ", " x c\xC3\xA9 "},
        {" c\xC3\xA9 B ", " c\xC3\xA9 y "},          {" c\xC3\xA9 ", " c\xC3\xA9 "},
        {" \xE2\x84\xAA ", " \xE2\x84\xAA "},
    };
    for (const auto& c : cases) EXPECT_EQ(s.Substitute(c.Text), c.Expected) << c.Text;
}

// The pairs applied one after another over the whole text, each case-insensitive and going on
// after its own replacement: how substitutions worked before they shared one scan (ASCII only).
std::string SubstituteOneByOne(const std::vector<std::pair<std::string, std::string>>& pairs,
                               std::string text) {
    // Changing only A to Z keeps the length, so a position found in the folded copy is valid in
    // the original text.
    auto lower = [](std::string s) {
        for (char& c : s)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return s;
    };
    for (const auto& [find, replace] : pairs) {
        // An empty find would match without moving forward, and the loop below would never end.
        if (find.empty()) continue;
        const std::string f = lower(find);
        // Folded again for every pair, because the previous pair may have changed the text and
        // shifted its positions.
        std::string folded = lower(text), out;
        std::size_t copied = 0;
        // The search runs over the text as it was before this pair, so inserted text is never
        // matched by the same pair. It resumes after the whole match, including any space the
        // match ended with.
        for (std::size_t pos = folded.find(f); pos != std::string::npos;
             pos = folded.find(f, pos + f.size())) {
            // Takes the stretch before the match from the original text, so its letter case
            // survives the folded search.
            out.append(text, copied, pos - copied).append(replace);
            copied = pos + f.size();
        }
        text = out.append(text, copied, std::string::npos);
    }
    return text;
}

TEST(Substituter, ManyPairsGiveTheOneByOneResults) {
    // Many of these pairs feed or undo one another, so the order matters. " can't " becomes "
    // cannot " and then " can not ", while " ok " becomes " okay " and the next pair turns it
    // back.
    const std::vector<std::pair<std::string, std::string>> pairs = {{" i'm ", " i am "},
                                                                    {" don't ", " do not "},
                                                                    {" do not ", " DON'T "},
                                                                    {" u ", " you "},
                                                                    {" you ", " me "},
                                                                    {" not ", " never "},
                                                                    {",", ""},
                                                                    {" a ", " the "},
                                                                    {"the", "THE"},
                                                                    {" ok ", " okay "},
                                                                    {" okay ", " ok "},
                                                                    {" it's ", " it is "},
                                                                    {" is ", " was "},
                                                                    {" can't ", " cannot "},
                                                                    {"cannot", "can not"},
                                                                    {" im ", " i am "},
                                                                    {" i ", " you "},
                                                                    {" am ", " are "},
                                                                    {"ab", "abab"},
                                                                    {"", "x"}};
    struct Case {
        std::string Text, Expected;
    } cases[] = {
        {" I'M here ", " you are here "},  // chained: i'm -> i am -> you am -> you are
        {" DON'T go ", " DON'T go "},      // do not -> DON'T, then " not " is gone
        {" u and U ", " me and me "},      // case-insensitive, every occurrence
        {" a a a ", " THE a THE "},        // occurrences sharing a space
        {" yes, no, ok ", " yes no ok "},  // a later pair undoes an earlier one
        {" can't ", " can not "},
        {" it's a test ", " it was THE test "},
        {" abab ", " abababab "},  // the inserted text is not searched again
        {" nothing matches here ", " nothing matches here "},
        {"", ""},
        {" im i ", " you are you "},
    };
    // One substituter serves every text below, so a call to Substitute must leave nothing behind
    // for the next.
    TAISimpleSubstituter s;
    for (const auto& [find, replace] : pairs) s.AddSubstitution(find, replace);
    for (const auto& c : cases) {
        // The model is checked against the written answers too, so a mistake in it shows up before
        // the random rounds depend on it.
        EXPECT_EQ(SubstituteOneByOne(pairs, c.Text), c.Expected) << c.Text;
        EXPECT_EQ(s.Substitute(c.Text), c.Expected) << c.Text;
    }
    // Random texts over a small alphabet hit overlaps and chains the table does not think of.
    std::uint32_t seed = 12345;
    // The comma expression advances the seed, whose unsigned overflow wraps by definition, and
    // returns 15 of its upper bits. The low bits of such a generator repeat after a short cycle.
    auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7FFF; };
    const char* words[] = {"i'm", "I",    "am", "u",    "you", "not", "don't",  "do",    "a", "ab",
                           "OK",  "okay", "is", "it's", "the", ",",   "cannot", "can't", "im"};
    for (int round = 0; round < 2000; ++round) {
        std::string text = " ";
        // Each text has 0 to 11 words, so the lone space is tried as well.
        for (std::uint32_t n = next() % 12; n > 0; --n) {
            text += words[next() % std::size(words)];
            // About one word in four gets no space after it, which joins words and breaks the
            // matches that need a space on both sides.
            text += next() % 4 ? " " : "";
        }
        // Stops at the first mismatch and prints the text that caused it.
        ASSERT_EQ(s.Substitute(text), SubstituteOneByOne(pairs, text)) << text;
    }
}

TEST(Memory, PredicateKeysCaseAndDeletion) {
    TStringList vars;
    TAIMemory m;
    m.AttachVars(&vars);
    m.SetVar("that", "Hello");
    m.SetVar("topic", "SPORT");
    m.SetIndexedVar("input", 2, "old one");
    // Each predicate is one "name[index]=value" line, in the order first set. SetVar writes index
    // 0.
    EXPECT_EQ(vars, (Strings{"that[0]=Hello", "topic[0]=SPORT", "input[2]=old one"}));
    EXPECT_EQ(m.GetVar("THAT"), "Hello");
    EXPECT_EQ(m.GetIndexedVar("Input", 2), "old one");
    // Indexes are separate entries: input[2] has a value, but input[0] was never set.
    EXPECT_EQ(m.GetIndexedVar("input", 0), "");
    m.SetVar("That", "Again");  // replaces, one line per name
    EXPECT_EQ(vars.size(), 3u);
    EXPECT_EQ(m.GetVar("that"), "Again");
    // Setting an empty value deletes the line, so an unset predicate and an empty one can't be
    // told apart.
    m.SetVar("topic", "");
    EXPECT_EQ(m.GetVar("topic"), "");
    EXPECT_EQ(vars.size(), 2u);
    // Lines stay single lines, so the list survives being stored as text.
    m.SetVar("input", "hello\r\nthere\r\n");
    // Each "\r\n" becomes a single space, and the last one is kept as a trailing space.
    EXPECT_EQ(m.GetVar("input"), "hello there ");
    // Two lines were left after the deletion. This one is input[0], a new line beside input[2].
    EXPECT_EQ(vars.size(), 3u);
    m.ClearVars();
    EXPECT_TRUE(vars.empty());
}

TEST(Memory, NamesFoldCharacterByCharacterAndAValueMayComeFromItsOwnLine) {
    struct Case {
        Strings Lines;
        std::string Name;
        std::string Value;  // of the line found; empty for none
    } cases[] = {
        {{"xy=1", "X=2"}, "x", "2"},
        {{"no equals sign", "ab=1"}, "AB", "1"},
        {{"\xE2\x84\xAA"
          "elvin=1"},
         "kelvin",
         "1"},  // the Kelvin sign folds to k
        {{"KELVIN=1"},
         "\xE2\x84\xAA"
         "elvin",
         "1"},
        {{"aB\xC3\xA9=1", "ab=2"}, "ab", "2"},  // a longer name is another name
        {{"\xC3\x89T\xC3\x89=1"}, "\xC3\xA9t\xC3\xA9", "1"},
        {{"a=b=1"}, "a=b", ""},  // a name ends at its first '='
    };
    for (const auto& c : cases) EXPECT_EQ(TAIMemory::ListValue(c.Lines, c.Name), c.Value) << c.Name;

    TStringList vars;
    TAIMemory m;
    m.AttachVars(&vars);
    m.SetVar("v", "abcdef");
    m.SetVar("w", "x");
    EXPECT_EQ(m.ViewVar("V"), "abcdef");
    m.SetVar("v", m.ViewVar("v").substr(2));  // read from the line it rewrites
    m.SetVar("w", m.ViewVar("v"));
    EXPECT_EQ(vars, (Strings{"v[0]=cdef", "w[0]=cdef"}));
    EXPECT_EQ(m.ViewVar("missing"), "");
}

TEST(Memory, HistoryKeepsTheNewestEntriesWithinItsLimits) {
    TStringList vars;
    TAIMemory m;
    m.AttachVars(&vars);
    for (int i = 1; i <= 12; ++i) m.PushHistory("input", "line " + std::to_string(i));
    EXPECT_EQ(m.HistoryEntry("input", 0), "line 12");
    EXPECT_EQ(m.HistoryEntry("input", kHistoryDepth - 1), "line 3");
    EXPECT_EQ(m.HistoryEntry("input", kHistoryDepth), "");
    // An empty entry keeps its place; separators and line breaks in one become blanks.
    m.PushHistory("input", "");
    m.PushHistory("input",
                  "a\x1f"
                  "b\r\nc");
    EXPECT_EQ(m.HistoryEntry("input", 0), "a b  c");
    EXPECT_EQ(m.HistoryEntry("input", 1), "");
    EXPECT_EQ(m.HistoryEntry("input", 2), "line 12");
    // Long entries: only those that fit the value limit, newest first, stay.
    const std::string big(kPredicateValueLimit / 3 - 1, 'x');  // three fit, with separators
    for (int i = 0; i < 4; ++i) m.PushHistory("input", big);
    EXPECT_EQ(m.HistoryEntry("input", 2), big);
    EXPECT_EQ(m.HistoryEntry("input", 3), "");
    EXPECT_LE(m.GetVar("input history").size(), kPredicateValueLimit);
    // A line stored by other means is cut after its last whole entry.
    TStringList stored{
        "that history=old\x1f"
        "cut off"};
    m.AttachVars(&stored);
    m.PushHistory("that", "new");
    EXPECT_EQ(stored, (Strings{"that history=new\x1f"
                               "old\x1f"}));
}

TEST(Memory, LongPredicateValueIsCutAtACharacterBoundary) {
    TStringList vars;
    TAIMemory m;
    m.AttachVars(&vars);
    // These make 9001 bytes, and the limit has to be lower for the cut to be tested.
    std::string name = "x";  // one byte, then three-byte characters across the limit
    for (int i = 0; i < 3000; ++i) name += "\xE2\x82\xAC";
    m.SetVar("name", name);
    const std::string stored = m.GetVar("name");
    // Rounds what is left after the "x" down to whole three-byte characters. If the limit were
    // 102, 101 / 3 * 3 is 99, so 100 bytes would be kept and the last two left unused.
    EXPECT_EQ(stored, name.substr(0, 1 + (kPredicateValueLimit - 1) / 3 * 3));
    EXPECT_LE(stored.size(), kPredicateValueLimit);
}

TEST(Memory, BotPropertiesAndDetachedVars) {
    TAIMemory m;
    EXPECT_EQ(m.GetVar("name"), "");  // no list attached: nothing, no crash
    // Without a list the value is silently dropped.
    m.SetVar("name", "x");
    m.SetBotProperty("Name", "Vesk");
    // Property names ignore case, so this replaces "Vesk" and the count stays at 1.
    m.SetBotProperty("name", "Robin");
    EXPECT_EQ(m.GetBotProperty("NAME"), "Robin");
    EXPECT_EQ(m.BotProperties().size(), 1u);
    m.SetBotProperty("name", "");
    EXPECT_EQ(m.GetBotProperty("name"), "");
}

TEST(Helpers, AppendLineToFileAndCollapse) {
    // The process id keeps test runs that go on at the same time out of each other's directory.
    auto dir =
        std::filesystem::temp_directory_path() / ("vesk_utils_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto file = (dir / "gossip.log").string();
    // The first call creates the file and the second adds to its end.
    AppendLineToFile(file, "one");
    AppendLineToFile(file, "two");
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    EXPECT_EQ(s.str(), "one\r\ntwo\r\n");
    // A missing directory isn't created. The failure is reported as an exception.
    EXPECT_THROW(AppendLineToFile((dir / "missing" / "x.log").string(), "x"), std::runtime_error);
    std::filesystem::remove_all(dir);

    // Runs at the ends shrink to one space instead of being trimmed, so callers that want none
    // must trim as well.
    EXPECT_EQ(CollapseSpace(" a \t\r\n b  "), " a b ");
}

TEST(Helpers, CollapsedAndTrimmedTextsAndMessageWords) {
    struct Case {
        std::string Text, Trimmed;
    } texts[] = {
        {" a \t\r\n b  ", "a b"}, {"\x01 x\x02\x01 ", "x"}, {"   ", ""}, {"", ""},
        {"a\x01 b", "a\x01 b"},
    };
    for (auto c : texts) {
        CollapseSpaceTrimmed(c.Text);
        EXPECT_EQ(c.Text, c.Trimmed);
    }
    struct Words {
        Strings List;
        std::string Line;
    } messages[] = {
        {{"hello", "there"}, "hello there"},
        {{" a\t", "", "b\r\n"}, "a b"},  // the line break after each word is one blank more
        {{}, ""},
        {{"\x01", "x\x01", "\x01"}, "x"},
        {{"\"quoted  words\"", "end"}, "\"quoted words\" end"},
    };
    for (const auto& m : messages) EXPECT_EQ(MessageWords(m.List), m.Line);
}

// Sentences split on whole characters: a wide splitter never cuts a character that only shares
// bytes with it.
TEST(SentenceSplitters, SplitOnWholeCharacters) {
    struct TCase {
        const char* Splitters;
        const char* Text;
        std::vector<std::string> Sentences;
        const char* Last;
    };
    const TCase cases[] = {
        {".!?", "Hello. What is your name?", {"Hello", "What is your name"}, "What is your name"},
        {".", "It costs 3.5 dollars. Fine", {"It costs 3.5 dollars", "Fine"}, "Fine"},
        // "、" (E3 80 81) shares its first two bytes with the splitter "。" (E3 80 82).
        {"\xE3\x80\x82!",
         "a\xE3\x80\x81"
         "b",
         {"a\xE3\x80\x81"
          "b"},
         "a\xE3\x80\x81"
         "b"},
        {"\xE3\x80\x82!",
         "a\xE3\x80\x82"
         "b!",
         {"a", "b"},
         "b"},
        // A stray Latin-1 byte (0xE3, "\u00e3") equals the splitter's first byte, nothing more.
        {"\xE3\x80\x82", "s\xE3o paulo", {"s\xE3o paulo"}, "s\xE3o paulo"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Text);
        const TSentenceSplitters splitters(c.Splitters);
        std::vector<std::string> got;
        std::size_t pos = 0;
        for (std::string_view s = splitters.Next(c.Text, pos); !s.empty();
             s = splitters.Next(c.Text, pos))
            got.emplace_back(s);
        EXPECT_EQ(got, c.Sentences);
        EXPECT_EQ(splitters.Last(c.Text), c.Last);
    }
}

}  // namespace
}  // namespace vesk
