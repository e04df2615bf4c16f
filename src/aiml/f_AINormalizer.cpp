#include "aiml/f_AINormalizer.hpp"

#include <utf8proc.h>

#include <vector>

#include "storage/TextCase.hpp"

namespace vesk {

namespace {

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

bool IsAsciiPunctuation(unsigned char c) {
    return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') ||
           (c >= '{' && c <= '~');
}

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

}  // namespace

void SplitSentences(std::string_view text, std::string_view splitters, TStringList& sentences) {
    sentences.clear();
    auto isSplitter = [&](std::string_view ch) {
        if (ch.size() == 1) return splitters.find(ch.front()) != std::string_view::npos;
        return splitters.find(ch) != std::string_view::npos;
    };
    std::size_t begin = 0;
    auto flush = [&](std::size_t end) {
        const std::string_view sentence = TrimControl(text.substr(begin, end - begin));
        if (!sentence.empty()) sentences.emplace_back(sentence);
    };
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = CharLength(text, i);
        if (isSplitter(text.substr(i, n)) && !BetweenDigits(text, i, n)) {
            flush(i);
            begin = i + n;
        }
        i += n;
    }
    flush(text.size());
}

std::string StripPunctuation(std::string_view sentence) {
    std::string out;
    out.reserve(sentence.size());
    bool blank = true;  // no blank at the start, none twice
    for (std::size_t i = 0; i < sentence.size();) {
        const auto c = static_cast<unsigned char>(sentence[i]);
        const std::size_t n = c < 0x80 ? 1 : CharLength(sentence, i);
        const bool space = c <= ' ';
        const bool mark =
            c < 0x80 ? IsAsciiPunctuation(c) && !(c == '.' && BetweenDigits(sentence, i, 1))
                     : IsWidePunctuation(sentence.substr(i, n));
        if (space || mark) {
            if (!blank) out += ' ';
            blank = true;
        } else {
            out.append(sentence.substr(i, n));
            blank = false;
        }
        i += n;
    }
    if (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

}  // namespace vesk
