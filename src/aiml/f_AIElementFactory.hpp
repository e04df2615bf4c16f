#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

class TMatch;
class TXmlParser;
class TAIElementFactory;

// One template tag's meaning. Elements are shared by every evaluation and keep no state.
class TAITemplateElement {
  public:
    virtual ~TAITemplateElement() = default;
    // Adds the element's tag names to the factory.
    virtual void Register(TAIElementFactory& factory) = 0;
    // Called with the parser on a start tag, an empty-element tag or a stray end tag of one of the
    // element's names; puts the element's text in result and leaves the parser on the last part
    // it consumed.
    virtual void Process(TMatch& match, TXmlParser& parser, std::string& result) = 0;
};

// Tag name to element; names compare without regard to case.
class TAIElementFactory {
  public:
    TAIElementFactory() = default;
    TAIElementFactory(const TAIElementFactory&) = delete;
    TAIElementFactory& operator=(const TAIElementFactory&) = delete;

    // Takes the element, lets it register its names and returns it.
    TAITemplateElement& Add(std::unique_ptr<TAITemplateElement> element);
    // A name already present keeps its first element.
    void RegisterElement(std::string_view name, TAITemplateElement& element);
    void SetDefaultElement(TAITemplateElement& element);
    // The element for the name, or the default element when the name is not registered.
    TAITemplateElement& GetElement(std::string_view name) const;
    TAITemplateElement* DefaultElement() const { return Default; }
    // Registered names in sorted order (lower case).
    std::vector<std::string> Names() const;

  private:
    struct TEntry {
        std::string Key;  // folded name
        TAITemplateElement* Element;
    };
    std::vector<TEntry> Elements;  // sorted by Key
    // Every template tag is looked up: the keys' indexes + 1 by hash (open addressing, at most
    // a quarter full; 0 a free slot), for a name folded on the way.
    std::vector<std::uint32_t> Slots;
    void IndexKeys();
    const TEntry* FindAscii(std::string_view name) const;  // null: not registered, or too long
    std::vector<std::unique_ptr<TAITemplateElement>> Owned;
    TAITemplateElement* Default = nullptr;
};

// The program's factory, built with every template element on first use (thread-safe).
TAIElementFactory& ElementFactory();

// Creates the 24 template elements in their registration order (f_AIElements).
void RegisterTemplateElements(TAIElementFactory& factory);
// Creates the elements of AIML 2.0 bots (f_AIElements20).
void RegisterTemplateElements20(TAIElementFactory& factory);

}  // namespace vesk
