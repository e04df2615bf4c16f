#pragma once

#include <string>
#include <string_view>

#include "core/f_VeskDefines.hpp"

namespace vesk {

// The input normalisation of AIML 2.0 bot folders, after the folder's substitutions.

// Splits text into sentences at the splitter characters (each UTF-8 character of splitters is
// one), which are dropped; a splitter between two digits ("3.5") does not split. Sentences are
// trimmed; empty ones are left out.
void SplitSentences(std::string_view text, std::string_view splitters, TStringList& sentences);

// One sentence as a pattern reads it: every punctuation mark or symbol becomes a blank (so
// "Parlez-vous" is two words and "2 + 2" is "2 2"), except a point between two digits; runs of
// blanks become one and the ends are trimmed.
std::string StripPunctuation(std::string_view sentence);

}  // namespace vesk
