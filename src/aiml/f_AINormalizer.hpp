#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vesk {

// The input normalisation of AIML 2.0 bot folders, after the folder's substitutions.

// Sentences of text at a set of splitter characters (each UTF-8 character of the set is one),
// which are dropped; a splitter between two digits ("3.5") does not split. Sentences are
// trimmed; empty ones are left out. The set is read once, so a sentence costs one test a byte.
class TSentenceSplitters {
  public:
    explicit TSentenceSplitters(std::string_view splitters = {});

    // The next sentence from pos on (pos moves past it); empty when no sentence is left.
    std::string_view Next(std::string_view text, std::size_t& pos) const;
    // The last sentence (empty for a text without one).
    std::string_view Last(std::string_view text) const;
    const std::string& Text() const { return All; }

  private:
    // The length of the splitter character at pos, 0 when none is there.
    std::size_t At(std::string_view text, std::size_t pos) const;
    std::size_t WideAt(std::string_view text, std::size_t pos) const;  // at a byte past ASCII
    bool Ascii(unsigned char c) const {
        return c < 64 ? (Low >> c) & 1 : c < 128 && ((High >> (c - 64)) & 1);
    }

    std::uint64_t Low = 0, High = 0;  // the ASCII splitters: bytes 0-63 and 64-127
    std::string All;
    bool Wide = false;  // a splitter is not ASCII
};

// One sentence as a pattern reads it: every punctuation mark or symbol becomes a blank (so
// "Parlez-vous" is two words and "2 + 2" is "2 2"), except a point between two digits; runs of
// blanks become one and the ends are trimmed. The second form writes into out, whose room a
// caller keeps from one sentence to the next.
std::string StripPunctuation(std::string_view sentence);
void StripPunctuation(std::string_view sentence, std::string& out);

}  // namespace vesk
