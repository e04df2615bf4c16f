/*
 * Turns XML text into a flat list of parts (tags, text, comments and so on) and moves a cursor
 * over it. Parsing tries ScanPlainXml first and, when that returns false, runs TBuilder, which
 * fills the document from expat's events. Names, texts and attribute values are offset and length
 * pairs that point into the source where the characters are the same, and into Doc.Strings
 * otherwise, so they mean nothing without their document. TXmlParser shares a finished, constant
 * document and only changes its own position and text; after a load, Scan must be called to reach
 * the first part.
 */
#include "storage/XmlParser.hpp"

#include <expat.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "storage/XmlScanner.hpp"

namespace vesk {
namespace {

// Collects expat's events as parts. Offsets are those of the buffer given to expat; the
// fragment wrapper moves them afterwards.
class TBuilder {
  public:
    TBuilder(TXmlDocument& doc, std::string_view buffer) : Doc(doc), Buffer(buffer) {}

    // Hands expat the whole buffer in one final call, so its byte indexes are offsets into Buffer.
    // The static handlers get this object back through the user data.
    void Run() {
        XML_Parser p = XML_ParserCreate(nullptr);
        if (!p) throw std::bad_alloc();
        Parser = p;
        XML_SetUserData(p, this);
        XML_SetElementHandler(p, &OnStart, &OnEnd);
        XML_SetCharacterDataHandler(p, &OnChars);
        XML_SetCdataSectionHandler(p, &OnCDataStart, &OnCDataEnd);
        XML_SetCommentHandler(p, &OnComment);
        XML_SetProcessingInstructionHandler(p, &OnPI);
        XML_SetXmlDeclHandler(p, &OnXmlDecl);
        XML_SetDoctypeDeclHandler(p, &OnDoctypeStart, &OnDoctypeEnd);
        // expat takes the length as an int, so a larger buffer is refused before the cast could
        // change its size.
        bool ok =
            Buffer.size() <= static_cast<std::size_t>(INT_MAX) &&
            XML_Parse(p, Buffer.data(), static_cast<int>(Buffer.size()), XML_TRUE) == XML_STATUS_OK;
        if (!ok) {
            Doc.Failed = true;
            if (Buffer.size() > static_cast<std::size_t>(INT_MAX)) {
                Doc.ErrorText = "document too large";
            } else {
                Doc.ErrorText = XML_ErrorString(XML_GetErrorCode(p));
                Doc.ErrorLine = static_cast<std::uint32_t>(XML_GetCurrentLineNumber(p));
                Doc.ErrorColumn = static_cast<std::uint32_t>(XML_GetCurrentColumnNumber(p));
                auto at = XML_GetCurrentByteIndex(p);
                Doc.ErrorOffset = at < 0 ? 0 : static_cast<std::uint32_t>(at);
            }
            // Text gathered before the error still becomes a part, so a failed document keeps what
            // was read up to there.
            FlushText(Doc.ErrorOffset);
        }
        XML_ParserFree(p);
        Parser = nullptr;
    }

  private:
    // expat reports a negative index when it has no position. The offset just after the last
    // pushed part then stands in, which keeps offsets from jumping back.
    std::uint32_t Index() const {
        auto at = XML_GetCurrentByteIndex(Parser);
        return at < 0 ? LastIndex : static_cast<std::uint32_t>(at);
    }
    std::uint32_t Count() const {
        return static_cast<std::uint32_t>(XML_GetCurrentByteCount(Parser));
    }
    // Offset of the last byte of the current event, which starts at at.
    std::uint32_t EventLast(std::uint32_t at) const {
        // The count can be 0, as for events inside an expanded entity; the event is then taken to
        // cover its start byte alone.
        const std::uint32_t n = Count();
        return n ? at + n - 1 : at;
    }

