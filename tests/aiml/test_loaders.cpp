/*
 * Runs the loaders on small texts written into a temporary home, then asks the pattern matcher
 * what was stored. A test builds AIML with the helpers, loads it through TAIMLLoader, or through
 * TBotLoader and a startup file, and reads the outcome as replies, category counts, warnings and
 * log lines. The matcher and memory belong to the fixture and are shared with its loaders, so bot
 * properties must be set before a load whose patterns use them. The last test leaves the fixture
 * aside and loads the bot in the source tree's home folder.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "CaptureLog.hpp"
#include "aiml/f_AIAIMLLoader.hpp"
#include "aiml/f_AIBotLoader.hpp"
#include "aiml/f_AIPatternMatcher.hpp"
#include "aiml/f_AISets.hpp"
#include "aiml/f_AIUtils.hpp"
#include "aiml/f_AIVariables.hpp"
#include "storage/Logger.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;

std::string Aiml(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<aiml version=\"1.0\">\n" + body +
           "\n</aiml>\n";
}

// Nothing is escaped, so markup, comments and entities reach the loader as they are written. The
// closing newline keeps a simple category on one line, which the tests that check line numbers
// count on. The extra text goes between pattern and template, where a that element belongs.
std::string Cat(const std::string& pattern, const std::string& tmpl,
                const std::string& extra = "") {
    return "<category><pattern>" + pattern + "</pattern>" + extra + "<template>" + tmpl +
           "</template></category>\n";
}

// A temporary home with its own engine objects.
class Loaders : public ::testing::Test {
  protected:
    // The process id and the test name keep test programs running at the same time out of each
    // other's folders. A folder left by an earlier run with the same name is removed before use.
    void SetUp() override {
        Home = fs::temp_directory_path() /
               ("vesk_loaders_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(Home);
        fs::create_directories(Home / "aiml");
    }
    void TearDown() override { fs::remove_all(Home); }
    // Binary mode puts the bytes on disk unchanged, which the encoding rows need. The stream is a
    // temporary that closes at the end of its statement, so the file is complete before a loader
    // opens it.
    void Write(const std::string& name, const std::string& text) {
        fs::create_directories((Home / name).parent_path());
        std::ofstream(Home / name, std::ios::binary) << text;
    }
    // An input that matches nothing gives an empty string, so the tests compare with "" to show
    // that a category was not stored.
    std::string Reply(const std::string& input, const std::string& that = "*",
                      const std::string& topic = "*") {
        return Matcher.MatchContext(input, that, topic).TemplateText();
    }
    // What the loaders given Log have logged.
    std::vector<std::string> LogLines() const { return Log.Lines(); }

    fs::path Home;
    test::TCaptureLog Log;
    TPatternMatcher Matcher;
    TAIMemory Memory;
    // Declared after Matcher and Memory because it is constructed from them and members are built
    // in declaration order. It gets no Log, so LogLines shows nothing of what it does; tests that
    // check log lines make a loader of their own.
    TAIMLLoader Loader{"", Matcher, Memory};
};

// Eight of the thirteen categories survive: HELLO, WHO IS, I LIKE, YES, the two SCOREs, SPACED OUT
// and AFTER. A rejected one must not stop those behind it, which is what AFTER checks.
TEST_F(Loaders, CategorySkipRules) {
    Memory.SetBotProperty("name", "Robin");
    const std::string text =
        Aiml(Cat("HELLO", "hi") +                                   // no that: stored with "*"
             Cat("WHO IS <bot name=\"name\"/>", "me") +             // defined property
             Cat("WHERE IS <bot name=\"city\"/>", "there") +        // undefined: not stored
             Cat("SET <set name=\"x\">Y</set>", "no") +             // markup in pattern
             Cat("I LIKE <set> Color </set>", "a set word") +       // a set of the bot
             Cat("BROKEN THAT", "no", "<that>A <b>B</b></that>") +  // markup in that
             Cat("YES", "good", "<that>DO YOU <!-- c -->AGREE</that>") +  // comment in that
             "<category><pattern>NO TEMPLATE</pattern></category>\n" +
             "<category><template>no pattern</template></category>\n" + "<topic name=\"SPORT\">" +
             Cat("SCORE", "sport") + "</topic>" + Cat("SCORE", "any") +
             Cat("<!-- note -->  SPACED\n   OUT  ", "spaced") + Cat("AFTER", "still loaded"));
    EXPECT_EQ(Loader.LoadText(text, "test.aiml"), 8u);
    EXPECT_EQ(Matcher.Count(), 8u);
    // The category is stored although the matcher has no sets yet, but its set word then matches
    // nothing, not even its own spelling.
    EXPECT_EQ(Matcher.MatchContext("i like <set>color</set>", "x", "y").Pattern(), "");
    TAISets sets;
    sets.Add("color", {{"blue"}});
    // Giving the sets to the matcher after the load is enough; the category does not have to be
    // loaded again.
    Matcher.SetSets(&sets);
    EXPECT_EQ(Reply("i like blue"), "a set word");
    // The stored path has the set name trimmed and in lower case, " Color " becoming "color", and
    // "*" for the that and topic the category lacks.
    EXPECT_EQ(Matcher.MatchContext("i like blue", "x", "y").Pattern(),
              "I LIKE <set>color</set> <that> * <topic> *");
    EXPECT_EQ(Reply("hello", "anything"), "hi");
    EXPECT_EQ(Reply("who is robin"), "me");
    EXPECT_EQ(Reply("where is"), "");
    EXPECT_EQ(Reply("set y"), "");
    EXPECT_EQ(Reply("broken that", "a b"), "");
    // The comment is dropped from the that, so "DO YOU <!-- c -->AGREE" is stored as "DO YOU
    // AGREE".
    EXPECT_EQ(Reply("yes", "do you agree"), "good");
    EXPECT_EQ(Reply("no template"), "");
    EXPECT_EQ(Reply("score", "*", "sport"), "sport");
    // Outside its topic the first SCORE does not apply, and the one stored with topic "*" answers.
    // Within SPORT the named topic wins over "*".
    EXPECT_EQ(Reply("score", "*", "music"), "any");
    EXPECT_EQ(Reply("spaced out"), "spaced");
    EXPECT_EQ(Reply("after"), "still loaded");
    EXPECT_EQ(Matcher.MatchContext("score", "x", "sport").Pattern(),
              "SCORE <that> * <topic> SPORT");
}

// The end tags of the inner category must not close the outer one. A count of 2 shows that TEACH
// and AFTER were stored and that the X inside the template was not taken as a category of its own.
TEST_F(Loaders, TemplatesHoldingCategoriesAreKeptWhole) {
    const std::string inner =
        "Noted.<learnf><category><pattern>X</pattern><template>y</template></category>"
        "</learnf>";
    EXPECT_EQ(Loader.LoadText(Aiml(Cat("TEACH", inner) + Cat("AFTER", "z")), "t.aiml"), 2u);
    EXPECT_EQ(Matcher.MatchContext("teach", "*", "*").TemplateText(), inner);
    EXPECT_EQ(Matcher.MatchContext("after", "*", "*").TemplateText(), "z");
}

TEST_F(Loaders, TemplatesKeepTheirExactInnerText) {
    const std::string inner =
        "\n   Hello <b>there</b> &amp; <random><li>a</li> <li>b</li></random>\n"
        "   <!-- kept --><get name=\"x\"/>  ";
    Loader.LoadText(Aiml(Cat("HI", inner)), "t.aiml");
    TMatch m = Matcher.MatchContext("hi", "*", "*");
    ASSERT_TRUE(m.Matched());
    EXPECT_EQ(m.TemplateText(), inner);
    // The stored parts point into the stored text.
    TXmlParser p;
    // The parser walks the document held by the stored template, so this also checks that the part
    // positions fit that text and not the file it came from.
    p.Attach(m.Template->Document());
    std::vector<std::string> tags;
    while (p.Scan()) {
        auto type = p.CurPartType();
        if (type == TXmlPartType::StartTag || type == TXmlPartType::EmptyTag) {
            // CurFinal is the position of the tag's last character, hence the + 1 for the length.
            tags.emplace_back(p.DocBuffer().substr(p.CurStart(), p.CurFinal() - p.CurStart() + 1));
        } else if (type == TXmlPartType::Content &&
                   p.CurContent().find("Hello") != std::string::npos) {
            EXPECT_EQ(p.CurContent(), "\n   Hello ");
        }
    }
    // End tags have a part type of their own and are not collected, so each li shows up once here.
    EXPECT_EQ(tags,
              (std::vector<std::string>{"<b>", "<random>", "<li>", "<li>", "<get name=\"x\"/>"}));
}

TEST_F(Loaders, FilesMasksAndDuplicates) {
    Write("aiml/a.aiml", Aiml(Cat("SAME", "from a") + Cat("ONLY A", "a")));
    Write("aiml/b.aiml", Aiml(Cat("SAME", "from b") + Cat("ONLY B", "b")));
    Write("aiml/notes.txt", Aiml(Cat("TEXT", "t")));
    TAIMLLoader loader(Home.string(), Matcher, Memory);
    // Load counts the categories it read, the repeated SAME included, so it gives 4 while the
    // matcher holds 3 paths. The mask's backslash works as a folder separator, and notes.txt is
    // left out by the extension.
    EXPECT_EQ(loader.Load("aiml\\*.aiml"), 4u);
    EXPECT_EQ(Matcher.Count(), 3u);
    // The first category loaded for a path stays, so this depends on a.aiml being read before
    // b.aiml.
    EXPECT_EQ(Reply("same"), "from a");
    EXPECT_EQ(Reply("only b"), "b");
    EXPECT_EQ(Reply("text"), "");
    TPatternMatcher other;
    TAIMLLoader slash(Home.string(), other, Memory);
    EXPECT_EQ(slash.Load("aiml/*.aiml"), 4u);
    // A mask without matching files, or one in a folder that does not exist, gives 0 and does not
    // throw.
    EXPECT_EQ(slash.Load("aiml/none*.aiml"), 0u);
    EXPECT_EQ(slash.Load("missing/x.aiml"), 0u);
}

TEST_F(Loaders, MasksLeavingTheHomeAreRefused) {
    // The loader's home is Home/aiml; Home/outside.aiml lies outside it.
    Write("aiml/a.aiml", Aiml(Cat("INSIDE", "in")));
    Write("outside.aiml", Aiml(Cat("OUTSIDE", "out")));
    TAIMLLoader loader((Home / "aiml").string(), Matcher, Memory, Log);
    const std::string outside = (Home / "outside.aiml").string();
    // The masks try an absolute path, parent steps with either slash, a path that goes down one
    // folder and up two, and a wildcard standing for the parent folder. Each must load nothing.
    for (std::string mask : {outside, std::string("../outside.aiml"),
                             std::string("..\\outside.aiml"), std::string("x/../../outside.aiml"),
                             std::string(".*/outside.aiml")})  // ".*" also matches ".."
        EXPECT_EQ(loader.Load(mask), 0u) << mask;
    EXPECT_EQ(loader.Load("a.aiml"), 1u);
    EXPECT_EQ(Reply("outside"), "");
    EXPECT_EQ(Reply("inside"), "in");
    EXPECT_FALSE(TAIMLLoader::MaskIsSafe("/etc/passwd"));
    // A folder name that merely begins with two dots is no parent step and must stay allowed.
    EXPECT_TRUE(TAIMLLoader::MaskIsSafe("aiml/..a/*.aiml"));
    auto lines = LogLines();
    // One line for each of the five refused masks, and none for a.aiml, which loads.
    EXPECT_EQ(lines.size(), 5u);
    for (const auto& l : lines) EXPECT_NE(l.find("refused"), std::string::npos) << l;
}

