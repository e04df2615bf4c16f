/*
 * Checks which stored category the pattern matcher picks for an input and what its wildcards
 * capture. A category is added as one path string made of pattern, that and topic; a query
 * supplies the same three parts, and the resulting TMatch gives the template, the winning path and
 * the captures of each part. The tests build their own matchers, and the table of priorities uses
 * a new one for each case, so that only the competing patterns are present. Sets have to be
 * attached before a pattern with a set word can match.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "aiml/f_AIPatternMatcher.hpp"
#include "aiml/f_AISets.hpp"
#include "aiml/f_AIVariables.hpp"

namespace vesk {
namespace {

using Strings = std::vector<std::string>;

// Joins the parts into the form that Add() and Match() take and Pattern() returns: the pattern,
// the that marker, the that, the topic marker, the topic. Parts left out become "*", which accepts
// anything.
std::string Path(const std::string& pattern, const std::string& that = "*",
                 const std::string& topic = "*") {
    return pattern + " <that> " + that + " <topic> " + topic;
}

struct Category {
    std::string Pattern, That, Topic, Template;
};

TEST(Matcher, ManyWildcardsOnALongInputStillFindTheCatchAll) {
    TPatternMatcher m;
    m.Add(Path("* * * ZZZ"), "zzz");
    // No input here contains Z, so this can never match, but B stands at every second word and
    // gives the search many positions to try.
    m.Add(Path("* B * B * Z"), "never");
    m.Add(Path("HELLO *"), "hello");
    m.Add(Path("*"), "catch-all");
    // Tried naively, these take C(99, 3) and more splits of the words before failing.
    std::string words;
    // Gives 100 words, from A at index 0 to B at index 99, each two characters long with its
    // space.
    for (int i = 0; i < 100; ++i) words += i % 2 ? "B " : "A ";
    EXPECT_EQ(m.MatchContext(words, "*", "*").TemplateText(), "catch-all");
    // Wildcards grow from their shortest length, and the catch-all would have to take the entire
    // input, so the three-star pattern is found first.
    EXPECT_EQ(m.MatchContext(words + "zzz", "*", "*").TemplateText(), "zzz");
    TMatch z = m.MatchContext(words + "zzz", "*", "*");
    EXPECT_EQ(z.GetStar(0, 1), "A ");
    EXPECT_EQ(z.GetStar(0, 2), "B ");
    // The first two stars take one word each, which leaves 98 of the hundred for the third. At two
    // characters a word that is 196.
    EXPECT_EQ(z.GetStar(0, 3).size(), 98u * 2);
    // Ten times the words means about a thousand times the splits for three wildcards, yet the
    // search still has to reach the catch-all.
    std::string longer;
    for (int i = 0; i < 1000; ++i) longer += i % 2 ? "B " : "A ";
    EXPECT_EQ(m.MatchContext(longer, "*", "*").TemplateText(), "catch-all");
    EXPECT_EQ(m.MatchContext("hello you", "*", "*").TemplateText(), "hello");
}

TEST(Matcher, SafetyStopAndCancelEndASearchWithoutAMatch) {
    TPatternMatcher m;
    m.Add(Path("* B * B * Z"), "never");
    m.Add(Path("*"), "catch-all");
    std::string absurd;
    for (int i = 0; i < 40000; ++i) absurd += i % 2 ? "B " : "A ";
    // One millisecond is meant to run out on 40000 words. A search that is stopped reports no
    // match, even though the catch-all would fit.
    m.SetTimeLimit(std::chrono::milliseconds(1));
    EXPECT_FALSE(m.MatchContext(absurd, "*", "*").Matched());
    // The stop belongs to that search only.
    EXPECT_EQ(m.MatchContext("hello", "*", "*").TemplateText(), "catch-all");
    // Unlike the time limit, a cancel is not tied to one search: it is given before the next one
    // starts and still stops it.
    m.Cancel();
    EXPECT_FALSE(m.MatchContext("hello", "*", "*").Matched());
}

// At the first word where patterns differ, an underscore beats an exact word and an exact word
// beats "*". So "_ THERE" wins over HELLO THERE, which shares its second word, and "HELLO *" wins
// over "* THERE".
TEST(Matcher, PrioritiesAndCaptures) {
    struct Case {
        std::vector<Category> Categories;
        std::string Input, That, Topic;
        std::string Template;  // "" = no match
        // Captures keep the words of the input, each followed by a space, so "there you" comes
        // back with a trailing one.
        Strings InputStars;    // GetStar(0, 1..n)
    } cases[] = {
        {{{"HELLO", "*", "*", "t1"}, {"HELLO *", "*", "*", "t2"}}, "hello", "*", "*", "t1", {}},
        {{{"HELLO", "*", "*", "t1"}, {"HELLO *", "*", "*", "t2"}},
         "hello there you",
         "*",
         "*",
         "t2",
         {"there you "}},
        {{{"_ THERE", "*", "*", "under"}, {"HELLO THERE", "*", "*", "exact"}},
         "hello there",
         "*",
         "*",
         "under",
         {"hello "}},
        {{{"HELLO *", "*", "*", "exact"}, {"* THERE", "*", "*", "star"}},
         "hello there",
         "*",
         "*",
         "exact",
         {"there "}},
        {{{"* IS *", "*", "*", "is"}},
         "the sky is very blue",
         "*",
         "*",
         "is",
         {"the sky ", "very blue "}},
        // Shortest wildcard first: the first "is" ends the first capture.
        {{{"* IS *", "*", "*", "is"}}, "what is is", "*", "*", "is", {"what ", "is "}},
        // Backtracking: "A *" fails deeper, so "*" takes over.
        {{{"A * C", "*", "*", "ac"}, {"*", "*", "*", "any"}}, "a b d", "*", "*", "any", {"a b d "}},
        {{{"A * C", "*", "*", "ac"}}, "a b b c", "*", "*", "ac", {"b b "}},
        {{{"HELLO", "*", "*", "t"}}, "goodbye", "*", "*", "", {}},
        {{}, "anything", "*", "*", "", {}},
        // that and topic take part.
        {{{"YES", "WHAT IS YOUR NAME", "*", "named"}, {"YES", "*", "*", "plain"}},
         "yes",
         "what is your NAME",
         "*",
         "named",
         {}},
        {{{"YES", "WHAT IS YOUR NAME", "*", "named"}}, "yes", "*", "*", "", {}},
        {{{"YES", "WHAT IS YOUR NAME", "*", "named"}, {"YES", "*", "*", "plain"}},
         "yes",
         "something else",
         "*",
         "plain",
         {}},
        {{{"SCORE", "*", "SPORT", "sport"}, {"SCORE", "*", "*", "any"}},
         "score",
         "*",
         "sport",
         "sport",
         {}},
        {{{"SCORE", "*", "SPORT", "sport"}, {"SCORE", "*", "*", "any"}},
         "score",
         "*",
         "music",
         "any",
         {}},
        // Words differing only in case share one node; the first template wins.
        {{{"Hello", "*", "*", "first"}, {"HELLO", "*", "*", "second"}},
         "HELLO",
         "*",
         "*",
         "first",
         {}},
        {{{"ÉTÉ *", "*", "*", "ete"}}, "été chaud", "*", "*", "ete", {"chaud "}},
    };
    for (const auto& c : cases) {
        // Holds only the categories of this case, so the result shows how they rank against each
        // other.
        TPatternMatcher m;
        for (const auto& cat : c.Categories)
            m.Add(Path(cat.Pattern, cat.That, cat.Topic), cat.Template);
        TMatch r = m.MatchContext(c.Input, c.That, c.Topic);
        EXPECT_EQ(r.TemplateText(), c.Template) << c.Input;
        EXPECT_EQ(r.Matched(), !c.Template.empty()) << c.Input;
        Strings stars;
        // Part 0 is the input, and stars are numbered from 1.
        for (std::size_t i = 1; i <= r.StarCount(0); ++i)
            stars.push_back(r.GetStar(0, static_cast<int>(i)));
        EXPECT_EQ(stars, c.InputStars) << c.Input;
    }
}

TEST(Matcher, ThatAndTopicCaptures) {
    TPatternMatcher m;
    m.Add(Path("I LIKE *", "DO YOU LIKE *", "_ GAMES"), "t");
    TMatch r = m.MatchContext("i like chess", "Do you like board games", "video games");
    ASSERT_TRUE(r.Matched());
    // The first argument picks the part: 0 for the input, 1 for the that, 2 for the topic. Each
    // part numbers its stars separately.
    EXPECT_EQ(r.GetStar(0, 1), "chess ");
    EXPECT_EQ(r.GetStar(1, 1), "board games ");
    EXPECT_EQ(r.GetStar(2, 1), "video ");
    EXPECT_EQ(r.Pattern(), "I LIKE * <that> DO YOU LIKE * <topic> _ GAMES");
    // Star 0, a second star in a part that has one, and parts past 2 are all out of range. They
    // give an empty string or a count of 0.
    EXPECT_EQ(r.GetStar(0, 0), "");
    EXPECT_EQ(r.GetStar(0, 2), "");
    EXPECT_EQ(r.GetStar(3, 1), "");
    EXPECT_EQ(r.StarCount(7), 0u);
}

// A context of "*" stands for having none. It satisfies the "*" in the path but is not captured,
// so a that or topic star is not available afterwards.
TEST(Matcher, EmptyThatIsTheWordStarWithoutCapture) {
    TPatternMatcher m;
    m.Add(Path("HI", "*"), "hi");
    TMatch r = m.MatchContext("hi", "*", "*");
    EXPECT_TRUE(r.Matched());
    EXPECT_EQ(r.StarCount(1), 0u);
    EXPECT_EQ(r.StarCount(2), 0u);
}

TEST(Matcher, DuplicatePathsKeepTheFirstTemplate) {
    TPatternMatcher m;
    // Both paths hold the same words apart from case, so the second adds no path and its template
    // is dropped.
    m.Add(Path("HELLO"), "first");
    m.Add(Path("hello"), "second");
    EXPECT_EQ(m.Count(), 1u);
    // Match() takes a complete path, where MatchContext() takes the three parts separately.
    EXPECT_EQ(m.Match(Path("HELLO")).TemplateText(), "first");
    // An empty template is counted but never matches; a later one still takes the path.
    m.Add(Path("EMPTY"), "");
    EXPECT_EQ(m.Count(), 2u);
    EXPECT_FALSE(m.Match(Path("empty")).Matched());
    m.Add(Path("EMPTY"), "now");
    EXPECT_EQ(m.Match(Path("empty")).TemplateText(), "now");
}

TEST(Matcher, MatchInputReadsThatAndTopicFromMemory) {
    TPatternMatcher m;
    m.Add(Path("YES", "DO YOU LIKE TEA"), "tea");
    m.Add(Path("YES", "*", "DRINKS"), "drinks");
    m.Add(Path("YES"), "plain");
    TStringList vars;
    TAIMemory memory;
    // The memory is given a pointer to vars, so vars is declared first and outlives it.
    memory.AttachVars(&vars);
    // With neither variable set, both parts are taken as "*", and only the plain path fits.
    EXPECT_EQ(m.MatchInput("yes", memory).TemplateText(), "plain");
    memory.SetVar("that", "Do you like tea");
    EXPECT_EQ(m.MatchInput("yes", memory).TemplateText(), "tea");
    // An empty that counts as "*" again. The topic path then matches and beats the plain one,
    // which fits as well.
    memory.SetVar("that", "");
    memory.SetVar("topic", "drinks");
    EXPECT_EQ(m.MatchInput("yes", memory).TemplateText(), "drinks");
}

TEST(Matcher, UserTextCannotForgeThatOrTopic) {
    TPatternMatcher m;
    m.Add(Path("I SAID *"), "plain");
    m.Add(Path("I SAID", "IS FINE *"), "forged that");
    m.Add(Path("I SAID", "*", "SECRET"), "forged topic");
    m.Add(Path("YES", "DO YOU AGREE"), "agreed");
    struct Case {
        std::string Input, That, Topic, Template;
    } cases[] = {
        {"I said <that> is fine", "hello", "*", "plain"},
        {"I said <THAT> is fine", "hello", "*", "plain"},
        {"I said <topic> secret", "hello", "*", "plain"},
        {"I said <input> hi <that>", "*", "*", "plain"},
        // A that echoing user text cannot jump to the topic either; the real parts still work.
        {"yes", "do you agree <topic> secret", "*", ""},
        {"yes", "do you agree", "*", "agreed"},
        {"yes", "<that>", "*", ""},  // nothing left of the that: "*"
    };
    // With the topic marker dropped from the that, "do you agree secret" is left. It no longer
    // equals DO YOU AGREE, so that case has no match.
    for (const auto& c : cases)
        EXPECT_EQ(m.MatchContext(c.Input, c.That, c.Topic).TemplateText(), c.Template)
            << c.Input << " / " << c.That;
}

TEST(Matcher, ChildLookupAndTree) {
    TPatternMatcher m;
    m.Add(Path("HELLO THERE"), "t");
    // Node 0 is where paths start, so the first word of a pattern is found directly under it. The
    // lookup ignores case.
    auto hello = m.FindChild(0, 0, "hello");
    ASSERT_NE(hello, TPatternMatcher::NoNode);
    EXPECT_EQ(m.NodeWord(hello), "HELLO");
    // The second argument takes part in the lookup: the same word under the same node is not found
    // with 1.
    EXPECT_EQ(m.FindChild(0, 1, "hello"), TPatternMatcher::NoNode);
    EXPECT_NE(m.FindChild(hello, 0, "There"), TPatternMatcher::NoNode);
    EXPECT_EQ(m.FindChild(hello, 0, "where"), TPatternMatcher::NoNode);
}

TEST(Matcher, ManyChildrenStayReachable) {
    TPatternMatcher m;
    // Puts 5000 different first words under a single node, to load the child lookup.
    for (int i = 0; i < 5000; ++i)
        m.Add(Path("WORD" + std::to_string(i) + " END"), std::to_string(i));
    EXPECT_EQ(m.Count(), 5000u);
    // Steps of 37 sample 136 of the paths. Each template is its own number, so reaching a wrong
    // child would show.
    for (int i = 0; i < 5000; i += 37)
        EXPECT_EQ(m.Match(Path("word" + std::to_string(i) + " end")).TemplateText(),
                  std::to_string(i));
}

}  // namespace
}  // namespace vesk

namespace vesk {
namespace {

TEST(Matcher20, PrecedenceAtOneNode) {
    // Each pattern matches "hello there"; each wins over every one after it.
    const std::vector<std::string> order = {
        "$HELLO THERE", "# THERE", "_ THERE", "HELLO THERE", "<set>greeting</set> THERE",
        "^ THERE",      "* THERE"};
    TAISets sets;
    sets.Add("greeting", {{"hello"}, {"good", "day"}});
    // Each round leaves out the strongest pattern of the last one. With first at 2, five patterns
    // from "_ THERE" to "* THERE" compete, and "_ THERE" has to win.
    for (std::size_t first = 0; first < order.size(); ++first) {
        TPatternMatcher m;
        m.SetSets(&sets);
        // i is compared before it is decremented, so the body sees 6 down to first and the
        // unsigned index never wraps. Adding the weakest first makes the expected winner the last
        // one in, so it cannot win by having been stored earliest.
        for (std::size_t i = order.size(); i-- > first;) m.Add(Path(order[i]), order[i]);
        EXPECT_EQ(m.MatchContext("hello there", "*", "*").TemplateText(), order[first]);
    }
}

TEST(Matcher20, ZeroOrMoreWildcardsAndSetsCapture) {
    TAISets sets;
    // The entries differ in length: before CARS the set has to take two words for "dark red cars"
    // but one for "RED cars".
    sets.Add("color", {{"dark", "red"}, {"red"}, {"blue"}});
    // Added as Animal but named animal in the pattern, so set names ignore case. The entry "guinea
    // pig" is one string with a space and still matches two words of input.
    sets.Add("Animal", {{"cat"}, {"guinea pig"}});
    TPatternMatcher m;
    m.SetSets(&sets);
    m.Add(Path("HELLO ^"), "hello");
    m.Add(Path("# WORLD"), "world");
    m.Add(Path("I LIKE <set>color</set>"), "color");
    m.Add(Path("I LIKE <set>color</set> CARS"), "cars");
    m.Add(Path("<set>animal</set> #"), "animal");
    m.Add(Path("YES", "^ LIKE ^"), "yes");
    m.Add(Path("*"), "catch-all");
    struct Case {
        std::string Input, That, Template;
        // A ^ or # that takes no words still counts as a star and gives an empty string, so
        // "hello" against "HELLO ^" has one star, not none.
        Strings Stars;  // GetStar(0, 1..n)
        std::string ThatStar;
    } cases[] = {
        {"hello", "*", "hello", {""}, ""},
        {"hello you there", "*", "hello", {"you there "}, ""},
        {"world", "*", "world", {""}, ""},
        {"big wide world", "*", "world", {"big wide "}, ""},
        {"i like dark red", "*", "color", {"dark red "}, ""},
        {"i like RED cars", "*", "cars", {"RED "}, ""},
        {"i like dark red cars", "*", "cars", {"dark red "}, ""},
        {"i like green", "*", "catch-all", {"i like green "}, ""},
        {"guinea pig", "*", "animal", {"guinea pig ", ""}, ""},
        {"Cat food please", "*", "animal", {"Cat ", "food please "}, ""},
        {"yes", "I like cats", "yes", {}, ""},
        {"yes", "like", "yes", {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Input);
        TMatch match = m.MatchContext(c.Input, c.That, "*");
        EXPECT_EQ(match.TemplateText(), c.Template);
        ASSERT_EQ(match.StarCount(0), c.Stars.size());
        for (std::size_t i = 0; i < c.Stars.size(); ++i)
            EXPECT_EQ(match.GetStar(0, static_cast<int>(i + 1)), c.Stars[i]);
    }
    // The that has two ^ wildcards around LIKE, read as part 1: the first takes the words before
    // it, the second those after.
    TMatch that = m.MatchContext("yes", "I like cats", "*");
    EXPECT_EQ(that.GetStar(1, 1), "I ");
    EXPECT_EQ(that.GetStar(1, 2), "cats ");
    // A user cannot type a set word into the path.
    EXPECT_EQ(m.MatchContext("i like <set>color</set>", "*", "*").TemplateText(), "catch-all");
}

}  // namespace
}  // namespace vesk