    // Refers to text in the buffer when the characters there are the same, else stores it.
    TXmlRef Ref(std::string_view text, std::uint32_t srcOff, std::uint32_t srcLen) {
        // Equal length and bytes are both required. "a&amp;b" takes 7 bytes in the source but
        // arrives as the 3 characters "a&b", so it is stored. Line ends that expat turned into LF
        // lead to a copy in the same way.
        TXmlRef r;
        r.Len = static_cast<std::uint32_t>(text.size());
        if (srcLen == text.size() && srcOff + srcLen <= Buffer.size() &&
            std::memcmp(Buffer.data() + srcOff, text.data(), text.size()) == 0) {
            r.Off = srcOff;
        } else {
            // InStrings is a flag inside the offset that tells View which of the two buffers to
            // read.
            r.Off = TXmlRef::InStrings | static_cast<std::uint32_t>(Doc.Strings.size());
            Doc.Strings.append(text);
        }
        return r;
    }
    // A source length that no text here has makes Ref store a copy without comparing.
    TXmlRef Stored(std::string_view text) { return Ref(text, 0, UINT32_MAX); }
    // Refers to the same characters inside a region of the buffer when they occur there.
    TXmlRef RefIn(std::string_view text, std::uint32_t regionOff, std::uint32_t regionLen) {
        if (text.empty()) return TXmlRef{};
        std::string_view region = Buffer.substr(regionOff, regionLen);
        // Takes the first occurrence, which need not be the attribute itself: in <a a="a"> the
        // name and the value both refer to the tag name's "a". The characters are right, but the
        // offset must not be used as the attribute's position.
        std::size_t pos = region.find(text);
        if (pos == std::string_view::npos) return Stored(text);
        return TXmlRef{regionOff + static_cast<std::uint32_t>(pos),
                       static_cast<std::uint32_t>(text.size())};
    }

    // The returned reference holds only until the next Push, because Parts may move when it grows;
    // the callers fill the part before pushing another.
    TXmlPart& Push(TXmlPartType type, std::uint32_t start, std::uint32_t final) {
        TXmlPart& part = Doc.Parts.emplace_back();
        part.Type = type;
        part.Start = start;
        // Final is the last byte of the part, not one past it, and is never before start.
        part.Final = final < start ? start : final;
        LastIndex = part.Final + 1;
        return part;
    }

    // expat may deliver one run of text in several pieces, so they gather in TextBuf until another
    // event begins at next. Handlers that can follow text call this before pushing their own part,
    // or the parts would be out of document order. In "<a>hi</a>" the text starts at 3 and the end
    // tag at 5, so Final is 4.
    void FlushText(std::uint32_t next) {
        if (!InText) return;
        InText = false;
        std::uint32_t final = next > TextStart ? next - 1 : TextStart;
        TXmlPart& part = Push(TXmlPartType::Content, TextStart, final);
        part.Text = Ref(TextBuf, TextStart, final - TextStart + 1);
        TextBuf.clear();
    }

    static void XMLCALL OnStart(void* data, const XML_Char* name, const XML_Char** atts) {
        auto* b = static_cast<TBuilder*>(data);
        std::uint32_t at = b->Index(), n = b->Count();
        b->FlushText(at);
        // expat does not tell <br/> from <br></br>, so the byte before the closing ">" decides:
        // for <br/> at offset 0 with 5 bytes that is Buffer[3].
        bool empty = n >= 2 && at + n <= b->Buffer.size() && b->Buffer[at + n - 2] == '/';
        TXmlPart& part =
            b->Push(empty ? TXmlPartType::EmptyTag : TXmlPartType::StartTag, at, b->EventLast(at));
        std::string_view nm(name);
        part.Name = b->Ref(nm, at + 1, static_cast<std::uint32_t>(nm.size()));
        // A part's attributes lie next to each other in Doc.Attrs, from AttrFirst on. expat passes
        // them as name and value pointers in turn, ended by a null.
        part.AttrFirst = static_cast<std::uint32_t>(b->Doc.Attrs.size());
        std::size_t count = 0;
        for (const XML_Char** a = atts; a && a[0]; a += 2, ++count) {
            TXmlAttr attr;
            attr.Name = b->RefIn(a[0], at, n);
            attr.Value = b->RefIn(a[1], at, n);
            b->Doc.Attrs.push_back(attr);
        }
        // The count field has 16 bits, so attributes past 65535 stay in Doc.Attrs but are not
        // reachable from the part. The next tag's AttrFirst is still right, as it comes from the
        // size of the vector.
        part.AttrCount = static_cast<std::uint16_t>(std::min<std::size_t>(count, UINT16_MAX));
        b->SkipEnd = empty;
    }

