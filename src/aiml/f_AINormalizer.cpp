#include "aiml/f_AINormalizer.hpp"

#include <utf8proc.h>

#include <array>
#include <cstdint>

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

// The length of the UTF-8 character at pos (1 for a stray byte).
std::size_t CharLength(std::string_view text, std::size_t pos) {
    const auto c = static_cast<unsigned char>(text[pos]);
    const std::size_t n = c < 0xC0 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    return pos + n <= text.size() ? n : 1;
}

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

// The splitter characters, ASCII ones as bits for one test a byte.
struct TSplitters {
    std::uint64_t Low = 0, High = 0;  // bytes 0-63 and 64-127
    std::string_view All;
    bool Wide = false;  // a splitter is not ASCII
    explicit TSplitters(std::string_view splitters) : All(splitters) {
        for (unsigned char c : splitters) {
            if (c >= 0x80)
                Wide = true;
            else if (c < 64)
                Low |= std::uint64_t{1} << c;
            else
                High |= std::uint64_t{1} << (c - 64);
        }
    }
    bool Ascii(unsigned char c) const {
        return c < 64 ? (Low >> c) & 1 : c < 128 && ((High >> (c - 64)) & 1);
    }
    // The length of the splitter character at pos, 0 when none is there.
    std::size_t At(std::string_view text, std::size_t pos) const {
        const auto c = static_cast<unsigned char>(text[pos]);
        if (c < 0x80) return Ascii(c) && !BetweenDigits(text, pos, 1) ? 1 : 0;
        if (!Wide) return 0;
        const std::size_t n = CharLength(text, pos);
        if (All.find(text.substr(pos, n)) == std::string_view::npos) return 0;
        return BetweenDigits(text, pos, n) ? 0 : n;
    }
};

}  // namespace

std::string_view NextSentence(std::string_view text, std::string_view splitters, std::size_t& pos) {
    const TSplitters split(splitters);
    while (pos < text.size()) {
        const std::size_t begin = pos;
        std::size_t end = pos, step = 0;
        while (end < text.size() && (step = split.At(text, end)) == 0) ++end;
        pos = end < text.size() ? end + step : end;
        const std::string_view sentence = TrimControl(text.substr(begin, end - begin));
        if (!sentence.empty()) return sentence;
    }
    return {};
}

void SplitSentences(std::string_view text, std::string_view splitters, TStringList& sentences) {
    sentences.clear();
    std::size_t pos = 0;
    for (std::string_view s = NextSentence(text, splitters, pos); !s.empty();
         s = NextSentence(text, splitters, pos))
        sentences.emplace_back(s);
}

std::string_view LastSentenceOf(std::string_view text, std::string_view splitters) {
    const TSplitters split(splitters);
    if (split.Wide) {  // read forward: a splitter's bytes cannot be told from the back
        std::string_view last;
        std::size_t pos = 0;
        for (std::string_view s = NextSentence(text, splitters, pos); !s.empty();
             s = NextSentence(text, splitters, pos))
            last = s;
        return last;
    }
    // From the end: past the trailing blanks and splitters, then back to the splitter before.
    std::size_t end = text.size();
    while (end > 0 &&
           (static_cast<unsigned char>(text[end - 1]) <= ' ' || split.At(text, end - 1) != 0))
        --end;
    std::size_t begin = end;
    while (begin > 0 && split.At(text, begin - 1) == 0) --begin;
    return TrimControl(text.substr(begin, end - begin));
}

std::string StripPunctuation(std::string_view sentence) {
    std::string out(sentence.size(), ' ');
    std::size_t n = 0;
    bool blank = true;  // no blank at the start, none twice
    for (std::size_t i = 0; i < sentence.size();) {
        const auto c = static_cast<unsigned char>(sentence[i]);
        std::size_t len = 1;
        bool drop;
        if (c < 0x80) {
            const std::uint8_t kind = AsciiClasses[c];
            drop = kind == 1 || (kind == 2 && !(c == '.' && BetweenDigits(sentence, i, 1)));
        } else {
            len = CharLength(sentence, i);
            drop = IsWidePunctuation(sentence.substr(i, len));
        }
        if (drop) {
            if (!blank) out[n++] = ' ';
            blank = true;
        } else {
            for (std::size_t k = 0; k < len; ++k) out[n++] = sentence[i + k];
            blank = false;
        }
        i += len;
    }
    if (n > 0 && out[n - 1] == ' ') --n;
    out.resize(n);
    return out;
}

}  // namespace vesk
