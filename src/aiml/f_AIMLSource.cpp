/*
 * Turns raw file bytes into UTF-8 in two passes: first the encoding is settled, then named
 * entities are replaced. The encoding declared in the XML header decides the first pass; the
 * validity test is consulted only where none is declared. Entity replacement has to come second,
 * because it writes UTF-8 characters that a later eight-bit conversion would encode again. The
 * helpers keep no state between calls, their lookup tables being constant.
 */
#include "aiml/f_AIMLSource.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <utility>

#include "storage/TextCase.hpp"

namespace vesk {
namespace {

// Windows-1252 bytes 0x80-0x9F (0 where the code page leaves a byte undefined: kept as U+FFFD).
constexpr std::array<std::uint16_t, 32> Cp1252High = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// Bytes from 0xA0 up equal their Unicode code points, so only 0x80-0x9F need the table: 0x80
// becomes U+20AC, while 0xE9 goes straight to U+00E9. A high byte grows to two or three bytes,
// hence the extra room reserved.
std::string FromCp1252(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    for (unsigned char c : text) {
        if (c < 0x80)
            out += static_cast<char>(c);
        else if (c < 0xA0)
            AppendUtf8(out, Cp1252High[c - 0x80] ? Cp1252High[c - 0x80] : 0xFFFD);
        else
            AppendUtf8(out, c);
    }
    return out;
}

// The HTML entities outside the five of XML: the Latin-1 block by code point, then others.
constexpr const char* Latin1Names[96] = {
    "nbsp",   "iexcl",  "cent",   "pound",  "curren", "yen",    "brvbar", "sect",   "uml",
    "copy",   "ordf",   "laquo",  "not",    "shy",    "reg",    "macr",   "deg",    "plusmn",
    "sup2",   "sup3",   "acute",  "micro",  "para",   "middot", "cedil",  "sup1",   "ordm",
    "raquo",  "frac14", "frac12", "frac34", "iquest", "Agrave", "Aacute", "Acirc",  "Atilde",
    "Auml",   "Aring",  "AElig",  "Ccedil", "Egrave", "Eacute", "Ecirc",  "Euml",   "Igrave",
    "Iacute", "Icirc",  "Iuml",   "ETH",    "Ntilde", "Ograve", "Oacute", "Ocirc",  "Otilde",
    "Ouml",   "times",  "Oslash", "Ugrave", "Uacute", "Ucirc",  "Uuml",   "Yacute", "THORN",
    "szlig",  "agrave", "aacute", "acirc",  "atilde", "auml",   "aring",  "aelig",  "ccedil",
    "egrave", "eacute", "ecirc",  "euml",   "igrave", "iacute", "icirc",  "iuml",   "eth",
    "ntilde", "ograve", "oacute", "ocirc",  "otilde", "ouml",   "divide", "oslash", "ugrave",
    "uacute", "ucirc",  "uuml",   "yacute", "thorn",  "yuml"};

constexpr std::pair<const char*, std::uint16_t> OtherNames[] = {
    {"OElig", 338},   {"oelig", 339},   {"Scaron", 352},  {"scaron", 353},  {"Yuml", 376},
    {"fnof", 402},    {"circ", 710},    {"tilde", 732},   {"ensp", 8194},   {"emsp", 8195},
    {"thinsp", 8201}, {"zwnj", 8204},   {"zwj", 8205},    {"lrm", 8206},    {"rlm", 8207},
    {"ndash", 8211},  {"mdash", 8212},  {"lsquo", 8216},  {"rsquo", 8217},  {"sbquo", 8218},
    {"ldquo", 8220},  {"rdquo", 8221},  {"bdquo", 8222},  {"dagger", 8224}, {"Dagger", 8225},
    {"bull", 8226},   {"hellip", 8230}, {"permil", 8240}, {"prime", 8242},  {"Prime", 8243},
    {"lsaquo", 8249}, {"rsaquo", 8250}, {"euro", 8364},   {"trade", 8482},  {"larr", 8592},
    {"uarr", 8593},   {"rarr", 8594},   {"darr", 8595},   {"harr", 8596},   {"spades", 9824},
    {"clubs", 9827},  {"hearts", 9829}, {"diams", 9830}};

// The code point of an HTML entity name; 0 when unknown.
std::uint32_t HtmlEntity(std::string_view name) {
    // The position in the table is the code point less 0xA0, so no name may be inserted, dropped
    // or moved: "copy" at index 9 gives 0xA9.
    for (std::size_t i = 0; i < std::size(Latin1Names); ++i)
        if (name == Latin1Names[i]) return static_cast<std::uint32_t>(0xA0 + i);
    // The comparison is case-sensitive, as it must be: "dagger" is 8224 and "Dagger" 8225.
    for (const auto& [n, c] : OtherNames)
        if (name == n) return c;
    return 0;
}

// Replaces HTML entities outside comments and CDATA sections.
std::string ResolveHtmlEntities(std::string text) {
    if (text.find('&') == std::string::npos) return text;
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t amp = text.find('&', pos);
        const std::size_t lt = text.find("<!", pos);
        // Whichever comes first is handled first, so an ampersand inside a comment is never
        // reached as an entity.
        if (lt != std::string::npos && (amp == std::string::npos || lt < amp)) {
            // Comments and CDATA sections are copied unchanged.
            const char* close = nullptr;
            if (text.compare(lt, 4, "<!--") == 0)
                close = "-->";
            else if (text.compare(lt, 9, "<![CDATA[") == 0)
                close = "]]>";
            // For any other "<!", such as a DOCTYPE, only the text up to and including "<" is
            // copied and the scan goes on behind it, so entities further inside are still
            // replaced. An unclosed comment or CDATA section runs to the end of the text.
            std::size_t end = close ? text.find(close, lt + 2) : lt + 1;
            end = end == std::string::npos ? text.size() : end + (close ? std::strlen(close) : 0);
            out.append(text, pos, end - pos);
            pos = end;
            continue;
        }
        if (amp == std::string::npos) break;
        out.append(text, pos, amp - pos);
        std::size_t semi = amp + 1;
        // Names are read up to eight characters, which covers the longest in the tables (six) and
        // keeps a stray ampersand from scanning far ahead. A numeric reference such as "&#160;"
        // stops at "#" and so stays as written.
        while (semi < text.size() && semi - amp <= 8 &&
               ((text[semi] >= 'a' && text[semi] <= 'z') ||
                (text[semi] >= 'A' && text[semi] <= 'Z') ||
                (text[semi] >= '0' && text[semi] <= '9')))
            ++semi;
        std::uint32_t code = 0;
        if (semi < text.size() && text[semi] == ';')
            code = HtmlEntity(std::string_view(text).substr(amp + 1, semi - amp - 1));
        if (code) {
            AppendUtf8(out, code);
            pos = semi + 1;
        } else {
            // Only the ampersand is copied and the scan resumes right after it. That is how
            // "&amp;" and "&lt;" survive: their names are in neither table, and the rest follows
            // as plain text.
            out += '&';
            pos = amp + 1;
        }
    }
    out.append(text, std::min(pos, text.size()), std::string::npos);
    return out;
}

// The value of the XML declaration's encoding pseudo-attribute: its offset and length in text,
// or {npos, 0} when the file declares none.
std::pair<std::size_t, std::size_t> DeclaredEncoding(std::string_view text) {
    // A UTF-8 byte order mark may stand before the declaration.
    std::size_t start = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    if (text.compare(start, 5, "<?xml") != 0) return {std::string_view::npos, 0};
    const std::size_t end = text.find("?>", start);
    // Cut from offset 0, not from start, so that positions found in decl are also positions in
    // text.
    const std::string_view decl = text.substr(0, end);
    std::size_t at = decl.find("encoding", start);
    if (at == std::string_view::npos) return {std::string_view::npos, 0};
    at = decl.find_first_of("\"'", at);
    if (at == std::string_view::npos) return {std::string_view::npos, 0};
    // The value ends at the same kind of quote that opened it. In <?xml version="1.0"
    // encoding="latin1"?> the opening quote is at 29 and the closing one at 36, giving {30, 6}.
    const std::size_t close = decl.find(decl[at], at + 1);
    if (close == std::string_view::npos) return {std::string_view::npos, 0};
    return {at + 1, close - at - 1};
}

// Matches whole names in any letter case. All of them are then read through the one Windows-1252
// table.
bool IsEightBitName(std::string_view name) {
    const std::string n = AsciiLower(name);
    return n == "iso-8859-1" || n == "latin1" || n == "latin-1" || n == "iso8859-1" ||
           n == "windows-1252" || n == "cp1252" || n == "iso-8859-15" || n == "us-ascii";
}

}  // namespace