    static void XMLCALL OnEnd(void* data, const XML_Char* name) {
        auto* b = static_cast<TBuilder*>(data);
        // expat sends this directly after the start event, and the EmptyTag part already stands
        // for both.
        if (b->SkipEnd) {  // the end event of an empty-element tag
            b->SkipEnd = false;
            return;
        }
        const std::uint32_t at = b->Index();
        b->FlushText(at);
        TXmlPart& part = b->Push(TXmlPartType::EndTag, at, b->EventLast(at));
        std::string_view nm(name);
        // The name follows the two characters "</".
        part.Name = b->Ref(nm, at + 2, static_cast<std::uint32_t>(nm.size()));
    }

    static void XMLCALL OnChars(void* data, const XML_Char* s, int len) {
        auto* b = static_cast<TBuilder*>(data);
        // expat reports CDATA text through this same handler, so the flag keeps it apart from
        // ordinary text.
        if (b->InCData) {
            b->CDataBuf.append(s, static_cast<std::size_t>(len));
            return;
        }
        if (!b->InText) {
            b->InText = true;
            // Only the first piece sets the start; later pieces extend the same run.
            b->TextStart = b->Index();
        }
        b->TextBuf.append(s, static_cast<std::size_t>(len));
    }

    static void XMLCALL OnCDataStart(void* data) {
        auto* b = static_cast<TBuilder*>(data);
        std::uint32_t at = b->Index();
        b->FlushText(at);
        b->InCData = true;
        b->CDataStart = at;
        b->CDataBuf.clear();
    }

    static void XMLCALL OnCDataEnd(void* data) {
        auto* b = static_cast<TBuilder*>(data);
        b->InCData = false;
        TXmlPart& part = b->Push(TXmlPartType::CData, b->CDataStart, b->EventLast(b->Index()));
        // The text begins after the 9 characters of "<![CDATA[".
        part.Text =
            b->Ref(b->CDataBuf, b->CDataStart + 9, static_cast<std::uint32_t>(b->CDataBuf.size()));
    }

    static void XMLCALL OnComment(void* data, const XML_Char* text) {
        auto* b = static_cast<TBuilder*>(data);
        const std::uint32_t at = b->Index();
        b->FlushText(at);
        TXmlPart& part = b->Push(TXmlPartType::Comment, at, b->EventLast(at));
        std::string_view t(text);
        // The text begins after the 4 characters of "<!--".
        part.Text = b->Ref(t, at + 4, static_cast<std::uint32_t>(t.size()));
    }

    static void XMLCALL OnPI(void* data, const XML_Char* target, const XML_Char* text) {
        auto* b = static_cast<TBuilder*>(data);
        const std::uint32_t at = b->Index();
        b->FlushText(at);
        TXmlPart& part = b->Push(TXmlPartType::PI, at, b->EventLast(at));
        std::string_view nm(target);
        part.Name = b->Ref(nm, at + 2, static_cast<std::uint32_t>(nm.size()));
        // The white space between target and text varies and expat does not give the text's
        // offset, so the text is copied.
        part.Text = b->Stored(text);
    }

    static void XMLCALL OnXmlDecl(void* data, const XML_Char*, const XML_Char*, int) {
        auto* b = static_cast<TBuilder*>(data);
        const std::uint32_t at = b->Index();
        // No text can be waiting here, since an XML declaration is only allowed at the very start.
        b->Push(TXmlPartType::XmlProlog, at, b->EventLast(at));
    }

    static void XMLCALL OnDoctypeStart(void* data, const XML_Char* name, const XML_Char*,
                                       const XML_Char*, int) {
        auto* b = static_cast<TBuilder*>(data);
        b->DoctypeStart = b->Index();
        // Copied, because expat's string is not kept for the handler that ends the declaration.
        b->DoctypeName = name;
    }

