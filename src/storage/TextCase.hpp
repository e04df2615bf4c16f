#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vesk {

// Unicode-aware case helpers for UTF-8 text. Bytes that are not valid UTF-8 are kept as they are.
std::string Utf8Upper(std::string_view text);
std::string Utf8Lower(std::string_view text);
// Case folding for comparisons and map keys.
std::string Utf8Fold(std::string_view text);
bool Utf8SameText(std::string_view a, std::string_view b);

// Whether every byte is ASCII: such a text folds and compares byte by byte.
inline bool IsAscii(std::string_view text) {
    for (const unsigned char c : text)
        if (c >= 0x80) return false;
    return true;
}

inline char AsciiLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
// Only the ASCII letters lowered; every other byte kept.
std::string AsciiLower(std::string_view text);

// Trims characters of code 0 to 32 at both ends (the classic "Trim" of the protocol texts).
std::string_view TrimControl(std::string_view text);

// The length of the longest prefix of text of at most max bytes that does not split a UTF-8
// sequence.
std::size_t Utf8Cut(std::string_view text, std::size_t max);

// Appends the UTF-8 bytes of one code point (at most U+10FFFF).
void AppendUtf8(std::string& out, std::uint32_t codePoint);

}  // namespace vesk
