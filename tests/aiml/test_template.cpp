// Template evaluation: the processor's text and white-space rules and each template element.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>

#include "aiml/f_AIAIMLLoader.hpp"
#include "aiml/f_AIElementFactory.hpp"
#include "aiml/f_AIElements.hpp"
#include "aiml/f_AIElementsSupport.hpp"
#include "aiml/f_AIEngine.hpp"
#include "aiml/f_AIPatternMatcher.hpp"
#include "aiml/f_AITemplateProcessor.hpp"
#include "aiml/f_AIUtils.hpp"
#include "aiml/f_AIVariables.hpp"
#include "storage/DateTime.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the carriage returns that the gossip test compares. A file that cannot be
// opened reads as an empty string.
std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Gives each test an engine of its own over a new temporary home. Templates are evaluated directly
// through Eval, and categories are needed only where a template asks the matcher again, as srai
// and sr do. Predicates live in Vars, so tests can set them through AIMemory or look at the list
// itself.
class TemplateTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "vesk-template-XXXXXX").string();
        // mkdtemp writes the chosen name over the X's in place, so it needs a buffer it may
        // change, and Home can be set only afterwards.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        Home = pattern;
        Engine = std::make_unique<TAIEngine>(Home.string() + "/");
        AIMemory = Engine->AIMemory.get();
        // Predicates are kept in the attached list, which the fixture owns and declares before
        // Engine so that it outlives it.
        AIMemory->AttachVars(&Vars);
        PatternMatcher = Engine->PatternMatcher.get();
        TemplateProcessor = Engine->TemplateProcessor.get();
    }
    void TearDown() override {
        // The engine goes before its home folder is deleted. The plain pointers into it are
        // invalid from here on.
        Engine.reset();
        fs::remove_all(Home);
    }

    // Evaluates a template with the given input captures (left to right).
    std::string Eval(const std::string& raw, const std::vector<std::string>& stars = {}) {
        // The match is put together by hand, so no pattern is looked up and the template sees
        // exactly the captures it is given.
        TMatch match;
        match.Template = MakeTemplate(raw);
        // The capture added last is read as the first star, so the list is added from its end.
        // With "a " and "b c ", "b c " goes in first, and star index 2 then gives "b c". Kind 0 is
        // the input's stars; thatstar finds nothing there.
        for (auto it = stars.rbegin(); it != stars.rend(); ++it) match.AddStar(0, *it);
        return Engine->Process(match);
    }

    // The matcher takes a whole path, so the that and topic parts are filled with "*" to make the
    // category fit in any context.
    void AddCategory(const std::string& pattern, const std::string& tmpl) {
        PatternMatcher->Add(pattern + " <that> * <topic> *", tmpl);
    }

    fs::path Home;
    TStringList Vars;
    std::unique_ptr<TAIEngine> Engine;
    // These three point into objects owned by Engine and must not be deleted here.
    TAIMemory* AIMemory = nullptr;
    TPatternMatcher* PatternMatcher = nullptr;
    TTemplateProcessor* TemplateProcessor = nullptr;
};

// The expected names are written out in full, so adding or removing an element means changing this
// list as well.
TEST(ElementFactoryTest, RegistersEveryTagNameOnceAndFallsBackToDefault) {
    TAIElementFactory& factory = ElementFactory();
    const std::set<std::string> expected = {
        "bot",        "default",    "get",        "star",        "thatstar",
        "topicstar",  "learn",      "set",        "sr",          "think",
        "srai",       "random",     "condition",  "br",          "uppercase",
        "lowercase",  "formal",     "sentence",   "that",        "justbeforethat",
        "botsaid",    "version",    "getversion", "id",          "get_ip",
        "size",       "getsize",    "date",       "gossip",      "input",
        "justthat",   "beforethat", "person",     "person2",     "gender",
        "javascript", "system",     "forget",     "map",         "request",
        "response",   "explode",    "normalize",  "denormalize", "vocabulary",
        "program",    "oob",        "sraix",      "loop",        "learnf",
        "interval"};
    auto names = factory.Names();
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), expected);
    // The set comparison above would hide a name registered twice; comparing the sizes shows it.
    EXPECT_EQ(names.size(), expected.size());
    ASSERT_NE(factory.DefaultElement(), nullptr);
    // Elements are compared by address. li and topic are not registered and fall back to the
    // default element, while "default" is a registered name that leads to the same object.
    EXPECT_EQ(&factory.GetElement("li"), factory.DefaultElement());
    EXPECT_EQ(&factory.GetElement("topic"), factory.DefaultElement());
    EXPECT_EQ(&factory.GetElement("default"), factory.DefaultElement());
    EXPECT_EQ(&factory.GetElement("SRAI"), &factory.GetElement("srai"));
    // One object serves several tag names, and the lookup ignores case, so an element has to look
    // at the tag's name to know which form it is handling.
    EXPECT_EQ(&factory.GetElement("thatstar"), &factory.GetElement("Star"));
    EXPECT_NE(&factory.GetElement("get"), &factory.GetElement("set"));
    EXPECT_EQ(&factory.GetElement("stars"), factory.DefaultElement());
}

