#pragma once

#include <string>
#include <string_view>

#include "core/f_VeskDefines.hpp"

namespace vesk {

// The input normalisation of AIML 2.0 bot folders, after the folder's substitutions.

// Sentences of text: it splits at the splitter characters (each UTF-8 character of splitters is
// one), which are dropped; a splitter between two digits ("3.5") does not split. Sentences are
// trimmed; empty ones are left out.
// The next sentence from pos on (pos moves past it); empty when no sentence is left.
std::string_view NextSentence(std::string_view text, std::string_view splitters, std::size_t& pos);
void SplitSentences(std::string_view text, std::string_view splitters, TStringList& sentences);
// The last sentence (empty for a text without one).
std::string_view LastSentenceOf(std::string_view text, std::string_view splitters);

// One sentence as a pattern reads it: every punctuation mark or symbol becomes a blank (so
// "Parlez-vous" is two words and "2 + 2" is "2 2"), except a point between two digits; runs of
// blanks become one and the ends are trimmed.
std::string StripPunctuation(std::string_view sentence);

}  // namespace vesk
