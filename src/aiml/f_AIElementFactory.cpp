/*
 * Finds the object that handles a template tag. Registration keeps a vector sorted by folded name
 * and rebuilds a hash index over it; lookup uses the index for short ASCII names and binary search
 * for the rest, then falls back to the default element. The factory owns the elements, while the
 * entries hold plain pointers to them. ElementFactory fills one shared instance before handing it
 * out.
 */
#include "aiml/f_AIElementFactory.hpp"

#include <algorithm>
#include <stdexcept>

#include "storage/TextCase.hpp"

namespace vesk {
namespace {

// Compares an ASCII-only name with a folded key without building a new string.
int CompareAsciiFolded(std::string_view name, std::string_view key) {
    // Bytes are compared as unsigned, the order std::string uses, so the result agrees with the
    // sorted list even where a key holds non-ASCII bytes.
    std::size_t n = std::min(name.size(), key.size());
    for (std::size_t i = 0; i < n; ++i) {
        char a = name[i];
        a = AsciiLower(a);
        if (a != key[i])
            return static_cast<unsigned char>(a) < static_cast<unsigned char>(key[i]) ? -1 : 1;
    }
    return name.size() < key.size() ? -1 : (name.size() > key.size() ? 1 : 0);
}

// FNV-1a over the bytes. The last step mixes the high bits into the low ones, since the table mask
// keeps just the low bits.
std::uint32_t HashFolded(std::string_view folded) {
    std::uint32_t hash = 2166136261u;
    for (unsigned char c : folded) hash = (hash ^ c) * 16777619u;
    return hash ^ (hash >> 16);
}

// Longer tag names than this are looked up by the sorted list.
constexpr std::size_t MaxHashedName = 32;

}  // namespace

void TAIElementFactory::IndexKeys() {
    // The size stays a power of two so that the mask can replace a modulo: 30 entries need 120
    // slots and get 128. The whole index is rebuilt because an insert into the sorted list shifts
    // later positions.
    std::size_t size = 16;
    while (size < Elements.size() * 4) size *= 2;
    Slots.assign(size, 0);
    for (std::size_t i = 0; i < Elements.size(); ++i) {
        std::size_t at = HashFolded(Elements[i].Key) & (size - 1);
        while (Slots[at] != 0) at = (at + 1) & (size - 1);
        Slots[at] = static_cast<std::uint32_t>(i + 1);
    }
}

const TAIElementFactory::TEntry* TAIElementFactory::FindAscii(std::string_view name) const {
    if (name.size() > MaxHashedName || Slots.empty()) return nullptr;
    char folded[MaxHashedName];
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        folded[i] = AsciiLower(c);
    }
    const std::string_view key(folded, name.size());
    const std::size_t mask = Slots.size() - 1;
    // Probing ends at a free slot, which exists because IndexKeys leaves most of the table empty.
    for (std::size_t at = HashFolded(key) & mask; Slots[at] != 0; at = (at + 1) & mask)
        if (Elements[Slots[at] - 1].Key == key) return &Elements[Slots[at] - 1];
    return nullptr;
}

// Ownership is taken before Register runs, so the pointers it stores refer to an element the
// factory already keeps. Moving the unique_ptr does not move the element, and ref stays valid.
TAITemplateElement& TAIElementFactory::Add(std::unique_ptr<TAITemplateElement> element) {
    TAITemplateElement& ref = *element;
    Owned.push_back(std::move(element));
    ref.Register(*this);
    return ref;
}

void TAIElementFactory::RegisterElement(std::string_view name, TAITemplateElement& element) {
    std::string key = Utf8Fold(name);
    auto it = std::lower_bound(Elements.begin(), Elements.end(), key,
                               [](const TEntry& e, const std::string& k) { return e.Key < k; });
    // Returning here leaves both the list and the index as they were.
    if (it != Elements.end() && it->Key == key) return;
    Elements.insert(it, TEntry{std::move(key), &element});
    IndexKeys();
}

void TAIElementFactory::SetDefaultElement(TAITemplateElement& element) {
    Default = &element;
}

TAITemplateElement& TAIElementFactory::GetElement(std::string_view name) const {
    const bool ascii = IsAscii(name);
    const TEntry* found = nullptr;
    if (ascii && name.size() <= MaxHashedName) {
        found = FindAscii(name);
    } else if (ascii) {
        auto it = std::lower_bound(
            Elements.begin(), Elements.end(), name,
            [](const TEntry& e, std::string_view n) { return CompareAsciiFolded(n, e.Key) > 0; });
        if (it != Elements.end() && CompareAsciiFolded(name, it->Key) == 0) found = &*it;
    } else {
        // Non-ASCII names need full folding, which builds a string; the two ASCII paths avoid
        // that.
        std::string key = Utf8Fold(name);
        auto it = std::lower_bound(Elements.begin(), Elements.end(), key,
                                   [](const TEntry& e, const std::string& k) { return e.Key < k; });
        if (it != Elements.end() && it->Key == key) found = &*it;
    }
    if (found) return *found->Element;
    if (!Default) throw std::logic_error("template element factory has no default element");
    return *Default;
}

std::vector<std::string> TAIElementFactory::Names() const {
    std::vector<std::string> names;
    names.reserve(Elements.size());
    for (const TEntry& e : Elements) names.push_back(e.Key);
    return names;
}

TAIElementFactory& ElementFactory() {
    // Built once, on first use from any thread; freed with the program's statics, each element
    // once.
    static TAIElementFactory instance;
    // The static initialiser runs the registrations once. Their order matters: where both sets
    // claim a name, the first call keeps it.
    static const bool registered =
        (RegisterTemplateElements(instance), RegisterTemplateElements20(instance), true);
    (void)registered;
    return instance;
}

}  // namespace vesk
