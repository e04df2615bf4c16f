#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace vesk {

class TElementArgs;
class TMatch;
class TXmlParser;

// The text that replaces an element's output when something inside it fails (two spaces).
inline constexpr std::string_view TemplateProblemText = "I have some  problem";

// Turns a matched category's template into reply text. Holds only the nesting depth of the
// evaluation in progress (sr and srai evaluate further templates from inside one).
class TTemplateProcessor {
  public:
    // Deepest nesting of template evaluations; one more fails the element that asked for it.
    static constexpr int MaxDepth = 64;

    // The reply of a match: empty when nothing matched; white space collapsed and trimmed.
    // Failures of tags at the top level of the template are not caught here.
    std::string Process(TMatch& match);

    int Depth() const { return CurrentDepth; }
    // Puts back the depth of a reply that waited outside the engine while others ran.
    void SetDepth(int depth) { CurrentDepth = depth; }

  private:
    int CurrentDepth = 0;
};

// The text of the content of the element the parser stands on, up to its end tag (where the
// parser is left). A failure of a nested tag replaces the text gathered so far with
// TemplateProblemText and the scan goes on. Not white-space collapsed. Children that stood for
// the element's attributes (args) are left out.
std::string ProcessContents(TMatch& match, TXmlParser& parser, const TElementArgs* args = nullptr);

// Runs the element registered for the current tag and appends its text (with the one space
// that stood before the tag in the template).
void AppendTagText(TMatch& match, TXmlParser& parser, std::string& result);

}  // namespace vesk
