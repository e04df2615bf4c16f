/*
 * Collects an element's named arguments in one pass at construction, then answers lookups from a
 * small fixed array. Attributes are read first; if one is missing on a start tag, the children are
 * scanned and matching ones evaluated as templates. That evaluation can have side effects, so
 * build the object once per element.
 */
#include "aiml/f_AIElementArgs.hpp"

#include <stdexcept>

#include "aiml/f_AITemplateProcessor.hpp"
#include "aiml/f_AIUtils.hpp"
#include "storage/TextCase.hpp"
#include "storage/XmlParser.hpp"

namespace vesk {

TElementArgs::TElementArgs(TMatch& match, TXmlParser& parser,
                           std::initializer_list<std::string_view> names) {
    if (names.size() > MaxNames) throw std::logic_error("too many element attributes");
    bool missing = false;
    for (std::string_view name : names) {
        TArg& arg = Args[Count++];
        arg.Name = name;
        if (auto value = parser.Attribute(name))
            arg.Value.emplace(*value);
        else
            missing = true;
    }
    // Only a start tag has children; most templates write attributes, which cost no scan.
    if (!missing || parser.CurPartType() != TXmlPartType::StartTag) return;
    // Remembered so that the caller can still read or skip the content from the start tag.
    const std::size_t start = parser.Position();
    const std::string own(parser.CurName());
    while (parser.Scan()) {
        const TXmlPartType type = parser.CurPartType();
        if (type == TXmlPartType::EndTag && parser.CurName() == own) break;
        if (type != TXmlPartType::StartTag && type != TXmlPartType::EmptyTag) continue;
        TArg* wanted = nullptr;
        // Arguments that already have a value are not matched, so an attribute beats a child and
        // the first of two equal children wins.
        for (std::size_t i = 0; i < Count; ++i)
            if (!Args[i].Value && parser.CurName() == Args[i].Name) wanted = &Args[i];
        if (!wanted) {
            SkipElement(parser);  // the element's own content, read later
            continue;
        }
        wanted->Value = std::string(TrimControl(CollapseSpace(ProcessContents(match, parser))));
        wanted->FromChild = true;
        ChildForms = true;
    }
    parser.SetPosition(start);
}

const std::optional<std::string>& TElementArgs::Get(std::string_view name) const {
    // Static, so the returned reference stays valid after the call.
    static const std::optional<std::string> none;
    for (std::size_t i = 0; i < Count; ++i)
        if (Args[i].Name == name) return Args[i].Value;
    return none;
}

const std::string& TElementArgs::Value(std::string_view name) const {
    static const std::string empty;
    const auto& value = Get(name);
    return value ? *value : empty;
}

bool TElementArgs::IsChildForm(std::string_view name) const {
    for (std::size_t i = 0; i < Count; ++i)
        if (Args[i].FromChild && Args[i].Name == name) return true;
    return false;
}

}  // namespace vesk
