#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "storage/XmlParser.hpp"

namespace vesk {

class TAITemplateElement;

// The li items of one random element, found when its template is tokenised: a reply draws
// one without scanning the others.
struct TAIRandomItems {
    std::uint32_t Part = 0;            // the random's start tag
    std::uint32_t End = 0;             // its end tag, or the count of parts when it has none
    std::vector<std::uint32_t> Items;  // the start tags of its top-level li items
};

// The top-level li start tags of the random whose start tag is part (a random nested outside
// any li is stepped over whole, names compared exactly) into items; returns the part its end
// tag is, or the count of parts when none closes it.
std::uint32_t FindRandomItems(const TXmlDocument& doc, std::size_t part,
                              std::vector<std::uint32_t>& items);

// A category's template: the exact characters between <template> and </template>, tokenised
// on first use. A large set holds about a hundred thousand templates and a run uses few of
// them; their parts would take more memory, and more time to load, than their text. Shared
// and immutable to its users: a match and any number of parsers may hold it.
class TAITemplate {
  public:
    explicit TAITemplate(std::string raw, std::uint16_t file = 0)
        : Source(std::move(raw)), FileIndex(file) {}

    const std::string& Raw() const { return Source; }
    bool Empty() const { return Source.empty(); }
    // The loader's index of the file it came from (0: none).
    std::uint16_t File() const { return FileIndex; }
    // The template's markup and text, offsets into Raw() (bad markup keeps the parts before
    // the error). Tokenised once, on the first call, from any thread.
    const TXmlDocumentPtr& Document() const;
    // Whether doc is this template's document, already tokenised.
    bool Holds(const TXmlDocument* doc) const {
        return doc && Ready.load(std::memory_order_acquire) && Doc.get() == doc;
    }
    // The items of the random (written in lower case) at that start tag; null when there is
    // none there. Only once Document() has been made.
    const TAIRandomItems* RandomItems(std::size_t part) const;
    // The element of each part that is a tag, looked up once (null for other parts). Only
    // once Document() has been made.
    TAITemplateElement* ElementAt(std::size_t part) const {
        return part < Elements.size() ? Elements[part] : nullptr;
    }
    std::size_t MemoryUsed() const;

  private:
    std::string Source;
    std::uint16_t FileIndex;
    // Set once Doc is made: every later use reads one flag instead of entering call_once.
    mutable std::atomic<bool> Ready{false};
    mutable std::once_flag Tokenised;
    mutable TXmlDocumentPtr Doc;
    mutable std::vector<TAIRandomItems> Randoms;        // by start tag, made with Doc
    mutable std::vector<TAITemplateElement*> Elements;  // by part, made with Doc
};

using TAITemplatePtr = std::shared_ptr<const TAITemplate>;

TAITemplatePtr MakeTemplate(std::string raw, std::uint16_t file = 0);

}  // namespace vesk