// Stars are listed left to right and mostly end in a space, as captures do. The element drops that
// space, so "x<star/>y" with "a " gives "xay".
struct TextCase {
    const char* Name;
    std::string Template;
    std::vector<std::string> Stars;
    std::string Reply;
};

// Each row is one rule, named for the failure message. Tag lookup ignores case, yet the case
// elements compare their name exactly, so UPPERCASE is found but leaves "abc" unchanged. The
// system rows show that the command is treated as text: the reply is the alt or the content
// itself. In the last row the empty random fails inside think, which discards the problem text,
// and the text outside goes on.
TEST_F(TemplateTest, TextAndMarkupRules) {
    const std::vector<TextCase> cases = {
        {"plain", "Hello", {}, "Hello"},
        {"unknown tags copied", "Hello <b>there</b>!", {}, "Hello <b>there</b>!"},
        {"unknown empty tag with attributes",
         "see <img src=\"a.png\" alt='x'/> now",
         {},
         "see <img src=\"a.png\" alt='x'/> now"},
        {"line break joins with one space",
         "first line\n   second line",
         {},
         "first line second line"},
        {"outer white space trimmed", "\n\t  hi  \n", {}, "hi"},
        {"space before a tag kept", "you said <star/>.", {"hello there "}, "you said hello there."},
        {"no space without one in the text", "x<star/>y", {"a "}, "xay"},
        {"comments add nothing", "a<!-- note -->b", {}, "ab"},
        {"entities resolved", "fish &amp; chips", {}, "fish & chips"},
        {"tags found whatever their case", "<STAR/> <Version/>", {"one "}, "one ZADIDizov v1.5"},
        {"br is a space", "a<br/>b", {}, "a b"},
        {"star index", "<star index=\"2\"/>-<star/>", {"a ", "b c "}, "b c-a"},
        {"star index out of range", "[<star index=\"3\"/>]", {"a "}, "[]"},
        {"thatstar without capture", "[<thatstar/>]", {"a "}, "[]"},
        {"person empty form gives the capture", "Yes <person/>", {"you are "}, "Yes you are"},
        {"person start form leaves its content", "<person>I am</person>", {"x "}, "I am"},
        {"gender empty form", "<gender/>", {"he "}, "he"},
        {"version", "<version/> <getversion/>", {}, "ZADIDizov v1.5 ZADIDizov v1.5"},
        {"id", "<id/><get_ip/>", {}, "00"},
        {"javascript shows only alt",
         "<javascript alt=\"no js\">alert(1)</javascript>",
         {},
         "no js"},
        {"system with alt", "<system alt=\"nope\">ls /</system>", {}, "nope"},
        {"system without alt shows its text",
         "<system>rm -rf /tmp/x</system> done",
         {},
         "rm -rf /tmp/x done"},
        {"think yields nothing", "a <think>b</think> c", {}, "a c"},
        {"uppercase", "<uppercase>hello wOrld</uppercase>", {}, "HELLO WORLD"},
        {"lowercase", "<lowercase>HeLLo</lowercase>", {}, "hello"},
        {"formal", "<formal>hello wORLD</formal>", {}, "Hello WORLD"},
        {"sentence", "<sentence>hello world</sentence>", {}, "Hello world"},
        {"uppercase unicode", "<uppercase>\xc3\xa9t\xc3\xa9</uppercase>", {}, "\xc3\x89T\xc3\x89"},
        {"formal unicode", "<formal>\xc3\xa9t\xc3\xa9 ok</formal>", {}, "\xc3\x89t\xc3\xa9 Ok"},
        {"case names compared exactly", "<UPPERCASE>abc</UPPERCASE>", {}, "abc"},
        {"case collapses inner space", "[<uppercase> a \n b </uppercase>]", {}, "[ A B ]"},
        {"empty case element", "a<formal/>b", {}, "ab"},
        {"condition value without name is plain text",
         "<condition value=\"x\"><li>a</li></condition>",
         {},
         "<li>a</li>"},
        {"random without choices fails only its parent",
         "a <think><random></random></think>b",
         {},
         "a b"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Eval(c.Template, c.Stars), c.Reply) << c.Name << ": " << c.Template;
}

// A match without a template is the normal result of an input that fits nothing, so the processor
// must accept it and answer with an empty string.
TEST_F(TemplateTest, NoTemplateGivesEmptyReply) {
    TMatch match;
    EXPECT_EQ(TemplateProcessor->Process(match), "");
}

// An element that evaluates its contents catches a failure there and goes on with a fixed problem
// text. A failure outside such an element has nothing to catch it and leaves Process as an
// exception.
TEST_F(TemplateTest, FailureInsideAnElementBecomesTheProblemText) {
    // The bad index fails the star; set stores the collapsed problem text; the rest goes on.
    EXPECT_EQ(Eval("<set name=\"n\"><star index=\"x\"/></set> and more", {"a "}),
              "I have some problem and more");
    EXPECT_EQ(AIMemory->GetVar("n"), "I have some problem");
    // The text gathered before the failure is replaced; what follows is kept after it.
    EXPECT_EQ(Eval("[<think>before <star index=\"1x\"/> after</think>]<gossip>x"
                   "<star index=\"\"/>y</gossip>"),
              "[]I have some problemy");
    // ProcessContents itself keeps the two spaces (and the raw white space that follows).
    TMatch match;
    match.Template = MakeTemplate("<x>before <star index=\"-\"/> after</x>");
    TXmlParser parser;
    parser.Attach(match.Template->Document());
    // ProcessContents expects the parser to stand on the element's start tag, so one Scan comes
    // first. It leaves the parser on the matching end tag even after a failure, which lets the
    // caller carry on behind the element.
    ASSERT_TRUE(parser.Scan());
    EXPECT_EQ(ProcessContents(match, parser), "I have some  problem  after");
    EXPECT_EQ(parser.CurPartType(), TXmlPartType::EndTag);
    EXPECT_EQ(parser.CurName(), "x");
    // A failing tag at the top level is not caught by the processor.
    EXPECT_THROW(Eval("<star index=\"x\"/>"), std::exception);
}

TEST_F(TemplateTest, GetAndSet) {
    // The content of get is its default, used while the predicate is unset.
    EXPECT_EQ(Eval("<get name=\"name\">friend</get>"), "friend");
    // set answers with the value it stored, trimmed and with inner white space reduced to single
    // spaces.
    EXPECT_EQ(Eval("<set name=\"name\">  Bob \n  Smith </set>"), "Bob Smith");
    EXPECT_EQ(AIMemory->GetVar("name"), "Bob Smith");
    // Predicate names ignore case, and a stored value takes precedence over the default in the
    // content.
    EXPECT_EQ(Eval("<get name=\"NAME\">friend</get>, hi"), "Bob Smith, hi");
    EXPECT_EQ(Eval("<get name=\"name\"/>"), "Bob Smith");
    // An empty set stores an empty value, which clears the name stored above.
    EXPECT_EQ(Eval("[<set name=\"name\"/>]"), "[]");
    EXPECT_EQ(AIMemory->GetVar("name"), "");
    EXPECT_EQ(Eval("<set name=\"it\"><star/> too</set>", {"cats "}), "cats too");
    EXPECT_EQ(AIMemory->GetVar("it"), "cats too");
    // Bot properties are kept apart from the user's predicates: "name" is an empty predicate at
    // this point, and the bot element still finds Robin.
    AIMemory->SetBotProperty("name", "Robin");
    EXPECT_EQ(Eval("I am <bot name=\"name\"/>."), "I am Robin.");
}

TEST_F(TemplateTest, ConditionForms) {
    struct Case {
        const char* Name;
        std::string Mood;
        std::string Template;
        std::string Reply;
    };
    // This list has no li without a value, so a mood that fits none adds nothing, and the reply is
    // the trimmed "end".
    const std::string list =
        "<condition name=\"mood\"><li value=\"happy\">Great</li><li value=\"sad\">Sorry</li>"
        "</condition> end";
    const std::string withDefault =
        "<condition name=\"mood\"><li value=\"happy\">Great</li><li>Hm</li></condition>!";
    // Here each li names its own predicate. The one without name and value comes last and is taken
    // when no earlier one fits.
    const std::string named =
        "<condition><li name=\"mood\" value=\"sad\">Sorry</li><li name=\"x\" value=\"y\">X</li>"
        "<li>Default</li></condition>";
    const std::vector<Case> cases = {
        {"block match", "Yes", "<condition name=\"mood\" value=\"Yes\">ok <b>x</b></condition>",
         "ok <b>x</b>"},
        {"block is case-sensitive", "Yes",
         "a<condition name=\"mood\" value=\"yes\">ok</condition>b", "ab"},
        {"block with empty value on empty predicate", "",
         "<condition name=\"mood\" value=\"\">none</condition>", "none"},
        {"list first match", "happy", list, "Great end"},
        {"list second match", "sad", list, "Sorry end"},
        {"list without match or default", "bored", list, "end"},
        {"list value case-sensitive", "Happy", list, "end"},
        {"list default", "bored", withDefault, "Hm!"},
        {"list before default", "happy", withDefault, "Great!"},
        {"li with name and value", "sad", named, "Sorry"},
        {"li default when nothing fits", "glad", named, "Default"},
        {"nested condition in chosen li", "sad",
         "<condition name=\"mood\"><li value=\"sad\"><condition name=\"mood\" value=\"sad\">"
         "very</condition> sad</li><li>other</li></condition>.",
         "very sad."},
        {"skipped li with nested li", "x",
         "<condition name=\"mood\"><li value=\"a\"><condition><li>in</li></condition></li>"
         "<li value=\"x\">X</li></condition>",
         "X"},
    };
    for (const auto& c : cases) {
        // Mood is set anew for each row, since the rows share one engine. Values are compared
        // exactly, so "Happy" does not fit "happy". In the last row the skipped li holds an li of
        // its own, and skipping must go past the inner end tag to the outer one before the next
        // choice is read.
        AIMemory->SetVar("mood", c.Mood);
        EXPECT_EQ(Eval(c.Template), c.Reply) << c.Name;
    }
}

// The think in choice A leaves a mark in a predicate without adding to the reply. The mark shows
// whether that choice was evaluated, even when another one was drawn.
TEST_F(TemplateTest, RandomDrawsEveryChoiceAndEvaluatesOnlyTheDrawnOne) {
    const std::string tmpl =
        "<random><li><think><set name=\"drawn\">a</set></think>A</li>"
        "<li>B <random><li>x</li><li>y</li></random></li><li>C</li></random>!";
    std::map<std::string, int> seen;
    // If the choices are equally likely, "B x!" and "B y!" come up once in six draws each. The
    // chance of 300 draws missing one of them is (5/6) to the power 300, far below one in a
    // billion.
    for (int i = 0; i < 300; ++i) {
        // Cleared on each round, or the mark of an earlier A would be taken for a wrong evaluation
        // now.
        AIMemory->SetVar("drawn", "");
        std::string reply = Eval(tmpl);
        ++seen[reply];
        if (reply == "A!")
            EXPECT_EQ(AIMemory->GetVar("drawn"), "a");
        else
            EXPECT_EQ(AIMemory->GetVar("drawn"), "") << reply;
    }
    // Comparing the whole set of replies shows that each one came up and that nothing else did.
    EXPECT_EQ(std::set<std::string>({"A!", "B x!", "B y!", "C!"}), [&] {
        std::set<std::string> keys;
        for (auto& [k, v] : seen) keys.insert(k);
        return keys;
    }());
}

// Stored history counts from 0, with the plain name as the newest entry, while the index attribute
// counts from 1. So that with index 2 reads the entry stored at 1, "Bot said before".
TEST_F(TemplateTest, HistoryElements) {
    AIMemory->SetVar("that", "Bot said this");
    AIMemory->SetIndexedVar("that", 1, "Bot said before");
    AIMemory->SetVar("input", "now");
    AIMemory->SetIndexedVar("input", 1, "earlier");
    AIMemory->SetIndexedVar("input", 2, "long ago");
    EXPECT_EQ(Eval("<that/>|<botsaid/>|<justbeforethat/>|<that index=\"1,1\"/>"),
              "Bot said this|Bot said this|Bot said before|Bot said this");
    // Only a reply's last sentence is kept: a second sentence and a reply past the history
    // are empty.
    EXPECT_EQ(Eval("<that index=\"2\"/>|<that index=\"1,2\"/>|<that index=\"11\"/>|"
                   "<request index=\"2\"/>"),
              "Bot said before|||earlier");
    // Despite their names, justthat and beforethat read the user's inputs, one and two steps back.
    EXPECT_EQ(Eval("<input/>|<input index=\"2\"/>|<justthat/>|<beforethat/>"),
              "now|earlier|earlier|long ago");
    // In the start form the content is skipped and the stored text is given in its place.
    EXPECT_EQ(Eval("<that>ignored</that>."), "Bot said this.");
}

TEST_F(TemplateTest, ForgetClearsEveryPredicate) {
    AIMemory->SetVar("topic", "SPORT");
    AIMemory->SetVar("name", "Ann");
    EXPECT_EQ(Eval("<forget/>[<get name=\"topic\"/>]"), "[]");
    // Looks at the attached list itself, since get would also show nothing for a predicate that is
    // still stored but empty.
    EXPECT_TRUE(Vars.empty());
}

TEST_F(TemplateTest, SizeAndDate) {
    AddCategory("HELLO", "Hi");
    AddCategory("BYE", "Bye");
    EXPECT_EQ(Eval("<size/> <getsize/>"), "2 2");
    // The date is taken before and after the evaluation, so the test also holds when midnight
    // falls in between.
    std::string before = FormatDateTime(ShortDateFormat(), DateTimeNow());
    std::string date = Eval("<date/>");
    std::string after = FormatDateTime(ShortDateFormat(), DateTimeNow());
    EXPECT_TRUE(date == before || date == after) << date;
}

// The categories lead on to one another, so each reply shows the whole chain. "greet you" fits
// GREET *, whose srai asks "hello", and the result "Hi Ann" gets the "!" of that template.
TEST_F(TemplateTest, SrAndSrai) {
    AddCategory("HELLO", "Hi <get name=\"name\"/>");
    AddCategory("HELLO *", "<sr/>");
    AddCategory("GREET *", "<srai>hello</srai>!");
    AddCategory("EMPTY *", "<srai></srai>?");
    AIMemory->SetVar("name", "Ann");
    EXPECT_EQ(Eval("<sr/>", {"hello "}), "Hi Ann");
    // The line break is reduced to a space, giving "HELLO hello". That fits HELLO *, and its sr
    // asks the matcher again with the star "hello".
    EXPECT_EQ(Eval("<srai>HELLO\n  hello</srai>"), "Hi Ann");
    EXPECT_EQ(Eval("<srai>greet <star/></srai>", {"you "}), "Hi Ann!");
    EXPECT_EQ(Eval("<srai/>", {"hello "}), "Hi Ann");
    // An srai without content, in either form, works like sr and takes the first star. Here the
    // star of EMPTY * is "hello", so the reply is "Hi Ann" and the "?".
    EXPECT_EQ(Eval("<srai>empty hello</srai>"), "Hi Ann?");
    EXPECT_EQ(Eval("<sr></sr> tail", {"hello "}), "Hi Ann tail");
    EXPECT_EQ(Eval("[<srai>nothing matches</srai>]"), "[]");
}

// A category that asks for itself would recurse without end; the processor counts its depth and
// throws once the bound is reached.
TEST_F(TemplateTest, SraiToItselfStopsAtTheDepthBound) {
    AddCategory("LOOP", "<srai>LOOP</srai>");
    AddCategory("LOOP2", "x<think><srai>LOOP2</srai></think>");
    // At the top level the failure leaves the processor (the responder answers it).
    EXPECT_THROW(Eval("<srai>loop</srai>"), std::runtime_error);
    // The depth must be back at 0 after the exception too, or later evaluations would start with
    // part of the bound used up.
    EXPECT_EQ(TemplateProcessor->Depth(), 0);
    // Inside an element it is caught the ordinary way.
    EXPECT_EQ(Eval("<set name=\"r\"><srai>loop</srai></set>"), "I have some problem");
    // The deepest srai fails inside a think, which swallows the problem text. Each level then
    // gives only its own "x", and the think around it discards that as well, so a single "x" is
    // left.
    EXPECT_EQ(Eval("<srai>loop2</srai>"), "x");
    EXPECT_EQ(TemplateProcessor->Depth(), 0);
}

// The gossip text is shown in the reply and also added to the log as one line, with white space
// collapsed and ended by a carriage return and line feed. The second call must append and not
// overwrite.
TEST_F(TemplateTest, GossipAppendsToTheHomeLog) {
    EXPECT_EQ(Eval("<gossip>Ann likes\n cats</gossip>!"), "Ann likes cats!");
    EXPECT_EQ(Eval("<gossip><star/></gossip>", {"Bob "}), "Bob");
    EXPECT_EQ(ReadFile(Home / "gossip.log"), "Ann likes cats\r\nBob\r\n");
}

// A folder in the log's place makes the opening fail whatever rights the test runs with. Inside
// think the failure is caught and discarded, while at the top level it leaves the processor.
TEST_F(TemplateTest, GossipFailureIsCaughtByItsParent) {
    fs::create_directory(Home / "gossip.log");  // cannot be opened as a file
    EXPECT_EQ(Eval("<think><gossip>x</gossip></think>ok"), "ok");
    EXPECT_THROW(Eval("<gossip>x</gossip>"), std::exception);
}

TEST_F(TemplateTest, LearnLoadsInsideTheHomeOnly) {
    fs::create_directories(Home / "extra");
    std::ofstream(Home / "extra" / "more.aiml")
        << "<?xml version=\"1.0\"?><aiml><category><pattern>NEW WORD</pattern>"
           "<template>learned</template></category></aiml>";
    // This file lies beside the home folder, where TearDown does not reach, so the test deletes it
    // itself at the end.
    std::ofstream(Home.parent_path() / "outside-vesk-test.aiml")
        << "<aiml><category><pattern>OUTSIDE</pattern><template>bad</template></category></aiml>";
    // The reply is the trimmed mask, not the number of categories loaded, so the count and the
    // srai below show that the file was really read.
    EXPECT_EQ(Eval("<learn> extra/more.aiml </learn>"), "extra/more.aiml");
    EXPECT_EQ(PatternMatcher->Count(), 1u);
    EXPECT_EQ(Eval("<srai>new word</srai>"), "learned");
    // A refused mask is still given back as the reply; only the unchanged count of 1 shows that
    // nothing was loaded. The absolute path below is checked in the same way.
    EXPECT_EQ(Eval("<learn>../outside-vesk-test.aiml</learn>"), "../outside-vesk-test.aiml");
    EXPECT_EQ(
        Eval("<learn>" + (Home.parent_path() / "outside-vesk-test.aiml").string() + "</learn>")
            .empty(),
        false);
    EXPECT_EQ(PatternMatcher->Count(), 1u);
    EXPECT_EQ(Eval("[<learn/>]"), "[]");
    fs::remove(Home.parent_path() / "outside-vesk-test.aiml");
}

}  // namespace
}  // namespace vesk

