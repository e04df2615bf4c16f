#include "aiml/f_AITemplate.hpp"

namespace vesk {

TAITemplatePtr MakeTemplate(std::string raw) {
    auto t = std::make_shared<TAITemplate>();
    static_cast<TXmlDocument&>(*t) = ParseXmlFragment(std::move(raw));
    t->Parts.shrink_to_fit();
    t->Attrs.shrink_to_fit();
    t->Strings.shrink_to_fit();
    return t;
}

TAITemplatePtr TemplateFromParts(const TXmlDocument& file, std::size_t first, std::size_t last,
                                 std::uint32_t begin, std::uint32_t end, std::uint16_t fileIndex) {
    auto t = std::make_shared<TAITemplate>();
    static_cast<TXmlDocument&>(*t) = ExtractXmlFragment(file, first, last, begin, end);
    t->File = fileIndex;
    return t;
}

}  // namespace vesk
