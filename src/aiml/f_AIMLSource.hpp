#pragma once

#include <string>
#include <string_view>

namespace vesk {

// Makes the bytes of an AIML file into UTF-8 text the XML tokeniser accepts, as the files of
// the public sets are written in practice:
// - a file declared as Latin-1 or Windows-1252, or one that is not valid UTF-8 and declares no
//   encoding, is read as Windows-1252 (its declaration then names UTF-8);
// - HTML named entities such as "&nbsp;" outside comments and CDATA sections become their
//   characters (the five XML ones stay).
// Line breaks are kept, so line numbers in messages stay those of the file.
std::string PrepareAimlSource(std::string bytes);

// True when text is valid UTF-8.
bool IsValidUtf8(std::string_view text);

}  // namespace vesk