// THIRD has a wrong end tag and SIXTH lacks its category end tag, so FIRST, SECOND, FOURTH, FIFTH
// and SEVENTH remain. The file's line breaks matter, since the expected messages name lines and
// columns.
TEST_F(Loaders, BrokenCategorySkippedWithOneLineAndTheRestLoads) {
    Write("aiml/bad.aiml", "<aiml>\n" + Cat("FIRST", "1") + Cat("SECOND", "2") +
                               "<category><pattern>THIRD</pattern><template>3</oops>\n" +
                               "</template></category>\n" + Cat("FOURTH", "4") +
                               "<topic name=\"T\">" + Cat("FIFTH", "5") + "</topic>" +
                               "<category><pattern>SIXTH</pattern><template>6</template>\n" +
                               Cat("SEVENTH", "7") + "</aiml>");
    TAIMLLoader loader(Home.string(), Matcher, Memory, Log);
    EXPECT_EQ(loader.Load("aiml/bad.aiml"), 5u);
    EXPECT_EQ(Reply("second"), "2");
    EXPECT_EQ(Reply("third"), "");
    EXPECT_EQ(Reply("fourth"), "4");
    EXPECT_EQ(Reply("fifth", "*", "t"), "5");  // topics still apply between categories
    EXPECT_EQ(Reply("fifth"), "");
    EXPECT_EQ(Reply("sixth"), "");  // its end tag never comes before the next category
    EXPECT_EQ(Reply("seventh"), "7");
    auto lines = LogLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("bad.aiml line 4, column 48: category skipped: mismatched tag"),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[1].find("bad.aiml line 8"), std::string::npos) << lines[1];
    EXPECT_EQ(loader.Warnings().size(), 2u);
}

