/*
 * Turns a plain XML document into the parts, attributes and stored texts of a TXmlDocument in one
 * forward pass. ScanPlainXml drives a TScanner, which first checks the whole buffer for allowed
 * characters, then looks at the byte at its cursor and hands over to the handler for that kind of
 * markup. Each handler checks its construct, pushes a part and leaves the cursor just past it; a
 * stack of open element names ties end tags to start tags. Texts that read as written are kept as
 * offsets into the buffer, and changed ones go to Doc.Strings. The first thing a handler cannot
 * take ends the scan with false, and the partial result is cleared.
 */
#include "storage/XmlScanner.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "storage/TextCase.hpp"

namespace vesk {
namespace {

// Name characters of the ASCII range: bit 0 may start a name, bit 1 may go on with one.
constexpr auto kNameClass = [] {
    // Bytes from 128 up stay 0, so a name stops at the first non-ASCII byte and the tag holding it
    // is refused.
    std::array<std::uint8_t, 256> table{};
    for (int c = 0; c < 128; ++c) {
        const bool start = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
        const bool more = start || (c >= '0' && c <= '9') || c == '-' || c == '.';
        table[static_cast<std::size_t>(c)] =
            static_cast<std::uint8_t>((start ? 1 : 0) | (more ? 2 : 0));
    }
    return table;
}();

// True when text is UTF-8 made only of characters XML 1.0 allows. Stricter than XML where
// that is simpler (no DEL, no C1 controls): such a rare text goes to expat.
bool AllPlainChars(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    // Multiplying a byte value by ones repeats it in all eight bytes; highs picks each byte's top
    // bit.
    constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    while (p < end) {
        // Eight printable ASCII bytes at a time: no high bit, none below the blank, no DEL.
        if (end - p >= 8) {
            std::uint64_t w;
            // Copied rather than read through a cast pointer, since p need not be aligned.
            std::memcpy(&w, p, 8);
            // A DEL byte becomes 0 here, and only a 0 byte sets its own top bit in (del - ones) &
            // ~del.
            const std::uint64_t del = w ^ (0x7F * ones);
            // A byte below the blank borrows: 0x1F - 0x20 gives 0xFF, top bit set, while 0x20
            // gives 0. A borrow may also mark the byte above, but only when a lower one is marked
            // already. Tabs and line ends fail this test too; the byte-wise code below accepts
            // them and the next round tries eight bytes again.
            if (((w | ((w - 0x20 * ones) & ~w) | ((del - ones) & ~del)) & highs) == 0) {
                p += 8;
                continue;
            }
        }
        const unsigned char c = *p;
        if (c < 0x80) {
            if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F) return false;
            ++p;
            continue;
        }
        std::ptrdiff_t n;
        std::uint32_t cp;
        // Lead bytes C0 and C1 could only begin overlong forms, and those above F4 only code
        // points past 0x10FFFF. For C3 A9, cp starts as 3 and becomes 3 * 64 + 0x29 = 0xE9.
        if (c >= 0xC2 && c <= 0xDF) {
            n = 2, cp = c & 0x1Fu;
        } else if (c >= 0xE0 && c <= 0xEF) {
            n = 3, cp = c & 0x0Fu;
        } else if (c >= 0xF0 && c <= 0xF4) {
            n = 4, cp = c & 0x07u;
        } else {
            return false;
        }
        // A sequence cut off by the end of the text must fail before its missing bytes are read.
        if (end - p < n) return false;
        for (std::ptrdiff_t k = 1; k < n; ++k) {
            if ((p[k] & 0xC0u) != 0x80u) return false;
            cp = cp << 6 | (p[k] & 0x3Fu);
        }
        // Refuses C1 controls (C2 85 gives 0x85), overlong forms (E0 9F BF gives 0x7FF in three
        // bytes), surrogates and the two noncharacters. Two-byte forms need no overlong test
        // because their lead starts at C2.
        if (cp < 0xA0 || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE || cp == 0xFFFF)
            return false;
        p += n;
    }
    return true;
}

// Bytes that make text or an attribute value read otherwise than written, and "]", which may
// start the "]]>" text must not hold.
constexpr std::uint8_t kTextChanges = 1, kValueChanges = 2, kBracket = 4;
// A literal tab or line feed stays as it is in text but turns into a blank in an attribute value,
// hence the separate bits.
constexpr auto kByteClass = [] {
    std::array<std::uint8_t, 256> table{};
    table['&'] = kTextChanges | kValueChanges;
    table['\r'] = kTextChanges | kValueChanges;
    table['\t'] = kValueChanges;
    table['\n'] = kValueChanges;
    table[']'] = kBracket;
    return table;
}();

// Used for numeric references, and wider than AllPlainChars: "&#127;" is accepted although a
// literal DEL is not.
bool IsXmlChar(std::uint32_t cp) {
    return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
           (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
}

// Good for one Run. The offsets it writes count from the start of the buffer, so they are
// meaningful only with a Source holding the same text, and the buffer must outlive the scanner
// because Open keeps views into it.
class TScanner {
  public:
    TScanner(std::string_view buffer, TXmlDocument& doc) : Buf(buffer), Doc(doc) {}

    bool Run() {
        // Offsets carry a flag in their top bit; the text must leave it free.
        if (Buf.size() >= TXmlRef::InStrings || !AllPlainChars(Buf)) return false;
        // With no blank after "<?xml", as in "<?xml-stylesheet", the loop below meets the "<?" and
        // StartTag refuses it for want of a name.
        if (Buf.starts_with("<?xml") && Buf.size() > 5 && IsXmlSpaceChar(Buf[5]) && !Declaration())
            return false;
        bool rootSeen = false;
        while (Pos < Buf.size()) {
            // An empty root such as "<a/>" never enters Open, so rootSeen is what tells a second
            // root from the first.
            if (Open.empty()) {  // before or after the root: blanks and comments only
                while (Pos < Buf.size() && IsXmlSpaceChar(Buf[Pos])) ++Pos;
                if (Pos == Buf.size()) break;
                if (Buf.compare(Pos, 4, "<!--") == 0) {
                    if (!Comment()) return false;
                } else if (rootSeen || Buf[Pos] != '<' || !StartTag()) {
                    return false;
                } else {
                    rootSeen = true;
                }
                continue;
            }
            bool ok;
            // A "<" as the last byte gives '\0' here and goes to StartTag, which finds no name and
            // fails.
            const char next = Pos + 1 < Buf.size() ? Buf[Pos + 1] : '\0';
            if (Buf[Pos] != '<')
                ok = Text();
            else if (next == '/')
                ok = EndTag();
            else if (next != '!')
                ok = StartTag();
            else if (Buf.compare(Pos, 4, "<!--") == 0)
                ok = Comment();
            else
                ok = Buf.compare(Pos, 9, "<![CDATA[") == 0 && CData();
            if (!ok) return false;
        }
        // A document without a root, or one that ends with elements still open, is refused.
        return rootSeen && Open.empty();
    }

  private:
    static std::uint32_t U32(std::size_t n) { return static_cast<std::uint32_t>(n); }

    // The reference is into Doc.Parts and holds only until the next Push.
    TXmlPart& Push(TXmlPartType type, std::size_t start, std::size_t final) {
        TXmlPart& part = Doc.Parts.emplace_back();
        part.Type = type;
        part.Start = U32(start);
        part.Final = U32(final);
        return part;
    }

    // The offset is taken before the append. A resolved text is never longer than its source
    // piece, so Strings stays below the size checked in Run and the flag bit stays free.
    TXmlRef Stored(std::string_view text) {
        TXmlRef r{TXmlRef::InStrings | U32(Doc.Strings.size()), U32(text.size())};
        Doc.Strings.append(text);
        return r;
    }

    // Tells whether anything was skipped, which StartTag needs to demand a blank before each
    // attribute.
    bool SkipBlanks() {
        const std::size_t from = Pos;
        while (Pos < Buf.size() && IsXmlSpaceChar(Buf[Pos])) ++Pos;
        return Pos > from;
    }

    // Returns an empty view and leaves Pos alone when the byte there cannot start a name; callers
    // treat that as failure.
    std::string_view Name() {
        const std::size_t from = Pos;
        const char* p = Buf.data() + Pos;
        const char* end = Buf.data() + Buf.size();
        if (p < end && (kNameClass[static_cast<unsigned char>(*p)] & 1))
            while (++p < end && (kNameClass[static_cast<unsigned char>(*p)] & 2)) {
            }
        Pos = static_cast<std::size_t>(p - Buf.data());
        return Buf.substr(from, Pos - from);
    }

    // Moves Pos only on a match. Pos must not be past the end of Buf, or compare throws.
    bool Expect(std::string_view what) {
        if (Buf.compare(Pos, what.size(), what) != 0) return false;
        Pos += what.size();
        return true;
    }

    // A quoted value at Pos; Pos moves past its closing quote.
    bool Quoted(std::string_view& value) {
        if (Pos >= Buf.size() || (Buf[Pos] != '"' && Buf[Pos] != '\'')) return false;
        // Only the same quote closes the value, so the other kind may stand inside it.
        const std::size_t end = Buf.find(Buf[Pos], Pos + 1);
        if (end == std::string_view::npos) return false;
        value = Buf.substr(Pos + 1, end - Pos - 1);
        Pos = end + 1;
        return true;
    }

    // <?xml version="1.0" [encoding="UTF-8"] [standalone="yes|no"] ?>
    bool Declaration() {
        Pos = 5;
        std::string_view value;
        // Tries one name="value" pair and puts Pos back when it is not there, so the next optional
        // pair starts from the same blanks. The pairs are tried in fixed order; one out of place
        // is left over and makes the "?>" test fail.
        auto pseudo = [&](std::string_view name) {
            const std::size_t back = Pos;
            if (SkipBlanks() && Expect(name)) {
                SkipBlanks();
                if (Expect("=")) {
                    SkipBlanks();
                    if (Quoted(value)) return true;
                }
            }
            Pos = back;
            return false;
        };
        if (!pseudo("version") || value != "1.0") return false;
        if (pseudo("encoding")) {
            // The length test keeps the loop within both strings; case is ignored, so "utf-8"
            // passes.
            if (value.size() != 5) return false;
            for (std::size_t i = 0; i < 5; ++i) {
                char c = value[i];
                if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
                if (c != "UTF-8"[i]) return false;
            }
        }
        if (pseudo("standalone") && value != "yes" && value != "no") return false;
        SkipBlanks();
        if (!Expect("?>")) return false;
        Push(TXmlPartType::XmlProlog, 0, Pos - 1);
        return true;
    }

    // Appends the character an entity reference at Buf[at] stands for; returns the offset
    // after it, or 0 for a reference this scanner does not know.
    std::size_t Entity(std::size_t at, std::string& out) {
        const std::size_t semi = Buf.find(';', at + 1);
        // The longest references needed are short: in "&#x10FFFF;" the semicolon is 9 bytes after
        // the ampersand. A success returns at least 2, so 0 is free to mean failure.
        if (semi == std::string_view::npos || semi - at > 12) return 0;
        const std::string_view name = Buf.substr(at + 1, semi - at - 1);
        if (name == "lt") {
            out += '<';
        } else if (name == "gt") {
            out += '>';
        } else if (name == "amp") {
            out += '&';
        } else if (name == "quot") {
            out += '"';
        } else if (name == "apos") {
            out += '\'';
        } else if (name.size() >= 2 && name[0] == '#') {
            const bool hex = name[1] == 'x';
            std::string_view digits = name.substr(hex ? 2 : 1);
            if (digits.empty()) return 0;
            std::uint32_t cp = 0;
            for (char c : digits) {
                std::uint32_t d;
                if (c >= '0' && c <= '9')
                    d = static_cast<std::uint32_t>(c - '0');
                else if (hex && c >= 'a' && c <= 'f')
                    d = static_cast<std::uint32_t>(c - 'a' + 10);
                else if (hex && c >= 'A' && c <= 'F')
                    d = static_cast<std::uint32_t>(c - 'A' + 10);
                else
                    return 0;
                if (d >= (hex ? 16u : 10u)) return 0;
                cp = cp * (hex ? 16 : 10) + d;
                // Checked after each digit, so cp * 16 + 15 cannot overflow 32 bits however many
                // leading digits came before.
                if (cp > 0x10FFFF) return 0;
            }
            // "&#0;" and references to surrogates end here.
            if (!IsXmlChar(cp)) return 0;
            AppendUtf8(out, cp);
        } else {
            return 0;
        }
        return semi + 1;
    }

    // The classes of the bytes of a piece of the buffer, or-ed together.
    std::uint8_t Classes(std::size_t off, std::size_t size) const {
        std::uint8_t seen = 0;
        for (std::size_t i = off; i < off + size; ++i)
            seen |= kByteClass[static_cast<unsigned char>(Buf[i])];
        return seen;
    }

    // The text at off (of the classes seen): in place when nothing in it changes, else resolved
    // and stored. Line ends become "\n" (attribute values: each blank becomes " ").
    bool Resolve(std::size_t off, std::size_t size, bool attribute, std::uint8_t seen,
                 TXmlRef& ref) {
        // The common case costs no copy: the ref points straight into the buffer.
        if (!(seen & (attribute ? kValueChanges : kTextChanges))) {
            ref = size == 0 && attribute ? TXmlRef{} : TXmlRef{U32(off), U32(size)};
            return true;
        }
        std::string& out = Scratch;
        out.clear();
        for (std::size_t i = off; i < off + size;) {
            const char c = Buf[i];
            if (c == '&') {
                // What a reference yields goes to out directly and is not normalised again: in an
                // attribute a literal tab becomes a blank, but "&#9;" stays a tab.
                i = Entity(i, out);
                // Entity looks for its semicolon in the whole buffer, so its end is checked
                // against this piece.
                if (i == 0 || i > off + size) return false;
                continue;
            }
            // Steps onto the "\n" while c stays "\r", so the pair gives one character: "\n" in
            // text, one blank in an attribute.
            if (c == '\r' && i + 1 < off + size && Buf[i + 1] == '\n') ++i;
            out += attribute && IsXmlSpaceChar(c) ? ' ' : c == '\r' ? '\n' : c;
            ++i;
        }
        ref = Stored(out);
        return true;
    }

    bool StartTag() {
        const std::size_t at = Pos++;
        const std::string_view name = Name();
        if (name.empty()) return false;
        // Attributes of one tag lie side by side in Doc.Attrs, so a first index and a count
        // describe them.
        const auto first = U32(Doc.Attrs.size());
        bool empty = false;
        for (;;) {
            const bool blank = SkipBlanks();
            if (Pos >= Buf.size()) return false;
            if (Buf[Pos] == '>') break;
            if (Buf[Pos] == '/') {
                if (!Expect("/>")) return false;
                // Back onto the ">", where the other way out of the loop also leaves Pos; Final
                // and the step past the tag rely on it.
                --Pos;
                empty = true;
                break;
            }
            if (!blank) return false;
            const std::size_t nameAt = Pos;
            const std::string_view attr = Name();
            if (attr.empty()) return false;
            SkipBlanks();
            if (!Expect("=")) return false;
            SkipBlanks();
            std::string_view value;
            if (!Quoted(value) || value.find('<') != std::string_view::npos) return false;
            // XML forbids repeated attribute names. Names are never stored in Strings, so their
            // offsets can be read from Buf directly.
            for (std::size_t a = first; a < Doc.Attrs.size(); ++a)
                if (Buf.substr(Doc.Attrs[a].Name.Off, Doc.Attrs[a].Name.Len) == attr) return false;
            TXmlAttr& added = Doc.Attrs.emplace_back();
            added.Name = TXmlRef{U32(nameAt), U32(attr.size())};
            const auto valueAt = static_cast<std::size_t>(value.data() - Buf.data());
            if (!Resolve(valueAt, value.size(), true, Classes(valueAt, value.size()), added.Value))
                return false;
        }
        TXmlPart& part = Push(empty ? TXmlPartType::EmptyTag : TXmlPartType::StartTag, at, Pos);
        part.Name = TXmlRef{U32(at + 1), U32(name.size())};
        part.AttrFirst = first;
        part.AttrCount =
            static_cast<std::uint16_t>(std::min<std::size_t>(Doc.Attrs.size() - first, UINT16_MAX));
        ++Pos;
        // An empty tag opens nothing, so no EndTag part follows it.
        if (!empty) Open.push_back(name);
        return true;
    }

    // Run calls this only while an element is open, so Open.back() exists. The name must equal the
    // innermost open one, which refuses "<a><b></a></b>".
    bool EndTag() {
        const std::size_t at = Pos;
        Pos += 2;
        const std::string_view name = Name();
        if (name.empty() || name != Open.back()) return false;
        SkipBlanks();
        if (Pos >= Buf.size() || Buf[Pos] != '>') return false;
        Push(TXmlPartType::EndTag, at, Pos).Name = TXmlRef{U32(at + 2), U32(name.size())};
        ++Pos;
        Open.pop_back();
        return true;
    }

    bool Text() {
        const std::size_t at = Pos;
        const std::size_t end = Buf.find('<', at);
        if (end == std::string_view::npos) return false;  // the root never closes
        const std::uint8_t seen = Classes(at, end - at);
        // The search runs only when a bracket was seen, sparing most text a second pass.
        if ((seen & kBracket) && Buf.substr(at, end - at).find("]]>") != std::string_view::npos)
            return false;
        TXmlRef text;
        if (!Resolve(at, end - at, false, seen, text)) return false;
        // White space alone between tags is reported as content too; dropping it is left to the
        // parser's Normalize.
        Push(TXmlPartType::Content, at, end - 1).Text = text;
        Pos = end;
        return true;
    }

    // Comment and CDATA bodies are taken as written; only their line ends become "\n".
    TXmlRef Verbatim(std::size_t off, std::size_t size) {
        const std::string_view body = Buf.substr(off, size);
        if (body.find('\r') == std::string_view::npos) return TXmlRef{U32(off), U32(size)};
        std::string& out = Scratch;
        out.clear();
        for (std::size_t i = 0; i < body.size(); ++i) {
            // Drops the "\r" of a pair and lets the next round copy the "\n": "a\r\nb\rc" becomes
            // "a\nb\nc".
            if (body[i] == '\r' && i + 1 < body.size() && body[i + 1] == '\n') continue;
            out += body[i] == '\r' ? '\n' : body[i];
        }
        return Stored(out);
    }

    // The first "--" after the opening must be the closing one, as XML allows none inside. For
    // "<!-- hi -->" at 0, dashes is 8, the text is 4 bytes at 4, Final is 10 and Pos becomes 11.
    bool Comment() {
        const std::size_t at = Pos;
        const std::size_t dashes = Buf.find("--", at + 4);
        if (dashes == std::string_view::npos || dashes + 2 >= Buf.size() || Buf[dashes + 2] != '>')
            return false;
        Push(TXmlPartType::Comment, at, dashes + 2).Text = Verbatim(at + 4, dashes - at - 4);
        Pos = dashes + 3;
        return true;
    }

    // No references are resolved here. For "<![CDATA[x]]>" at 0, end is 10, the text is 1 byte at
    // 9, Final is 12 and Pos becomes 13.
    bool CData() {
        const std::size_t at = Pos;
        const std::size_t end = Buf.find("]]>", at + 9);
        if (end == std::string_view::npos) return false;
        Push(TXmlPartType::CData, at, end + 2).Text = Verbatim(at + 9, end - at - 9);
        Pos = end + 3;
        return true;
    }

    std::string_view Buf;
    TXmlDocument& Doc;
    // At a handler's start the first byte of its construct, after success the byte behind it;
    // after a failure it may be anywhere, as the scan stops.
    std::size_t Pos = 0;
    std::vector<std::string_view> Open;  // names of the elements open at Pos
    // Shared by Resolve and Verbatim to reuse its room; its text is copied by Stored before the
    // next use.
    std::string Scratch;
};

}  // namespace

// Writes only Parts, Attrs and Strings; Source and the error fields are left as the caller set
// them.
bool ScanPlainXml(std::string_view buffer, TXmlDocument& doc) {
    if (TScanner(buffer, doc).Run()) return true;
    doc.Parts.clear();
    doc.Attrs.clear();
    doc.Strings.clear();
    return false;
}

}  // namespace vesk
