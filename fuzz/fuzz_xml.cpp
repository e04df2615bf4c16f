// Any text through the quick XML scanner and through expat: whatever the scanner takes must be
// well-formed for expat too and give exactly expat's parts; nothing may crash either road.

#include <cstddef>
#include <cstdint>
#include <string>

#include "storage/XmlParser.hpp"
#include "storage/XmlScanner.hpp"

namespace {

bool SameParts(const vesk::TXmlDocument& a, const vesk::TXmlDocument& b) {
    if (a.Parts.size() != b.Parts.size()) return false;
    for (std::size_t i = 0; i < a.Parts.size(); ++i) {
        const vesk::TXmlPart& p = a.Parts[i];
        const vesk::TXmlPart& q = b.Parts[i];
        if (p.Type != q.Type || p.Start != q.Start || p.Final != q.Final ||
            a.Name(p) != b.Name(q) || a.Text(p) != b.Text(q) || p.AttrCount != q.AttrCount)
            return false;
        for (std::uint32_t k = 0; k < p.AttrCount; ++k) {
            const vesk::TXmlAttr& x = a.Attrs[p.AttrFirst + k];
            const vesk::TXmlAttr& y = b.Attrs[q.AttrFirst + k];
            if (a.View(x.Name) != b.View(y.Name) || a.View(x.Value) != b.View(y.Value))
                return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    vesk::TXmlDocument quick;
    quick.Source = text;
    const bool taken = vesk::ScanPlainXml(quick.Source, quick);
    const vesk::TXmlDocument expat = vesk::ParseXmlDocumentWithExpat(text);
    if (taken && (expat.Failed || !SameParts(quick, expat))) __builtin_trap();
    vesk::ParseXmlFragment(text);
    return 0;
}
