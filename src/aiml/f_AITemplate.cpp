/*
 * Tokenises a template's text on first demand and records beside the parts what evaluation would
 * otherwise have to search for: the element of each tag and the items of each random. Document()
 * builds all of this inside call_once and then raises an atomic flag. RandomItems only reads the
 * tables left by that build, so it has to come after it.
 */
#include "aiml/f_AITemplate.hpp"

#include <algorithm>

#include "aiml/f_AIElementFactory.hpp"

namespace vesk {

namespace {

// The part that closes the start tag at part (same-name nesting counted), or the count of
// parts when none does.
std::size_t CloseOf(const TXmlDocument& doc, std::size_t part) {
    const std::string_view name = doc.Name(doc.Parts[part]);
    int depth = 0;
    for (std::size_t i = part + 1; i < doc.Parts.size(); ++i) {
        const TXmlPart& p = doc.Parts[i];
        if (p.Type == TXmlPartType::StartTag && doc.Name(p) == name) {
            ++depth;
        } else if (p.Type == TXmlPartType::EndTag && doc.Name(p) == name) {
            // In "<li><li></li></li>" the inner start tag raises depth to 1, the first end tag
            // lowers it to 0 and the second is returned.
            if (depth == 0) return i;
            --depth;
        }
    }
    return doc.Parts.size();
}

}  // namespace

std::uint32_t FindRandomItems(const TXmlDocument& doc, std::size_t part,
                              std::vector<std::uint32_t>& items) {
    items.clear();
    int depth = 0;
    for (std::size_t i = part + 1; i < doc.Parts.size(); ++i) {
        const TXmlPart& p = doc.Parts[i];
        const std::string_view name = doc.Name(p);
        if (p.Type == TXmlPartType::EndTag && name == "random") {
            if (depth == 0) return static_cast<std::uint32_t>(i);
            --depth;
        } else if (p.Type == TXmlPartType::StartTag && name == "random") {
            ++depth;
        } else if (depth == 0 && p.Type == TXmlPartType::StartTag && name == "li") {
            items.push_back(static_cast<std::uint32_t>(i));
            // Jumping to the item's end tag hides any li or random inside it from this scan. For
            // an unclosed li this is the count of parts, which ends the loop.
            i = CloseOf(doc, i);
        }
    }
    return static_cast<std::uint32_t>(doc.Parts.size());
}

const TXmlDocumentPtr& TAITemplate::Document() const {
    // Pairs with the release store below: a thread that reads true also sees Doc, Elements and
    // Randoms complete.
    if (Ready.load(std::memory_order_acquire)) return Doc;
    std::call_once(Tokenised, [this] {
        auto doc = std::make_shared<TXmlDocument>(ParseXmlFragment(Source));
        doc->Parts.shrink_to_fit();
        doc->Attrs.shrink_to_fit();
        doc->Strings.shrink_to_fit();
        // One slot per part keeps the indexes of Elements and Parts equal; parts that are no tags
        // stay null.
        Elements.assign(doc->Parts.size(), nullptr);
        for (std::size_t i = 0; i < doc->Parts.size(); ++i) {
            const TXmlPart& p = doc->Parts[i];
            if (p.Type == TXmlPartType::StartTag || p.Type == TXmlPartType::EmptyTag ||
                p.Type == TXmlPartType::EndTag)
                Elements[i] = &ElementFactory().GetElement(doc->Name(p));
            if (p.Type != TXmlPartType::StartTag || doc->Name(p) != "random") continue;
            // Nested randoms get entries of their own, as the loop visits every part. Rising i
            // leaves Randoms sorted by Part, which the binary search in RandomItems needs.
            TAIRandomItems& r = Randoms.emplace_back();
            r.Part = static_cast<std::uint32_t>(i);
            r.End = FindRandomItems(*doc, i, r.Items);
            r.Items.shrink_to_fit();
        }
        Randoms.shrink_to_fit();
        Doc = std::move(doc);
        // Has to come last: once the flag is up, readers skip call_once and use the tables
        // directly.
        Ready.store(true, std::memory_order_release);
    });
    return Doc;
}

const TAIRandomItems* TAITemplate::RandomItems(std::size_t part) const {
    auto it = std::lower_bound(Randoms.begin(), Randoms.end(), part,
                               [](const TAIRandomItems& r, std::size_t p) { return r.Part < p; });
    // lower_bound may land on a later random: with entries at 2 and 9, asking for 5 finds 9, and
    // the comparison turns that into null.
    return it != Randoms.end() && it->Part == part ? &*it : nullptr;
}

std::size_t TAITemplate::MemoryUsed() const {
    std::size_t randoms = Randoms.capacity() * sizeof(TAIRandomItems) +
                          Elements.capacity() * sizeof(TAITemplateElement*);
    for (const TAIRandomItems& r : Randoms) randoms += r.Items.capacity() * sizeof(std::uint32_t);
    // A text of up to 15 characters is counted as lying inside the object, which sizeof covers; a
    // longer one adds its buffer and terminator.
    return sizeof(*this) + 16 + (Source.size() > 15 ? Source.capacity() + 1 : 0) +
           (Doc ? Doc->MemoryUsed() + randoms : 0);
}

TAITemplatePtr MakeTemplate(std::string raw, std::uint16_t file) {
    return std::make_shared<const TAITemplate>(std::move(raw), file);
}

}  // namespace vesk
