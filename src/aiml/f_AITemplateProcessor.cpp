#include "aiml/f_AITemplateProcessor.hpp"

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

// Keeps the depth of nested evaluations, also when one fails.
class TDepthGuard {
  public:
    explicit TDepthGuard(int& depth) : Depth(depth) {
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
    AppendSpaceBeforeTag(parser, result);
    std::string text;
    ElementFactory().GetElement(parser.CurName()).Process(match, parser, text);
    result += text;
}

std::string TTemplateProcessor::Process(TMatch& match) {
    if (!match.Matched()) return {};
    TDepthGuard guard(CurrentDepth);
    TXmlParser parser;
    parser.Attach(match.Template->Document());
    std::string result;
    while (parser.Scan()) {
        TXmlPartType type = parser.CurPartType();
        if (IsTag(type))
            AppendTagText(match, parser, result);
        else if (type == TXmlPartType::Content)
            result += ContentText(parser);
    }
    CollapseSpaceTrimmed(result);
    return result;
}

std::string ProcessContents(TMatch& match, TXmlParser& parser, const TElementArgs* args) {
    std::string result;
    // An empty-element tag has no content; a stray end tag owns none either.
    if (parser.CurPartType() != TXmlPartType::StartTag) return result;
    const std::string name(parser.CurName());
    while (parser.Scan()) {
        TXmlPartType type = parser.CurPartType();
        if (type == TXmlPartType::EndTag && parser.CurName() == name) break;
        if (args && args->HasChildForms() && type != TXmlPartType::EndTag &&
            args->IsChildForm(parser.CurName())) {
            SkipElement(parser);
            continue;
        }
        if (IsTag(type)) {
            try {
                AppendTagText(match, parser, result);
            } catch (...) {
                result = TemplateProblemText;
            }
        } else if (type == TXmlPartType::Content) {
            result += ContentText(parser);
        }
    }
    return result;
}

}  // namespace vesk
