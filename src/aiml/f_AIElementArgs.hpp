#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace vesk {

class TMatch;
class TXmlParser;

// The attributes of the element the parser stands on, each written either as an attribute
// (<map name="capital">) or as a child element holding a template (<map><name>capital</name>):
// one reader for both forms. An attribute wins over a child of the same name.
class TElementArgs {
  public:
    static constexpr std::size_t MaxNames = 4;

    // Reads the named attributes. For a start tag that lacks one of them, its top-level
    // children of those names are evaluated in document order and the parser is put back on
    // the start tag; ProcessContents given these args then leaves those children out.
    TElementArgs(TMatch& match, TXmlParser& parser, std::initializer_list<std::string_view> names);

    const std::optional<std::string>& Get(std::string_view name) const;
    // The value, empty when the attribute is given in neither form.
    const std::string& Value(std::string_view name) const;
    bool Has(std::string_view name) const { return Get(name).has_value(); }
    // Whether a child element stood for one of the attributes.
    bool HasChildForms() const { return ChildForms; }
    // Whether a child element of this name is one of the attribute children.
    bool IsChildForm(std::string_view name) const;

  private:
    struct TArg {
        std::string_view Name;
        std::optional<std::string> Value;
        bool FromChild = false;
    };
    std::array<TArg, MaxNames> Args{};
    std::size_t Count = 0;
    bool ChildForms = false;
};

}  // namespace vesk
