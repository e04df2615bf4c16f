#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/f_VeskDefines.hpp"
#include "storage/Logger.hpp"
#include "storage/XmlParser.hpp"

namespace vesk {

// Splits text at a set of delimiter characters (each UTF-8 character of the set is one
// delimiter). Runs of delimiters never give empty tokens.
class TAIStringTokenizer {
  public:
    explicit TAIStringTokenizer(std::string delimiters = " ");

    void Tokenize(std::string text);
    // Re-splits the text last given to Tokenize when the set differs from the current one.
    void SetDelimiters(std::string delimiters);
    std::string LastToken() const { return TokenList.empty() ? std::string() : TokenList.back(); }
    // The tokens of any text, one at a time, without keeping it: the next token from pos on
    // (pos moves past it), empty when none is left.
    std::string_view Next(std::string_view text, std::size_t& pos) const;
    // The last token Next would give of text; empty when there is none.
    std::string_view Last(std::string_view text) const;

    const TStringList& Tokens() const { return TokenList; }
    std::size_t Count() const { return TokenList.size(); }
    const std::string& Delimiters() const { return DelimiterSet; }
    const std::string& Text() const { return TextValue; }

  private:
    void Split();
    bool IsDelimiterAt(std::string_view text, std::size_t pos, std::size_t& len) const;

    TStringList TokenList;
    std::string DelimiterSet;
    std::string TextValue;
    std::array<bool, 256> AsciiSet{};
    std::vector<std::string> WideSet;  // multi-byte delimiter characters
    // Every delimiter is an ASCII byte: a byte alone tells, read from either end.
    bool AsciiOnly = true;
};

// An ordered list of case-insensitive find/replace pairs, applied in insertion order: a later
// pair works on the result of the earlier ones. One scan over the case-folded text (an
// Aho-Corasick automaton of all find strings) tells which pairs occur at all; only those are
// applied, and the text is scanned again only after a pair has changed it. So the cost follows
// the number of pairs that match, not the number of pairs.
class TAISimpleSubstituter {
  public:
    TAISimpleSubstituter();
    ~TAISimpleSubstituter();
    TAISimpleSubstituter(const TAISimpleSubstituter&) = delete;
    TAISimpleSubstituter& operator=(const TAISimpleSubstituter&) = delete;

    void AddSubstitution(std::string find, std::string replace);
    void Clear();
    // Safe to call from several threads at once (the automaton is built once, under a lock).
    std::string Substitute(std::string_view text) const;
    // The same on text in place: a text no pair occurs in is not copied.
    void SubstituteInPlace(std::string& text) const;

    const TStringList& FindList() const { return Finds; }
    const TStringList& ReplaceList() const { return Replaces; }

  private:
    struct TAutomaton;
    const TAutomaton& Automaton() const;

    TStringList Finds;
    TStringList FoldedFinds;
    TStringList Replaces;
    mutable std::mutex BuildLock;
    mutable std::unique_ptr<TAutomaton> Built;              // null until first used after a change
    mutable std::atomic<const TAutomaton*> Ready{nullptr};  // Built, once built: no lock to read
};

// Moves the parser past the end tag that closes the element Name it stands on (nesting of
// the same name counted, names compared exactly). On an empty-element tag named Name nothing
// moves. Stops at the end of the document.
void SkipToEndTag(std::string_view name, TXmlParser& parser);
// SkipToEndTag with the name of the current part.
void SkipElement(TXmlParser& parser);
// The current content part's text, with one leading space when the part's first raw
// character is white space; for any other part the parser's content field unchanged.
std::string ContentText(const TXmlParser& parser);
// Appends Line and CR LF to a text file (created when missing). Throws std::runtime_error on
// an input/output error.
void AppendLineToFile(const std::string& fileName, std::string_view line);

// Length of the UTF-8 character at pos; 1 for a byte that does not start a valid one.
std::size_t Utf8CharLength(std::string_view text, std::size_t pos);

// Collapses white space (tab, LF, CR, space) runs into one space; no trimming.
std::string CollapseSpace(std::string_view text);
// The same in place, then the ends trimmed of control characters (TrimControl).
void CollapseSpaceTrimmed(std::string& text);
// A message's words as one line: what CollapseSpaceTrimmed makes of the list's text, in which
// a line break ends every word.
std::string MessageWords(const TStringList& words);

}  // namespace vesk
