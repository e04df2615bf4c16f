#include "storage/TextCase.hpp"

#include <utf8proc.h>

namespace vesk {
namespace {

// Maps each code point with fn; an invalid byte is copied alone so no input is ever lost.
template <typename Map>
std::string MapCodePoints(std::string_view text, Map fn) {
    std::string out;
    out.reserve(text.size());
    auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
    while (left > 0) {
        utf8proc_int32_t cp;
        utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
        // A result of zero or less means no valid sequence starts here. Advancing a single byte
        // lets decoding pick up again at the next valid sequence.
        if (n <= 0) {
            out.push_back(static_cast<char>(*p));
            ++p;
            --left;
            continue;
        }
        utf8proc_uint8_t buf[4];
        utf8proc_ssize_t m = utf8proc_encode_char(fn(cp), buf);
        out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(m));
        p += n;
        left -= n;
    }
    return out;
}

}  // namespace

std::string Utf8Upper(std::string_view text) {
    if (IsAscii(text)) {
        std::string out(text);
        for (char& c : out)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        return out;
    }
    return MapCodePoints(text, [](utf8proc_int32_t c) { return utf8proc_toupper(c); });
}

std::string AsciiLower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = AsciiLower(c);
    return out;
}

std::string Utf8Lower(std::string_view text) {
    if (IsAscii(text)) return AsciiLower(text);
    return MapCodePoints(text, [](utf8proc_int32_t c) { return utf8proc_tolower(c); });
}

std::string Utf8Fold(std::string_view text) {
    // An ASCII text (nearly every id) folds byte by byte.
    if (IsAscii(text)) return AsciiLower(text);
    // Simple (one-to-one) folding keeps lengths predictable; lower(upper(c)) handles the
    // title-case and final-sigma style pairs that plain lower-casing misses.
    return MapCodePoints(text,
                         [](utf8proc_int32_t c) { return utf8proc_tolower(utf8proc_toupper(c)); });
}

bool Utf8SameText(std::string_view a, std::string_view b) {
    if (a.size() == b.size() && a == b) return true;
    return Utf8Fold(a) == Utf8Fold(b);
}

// The bytes are compared as unsigned; as signed chars, UTF-8 bytes from 0x80 up would be negative
// and get trimmed too.
std::string_view TrimControl(std::string_view text) {
    size_t b = 0, e = text.size();
    while (b < e && static_cast<unsigned char>(text[b]) <= 32) ++b;
    while (e > b && static_cast<unsigned char>(text[e - 1]) <= 32) --e;
    return text.substr(b, e - b);
}

std::size_t Utf8Cut(std::string_view text, std::size_t max) {
    if (text.size() <= max) return text.size();
    // text[cut] is the first byte left out, so the cut is good when that byte starts a sequence.
    // For "aé" (61 C3 A9) and max 2, text[2] is a continuation byte and the cut moves back to 1.
    std::size_t cut = max;
    // Step back over continuation bytes (10xxxxxx) to the start of the sequence.
    for (int i = 0; i < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++i)
        --cut;
    if ((static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80 || cut == 0) cut = max;
    return cut;
}

// The lead byte holds the top bits and each further byte six more: U+20AC becomes E2 82 AC. The
// shifts bind tighter than the |, so they need no parentheses.
void AppendUtf8(std::string& out, std::uint32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | c >> 6);
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | c >> 12);
        out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | c >> 18);
        out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

}  // namespace vesk
