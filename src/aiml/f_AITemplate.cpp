#include "aiml/f_AITemplate.hpp"

namespace vesk {

const TXmlDocumentPtr& TAITemplate::Document() const {
    if (Ready.load(std::memory_order_acquire)) return Doc;
    std::call_once(Tokenised, [this] {
        auto doc = std::make_shared<TXmlDocument>(ParseXmlFragment(Source));
        doc->Parts.shrink_to_fit();
        doc->Attrs.shrink_to_fit();
        doc->Strings.shrink_to_fit();
        Doc = std::move(doc);
        Ready.store(true, std::memory_order_release);
    });
    return Doc;
}

std::size_t TAITemplate::MemoryUsed() const {
    return sizeof(*this) + 16 + (Source.size() > 15 ? Source.capacity() + 1 : 0) +
           (Doc ? Doc->MemoryUsed() : 0);
}

TAITemplatePtr MakeTemplate(std::string raw, std::uint16_t file) {
    return std::make_shared<const TAITemplate>(std::move(raw), file);
}

}  // namespace vesk
