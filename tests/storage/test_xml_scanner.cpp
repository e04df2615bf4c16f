/*
 * Holds the quick XML scanner to expat's results by turning both parsers' documents into text and
 * comparing the strings. A table of small documents records which ones the quick scanner must take
 * and which it must decline, and checks that the combined entry point agrees with expat either
 * way. A separate test pins the offsets and decoded text of a fragment, and the last one runs the
 * XML and AIML files under the source tree's home folder through both parsers. The scanner reads
 * from the document's own Source, so that field is filled before the scan.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "storage/XmlParser.hpp"
#include "storage/XmlScanner.hpp"

namespace vesk {
namespace {

// Everything a reader of a document can see, part by part, as one comparable text.
std::string Describe(const TXmlDocument& doc) {
    // A field that is not written here is not compared by the tests that match two documents, so a
    // new field of a part has to be added to this text as well.
    std::ostringstream out;
    for (const TXmlPart& p : doc.Parts) {
        out << static_cast<int>(p.Type) << ' ' << p.Start << '-' << p.Final << " [" << doc.Name(p)
            << "] [" << doc.Text(p) << "]";
        // The attributes of all parts sit in one shared list, and a part owns a run of it:
        // AttrFirst 2 with AttrCount 2 means entries 2 and 3.
        for (std::uint32_t a = p.AttrFirst; a < p.AttrFirst + p.AttrCount; ++a)
            out << " " << doc.View(doc.Attrs[a].Name) << "=[" << doc.View(doc.Attrs[a].Value)
                << "]";
        out << "\n";
    }
    // The parts found before an error are already written above, so two failed documents match
    // only when they stopped with the same parts, message and position.
    if (doc.Failed)
        out << "failed: " << doc.ErrorText << " at " << doc.ErrorLine << ":" << doc.ErrorColumn
            << " (" << doc.ErrorOffset << ")\n";
    return out.str();
}

struct TCase {
    // Shown by SCOPED_TRACE when a check fails, to tell which row it was.
    const char* What;
    const char* Text;
    bool Quick;  // taken by the quick scanner (else left to expat)
};

// Each document parses exactly as expat alone parses it, whether the quick scanner takes it
// or hands it on.
TEST(XmlScanner, GivesExpatsPartsOrLeavesTheDocumentToExpat) {
    // The expected text is not spelled out, since expat supplies it. By the XML rules the value
    // "1\r\n2\t3\n4\r5" reads as "1 2 3 4 5", while &#10; in a value stays a line feed, so both
    // kinds have a row. When adding a row, note that a \x escape swallows any hex digits that
    // follow it.
    const TCase cases[] = {
        {"declaration, attributes, entities",
         "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<aiml version='1.0.1'>"
         "<category><pattern>HI &amp; BYE</pattern><template>a &lt;b&gt; &quot;c&apos; "
         "&#65;&#x42;&#x20AC;&#128512;<get name=\"n\"/></template></category></aiml>",
         true},
        {"line ends everywhere",
         "<a x=\"1\r\n2\t3\n4\r5\">one\r\ntwo\rthree<!-- c\r\nd\re "
         "--><![CDATA[e\r\n<f>\rg]]></a>\r\n",
         true},
        {"blanks in tags, empty and quoted values",
         "<a  b = \"\"\n c='>'  d=\"'\" ><b/><c  /></a  >", true},
        {"comments and blanks around the root", "\n<!-- one -->\n<a>x</a>\n<!--two-->\n  ", true},
        {"ampersand and dashes in a comment", "<a><!-- a & b - c --></a>", true},
        {"character references to blanks in values", "<a b=\"x&#10;y&#9;z\">&#13;</a>", true},
        {"non-ASCII text", "<a t=\"caf\xC3\xA9\">\xD8\xB3\xD9\x84\xD8\xA7\xD9\x85</a>", true},
        {"standalone declaration", "<?xml version=\"1.0\" standalone='yes' ?><a/>", true},
        // Well-formed, but for expat to read.
        {"doctype", "<!DOCTYPE a><a/>", false},
        {"processing instruction", "<a><?php echo ?></a>", false},
        {"non-ASCII element name", "<caf\xC3\xA9>x</caf\xC3\xA9>", false},
        {"other declared encoding", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>x</a>",
         false},
        {"byte order mark", "\xEF\xBB\xBF<a>x</a>", false},
        {"C1 control character", "<a>\xC2\x85</a>", false},
        // Malformed: expat says what is wrong.
        {"mismatched end tag", "<a><b></a></b>", false},
        {"root never closed", "<a><b/>", false},
        {"duplicate attribute", "<a b=\"1\" b=\"2\"/>", false},
        {"attributes run together", "<a b=\"1\"c=\"2\"/>", false},
        {"less-than in a value", "<a b=\"<\"/>", false},
        {"double dash in a comment", "<a><!-- a -- b --></a>", false},
        {"comment ending in a dash", "<a><!-- a ---></a>", false},
        {"CDATA end in text", "<a>x ]]> y</a>", false},
        {"text after the root", "<a/>x", false},
        {"two roots", "<a/><b/>", false},
        {"unknown entity", "<a>&nbsp;</a>", false},
        {"bare ampersand", "<a>fish & chips</a>", false},
        {"reference to no character", "<a>&#0;</a>", false},
        {"invalid UTF-8", "<a>\xC3\x28</a>", false},
        {"blank after the less-than", "< a/>", false},
        {"no root", "  <!-- only -->  ", false},
        {"empty", "", false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.What);
        TXmlDocument quick;
        quick.Source = c.Text;
        // EXPECT rather than ASSERT lets the remaining rows run after a mismatch.
        EXPECT_EQ(ScanPlainXml(quick.Source, quick), c.Quick);
        const std::string expat = Describe(ParseXmlDocumentWithExpat(c.Text));
        // A declined scan promises nothing about what it left in the document, so its parts are
        // compared only when it was taken.
        if (c.Quick) {
            EXPECT_EQ(Describe(quick), expat);
        }
        // This runs for declined and malformed rows too, so the error text and position must also
        // be expat's own.
        EXPECT_EQ(Describe(ParseXmlDocument(c.Text)), expat);
    }
}

// Offsets count from the start of the fragment itself: "Hi " fills 0 to 2, so the b tag starts at
// 3.
TEST(XmlScanner, FragmentsKeepTheirOffsets) {
    const std::string fragment = "Hi <b>there</b> &amp; <get name=\"x\" index='2'/>\r\nbye";
    const TXmlDocument doc = ParseXmlFragment(fragment);
    ASSERT_FALSE(doc.Failed);
    // The parts are "Hi ", the b tag, "there", its end tag, " & ", the get tag and the last text.
    // The empty get element gives one part, not a start and an end. ASSERT stops the test here
    // because the lines below index into the list.
    ASSERT_EQ(doc.Parts.size(), 7u);
    EXPECT_EQ(doc.Parts[1].Start, 3u);
    EXPECT_EQ(doc.Name(doc.Parts[1]), "b");
    // The decoded entity joins the blanks on both sides in a single text part.
    EXPECT_EQ(doc.Text(doc.Parts[4]), " & ");
    EXPECT_EQ(doc.Name(doc.Parts[5]), "get");
    ASSERT_EQ(doc.Parts[5].AttrCount, 2u);
    EXPECT_EQ(doc.View(doc.Attrs[doc.Parts[5].AttrFirst + 1].Value), "2");
    // The carriage return and line feed pair is read as one line feed.
    EXPECT_EQ(doc.Text(doc.Parts[6]), "\nbye");
}

// The AIML and settings files shipped with the program all take the quick road and read as
// expat reads them.
TEST(XmlScanner, ShippedFilesReadAsExpatReadsThem) {
    namespace fs = std::filesystem;
    int files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(fs::path(VESK_SOURCE_DIR) / "home")) {
        const std::string ext = entry.path().extension().string();
        if (ext != ".aiml" && ext != ".xml") continue;
        SCOPED_TRACE(entry.path().string());
        // Binary mode keeps the file's own line ends, so their handling is left to the parsers.
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), {});
        TXmlDocument quick;
        quick.Source = text;
        EXPECT_TRUE(ScanPlainXml(quick.Source, quick));
        EXPECT_EQ(Describe(quick), Describe(ParseXmlDocumentWithExpat(text)));
        ++files;
    }
    // Without this the test would pass having compared nothing, if no file had a matching
    // extension.
    EXPECT_GT(files, 0);
}

}  // namespace
}  // namespace vesk
