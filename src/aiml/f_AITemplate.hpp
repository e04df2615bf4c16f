#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "storage/XmlParser.hpp"

namespace vesk {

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
    std::size_t MemoryUsed() const;

  private:
    std::string Source;
    std::uint16_t FileIndex;
    // Set once Doc is made: every later use reads one flag instead of entering call_once.
    mutable std::atomic<bool> Ready{false};
    mutable std::once_flag Tokenised;
    mutable TXmlDocumentPtr Doc;
};

using TAITemplatePtr = std::shared_ptr<const TAITemplate>;

TAITemplatePtr MakeTemplate(std::string raw, std::uint16_t file = 0);

}  // namespace vesk