    static void XMLCALL OnDoctypeEnd(void* data) {
        auto* b = static_cast<TBuilder*>(data);
        TXmlPart& part = b->Push(TXmlPartType::DocType, b->DoctypeStart, b->EventLast(b->Index()));
        part.Name = b->Stored(b->DoctypeName);
    }

    TXmlDocument& Doc;
    // A view only: the text given to the constructor must stay unchanged until Run returns.
    std::string_view Buffer;
    XML_Parser Parser = nullptr;
    std::uint32_t LastIndex = 0;
    bool SkipEnd = false;
    bool InText = false;
    std::uint32_t TextStart = 0;
    std::string TextBuf;
    bool InCData = false;
    std::uint32_t CDataStart = 0;
    std::string CDataBuf;
    std::uint32_t DoctypeStart = 0;
    std::string DoctypeName;
};

void ShiftRef(TXmlRef& r, std::uint32_t by) {
    // Copies in Strings do not depend on the wrapper, so only offsets into the source move.
    if (!(r.Off & TXmlRef::InStrings)) r.Off = r.Off >= by ? r.Off - by : 0;
}

}  // namespace

// The view points into this document and is good only while the document stays alive and in place;
// moving it can relocate the characters of a short string.
std::string_view TXmlDocument::View(TXmlRef ref) const {
    if (ref.Off & TXmlRef::InStrings)
        return std::string_view(Strings).substr(ref.Off & ~TXmlRef::InStrings, ref.Len);
    return std::string_view(Source).substr(ref.Off, ref.Len);
}

// Counts reserved capacity rather than size, so unused room in the vectors and strings is
// included.
std::size_t TXmlDocument::MemoryUsed() const {
    return sizeof(*this) + Source.capacity() + Parts.capacity() * sizeof(TXmlPart) +
           Attrs.capacity() * sizeof(TXmlAttr) + Strings.capacity();
}

TXmlDocument ParseXmlDocument(std::string source) {
    TXmlDocument doc;
    doc.Source = std::move(source);
    // About one part per 10 bytes of markup-rich text; reserving spares the copies of growth.
    doc.Parts.reserve(doc.Source.size() / 10 + 16);
    if (!ScanPlainXml(doc.Source, doc)) TBuilder(doc, doc.Source).Run();
    return doc;
}

TXmlDocument ParseXmlDocumentWithExpat(std::string source) {
    TXmlDocument doc;
    doc.Source = std::move(source);
    TBuilder(doc, doc.Source).Run();
    return doc;
}

TXmlDocument ParseXmlFragment(std::string source) {
    // XML allows a single root element, so the wrapper lets a fragment hold bare text or several
    // elements. "hi<br/>" is parsed as "<_vesk_>hi<br/></_vesk_>": the text found at 8 moves to 0
    // and the tag at 10 moves to 2.
    static constexpr std::string_view Open = "<_vesk_>", Close = "</_vesk_>";
    const auto shift = static_cast<std::uint32_t>(Open.size());
    std::string wrapped;
    wrapped.reserve(source.size() + Open.size() + Close.size());
    wrapped.append(Open).append(source).append(Close);
    TXmlDocument doc;
    if (!ScanPlainXml(wrapped, doc)) TBuilder(doc, wrapped).Run();
    // Drop the wrapper's own tags and move offsets onto the fragment.
    std::vector<TXmlPart> parts;
    parts.reserve(doc.Parts.size());
    const auto size = static_cast<std::uint32_t>(source.size());
    for (std::size_t i = 0; i < doc.Parts.size(); ++i) {
        TXmlPart p = doc.Parts[i];
        // Parts that start before offset 8, or after the fragment's end, are the wrapper's tags.
        // An empty fragment is left with no parts.
        if (p.Start < shift || p.Start >= shift + size) continue;
        p.Start -= shift;
        p.Final = std::min(p.Final - shift, size ? size - 1 : 0);
        ShiftRef(p.Name, shift);
        ShiftRef(p.Text, shift);
        parts.push_back(p);
    }
    doc.Parts = std::move(parts);
    // The wrapper has no attributes, so none are removed and each part's AttrFirst stays right.
    for (TXmlAttr& a : doc.Attrs) {
        ShiftRef(a.Name, shift);
        ShiftRef(a.Value, shift);
    }
    if (doc.Failed) {
        doc.ErrorOffset = doc.ErrorOffset >= shift ? doc.ErrorOffset - shift : 0;
        // The opening wrapper tag is on the first line only, so columns on later lines are already
        // right.
        if (doc.ErrorLine == 1 && doc.ErrorColumn >= shift) doc.ErrorColumn -= shift;
    }
    // From here on the shifted offsets have the text they refer to. The move comes last because
    // the fragment's size was needed above.
    doc.Source = std::move(source);
    return doc;
}

void NormalizeXmlSpace(std::string_view text, std::string& out) {
    // Written through a pointer into the room out already has: the loader normalises every
    // piece of pattern text of a large set.
    out.resize(text.size());
    // The writer cannot overtake the reader, since a space is written only after at least one
    // white space character was skipped; text.size() is therefore enough room. text must not be a
    // view of out, which is overwritten.
    char* const begin = out.data();
    char* w = begin;
    bool space = false;
    for (char c : text) {
        if (static_cast<unsigned char>(c) <= ' ' && IsXmlSpaceChar(c)) {
            space = true;
            continue;
        }
        // A run of white space is written as one space, and only once another character follows.
        // Leading and trailing runs vanish: " a \n b " becomes "a b".
        if (space && w != begin) *w++ = ' ';
        space = false;
        *w++ = c;
    }
    out.resize(static_cast<std::size_t>(w - begin));
}

std::string NormalizeXmlSpace(std::string_view text) {
    std::string out;
    NormalizeXmlSpace(text, out);
    return out;
}

bool IsXmlSpace(std::string_view text) {
    // Empty text counts as white space too.
    return std::all_of(text.begin(), text.end(), IsXmlSpaceChar);
}

bool TXmlParser::LoadFromFile(const std::string& fileName) {
    std::ifstream in(fileName, std::ios::binary);
    std::string text;
    bool ok = false;
    if (in) {
        std::ostringstream s;
        s << in.rdbuf();
        ok = !in.bad();
        if (ok) text = std::move(s).str();
    }
    // Runs after a failed read as well, with empty text, so the former document is always
    // replaced. The result tells only whether the file was read; XML errors are recorded in the
    // document.
    Attach(std::make_shared<const TXmlDocument>(ParseXmlDocument(std::move(text))));
    return ok;
}

void TXmlParser::LoadFromBuffer(std::string_view text) {
    Attach(std::make_shared<const TXmlDocument>(ParseXmlDocument(std::string(text))));
}

void TXmlParser::LoadFromFragment(std::string_view text) {
    Attach(std::make_shared<const TXmlDocument>(ParseXmlFragment(std::string(text))));
}

// The document is shared and constant, so several parsers can walk the same one, each with its own
// position.
void TXmlParser::Attach(TXmlDocumentPtr doc) {
    Doc = std::move(doc);
    StartScan();
}

void TXmlParser::Clear() {
    Doc.reset();
    StartScan();
}

void TXmlParser::StartScan() {
    // npos means before the first part, while an index equal to the number of parts means past the
    // last one.
    Index = npos;
    CurType = TXmlPartType::None;
    Content.clear();
}

const TXmlPart* TXmlParser::Cur() const {
    // This bound also covers npos, so there is no current part before the first Scan or after the
    // end.
    if (!Doc || Index >= Doc->Parts.size()) return nullptr;
    return &Doc->Parts[Index];
}

void TXmlParser::Enter() {
    const TXmlPart* p = Cur();
    if (!p) {
        CurType = TXmlPartType::None;
        return;
    }
    CurType = p->Type;
    // Only parts with text set Content; at a tag it still holds the text of the part before. White
    // space is normalised in ordinary text alone, never in CDATA, comments or processing
    // instructions.
    switch (p->Type) {
        case TXmlPartType::Content:
            if (Normalize)
                NormalizeXmlSpace(Doc->Text(*p), Content);
            else
                Content.assign(Doc->Text(*p));
            break;
        case TXmlPartType::CData:
        case TXmlPartType::Comment:
        case TXmlPartType::PI:
            Content.assign(Doc->Text(*p));
            break;
        default:
            break;
    }
}

bool TXmlParser::Scan() {
    const std::size_t size = Doc ? Doc->Parts.size() : 0;
    for (;;) {
        // Once past the end the position stays there, so further calls keep returning false.
        if (Index != npos && Index >= size) {
            CurType = TXmlPartType::None;
            return false;
        }
        // From npos this wraps round to 0, the first part.
        ++Index;
        if (Index >= size) {
            Index = size;
            CurType = TXmlPartType::None;
            return false;
        }
        const TXmlPart& p = Doc->Parts[Index];
        // With Normalize set, text of nothing but white space is passed over, so indentation
        // between tags is not reported.
        if (Normalize && p.Type == TXmlPartType::Content && IsXmlSpace(Doc->Text(p))) continue;
        Enter();
        return true;
    }
}

std::string_view TXmlParser::CurName() const {
    const TXmlPart* p = Cur();
    return p ? Doc->Name(*p) : std::string_view();
}

std::size_t TXmlParser::CurStart() const {
    const TXmlPart* p = Cur();
    return p ? p->Start : 0;
}

std::size_t TXmlParser::CurFinal() const {
    const TXmlPart* p = Cur();
    return p ? p->Final : 0;
}

void TXmlParser::SetCurFinal(std::size_t pos) {
    if (!Doc) return;
    const auto& parts = Doc->Parts;
    // Finds the last part that starts at or before pos, so the next Scan goes on with the part
    // after it. With parts starting at 0, 3 and 5, pos 4 selects the second. The search relies on
    // parts being in order of Start, and Content is not refreshed.
    auto it = std::upper_bound(parts.begin(), parts.end(), pos,
                               [](std::size_t v, const TXmlPart& p) { return v < p.Start; });
    auto next = static_cast<std::size_t>(std::distance(parts.begin(), it));
    Index = next == 0 ? npos : next - 1;
    const TXmlPart* p = Cur();
    CurType = p ? p->Type : TXmlPartType::None;
}

void TXmlParser::SetPosition(std::size_t index) {
    Index = index;
    // An index past the end becomes the end position. Unlike Scan, this can stop on text that is
    // only white space.
    if (Doc && Index != npos && Index > Doc->Parts.size()) Index = Doc->Parts.size();
    Enter();
}

std::optional<std::string_view> TXmlParser::Attribute(std::string_view name) const {
    const TXmlPart* p = Cur();
    if (!p) return std::nullopt;
    for (std::size_t i = 0; i < p->AttrCount; ++i) {
        const TXmlAttr& a = Doc->Attrs[p->AttrFirst + i];
        if (Doc->View(a.Name) == name) return Doc->View(a.Value);
    }
    return std::nullopt;
}

std::string_view TXmlParser::AttributeValue(std::string_view name) const {
    // A missing attribute and an empty one look the same here; Attribute tells them apart.
    return Attribute(name).value_or(std::string_view());
}

std::size_t TXmlParser::AttributeCount() const {
    const TXmlPart* p = Cur();
    return p ? p->AttrCount : 0;
}

std::string_view TXmlParser::AttributeName(std::size_t i) const {
    const TXmlPart* p = Cur();
    if (!p || i >= p->AttrCount) return {};
    return Doc->View(Doc->Attrs[p->AttrFirst + i].Name);
}

std::string_view TXmlParser::AttributeValueAt(std::size_t i) const {
    const TXmlPart* p = Cur();
    if (!p || i >= p->AttrCount) return {};
    return Doc->View(Doc->Attrs[p->AttrFirst + i].Value);
}

std::string_view TXmlParser::DocBuffer() const {
    return Doc ? std::string_view(Doc->Source) : std::string_view();
}

std::string XmlEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            // Written as a reference, because a parser turns a plain carriage return into a line
            // feed.
            case '\r':
                out += "&#13;";
                break;
            default:
                // Drops the other control characters, which XML 1.0 does not allow even as
                // references. The unsigned cast lets UTF-8 bytes from 0x80 up pass.
                if (static_cast<unsigned char>(c) >= 0x20 || c == '\t' || c == '\n') out += c;
        }
    }
    return out;
}

}  // namespace vesk
