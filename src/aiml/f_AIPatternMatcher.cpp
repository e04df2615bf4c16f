#include "aiml/f_AIPatternMatcher.hpp"

#include <sys/mman.h>

#include <algorithm>

#include "aiml/f_AISets.hpp"
#include "aiml/f_AIUtils.hpp"
#include "aiml/f_AIVariables.hpp"
#include "storage/Logger.hpp"
#include "storage/TextCase.hpp"

namespace vesk {

namespace {

// Splits at spaces; runs of spaces give no empty words.
void SplitWords(std::string_view text, std::vector<std::string_view>& words) {
    // The words are views into text, so text must outlive their use.
    words.clear();
    std::size_t pos = 0;
    while (pos < text.size()) {
        while (pos < text.size() && text[pos] == ' ') ++pos;
        if (pos >= text.size()) break;
        std::size_t start = pos;
        while (pos < text.size() && text[pos] != ' ') ++pos;
        words.push_back(text.substr(start, pos - start));
    }
}

// The context a word written as a path token names ("<input>", "<that>", "<topic>", any
// case): 0-2; 3 for any other word.
int PathTokenContext(std::string_view word) {
    // "<that>", the shortest token, has 6 characters. Only the word is raised to upper case, so
    // ContextNames must hold upper-case names.
    if (word.size() < 6 || word.front() != '<') return 3;
    for (std::size_t t = 0; t < ContextNames.size(); ++t) {
        const std::string_view name = ContextNames[t];
        bool same = word.size() == name.size();
        for (std::size_t i = 0; same && i < word.size(); ++i) {
            const char c = word[i];
            same = (c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c) == name[i];
        }
        if (same) return static_cast<int>(t);
    }
    return 3;
}

// A pattern word naming a set: "<set>NAME</set>".
bool IsSetWord(std::string_view word) {
    // The two tags take 5 and 6 characters, so a word must be longer than 11 to hold a name.
    return word.size() > 11 && word.compare(0, 5, "<set>") == 0 &&
           word.compare(word.size() - 6, 6, "</set>") == 0;
}

// Asks for huge pages under a large new array: a big set's tree takes some thousands of
// 4 KiB pages, and faulting each one in costs more than filling it.
void AdviseHugePages(const void* data, std::size_t bytes) {
    // The start is rounded up and the end down to 2 MiB, so only whole huge pages inside the array
    // are named. An array of 4 MiB at address 3 MiB gives 4 to 6 MiB. The result is ignored, since
    // this is only advice.
    constexpr std::uintptr_t huge = std::uintptr_t{2} << 20;
    const auto from = (reinterpret_cast<std::uintptr_t>(data) + huge - 1) & ~(huge - 1);
    const auto to = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(huge - 1);
    if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

// The slot a word's hash starts from: its high bits folded in, for FNV-1a's weak low ones.
std::size_t SlotOf(std::uint32_t hash) {
    return hash ^ (hash >> 16);
}

// Packs the node into the high 32 bits, the context into the next 2 and the word into the low 30:
// node 1, context 2, word 5 give 0x180000005. Word numbers must stay below 2^30 for keys to be
// distinct.
std::uint64_t EdgeKey(std::uint32_t node, int context, std::uint32_t word) {
    return (static_cast<std::uint64_t>(node) << 32) |
           (static_cast<std::uint64_t>(context & 3) << 30) | (word & 0x3FFFFFFFu);
}

// The SplitMix64 finaliser spreads neighbouring node and word numbers over the low bits, which the
// tables use as the slot. The failure memo hashes its keys with it too.
std::size_t EdgeHash(std::uint64_t key) {
    key ^= key >> 30;
    key *= 0xBF58476D1CE4E5B9ull;
    key ^= key >> 27;
    key *= 0x94D049BB133111EBull;
    return static_cast<std::size_t>(key ^ (key >> 31));
}

}  // namespace

// ---- TMatch ----

void TMatch::AddStar(int context, std::string text) {
    if (context >= 0 && context < 3)
        Stars[static_cast<std::size_t>(context)].push_back(std::move(text));
}

std::size_t TMatch::StarCount(int context) const {
    if (context < 0 || context > 2) return 0;
    return Stars[static_cast<std::size_t>(context)].size();
}

// Captures are stored last wildcard first, so index 1 reads the end of the list: of three stars,
// index 1 is element 2. An index outside 1 to the count gives an empty string.
std::string TMatch::GetStar(int context, int index) const {
    std::size_t count = StarCount(context);
    if (index < 1 || static_cast<std::size_t>(index) > count) return {};
    return Stars[static_cast<std::size_t>(context)][count - static_cast<std::size_t>(index)];
}

// Reads the path back from the matcher that made the match, which must still exist.
std::string TMatch::Pattern() const {
    return Matcher ? Matcher->PathTo(End) : std::string();
}

const std::string& TMatch::TemplateText() const {
    // Static, so that a reference can be returned when there is no template.
    static const std::string empty;
    return Template ? Template->Raw() : empty;
}

// ---- TPatternMatcher ----

TPatternMatcher::TPatternMatcher() {
    Nodes.emplace_back();  // the root: context 0, no word
    // Both tables must have a power of two as their size, because slots are found with a mask;
    // growth doubles them and keeps this true.
    Edges.resize(256);
    WordSlots.resize(1024);
    // The special words get their numbers before any path is stored, because TokenId and the
    // search compare against these members.
    StarId = Intern("*");
    UnderscoreId = Intern("_");
    HashId = Intern("#");
    CaretId = Intern("^");
    // Spelled as the loader writes them, so stored paths read back the same.
    static constexpr std::array<std::string_view, 3> spelling = {"<input>", "<that>", "<topic>"};
    for (std::size_t i = 0; i < spelling.size(); ++i) ContextIds[i] = Intern(spelling[i]);
}

TPatternMatcher::~TPatternMatcher() = default;

std::uint32_t TPatternMatcher::Intern(std::string_view word) {
    // Most words are known by the time a large set is half loaded: look first, copy only new.
    const std::uint32_t known = LookupWord(word);
    if (known != NoNode) return known;
    const auto id = static_cast<std::uint32_t>(Words.size());
    Words.emplace_back(word);
    FoldedWords.push_back(Scratch.Folded);
    WordHashes.push_back(Scratch.FoldedHash);
    // The table stays at most half full, so a probe always meets an empty slot. The 513th word
    // doubles 1024 slots to 2048, and all words are placed again because the mask changed.
    if (Words.size() * 2 > WordSlots.size()) {
        WordSlots.assign(WordSlots.size() * 2, 0);
        for (std::uint32_t i = 0; i <= id; ++i) PlaceWord(i);
    } else {
        PlaceWord(id);
    }
    return id;
}

void TPatternMatcher::PlaceWord(std::uint32_t id) {
    const std::size_t mask = WordSlots.size() - 1;
    std::size_t i = SlotOf(WordHashes[id]) & mask;
    while (WordSlots[i] != 0) i = (i + 1) & mask;
    // Slots hold the number plus one, so that 0 can mean empty.
    WordSlots[i] = id + 1;
}

// NoNode here only means that the word is none of these spellings. Callers then ask the word
// table, which also finds "<THAT>" because it ignores case.
std::uint32_t TPatternMatcher::TokenId(std::string_view word) const {
    // Every path holds these, spelled so; the word table need not be asked for them.
    if (word.size() == 1) {
        switch (word[0]) {
            case '*':
                return StarId;
            case '_':
                return UnderscoreId;
            case '#':
                return HashId;
            case '^':
                return CaretId;
            default:
                return NoNode;
        }
    }
    if (word == "<that>") return ContextIds[1];
    if (word == "<topic>") return ContextIds[2];
    return NoNode;
}

std::uint32_t TPatternMatcher::LookupWord(std::string_view word) const {
    // Folded into a kept buffer and hashed on the way (FNV-1a): a search looks up every word
    // it reaches.
    std::string& folded = Scratch.Folded;
    std::uint32_t hash = 2166136261u;
    if (IsAscii(word)) {
        folded.resize(word.size());
        for (std::size_t i = 0; i < word.size(); ++i) {
            char c = word[i];
            c = AsciiLower(c);
            folded[i] = c;
            hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
        }
    } else {
        folded = Utf8Fold(word);
        for (unsigned char c : folded) hash = (hash ^ c) * 16777619u;
    }
    Scratch.FoldedHash = hash;
    const std::size_t mask = WordSlots.size() - 1;
    for (std::size_t i = SlotOf(hash) & mask;; i = (i + 1) & mask) {
        const std::uint32_t slot = WordSlots[i];
        if (slot == 0) return NoNode;
        if (WordHashes[slot - 1] == hash && FoldedWords[slot - 1] == folded) return slot - 1;
    }
}

// Finds the child for a word in one context. ChildContexts has a bit per context; Wildcards keeps
// "_" in bits 0 to 2 and "*" in bits 3 to 5. An unknown word, given as NoNode, has no child.
std::uint32_t TPatternMatcher::Child(std::uint32_t node, int context, std::uint32_t word) const {
    const TPatternNode& n = Nodes[node];
    if (word == NoNode || !(n.ChildContexts & (1u << context))) return NoNode;
    // Most nodes have no wildcard child: say so without a lookup.
    if (word == UnderscoreId && !(n.Wildcards & (1u << context))) return NoNode;
    if (word == StarId && !(n.Wildcards & (8u << context))) return NoNode;
    if (n.ChildCount <= WideFanOut) {
        // FirstChild and NextSibling hold the node's index plus one, and 0 ends the list.
        for (std::uint32_t c = n.FirstChild; c != 0; c = Nodes[c - 1].NextSibling) {
            const TPatternNode& child = Nodes[c - 1];
            if (child.Word == word && child.Context == context) return c - 1;
        }
        return NoNode;
    }
    const std::uint64_t key = EdgeKey(node, context, word);
    const std::size_t mask = Edges.size() - 1;
    // The probe ends at an empty slot, which exists because AddEdge never lets the table fill up.
    for (std::size_t i = EdgeHash(key) & mask;; i = (i + 1) & mask) {
        const TEdge& e = Edges[i];
        if (e.Child == 0) return NoNode;
        if (e.Key == key) return e.Child - 1;
    }
}

void TPatternMatcher::GrowEdges() {
    std::vector<TEdge> edges(Edges.size() * 2);
    const std::size_t mask = edges.size() - 1;
    for (const TEdge& e : Edges) {
        if (e.Child == 0) continue;
        // Each edge is placed anew, since a larger mask gives it another slot.
        std::size_t i = EdgeHash(e.Key) & mask;
        while (edges[i].Child != 0) i = (i + 1) & mask;
        edges[i] = e;
    }
    Edges.swap(edges);
}

void TPatternMatcher::AddEdge(std::uint32_t node, int context, std::uint32_t word,
                              std::uint32_t child) {
    // At most three quarters full keeps linear probes short.
    if ((EdgeCount + 1) * 4 > Edges.size() * 3) GrowEdges();
    const std::uint64_t key = EdgeKey(node, context, word);
    const std::size_t mask = Edges.size() - 1;
    std::size_t i = EdgeHash(key) & mask;
    while (Edges[i].Child != 0) i = (i + 1) & mask;
    Edges[i].Key = key;
    Edges[i].Child = child + 1;
    ++EdgeCount;
}

std::uint32_t TPatternMatcher::AddChild(std::uint32_t node, int context, std::uint32_t word) {
    const std::uint32_t found = Child(node, context, word);
    if (found != NoNode) return found;
    const auto child = static_cast<std::uint32_t>(Nodes.size());
    TPatternNode& n = Nodes.emplace_back();  // invalidates references into Nodes
    n.Parent = node;
    n.Word = word;
    n.Context = static_cast<std::uint8_t>(context);
    TPatternNode& parent = Nodes[node];
    // A that or topic of one "*" takes any alike; anything else tells them apart.
    const std::uint32_t token = ContextIds[static_cast<std::size_t>(context)];
    if (context > 0 && word != token && !(word == StarId && parent.Word == token))
        Reads[static_cast<std::size_t>(context)] = true;
    parent.ChildContexts |= static_cast<std::uint8_t>(1u << context);
    if (word == UnderscoreId) parent.Wildcards |= static_cast<std::uint8_t>(1u << context);
    if (word == StarId) parent.Wildcards |= static_cast<std::uint8_t>(8u << context);
    if (parent.ChildCount < 255) ++parent.ChildCount;
    if (parent.ChildCount <= WideFanOut) {
        Nodes[child].NextSibling = parent.FirstChild;
        parent.FirstChild = child + 1;
    } else if (parent.ChildCount == WideFanOut + 1) {
        // The node turns wide: its list moves to the edge table.
        for (std::uint32_t c = parent.FirstChild; c != 0; c = Nodes[c - 1].NextSibling)
            AddEdge(node, Nodes[c - 1].Context, Nodes[c - 1].Word, c - 1);
        Nodes[node].FirstChild = 0;
        AddEdge(node, context, word, child);
    } else {
        AddEdge(node, context, word, child);
    }
    MarkChild(node, context, word, child);
    return child;
}

// Notes children that need the extended search, by context: "#" in bits 0 to 2, "^" in 3 to 5,
// sets in 6 to 8 and "$" words in 9 to 11. A "^" in context 1 sets 8 << 1, which is 16.
void TPatternMatcher::MarkChild(std::uint32_t node, int context, std::uint32_t word,
                                std::uint32_t child) {
    const std::string& text = Words[word];
    std::uint16_t bit = 0;
    if (word == HashId)
        bit = static_cast<std::uint16_t>(1u << context);
    else if (word == CaretId)
        bit = static_cast<std::uint16_t>(8u << context);
    else if (IsSetWord(text))
        bit = static_cast<std::uint16_t>(64u << context);
    else if (text.size() > 1 && text[0] == '$')
        bit = static_cast<std::uint16_t>(512u << context);
    if (bit == 0) return;
    // Extra grows only when a node needs a flag, so it may be shorter than Nodes; readers must
    // check its size first.
    if (Extra.size() <= node) Extra.resize(Nodes.size(), 0);
    Extra[node] |= bit;
    // Lets the search skip the look at Extra while no path in the graph uses these words.
    Extended = true;
    if (bit & (64u << context)) SetChildren[node].push_back(child);
}

bool TPatternMatcher::Add(std::string_view path, std::string rawTemplate) {
    return Add(path, MakeTemplate(std::move(rawTemplate)));
}

// Walks the path from the root and adds what is lacking; the caller holds Busy. NoNode means the
// path was blank.
std::uint32_t TPatternMatcher::PathNode(std::string_view path) {
    std::vector<std::string_view>& words = Scratch.Words;
    SplitWords(TrimControl(path), words);
    if (words.empty()) return NoNode;
    std::uint32_t node = 0;
    int context = 0;
    for (std::string_view w : words) {
        std::uint32_t id = TokenId(w);
        if (id == NoNode) id = Intern(w);
        for (int i = 0; i < 3; ++i)
            if (id == ContextIds[static_cast<std::size_t>(i)]) context = i;
        node = AddChild(node, context, id);
    }
    return node;
}

bool TPatternMatcher::Add(std::string_view path, TAITemplatePtr tmpl) {
    std::lock_guard lock(Busy);
    const std::uint32_t node = PathNode(path);
    if (node == NoNode) return true;
    TPatternNode& end = Nodes[node];
    if (end.Template != 0) return false;  // the first category loaded for a path wins
    ++Categories;
    if (!tmpl || tmpl->Empty()) return true;  // counted, but can never match
    NoteTemplate(*tmpl);
    Templates.push_back(std::move(tmpl));
    end.Template = static_cast<std::uint32_t>(Templates.size());
    return true;
}

void TPatternMatcher::NoteTemplate(const TAITemplate& tmpl) {
    if (!Reads[1] && tmpl.Raw().find("thatstar") != std::string::npos) Reads[1] = true;
    if (!Reads[2] && tmpl.Raw().find("topicstar") != std::string::npos) Reads[2] = true;
}

// The same walk as PathNode, but without adding words or nodes. A word the table does not know
// gives NoNode, and Child then fails on it.
std::uint32_t TPatternMatcher::ExistingNode(std::string_view path) const {
    std::vector<std::string_view>& words = Scratch.Words;
    SplitWords(TrimControl(path), words);
    if (words.empty()) return NoNode;
    std::uint32_t node = 0;
    int context = 0;
    for (std::string_view w : words) {
        std::uint32_t id = TokenId(w);
        if (id == NoNode) id = LookupWord(w);
        for (int i = 0; i < 3; ++i)
            if (id == ContextIds[static_cast<std::size_t>(i)]) context = i;
        node = Child(node, context, id);
        if (node == NoNode) return NoNode;
    }
    return node;
}

TPatternMatcher::TLearnResult TPatternMatcher::Learn(std::string_view path, TAITemplatePtr tmpl,
                                                     bool mayAdd) {
    std::lock_guard lock(Busy);
    if (!tmpl || tmpl->Empty()) return TLearnResult::Refused;
    // Looked up first so a refused path leaves no nodes behind.
    std::uint32_t node = ExistingNode(path);
    if (node == NoNode || Nodes[node].Template == 0) {
        if (!mayAdd) return TLearnResult::Refused;
        node = PathNode(path);
        if (node == NoNode) return TLearnResult::Refused;
    }
    NoteTemplate(*tmpl);
    TPatternNode& end = Nodes[node];
    if (end.Template != 0) {  // taught again: the new answer replaces the old one
        Templates[end.Template - 1] = std::move(tmpl);
        return TLearnResult::Replaced;
    }
    ++Categories;
    Templates.push_back(std::move(tmpl));
    end.Template = static_cast<std::uint32_t>(Templates.size());
    return TLearnResult::Added;
}

bool TPatternMatcher::StopSearch() const {
    StepsToCheck = 4096;
    if (Cancelled.load(std::memory_order_relaxed)) return Stopped = true;
    // The clock is first read here: a search that ends within its first steps (nearly all)
    // never reads it.
    const auto now = std::chrono::steady_clock::now();
    if (SearchStart == std::chrono::steady_clock::time_point{}) SearchStart = now;
    if (TimeLimit.count() > 0 && now - SearchStart > TimeLimit) return Stopped = true;
    return false;
}

bool TPatternMatcher::KnownFailed(std::uint32_t node, std::size_t p) const {
    // Also keeps the mask below from being formed while the memo still has no slots.
    if (FailedCount == 0) return false;
    const std::uint64_t key = (static_cast<std::uint64_t>(node) << 32) | p;
    const std::size_t mask = Failed.size() - 1;
    for (std::size_t i = EdgeHash(key) & mask;; i = (i + 1) & mask) {
        const TMemoSlot& s = Failed[i];
        // A slot with an older stamp belongs to an earlier search and counts as empty, so it ends
        // the probe.
        if (s.Stamp != SearchStamp) return false;
        if (s.Key == key) return true;
    }
}

void TPatternMatcher::RememberFailed(std::uint32_t node, std::size_t p) const {
    // Kept at most half full; the first failure makes 256 slots. Entries of earlier searches are
    // not carried over.
    if ((FailedCount + 1) * 2 > Failed.size()) {
        // Grows, keeping this search's entries.
        std::vector<TMemoSlot> slots(std::max<std::size_t>(Failed.size() * 2, 256));
        const std::size_t mask = slots.size() - 1;
        for (const TMemoSlot& s : Failed) {
            if (s.Stamp != SearchStamp) continue;
            std::size_t i = EdgeHash(s.Key) & mask;
            while (slots[i].Stamp == SearchStamp) i = (i + 1) & mask;
            slots[i] = s;
        }
        Failed.swap(slots);
    }
    const std::uint64_t key = (static_cast<std::uint64_t>(node) << 32) | p;
    const std::size_t mask = Failed.size() - 1;
    std::size_t i = EdgeHash(key) & mask;
    while (Failed[i].Stamp == SearchStamp) i = (i + 1) & mask;
    Failed[i] = {key, SearchStamp};
    ++FailedCount;
}

// Matches the words from position p on below node and returns the end node, or NoNode. The order
// "_", exact word, "*" is the priority of patterns: the first branch that reaches a template wins,
// and a failed branch falls back to the next.
std::uint32_t TPatternMatcher::MatchNode(std::uint32_t node, std::size_t p, TMatch& match) const {
    if (Stopped || (--StepsToCheck == 0 && StopSearch())) return NoNode;
    const std::size_t n = Scratch.Ids.size();
    const TPatternNode& here = Nodes[node];
    // A path token moves the search on to its context (never back).
    const int token = Scratch.TokenContext[p];
    // At a node of context 0, the word "<that>" makes c 1, so only children in the that part are
    // tried. A token of an earlier context leaves c as it was.
    const int c = token < 3 && token >= here.Context ? token : here.Context;
    if (Extended && node < Extra.size() && Extra[node] != 0)
        return MatchExtended(node, p, c, match);
    if (!(here.ChildContexts & (1u << c))) return NoNode;

    // Most nodes have no wildcard child: the flags say so before any lookup.
    std::uint32_t r;
    if (here.Wildcards & (1u << c)) {
        r = MatchWildcard(node, c, UnderscoreId, p, match);
        if (r != NoNode) return r;
    }
    // Words are looked up when the search first reaches them: most of a that never is.
    std::uint32_t& id = Scratch.Ids[p];
    if (id == NotLookedUp) {
        id = TokenId(Scratch.Words[p]);
        if (id == NoNode) id = LookupWord(Scratch.Words[p]);
    }
    const std::uint32_t exact = id == NoNode ? NoNode : Child(node, c, id);
    if (exact != NoNode) {
        if (p < n - 1)
            r = MatchNode(exact, p + 1, match);
        else
            r = Nodes[exact].Template != 0 ? exact : NoNode;
        if (r != NoNode) return r;
    }
    if (here.Wildcards & (8u << c)) return MatchWildcard(node, c, StarId, p, match);
    return NoNode;
}

// Goes on below a child already chosen, at the next word or at the end of the path. Failures are
// kept only below something of variable length, where the same node and position can come up
// again.
std::uint32_t TPatternMatcher::MatchFrom(std::uint32_t child, std::size_t next,
                                         TMatch& match) const {
    if (next >= Scratch.Ids.size()) return Nodes[child].Template != 0 ? child : NoNode;
    const bool memo = Variable > 0;
    if (memo && KnownFailed(child, next)) return NoNode;
    const std::uint32_t r = MatchNode(child, next, match);
    if (r == NoNode && memo) RememberFailed(child, next);
    return r;
}

// The search for nodes with extended children. The priority is "$" word, "#", "_", exact word,
// set, "^", "*", and the first success ends it.
std::uint32_t TPatternMatcher::MatchExtended(std::uint32_t node, std::size_t p, int c,
                                             TMatch& match) const {
    const TPatternNode& here = Nodes[node];
    const std::uint16_t x = Extra[node];
    const int own = here.Context;
    std::uint32_t r;
    // At a path token, a zero-or-more wildcard of the node's own context takes nothing.
    const bool boundary = c != own;
    // Lets wildcards match nothing at the end of a part. For the pattern "HI ^" and the input
    // "HI", the node of HI meets "<that>" at p: c is 1, own is 0, and the "^" child in context 0
    // takes no words.
    if (boundary && (x & (1u << own))) {
        r = MatchWildcard(node, own, HashId, p, match, 0);
        if (r != NoNode) return r;
    }
    if (here.ChildContexts & (1u << c)) {
        if (x & (512u << c)) {
            // A "$" pattern word is stored with its sign, so the input word HELLO is looked up as
            // "$HELLO".
            std::string dollar = "$";
            dollar += Scratch.Words[p];
            const std::uint32_t id = LookupWord(dollar);
            const std::uint32_t child = id == NoNode ? NoNode : Child(node, c, id);
            if (child != NoNode && (r = MatchFrom(child, p + 1, match)) != NoNode) return r;
        }
        if ((x & (1u << c)) && (r = MatchWildcard(node, c, HashId, p, match, 0)) != NoNode)
            return r;
        if ((here.Wildcards & (1u << c)) &&
            (r = MatchWildcard(node, c, UnderscoreId, p, match)) != NoNode)
            return r;
        std::uint32_t& id = Scratch.Ids[p];
        if (id == NotLookedUp) {
            id = TokenId(Scratch.Words[p]);
            if (id == NoNode) id = LookupWord(Scratch.Words[p]);
        }
        const std::uint32_t exact = id == NoNode ? NoNode : Child(node, c, id);
        if (exact != NoNode && (r = MatchFrom(exact, p + 1, match)) != NoNode) return r;
        if ((x & (64u << c)) && (r = MatchSets(node, c, p, match)) != NoNode) return r;
        if ((x & (8u << c)) && (r = MatchWildcard(node, c, CaretId, p, match, 0)) != NoNode)
            return r;
        if ((here.Wildcards & (8u << c)) &&
            (r = MatchWildcard(node, c, StarId, p, match)) != NoNode)
            return r;
    }
    if (boundary && (x & (8u << own))) return MatchWildcard(node, own, CaretId, p, match, 0);
    return NoNode;
}

std::uint32_t TPatternMatcher::MatchSets(std::uint32_t node, int c, std::size_t p,
                                         TMatch& match) const {
    if (!Sets) return NoNode;
    auto it = SetChildren.find(node);
    if (it == SetChildren.end()) return NoNode;
    // A set member must end before the next path token, so it cannot reach into the that or topic
    // part.
    const std::size_t last = Scratch.NextToken[p];
    std::vector<std::size_t> lengths;
    for (std::uint32_t child : it->second) {
        if (Nodes[child].Context != c) continue;
        const std::string& word = Words[Nodes[child].Word];
        // Cuts the name out of the tags: "<set>color</set>" has 16 characters, and 5 of them from
        // offset 5 are "color".
        const std::string_view name = std::string_view(word).substr(5, word.size() - 11);
        Sets->MemberLengths(name, Scratch.Words, p, last - p, lengths);
        // Lengths are tried in the order MemberLengths gives them, and the first that leads to a
        // template is taken.
        for (std::size_t len : lengths) {
            ++Variable;  // what the set takes varies, so nodes below meet several positions
            const std::uint32_t r = MatchFrom(child, p + len, match);
            --Variable;
            if (r != NoNode) {
                AddCapture(Nodes[node].Context, p, p + len, match);
                return r;
            }
        }
    }
    return NoNode;
}

// Lets the wildcard take k words from p, fewest first, and searches on below it each time. For "*
// IS *" and "THIS IS IT" the first star is done after one word. The callers for "#" and "^" pass 0
// as least, so these may take nothing.
std::uint32_t TPatternMatcher::MatchWildcard(std::uint32_t node, int c, std::uint32_t wildcard,
                                             std::size_t p, TMatch& match,
                                             std::size_t least) const {
    const std::uint32_t child = Child(node, c, wildcard);
    if (child == NoNode) return NoNode;
    const std::size_t n = Scratch.Ids.size();
    // A wildcard takes words of its own context only: it ends at the next path token at the
    // latest (a path holds each token once, so a wildcard that took one could never match).
    const std::size_t last = Scratch.NextToken[p];
    // A node with no children in its own context can only go on at that token.
    const TPatternNode& wild = Nodes[child];
    const bool tokensOnly = !(wild.ChildContexts & (1u << wild.Context));
    // Every way of reaching a node differs only in what the wildcards above took: the first
    // failure from a position is final for the whole search. Below no wildcard a node is
    // reached at one position only, so failures there need no remembering.
    const bool memo = Variable > 0;
    ++Variable;
    // With tokensOnly a single length is tried, up to the token: with three words before "<that>"
    // and p at 0, only k = 3. If least is greater than that, the loop does not run.
    for (std::size_t k = tokensOnly ? last - p : least; k >= least && p + k <= last; ++k) {
        std::uint32_t r;
        if (p + k <= n - 1) {
            if (memo && KnownFailed(child, p + k)) continue;
            r = MatchNode(child, p + k, match);
            if (r == NoNode && memo) RememberFailed(child, p + k);
        } else {
            // The wildcard took everything that was left, so its own node must end a pattern.
            r = wild.Template != 0 ? child : NoNode;
        }
        if (r != NoNode) {
            // Variable counts the open wildcards and sets above, so it must go down on each way
            // out or later failures would be remembered without need.
            --Variable;
            // Runs after the deeper calls have added theirs, which is why the stars lie in
            // reverse.
            AddCapture(Nodes[node].Context, p, p + k, match);
            return r;
        }
    }
    --Variable;
    return NoNode;
}

// Stores the words from up to but not including to, each followed by a blank, the last one too.
void TPatternMatcher::AddCapture(int context, std::size_t from, std::size_t to,
                                 TMatch& match) const {
    const std::vector<std::string_view>& words = Scratch.Words;
    if (from == to) {  // a zero-or-more wildcard that took nothing
        match.AddStar(context, std::string());
        return;
    }
    std::size_t size = 0;
    for (std::size_t j = from; j < to; ++j) size += words[j].size() + 1;
    std::string capture;
    capture.reserve(size);
    // Words one blank apart lie in the path as the capture reads: one copy takes them all.
    const char* first = words[from].data();
    // Compares the span in the text with the sum of the words. "HELLO THERE" spans 11 characters,
    // and 11 + 1 equals 6 + 6, so one copy will do. A double blank or a word left out between them
    // makes the span longer, and the words are then joined one by one.
    if (words[to - 1].data() + words[to - 1].size() - first + 1 ==
        static_cast<std::ptrdiff_t>(size)) {
        capture.append(first, size - 1).push_back(' ');
    } else {
        for (std::size_t j = from; j < to; ++j) capture.append(words[j]).push_back(' ');
    }
    match.AddStar(context, std::move(capture));
}

// Takes no lock, so the caller must hold Busy. The root has no word and is left out; its own path
// is empty.
std::string TPatternMatcher::PathOf(std::uint32_t node) const {
    // Measured first, then written from the end: one allocation.
    std::size_t size = 0;
    for (std::uint32_t n = node; n != 0; n = Nodes[n].Parent)
        size += Words[Nodes[n].Word].size() + 1;
    std::string path(size > 0 ? size - 1 : 0, ' ');
    std::size_t end = path.size();
    for (std::uint32_t n = node; n != 0; n = Nodes[n].Parent) {
        const std::string& word = Words[Nodes[n].Word];
        end -= word.size();
        path.replace(end, word.size(), word);
        // Steps over the blank the string was filled with, except before the first word.
        if (end > 0) --end;
    }
    return path;
}

TMatch TPatternMatcher::Match(std::string_view path) const {
    std::lock_guard lock(Busy);
    SplitWords(TrimControl(path), Scratch.Words);
    return Search();
}

TMatch TPatternMatcher::Search(bool contextsKnown) const {
    TMatch match;
    const std::vector<std::string_view>& words = Scratch.Words;
    if (words.empty()) return match;
    std::vector<std::uint32_t>& ids = Scratch.Ids;
    std::vector<std::uint32_t>& next = Scratch.NextToken;
    std::vector<std::uint8_t>& context = Scratch.TokenContext;
    ids.assign(words.size(), NotLookedUp);
    next.resize(words.size() + 1);
    if (!contextsKnown) context.resize(words.size());
    next[words.size()] = static_cast<std::uint32_t>(words.size());
    for (std::size_t i = words.size(); i-- > 0;) {
        const int c = contextsKnown ? context[i] : PathTokenContext(words[i]);
        context[i] = static_cast<std::uint8_t>(c);
        if (c < 3) ids[i] = ContextIds[static_cast<std::size_t>(c)];
        next[i] = c < 3 ? static_cast<std::uint32_t>(i) : next[i + 1];
    }
    // A new stamp empties the memo of failures; a wrapped stamp must clear it for real.
    if (++SearchStamp == 0) {
        std::fill(Failed.begin(), Failed.end(), TMemoSlot{});
        SearchStamp = 1;
    }
    FailedCount = 0;
    Variable = 0;
    SearchStart = {};
    StepsToCheck = 4096;
    Stopped = Cancelled.load(std::memory_order_relaxed);
    std::uint32_t end = MatchNode(0, 0, match);
    if (Stopped) {
        if (!Cancelled)
            Log->Log("Pattern search stopped after " + std::to_string(TimeLimit.count()) +
                         " ms in the pattern set " + Name + " (input of " +
                         std::to_string(words.size()) + " words)",
                     TLogSeverity::Error);
        end = NoNode;
    }
    if (end == NoNode) {
        for (auto& s : match.Stars) s.clear();
        return match;
    }
    match.Template = Templates[Nodes[end].Template - 1];
    match.Matcher = this;
    match.End = end;
    return match;
}

TMatch TPatternMatcher::MatchContext(std::string_view input, std::string_view that,
                                     std::string_view topic) const {
    std::lock_guard lock(Busy);
    // The path's words are taken from the three texts in place, never joined into one string.
    std::vector<std::string_view>& words = Scratch.Words;
    // The context of each word is known as it is added (the words are plain, the tokens
    // ours), so the search need not read the words again for it.
    std::vector<std::uint8_t>& contexts = Scratch.TokenContext;
    words.clear();
    contexts.clear();
    // Leaves out any word that reads as a path token: text from a user (or a reply that echoes
    // one) must not move the match into the that or topic part. False when no word was added.
    auto add = [&words, &contexts](std::string_view text) {
        const std::size_t before = words.size();
        for (std::size_t pos = 0; pos < text.size();) {
            std::size_t end = text.find(' ', pos);
            if (end == std::string_view::npos) end = text.size();
            const std::string_view word = text.substr(pos, end - pos);
            if (!word.empty() && PathTokenContext(word) == 3 && !IsSetWord(word)) {
                words.push_back(word);
                contexts.push_back(3);
            }
            pos = end + 1;
        }
        return words.size() > before;
    };
    auto token = [&words, &contexts](std::string_view word, std::uint8_t context) {
        words.push_back(word);
        contexts.push_back(context);
    };
    add(input);
    token("<that>", 1);
    if (!add(that)) token("*", 3);
    token("<topic>", 2);
    if (!add(topic)) token("*", 3);
    // As the path written out would be trimmed of control characters at both ends; a word
    // trimmed may read as a token then, so the search tells the contexts again.
    bool trimmed = false;
    auto control = [](char c) { return static_cast<unsigned char>(c) <= ' '; };
    while (!words.empty()) {
        std::string_view& w = words.front();
        while (!w.empty() && control(w.front())) {
            w.remove_prefix(1);
            trimmed = true;
        }
        if (!w.empty()) break;
        words.erase(words.begin());
    }
    while (!words.empty()) {
        std::string_view& w = words.back();
        while (!w.empty() && control(w.back())) {
            w.remove_suffix(1);
            trimmed = true;
        }
        if (!w.empty()) break;
        words.pop_back();
    }
    return Search(!trimmed);
}

TMatch TPatternMatcher::MatchInput(std::string_view input, const TAIMemory& memory) const {
    // The values are copied into locals because the search works on views of them.
    const std::string that = memory.GetVar("that"), topic = memory.GetVar("topic");
    return MatchContext(input, that, topic);  // which makes an empty that or topic "*"
}

// Makes room for 8 nodes a category, so 1000 categories reserve 8000. This is only an estimate;
// the array still grows past it.
void TPatternMatcher::Reserve(std::size_t categories) {
    std::lock_guard lock(Busy);
    // A category adds its own tail of nodes: the last pattern words, "<that> * <topic> *".
    const auto* before = Nodes.data();
    Nodes.reserve(Nodes.size() + categories * 8);
    Templates.reserve(Templates.size() + categories);
    // Huge pages are asked for only when the array has moved, that is, when its memory is new and
    // not yet touched beyond the copied nodes.
    if (Nodes.data() != before)
        AdviseHugePages(Nodes.data(), Nodes.capacity() * sizeof(TPatternNode));
}

std::size_t TPatternMatcher::Count() const {
    std::lock_guard lock(Busy);
    return Categories;
}

std::size_t TPatternMatcher::WordCount() const {
    std::lock_guard lock(Busy);
    return Words.size();
}

std::size_t TPatternMatcher::NodeCount() const {
    std::lock_guard lock(Busy);
    return Nodes.size();
}

// An estimate from the capacities of the main tables, with a flat amount added for each template
// and two string objects for each word.
std::size_t TPatternMatcher::MemoryUsed() const {
    std::lock_guard lock(Busy);
    std::size_t bytes = Nodes.capacity() * sizeof(TPatternNode) + Edges.capacity() * sizeof(TEdge) +
                        Templates.capacity() * sizeof(TAITemplatePtr);
    for (const auto& t : Templates) bytes += t->MemoryUsed() + 32;
    bytes += WordSlots.capacity() * sizeof(std::uint32_t) +
             WordHashes.capacity() * sizeof(std::uint32_t);
    for (std::size_t i = 0; i < Words.size(); ++i)
        bytes += sizeof(std::string) * 2 + Words[i].capacity() + FoldedWords[i].capacity();
    return bytes;
}

std::uint32_t TPatternMatcher::FindChild(std::uint32_t node, int context,
                                         std::string_view word) const {
    // Needed although the method is const: LookupWord writes the folded word into Scratch.
    std::lock_guard lock(Busy);
    if (node >= Nodes.size() || context < 0 || context > 2) return NoNode;
    return Child(node, context, LookupWord(word));
}

std::string TPatternMatcher::PathTo(std::uint32_t node) const {
    std::lock_guard lock(Busy);
    return node < Nodes.size() ? PathOf(node) : std::string();
}

// The root has no word of its own, so it gives an empty string, as does a number outside the
// graph.
std::string TPatternMatcher::NodeWord(std::uint32_t node) const {
    std::lock_guard lock(Busy);
    return node < Nodes.size() && node != 0 ? Words[Nodes[node].Word] : std::string();
}

}  // namespace vesk
