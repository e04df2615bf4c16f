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

// Trims characters of code 0 to 32 at both ends (the classic "Trim" of the protocol texts).
std::string_view TrimControl(std::string_view text);

// The length of the longest prefix of text of at most max bytes that does not split a UTF-8
// sequence.
std::size_t Utf8Cut(std::string_view text, std::size_t max);

// Appends the UTF-8 bytes of one code point (at most U+10FFFF).
void AppendUtf8(std::string& out, std::uint32_t codePoint);

}  // namespace vesk
