#pragma once

#include <ctime>

// Small helpers shared by the template element files.

#include <string>
#include <string_view>

#include "storage/XmlParser.hpp"

namespace vesk {

class TAIEngine;
class TAIMemory;
class TMatch;

namespace elements {

inline bool IsEndTag(const TXmlParser& parser) {
    return parser.CurPartType() == TXmlPartType::EndTag;
}

// Moves past the element's own end tag; an empty-element tag or a stray end tag has nothing
// to skip.
void SkipOwn(TXmlParser& parser);

// A decimal integer attribute value (surrounding blanks allowed); anything else throws.
int ParseIndex(std::string_view text);

// The engine that made the match (throws when none did) and its memory.
TAIEngine& Engine(const TMatch& match);
TAIMemory& Memory(const TMatch& match);

// What an unset predicate reads: the folder's default for it (pdefaults), else the bot's
// "default-get" property (empty for a bot without one). A local variable (var) has only the
// latter.
std::string UnsetValue(const TMatch& match, std::string_view name, bool local);
// A predicate's value (a local variable's with local), or what an unset one reads.
std::string PredicateValue(const TMatch& match, std::string_view name, bool local);

// The reply to a text matched with the user's that and topic, evaluated one level deeper.
std::string ReplyTo(const TMatch& match, std::string_view text);

// A time in the pattern letters of Java's SimpleDateFormat (y M d D E u a H k h K m s S w
// z Z, text in single quotes), as AIML 2.0 bots write them in date jformat.
std::string FormatJavaDate(std::string_view pattern, const std::tm& time);

// Reads a time written in those letters (numbers, month names, "a"; other letters' text is
// read over); the fields the pattern lacks are 1 January 1970, midnight. False when the text
// does not fit the pattern.
bool ParseJavaDate(std::string_view pattern, std::string_view text, std::tm& time);

// Trims tab, LF, CR and space at both ends.
std::string TrimXmlSpace(std::string_view text);

}  // namespace elements
}  // namespace vesk
