#include "aiml/f_AINormalizer.hpp"

#include <utf8proc.h>

#include <array>
#include <cstdint>

#include "aiml/f_AIUtils.hpp"
#include "storage/TextCase.hpp"

namespace vesk {

namespace {

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// What each ASCII byte is to the normalisation: 0 kept, 1 a blank (space or control), 2 a
// punctuation mark or symbol.
constexpr std::array<std::uint8_t, 128> AsciiClasses = [] {
    std::array<std::uint8_t, 128> classes{};
    for (int c = 0; c <= ' '; ++c) classes[static_cast<std::size_t>(c)] = 1;
    for (int c = '!'; c <= '~'; ++c) {
        const bool word =
            (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        if (!word) classes[static_cast<std::size_t>(c)] = 2;
    }
    classes[127] = 1;
    return classes;
}();

bool IsWidePunctuation(std::string_view ch) {
    utf8proc_int32_t cp = 0;
    if (utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(ch.data()),
                         static_cast<utf8proc_ssize_t>(ch.size()), &cp) <= 0)
        return false;
    switch (utf8proc_category(cp)) {
        case UTF8PROC_CATEGORY_PC:
        case UTF8PROC_CATEGORY_PD:
        case UTF8PROC_CATEGORY_PS:
        case UTF8PROC_CATEGORY_PE:
        case UTF8PROC_CATEGORY_PI:
        case UTF8PROC_CATEGORY_PF:
        case UTF8PROC_CATEGORY_PO:
        case UTF8PROC_CATEGORY_SM:
        case UTF8PROC_CATEGORY_SC:
        case UTF8PROC_CATEGORY_SK:
        case UTF8PROC_CATEGORY_SO:
            return true;
        default:
            return false;
    }
}

bool BetweenDigits(std::string_view text, std::size_t pos, std::size_t len) {
    return pos > 0 && pos + len < text.size() && IsDigit(text[pos - 1]) && IsDigit(text[pos + len]);
}

}  // namespace

TSentenceSplitters::TSentenceSplitters(std::string_view splitters) : All(splitters) {
    for (unsigned char c : splitters) {
        if (c >= 0x80)
            Wide = true;
        else if (c < 64)
            Low |= std::uint64_t{1} << c;
        else
            High |= std::uint64_t{1} << (c - 64);
    }
}

inline std::size_t TSentenceSplitters::At(std::string_view text, std::size_t pos) const {
    const auto c = static_cast<unsigned char>(text[pos]);
    if (c < 0x80) return Ascii(c) && !BetweenDigits(text, pos, 1) ? 1 : 0;
    return Wide ? WideAt(text, pos) : 0;
}

std::size_t TSentenceSplitters::WideAt(std::string_view text, std::size_t pos) const {
    const std::size_t n = Utf8CharLength(text, pos);
    // A byte that starts no whole character is never a splitter, though it may equal the first
    // byte of one.
    if (n == 1) return 0;
    if (All.find(text.substr(pos, n)) == std::string_view::npos) return 0;
    return BetweenDigits(text, pos, n) ? 0 : n;
}

std::string_view TSentenceSplitters::Next(std::string_view text, std::size_t& pos) const {
    while (pos < text.size()) {
        const std::size_t begin = pos;
        std::size_t end = pos, step = 0;
        // Whole characters only: a byte inside one may equal a byte of a wide splitter.
        while (end < text.size() && (step = At(text, end)) == 0)
            end += static_cast<unsigned char>(text[end]) < 0x80 ? 1 : Utf8CharLength(text, end);
        pos = end < text.size() ? end + step : end;
        const std::string_view sentence = TrimControl(text.substr(begin, end - begin));
        if (!sentence.empty()) return sentence;
    }
    return {};
}

std::string_view TSentenceSplitters::Last(std::string_view text) const {
    if (Wide) {  // read forward: a splitter's bytes cannot be told from the back
        std::string_view last;
        std::size_t pos = 0;
        for (std::string_view s = Next(text, pos); !s.empty(); s = Next(text, pos)) last = s;
        return last;
    }
    // From the end: past the trailing blanks and splitters, then back to the splitter before.
    std::size_t end = text.size();
    while (end > 0 && (static_cast<unsigned char>(text[end - 1]) <= ' ' || At(text, end - 1) != 0))
        --end;
    std::size_t begin = end;
    while (begin > 0 && At(text, begin - 1) == 0) --begin;
    return TrimControl(text.substr(begin, end - begin));
}

std::string StripPunctuation(std::string_view sentence) {
    std::string out;
    StripPunctuation(sentence, out);
    return out;
}

void StripPunctuation(std::string_view sentence, std::string& out) {
    // A character is kept or becomes at most one blank: the text never grows.
    out.resize(sentence.size());
    char* w = out.data();
    bool blank = true;  // no blank at the start, none twice
    for (std::size_t i = 0; i < sentence.size();) {
        const auto c = static_cast<unsigned char>(sentence[i]);
        if (c < 0x80) {  // nearly every byte: one table read
            const std::uint8_t kind = AsciiClasses[c];
            if (kind == 0 || (c == '.' && BetweenDigits(sentence, i, 1))) {
                *w++ = static_cast<char>(c);
                blank = false;
            } else if (!blank) {
                *w++ = ' ';
                blank = true;
            }
            ++i;
            continue;
        }
        const std::size_t len = Utf8CharLength(sentence, i);
        if (IsWidePunctuation(sentence.substr(i, len))) {
            if (!blank) *w++ = ' ';
            blank = true;
        } else {
            for (std::size_t k = 0; k < len; ++k) *w++ = sentence[i + k];
            blank = false;
        }
        i += len;
    }
    if (w != out.data() && w[-1] == ' ') --w;
    out.resize(static_cast<std::size_t>(w - out.data()));
}

}  // namespace vesk
