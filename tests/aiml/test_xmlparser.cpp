/*
 * Checks how the XML parser hands out a document part by part. A test loads a buffer, a file or a
 * fragment, or attaches a template's document, and then calls Scan until it returns false, reading
 * the current type, name, content and offsets in between. Those fields belong to the cursor and
 * change as it moves, so ScanAll copies them out for tests that compare the whole sequence. Other
 * tests move the cursor by hand to check that it can go back, and the last ones cover the helpers
 * that skip an element or fetch its text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "aiml/f_AITemplate.hpp"
#include "aiml/f_AIUtils.hpp"
#include "storage/XmlParser.hpp"

namespace vesk {
namespace {

using PT = TXmlPartType;

struct Part {
    PT Type;
    std::string Name;
    std::string Content;  // CurContent after entering the part
    // Positions in the source text. Final is the last character itself, so the length is Final -
    // Start + 1.
    std::size_t Start, Final;
};

std::vector<Part> ScanAll(TXmlParser& p) {
    std::vector<Part> out;
    // Goes back to the beginning, so the result doesn't depend on where an earlier scan stopped.
    p.StartScan();
    while (p.Scan())
        out.push_back({p.CurPartType(), std::string(p.CurName()), p.CurContent(), p.CurStart(),
                       p.CurFinal()});
    return out;
}

TEST(XmlParser, ReportsEveryPartWithOffsetsAndResolvedEntities) {
    const std::string doc =
        "<?xml version=\"1.0\"?>\n<!DOCTYPE a>\n<a x=\"1 &lt; 2\">hi &amp; bye<b/>"
        "<!--note--><?go now?><![CDATA[<x>&amp;]]></a>";
    TXmlParser p;
    p.LoadFromBuffer(doc);
    auto parts = ScanAll(p);
    std::vector<PT> types;
    for (auto& part : parts) types.push_back(part.Type);
    // The line breaks between the prolog, the DOCTYPE and the root element give no part of their
    // own.
    EXPECT_EQ(types, (std::vector<PT>{PT::XmlProlog, PT::DocType, PT::StartTag, PT::Content,
                                      PT::EmptyTag, PT::Comment, PT::PI, PT::CData, PT::EndTag}));
    // A wrong count must stop the test here, because the checks below index parts directly.
    ASSERT_EQ(parts.size(), 9u);
    for (auto& part : parts) {
        // Tags start at "<" and end at ">".
        if (part.Type == PT::StartTag || part.Type == PT::EmptyTag || part.Type == PT::EndTag ||
            part.Type == PT::Comment || part.Type == PT::PI || part.Type == PT::CData) {
            EXPECT_EQ(doc[part.Start], '<') << part.Name;
            EXPECT_EQ(doc[part.Final], '>') << part.Name;
        }
    }
    EXPECT_EQ(parts[0].Start, 0u);
    // The prolog is 21 characters long, so its last one is at 20.
    EXPECT_EQ(parts[0].Final, 20u);
    EXPECT_EQ(parts[2].Name, "a");
    EXPECT_EQ(parts[3].Content, "hi & bye");
    // Offsets cover the source as written, 12 characters here, while Content has the entity
    // resolved and holds 8. Content.size() therefore can't be used to find the end of a part.
    EXPECT_EQ(doc.substr(parts[3].Start, parts[3].Final - parts[3].Start + 1), "hi &amp; bye");
    EXPECT_EQ(parts[4].Name, "b");
    EXPECT_EQ(doc.substr(parts[4].Start, 4), "<b/>");
    EXPECT_EQ(parts[5].Content, "note");
    EXPECT_EQ(parts[6].Name, "go");
    // Inside CDATA nothing is resolved, so the entity stays as typed.
    EXPECT_EQ(parts[7].Content, "<x>&amp;");
    EXPECT_EQ(parts[8].Name, "a");
    // The content field keeps the last text while tags are scanned.
    EXPECT_EQ(parts[8].Content, "<x>&amp;");
}

TEST(XmlParser, AttributesByExactName) {
    TXmlParser p;
    p.LoadFromBuffer("<a one=\"1\" empty=\"\" amp=\"x&amp;y\"/>");
    ASSERT_TRUE(p.Scan());
    EXPECT_EQ(p.CurPartType(), PT::EmptyTag);
    EXPECT_EQ(p.AttributeCount(), 3u);
    EXPECT_EQ(p.Attribute("one").value_or("?"), "1");
    // An attribute that is present but empty differs from a missing one, which is why the result
    // is optional.
    ASSERT_TRUE(p.Attribute("empty").has_value());
    EXPECT_EQ(*p.Attribute("empty"), "");
    // Attribute names are compared with their case, unlike element names in the factory.
    EXPECT_FALSE(p.Attribute("ONE").has_value());
    EXPECT_FALSE(p.Attribute("none").has_value());
    EXPECT_EQ(p.AttributeValue("amp"), "x&y");
    // Attributes are numbered from 0 in document order.
    EXPECT_EQ(p.AttributeName(2), "amp");
    EXPECT_FALSE(p.Scan());
}

TEST(XmlParser, WhiteSpaceNormalisation) {
    const std::string doc = "<a>\n  two \t words\n  <b/>  \n  </a>";
    struct Case {
        bool Normalize;
        std::vector<std::string> Contents;
    } cases[] = {
        {true, {"two words"}},
        {false, {"\n  two \t words\n  ", "  \n  "}},
    };
    for (const auto& c : cases) {
        TXmlParser p;
        p.Normalize = c.Normalize;
        p.LoadFromBuffer(doc);
        std::vector<std::string> contents;
        for (auto& part : ScanAll(p))
            if (part.Type == PT::Content) contents.push_back(part.Content);
        EXPECT_EQ(contents, c.Contents) << c.Normalize;
    }
}

TEST(XmlParser, LineBreaksAndCommentsSplitContent) {
    TXmlParser p;
    p.LoadFromBuffer("<a>one\r\ntwo<!-- c -->three</a>");
    std::vector<std::string> contents;
    for (auto& part : ScanAll(p))
        if (part.Type == PT::Content) contents.push_back(part.Content);
    // "\r\n" is read as "\n", and a comment ends the text before it, so a caller that wants the
    // whole text must join the pieces.
    EXPECT_EQ(contents, (std::vector<std::string>{"one\ntwo", "three"}));
}

TEST(XmlParser, CursorCanReturnToARememberedPart) {
    TXmlParser p;
    p.LoadFromBuffer("<r><li>a</li><li>b</li></r>");
    ASSERT_TRUE(p.Scan());  // <r>
    ASSERT_TRUE(p.Scan());  // <li>
    // Position identifies the part, while CurFinal is an offset in the text. Both are kept to test
    // the two ways of going back.
    const std::size_t mark = p.Position();
    const std::size_t afterTag = p.CurFinal();
    // Moves from the start tag to its matching end tag, so the next two scans give the second li
    // and its text.
    SkipElement(p);
    EXPECT_EQ(p.CurPartType(), PT::EndTag);
    ASSERT_TRUE(p.Scan());
    ASSERT_TRUE(p.Scan());
    EXPECT_EQ(p.CurContent(), "b");
    // Restores the part itself, so the cursor is on the li start tag again and the next Scan moves
    // on to "a".
    p.SetPosition(mark);
    EXPECT_EQ(p.CurPartType(), PT::StartTag);
    ASSERT_TRUE(p.Scan());
    EXPECT_EQ(p.CurContent(), "a");
    // Goes back by text offset: the next Scan gives the part that follows this character, which is
    // "a" once more.
    p.SetCurFinal(afterTag);
    ASSERT_TRUE(p.Scan());
    EXPECT_EQ(p.CurContent(), "a");
}

TEST(XmlParser, MalformedDocumentKeepsThePartsBeforeTheError) {
    TXmlParser p;
    p.LoadFromBuffer("<a><b>text</a>");
    auto parts = ScanAll(p);
    ASSERT_NE(p.Document(), nullptr);
    // The wrong end tag marks the document as failed, but the a tag, the b tag and the text before
    // it can still be scanned. Reaching the end of a scan is therefore no proof that the document
    // is well formed.
    EXPECT_TRUE(p.Document()->Failed);
    EXPECT_EQ(p.Document()->ErrorLine, 1u);
    EXPECT_EQ(p.Document()->ErrorColumn, 12u);
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[2].Content, "text");
}

TEST(XmlParser, UnreadableFileIsAnEmptyDocument) {
    TXmlParser p;
    EXPECT_FALSE(p.LoadFromFile("/nonexistent/dir/file.xml"));
    // After a failed load the parser can still be used and behaves as if it had nothing to scan.
    EXPECT_FALSE(p.Scan());
    EXPECT_EQ(p.CurPartType(), PT::None);
    EXPECT_TRUE(p.DocBuffer().empty());
}

TEST(XmlParser, FragmentOffsetsReferToTheFragment) {
    const std::string text = "Hello <b class=\"x\">there</b>! &lt;3";
    // A fragment may mix text and elements without a single root. Its offsets count from its own
    // first character, so "Hello " fills 0 to 5 and the tag starts at 6.
    auto t = MakeTemplate(text);
    EXPECT_EQ(t->Raw(), text);
    TXmlParser p;
    p.Attach(t->Document());
    auto parts = ScanAll(p);
    ASSERT_EQ(parts.size(), 5u);
    EXPECT_EQ(parts[0].Content, "Hello ");
    EXPECT_EQ(parts[1].Start, 6u);
    EXPECT_EQ(text.substr(parts[1].Start, parts[1].Final - parts[1].Start + 1), "<b class=\"x\">");
    EXPECT_EQ(parts[3].Type, PT::EndTag);
    EXPECT_EQ(parts[4].Content, "! <3");
    EXPECT_EQ(parts[4].Final, text.size() - 1);
}

TEST(XmlParserHelpers, SkipToEndTagCountsNesting) {
    TXmlParser p;
    p.LoadFromFragment("<li>a<li>b</li>c</li>d");
    ASSERT_TRUE(p.Scan());
    // The inner li raises the nesting level, so its end tag doesn't stop the skip. The cursor ends
    // on the outer one, just before "d".
    SkipElement(p);
    EXPECT_EQ(p.CurPartType(), PT::EndTag);
    ASSERT_TRUE(p.Scan());
    EXPECT_EQ(p.CurContent(), "d");

    // Loading again replaces the document and starts the cursor afresh, so one parser can be
    // reused.
    p.LoadFromFragment("<br/>x");
    ASSERT_TRUE(p.Scan());
    SkipElement(p);  // nothing to skip for an empty-element tag
    EXPECT_EQ(p.CurPartType(), PT::EmptyTag);
    ASSERT_TRUE(p.Scan());
    EXPECT_EQ(p.CurContent(), "x");
}

// Normalising removes the white space between a tag and the text after it, which would join words
// across the tag. ContentText puts one space back if the source had any there. It does the same
// for raw text, so "\thello" gains a space before its tab, and trailing white space isn't
// restored.
TEST(XmlParserHelpers, ContentTextRestoresOneLeadingSpace) {
    struct Case {
        bool Normalize;
        std::string Text, Expected;
    } cases[] = {
        {true, "<a>\n  hello  world </a>", " hello world"},
        {true, "<a>hello </a>", "hello"},
        {false, "<a>\thello</a>", " \thello"},
        {false, "<a>hello  </a>", "hello  "},
    };
    for (const auto& c : cases) {
        TXmlParser p;
        p.Normalize = c.Normalize;
        p.LoadFromBuffer(c.Text);
        // The first Scan lands on the a tag and the second on its text, the part ContentText
        // reads.
        ASSERT_TRUE(p.Scan());
        ASSERT_TRUE(p.Scan());
        EXPECT_EQ(ContentText(p), c.Expected) << c.Text;
    }
}

}  // namespace
}  // namespace vesk
