#include "aiml/f_AITemplateProcessor.hpp"

#include <algorithm>
#include <stdexcept>

#include "aiml/f_AIElementArgs.hpp"
#include "aiml/f_AIElementFactory.hpp"
#include "aiml/f_AIPatternMatcher.hpp"
#include "aiml/f_AIUtils.hpp"
#include "storage/TextCase.hpp"
#include "storage/XmlParser.hpp"

namespace vesk {

namespace {

bool IsTag(TXmlPartType type) {
    return type == TXmlPartType::StartTag || type == TXmlPartType::EmptyTag ||
           type == TXmlPartType::EndTag;
}

// Restores the one space that stood before a tag in the template.
void AppendSpaceBeforeTag(const TXmlParser& parser, std::string& result) {
    std::size_t start = parser.CurStart();
    std::string_view buffer = parser.DocBuffer();
    if (start > 0 && start <= buffer.size() && IsXmlSpaceChar(buffer[start - 1])) result += ' ';
}

// A content part's text as ContentText gives it: one blank first when its first raw
// character is white space.
void AppendContent(const TXmlDocument& doc, const TXmlPart& part, std::string& result) {
    if (part.Start < doc.Source.size() && IsXmlSpaceChar(doc.Source[part.Start])) result += ' ';
    result += doc.Text(part);
}

// Keeps the depth of nested evaluations, also when one fails.
class TDepthGuard {
  public:
    explicit TDepthGuard(int& depth) : Depth(depth) {
        // Tested before the increment: a constructor that throws gets no destructor call, so a
        // count already raised would stay raised.
        if (Depth >= TTemplateProcessor::MaxDepth)
            throw std::runtime_error("template recursion deeper than " +
                                     std::to_string(TTemplateProcessor::MaxDepth));
        ++Depth;
    }
    ~TDepthGuard() { --Depth; }
    TDepthGuard(const TDepthGuard&) = delete;
    TDepthGuard& operator=(const TDepthGuard&) = delete;

  private:
    int& Depth;
};

}  // namespace

void AppendTagText(TMatch& match, TXmlParser& parser, std::string& result) {
    // A template's own parts had their elements looked up when it was tokenised.
    TAITemplateElement* element = nullptr;
    if (match.Template && match.Template->Holds(parser.Document()))
        element = match.Template->ElementAt(parser.Position());
    if (!element) element = &ElementFactory().GetElement(parser.CurName());
    AppendSpaceBeforeTag(parser, result);
    std::string text;
    element->Process(match, parser, text);
    result += text;
}

std::string TTemplateProcessor::Process(TMatch& match) {
    if (!match.Matched()) return {};
    TDepthGuard guard(CurrentDepth);
    TXmlParser parser;
    parser.Attach(match.Template->Document());
    const TXmlDocument& doc = *parser.Document();
    std::string result;
    // The parts are read in place; the parser is put on a tag only for its element.
    for (std::size_t i = 0; i < doc.Parts.size();) {
        const TXmlPart& part = doc.Parts[i];
        if (IsTag(part.Type)) {
            parser.SetPosition(i);
            AppendTagText(match, parser, result);
            i = parser.Position() + 1;  // from before the first part (npos) this is 0
            continue;
        }
        // White space alone between the elements collapses to one blank below anyway.
        if (part.Type == TXmlPartType::Content) {
            const std::string_view text = doc.Text(part);
            if (!text.empty() && std::all_of(text.begin(), text.end(), IsXmlSpaceChar))
                result += ' ';
            else
                AppendContent(doc, part, result);
        }
        ++i;
    }
    CollapseSpaceTrimmed(result);
    return result;
}

std::string ProcessContents(TMatch& match, TXmlParser& parser, const TElementArgs* args) {
    std::string result;
    // An empty-element tag has no content; a stray end tag owns none either.
    if (parser.CurPartType() != TXmlPartType::StartTag) return result;
    const TXmlDocument& doc = *parser.Document();
    const std::string_view name = doc.Name(doc.Parts[parser.Position()]);
    std::size_t i = parser.Position() + 1;
    while (i < doc.Parts.size()) {
        const TXmlPart& part = doc.Parts[i];
        if (part.Type == TXmlPartType::EndTag && doc.Name(part) == name) break;
        if (args && args->HasChildForms() && part.Type != TXmlPartType::EndTag &&
            args->IsChildForm(doc.Name(part))) {
            parser.SetPosition(i);
            SkipElement(parser);
            i = parser.Position() + 1;
            continue;
        }
        if (IsTag(part.Type)) {
            parser.SetPosition(i);
            try {
                AppendTagText(match, parser, result);
            } catch (...) {
                result = TemplateProblemText;
            }
            i = parser.Position() + 1;
            continue;
        }
        if (part.Type == TXmlPartType::Content) AppendContent(doc, part, result);
        ++i;
    }
    // Left on the end tag, or past the last part when there is none.
    parser.SetPosition(i);
    return result;
}

}  // namespace vesk
