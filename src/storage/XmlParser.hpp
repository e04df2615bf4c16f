#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

// The kinds of part the XML pull parser reports, in document order.
enum class TXmlPartType : std::uint8_t {
    None,       // before the first part, after the last, or an empty document
    XmlProlog,  // <?xml ... ?>
    Comment,    // <!-- ... -->
    PI,         // <?target data?>
    DocType,    // <!DOCTYPE ...>
    StartTag,   // <name ...>
    EmptyTag,   // <name .../>
    EndTag,     // </name>
    Content,    // character data between markup (entity references resolved)
    CData,      // <![CDATA[ ... ]]>
};

// A piece of text of a document: in its source when Off has no InStrings bit, else in Strings.
struct TXmlRef {
    static constexpr std::uint32_t InStrings = 0x80000000u;
    std::uint32_t Off = 0;
    std::uint32_t Len = 0;
};

struct TXmlAttr {
    TXmlRef Name;
    TXmlRef Value;
};

// One part as tokenised. Start and Final are the byte offsets of the part's first and last
// character in the source ("<" and ">" for tags).
struct TXmlPart {
    std::uint32_t Start = 0;
    std::uint32_t Final = 0;
    TXmlRef Name;  // element name, PI target; empty otherwise
    TXmlRef Text;  // content, CDATA, comment text, PI data; raw (not normalised)
    std::uint32_t AttrFirst = 0;
    std::uint16_t AttrCount = 0;
    TXmlPartType Type = TXmlPartType::None;
};

// A tokenised document: its exact source text and its parts. Immutable once built, so one
// document can be scanned by many parsers at once (templates are shared this way).
struct TXmlDocument {
    std::string Source;
    std::vector<TXmlPart> Parts;
    std::vector<TXmlAttr> Attrs;
    std::string Strings;  // texts that differ from their source characters (entities, attributes)

    // Set when the source is not well-formed: Parts hold what came before the error.
    bool Failed = false;
    std::string ErrorText;
    std::uint32_t ErrorLine = 0;
    std::uint32_t ErrorColumn = 0;
    std::uint32_t ErrorOffset = 0;

    std::string_view View(TXmlRef ref) const;
    std::string_view Name(const TXmlPart& part) const { return View(part.Name); }
    std::string_view Text(const TXmlPart& part) const { return View(part.Text); }
    // Bytes held, for memory accounting.
    std::size_t MemoryUsed() const;
};

using TXmlDocumentPtr = std::shared_ptr<const TXmlDocument>;

// Tokenises a whole document (one root element). Never throws for bad XML: see Failed.
TXmlDocument ParseXmlDocument(std::string source);

// ParseXmlDocument with expat alone, never the quick scanner (for comparing the two).
TXmlDocument ParseXmlDocumentWithExpat(std::string source);

// Tokenises a fragment (text and elements, any number of roots, as inside an element).
// Offsets refer to the fragment itself.
TXmlDocument ParseXmlFragment(std::string source);

// A pull parser: a cursor over the parts of a document.
class TXmlParser {
  public:
    TXmlParser() = default;

    // White-space normalisation. On: content is trimmed, inner runs of white space packed into
    // one blank, and parts made only of white space are not reported. Off: content comes raw.
    bool Normalize = false;

    // Loads a file; an unreadable file gives an empty document and false.
    bool LoadFromFile(const std::string& fileName);
    // Loads a copy of a whole document.
    void LoadFromBuffer(std::string_view text);
    // Loads a copy of a fragment (several roots or bare text allowed).
    void LoadFromFragment(std::string_view text);
    // Scans a document tokenised before; the parser shares it.
    void Attach(TXmlDocumentPtr doc);
    // Releases the document.
    void Clear();

    // Puts the cursor before the first part.
    void StartScan();
    // Moves to the next part; false at the end of the document.
    bool Scan();

    // The current part.
    TXmlPartType CurPartType() const { return CurType; }
    std::string_view CurName() const;
    // The last content text (content, CDATA, comment, PI data); kept while tags are scanned.
    const std::string& CurContent() const { return Content; }
    std::size_t CurStart() const;
    std::size_t CurFinal() const;
    // Moves the scan: the next Scan gives the first part that starts after pos.
    void SetCurFinal(std::size_t pos);

    // Attributes of the current tag.
    std::optional<std::string_view> Attribute(std::string_view name) const;
    // The value, or empty when absent.
    std::string_view AttributeValue(std::string_view name) const;
    std::size_t AttributeCount() const;
    std::string_view AttributeName(std::size_t i) const;
    std::string_view AttributeValueAt(std::size_t i) const;

    // The document buffer (the exact source text).
    std::string_view DocBuffer() const;
    const TXmlDocument* Document() const { return Doc.get(); }
    const TXmlDocumentPtr& SharedDocument() const { return Doc; }

    // Cursor positions: the index of the current part (Position() after StartScan is npos).
    // SetPosition(p) makes part p current, so the next Scan reports part p + 1.
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);
    std::size_t Position() const { return Index; }
    void SetPosition(std::size_t index);

  private:
    const TXmlPart* Cur() const;
    void Enter();

    TXmlDocumentPtr Doc;
    std::size_t Index = npos;
    TXmlPartType CurType = TXmlPartType::None;
    std::string Content;
};

// XML white space: tab, line feed, carriage return, space.
inline bool IsXmlSpaceChar(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Packs XML white space: trims it and turns each inner run into one blank.
std::string NormalizeXmlSpace(std::string_view text);
// The same into out (its room kept).
void NormalizeXmlSpace(std::string_view text, std::string& out);
// True when text is made only of XML white space (tab, line feed, carriage return, space).
bool IsXmlSpace(std::string_view text);

// Text made safe inside an element or attribute: the five special characters as entities, CR
// as "&#13;", other control characters that XML 1.0 cannot carry dropped.
std::string XmlEscape(std::string_view text);

}  // namespace vesk