TEST_F(Loaders, EntitiesEncodingsAndEmptyFiles) {
    // An empty Input marks a row that has no category to ask for. Warnings lists a part of each
    // expected warning, in order. In the undeclared row the bytes 93 and 94 are curly quotes in
    // Windows-1252 but control characters in Latin-1, so the reply tells the two encodings apart.
    struct Case {
        std::string Name, Bytes, Input, Reply;
        std::vector<std::string> Warnings;
    } cases[] = {
        // HTML entities read as their characters, in patterns and templates; the XML ones stay.
        {"entity",
         Aiml(Cat("CAF&eacute;", "a&nbsp;b &amp; &hellip;")),
         "café",
         "a\u00a0b &amp; \u2026",
         {}},
        // Not UTF-8 and no declaration: Windows-1252.
        {"latin1",
         "<aiml><category><pattern>CAF\xC9</pattern><template>\x93ol\xE9\x94"
         "</template></category></aiml>",
         "caf\xC3\xA9",
         "\u201col\u00e9\u201d",
         {}},
        // Declared Latin-1.
        {"declared",
         "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><aiml><category><pattern>"
         "NA\xEFVE</pattern><template>ok</template></category></aiml>",
         "na\xC3\xAFve",
         "ok",
         {}},
        // Valid UTF-8 stays as it is.
        {"utf8", Aiml(Cat("CAFÉ AU LAIT", "oui")), "café au lait", "oui", {}},
        {"empty", "<aiml>\n<!-- nothing yet -->\n</aiml>", "", "", {"no category"}},
        {"notxml", "just some text", "", "", {"line 1, column 1: not well-formed", "no category"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // A new matcher and loader for each row keep categories, warnings and the file count from
        // carrying over.
        TPatternMatcher matcher;
        TAIMLLoader loader(Home.string(), matcher, Memory);
        Write("aiml/" + c.Name + ".aiml", c.Bytes);
        loader.Load("aiml/" + c.Name + ".aiml");
        // A file counts as read even when it holds no category or is not XML at all.
        EXPECT_EQ(loader.FilesRead(), 1u);
        if (!c.Input.empty()) {
            EXPECT_EQ(matcher.MatchContext(c.Input, "*", "*").TemplateText(), c.Reply);
        }
        // The numbers must agree exactly, so an unexpected warning fails the row. As an assertion
        // it also keeps the loop below within both lists.
        ASSERT_EQ(loader.Warnings().size(), c.Warnings.size());
        for (std::size_t i = 0; i < c.Warnings.size(); ++i)
            EXPECT_NE(loader.Warnings()[i].find(c.Warnings[i]), std::string::npos)
                << loader.Warnings()[i];
    }
}

// Adds a bot loader working on the fixture's matcher and memory. Bot->Load fills Splitters and
// Substituter, which the tests then read directly. Bot is declared last, so it is destroyed before
// the objects it was given.
class BotLoaderTest : public Loaders {
  protected:
    void SetUp() override {
        // The base set-up has to come first, because it gives Home the value the loader is
        // constructed with.
        Loaders::SetUp();
        AimlLoader = std::make_unique<TAIMLLoader>(Home.string(), Matcher, Memory, Log);
        Bot = std::make_unique<TBotLoader>(Memory, Substituter, *AimlLoader, Splitters);
    }
    std::unique_ptr<TAIMLLoader> AimlLoader;
    TAISimpleSubstituter Substituter;
    std::string Splitters;
    std::unique_ptr<TBotLoader> Bot;
};

// Disabling the bot skips its property and its learn, but the substitutions and splitters stand
// outside the bot element and still take effect.
TEST_F(BotLoaderTest, DisabledBotKeepsSplittersAndSubstitutions) {
    Write("aiml/a.aiml", Aiml(Cat("HI", "hello")));
    Write("startup.xml",
          "<programd><bots><bot id=\"b\" enabled=\"false\"><property name=\"name\" value=\"X\"/>"
          "<learn>aiml/*.aiml</learn></bot></bots>"
          "<substitutions><input><substitute find=\" u \" replace=\" you \"/></input>"
          "<gender><substitute find=\" he \" replace=\" she \"/></gender></substitutions>"
          "<sentence-splitters><splitter value=\".\"/><splitter value=\"!\"/>"
          "<splitter value=\"\"/><splitter value=\"?\"/></sentence-splitters></programd>");
    Bot->Load((Home / "startup.xml").string());
    EXPECT_EQ(Memory.GetBotProperty("name"), "");
    EXPECT_EQ(Matcher.Count(), 0u);
    EXPECT_FALSE(Bot->Loaded());
    // The splitter with an empty value adds nothing; the others are joined in document order.
    EXPECT_EQ(Splitters, ".!?");
    // Only the input section reaches this substituter. The gender pair is absent from its list,
    // and " he " passes through unchanged.
    EXPECT_EQ(Substituter.FindList(), (TStringList{" u "}));
    EXPECT_EQ(Substituter.Substitute(" thank u he "), " thank you he ");
}

// Entries are carried out as they are met, so a learn sees only the properties above it. A bot
// element without an enabled attribute is loaded too, as the second one shows.
TEST_F(BotLoaderTest, PropertiesAndLearnInDocumentOrder) {
    Write("aiml/one/a.aiml", Aiml(Cat("SAME", "one") + Cat("I AM <bot name=\"name\"/>", "named") +
                                  Cat("I LIVE IN <bot name=\"city\"/>", "city")));
    Write("aiml/two/b.aiml", Aiml(Cat("SAME", "two") + Cat("CALL <bot name=\"late\"/>", "late")));
    Write("startup.xml",
          "<programd><bots>\n<bot id=\"vesk\" enabled=\"true\">\n"
          "<property name=\"name\" value=\"Vesk\"/>\n<property name=\"city\" value=\"\"/>\n"
          "<learn> aiml/one/*.aiml </learn>\n<learn>aiml\\two\\*.aiml</learn>\n"
          "<property name=\"late\" value=\"Later\"></property>\n</bot>\n"
          "<bot id=\"second\"><property name=\"name\" value=\"Other\"/></bot></bots></programd>");
    Bot->Load((Home / "startup.xml").string());
    EXPECT_TRUE(Bot->Loaded());
    EXPECT_EQ(Reply("same"), "one");
    EXPECT_EQ(Reply("i am vesk"), "named");
    EXPECT_EQ(Reply("i live in"), "");   // empty property: not stored, pattern dropped
    EXPECT_EQ(Reply("call later"), "");  // property set after the learn
    EXPECT_EQ(Memory.GetBotProperty("name"), "Other");  // a later bot overwrites
    EXPECT_EQ(Memory.GetBotProperty("late"), "Later");
    EXPECT_EQ(Memory.GetBotProperty("city"), "");
    // Once loaded, a second Load does nothing.
    Write("startup.xml", "<x><bot><property name=\"name\" value=\"New\"/></bot></x>");
    Bot->Load((Home / "startup.xml").string());
    EXPECT_EQ(Memory.GetBotProperty("name"), "Other");
}

// A missing file leaves Loaded false, so the later Load on the same object still does its work.
TEST_F(BotLoaderTest, MissingFileAndEmptyLearn) {
    Bot->Load((Home / "nothing.xml").string());
    EXPECT_FALSE(Bot->Loaded());
    Write("startup.xml", "<x><bot><learn></learn><learn/><learn>../*.aiml</learn></bot></x>");
    Bot->Load((Home / "startup.xml").string());
    EXPECT_TRUE(Bot->Loaded());  // the refused mask was still an entry carried out
    EXPECT_EQ(Matcher.Count(), 0u);
    // The two empty learn elements are passed over silently; the single line is for the refused
    // mask.
    EXPECT_EQ(LogLines().size(), 1u);
}

// Reads the real startup file from the source tree, so an edit to that bot can fail this test. The
// category count is only a lower bound, which leaves room for the bot to grow.
TEST(DefaultBot, HomeStartupLoads) {
    TPatternMatcher matcher;
    TAIMemory memory;
    TAISimpleSubstituter substituter;
    std::string splitters;
    TAIMLLoader loader(std::string(VESK_SOURCE_DIR) + "/home/", matcher, memory);
    TBotLoader bot(memory, substituter, loader, splitters);
    bot.Load(std::string(VESK_SOURCE_DIR) + "/home/startup.xml");
    EXPECT_TRUE(bot.Loaded());
    EXPECT_GT(matcher.Count(), 20u);
    EXPECT_EQ(memory.GetBotProperty("name"), "Vesk");
    EXPECT_FALSE(splitters.empty());
    EXPECT_TRUE(matcher.MatchContext("hello", "*", "*").Matched());
    EXPECT_TRUE(matcher.MatchContext("my name is Sam", "*", "*").Matched());
}

}  // namespace
}  // namespace vesk