bool IsValidUtf8(std::string_view text) {
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        // The lead byte sets the length. Continuation bytes, 0xC0, 0xC1 and anything above 0xF4
        // cannot start a character and give 0.
        std::size_t len = c >= 0xC2 && c <= 0xDF   ? 2
                          : c >= 0xE0 && c <= 0xEF ? 3
                          : c >= 0xF0 && c <= 0xF4 ? 4
                                                   : 0;
        // A character cut off by the end of the text fails here, before the loop below could read
        // past it.
        if (len == 0 || i + len > n) return false;
        // This is where eight-bit text usually shows itself: 0xE9 followed by "t" announces three
        // bytes, but "t" is no continuation byte.
        for (std::size_t k = 1; k < len; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
        i += len;
    }
    return true;
}

std::string PrepareAimlSource(std::string bytes) {
    const auto [at, len] = DeclaredEncoding(bytes);
    if (at != std::string::npos) {
        if (IsEightBitName(std::string_view(bytes).substr(at, len))) {
            // The name is replaced before the conversion, while the offsets still fit the bytes
            // they were measured on.
            bytes.replace(at, len, "UTF-8");
            bytes = FromCp1252(bytes);
        }
    } else if (!IsValidUtf8(bytes)) {
        bytes = FromCp1252(bytes);
    }
    return ResolveHtmlEntities(std::move(bytes));
}

}  // namespace vesk