namespace vesk {
namespace {

// The fields of std::tm are filled by hand, so the result does not depend on the clock or the time
// zone. Years count from 1900, and months, weekdays and days of the year count from 0.
TEST(JavaDateFormat, LettersThePublicBotsUse) {
    std::tm t{};
    t.tm_year = 2026 - 1900;
    t.tm_mon = 2;  // March
    t.tm_mday = 7;
    t.tm_hour = 15;
    t.tm_min = 4;
    t.tm_sec = 9;
    t.tm_wday = 6;  // a Saturday
    // January and February 2026 have 31 and 28 days, so March 7 is day 66 of the year. Counted
    // from 0 that is 65, and the pattern D must add the one back.
    t.tm_yday = 65;
    // The number of letters chooses the form: d gives 7 and dd gives 07, EEE is short and EEEE is
    // the full name. Quoted text is copied without its quotes, and two quotes in a row stand for
    // one apostrophe, as in '26. Hour 15 is 3 for h and 15 for HH.
    const struct {
        std::string Pattern, Text;
    } cases[] = {
        {"MMMMMMMMM dd, yyyy", "March 07, 2026"},
        {"EEEE", "Saturday"},
        {"EEE d MMM yy", "Sat 7 Mar 26"},
        {"h:mm a", "3:04 PM"},
        {"HH:mm:ss", "15:04:09"},
        {"D", "66"},
        {"'day' d 'of' MMMM, ''yy", "day 7 of March, '26"},
        {"M/d/y", "3/7/2026"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(elements::FormatJavaDate(c.Pattern, t), c.Text) << c.Pattern;
}

}  // namespace
}  // namespace vesk
