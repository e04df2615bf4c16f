#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "storage/XmlParser.hpp"

namespace vesk {

// A category's template, tokenised once when the category is stored. Source (Raw()) holds the
// exact characters between <template> and </template>; Parts are its markup and text, with
// offsets into Raw(). Shared and immutable: a match and any number of parsers may hold it.
struct TAITemplate : TXmlDocument {
    std::uint16_t File = 0;  // the loader's index of the file it came from (0: none)

    const std::string& Raw() const { return Source; }
    bool Empty() const { return Source.empty(); }
};

using TAITemplatePtr = std::shared_ptr<const TAITemplate>;

// Tokenises a template text (a fragment: text and elements). Bad markup keeps the parts before
// the error.
TAITemplatePtr MakeTemplate(std::string raw);

// The template made of parts [first, last) of a loaded file whose text is Source[begin, end).
TAITemplatePtr TemplateFromParts(const TXmlDocument& file, std::size_t first, std::size_t last,
                                 std::uint32_t begin, std::uint32_t end,
                                 std::uint16_t fileIndex = 0);

}  // namespace vesk
