#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "aiml/f_AITemplate.hpp"
#include "core/f_VeskDefines.hpp"
#include "storage/Logger.hpp"

namespace vesk {

class TAIEngine;
class TAIMemory;
class TAISets;
class TPatternMatcher;

// Path tokens by context: 0 input, 1 that, 2 topic.
inline constexpr std::array<std::string_view, 3> ContextNames = {"<INPUT>", "<THAT>", "<TOPIC>"};

// The result of one match: the template of the category found (null when none) and the
// texts the wildcards took, per context.
class TMatch {
  public:
    std::array<TStringList, 3> Stars;  // rightmost wildcard first (appended while unwinding)
    TAITemplatePtr Template;           // null when nothing matched
    TAIEngine* Engine = nullptr;       // the engine whose templates evaluate this match
    TStringList Locals;                // the template's local variables (var), "name=value"

    // The category's path; empty when nothing matched. Spelled out on demand (a trace asks,
    // a reply does not), so it needs the matcher that made the match.
    std::string Pattern() const;

    void AddStar(int context, std::string text);
    std::size_t StarCount(int context) const;
    // The capture of the index-th wildcard (from 1, left to right) of a context, each word
    // followed by one space; empty when out of range.
    std::string GetStar(int context, int index) const;
    // The raw template text; empty when nothing matched.
    const std::string& TemplateText() const;
    bool Matched() const { return Template && !Template->Empty(); }

  private:
    friend class TPatternMatcher;
    const TPatternMatcher* Matcher = nullptr;
    std::uint32_t End = 0;  // the node the category ends at
};

// One node of the word tree. A node with few children keeps them in a list through its
// children's NextSibling links (the common case: most nodes lie on one category's own chain,
// so the list stays in the cache lines the search touches anyway); past WideFanOut children
// they move to the matcher's edge table, keyed by (node, context, word).
struct TPatternNode {
    std::uint32_t Parent = 0;
    std::uint32_t Word = 0;         // interned word id (as first written)
    std::uint32_t Template = 0;     // 1 + index into the templates; 0 when no category ends here
    std::uint32_t FirstChild = 0;   // 1 + the first child of the list; 0 for none
    std::uint32_t NextSibling = 0;  // 1 + the next child of the same parent; 0 for none
    std::uint8_t Context = 0;
    std::uint8_t ChildContexts = 0;  // bit c set when the node has children in context c
    std::uint8_t Wildcards = 0;      // bit c: a "_" child in context c; bit 3 + c: a "*" child
    std::uint8_t ChildCount = 0;     // saturates at 255
};

class TPatternMatcher {
  public:
    TPatternMatcher();
    ~TPatternMatcher();
    TPatternMatcher(const TPatternMatcher&) = delete;
    TPatternMatcher& operator=(const TPatternMatcher&) = delete;

    // Stores a category under its path ("PATTERN <that> THAT <topic> TOPIC"); a path already
    // stored keeps its first template (false is returned). An empty template is counted but
    // never matches.
    bool Add(std::string_view path, TAITemplatePtr tmpl);
    bool Add(std::string_view path, std::string rawTemplate);
    // Stores a learned category: a path already stored takes the new template (taught again);
    // a new path is stored only when mayAdd (the learned categories' cap is not reached).
    enum class TLearnResult { Added, Replaced, Refused };
    TLearnResult Learn(std::string_view path, TAITemplatePtr tmpl, bool mayAdd);

    TMatch Match(std::string_view path) const;
    // Builds the path from the three parts; words of them that read as path tokens ("<that>",
    // "<topic>", "<input>", any case) are left out, and an empty that or topic becomes "*".
    TMatch MatchContext(std::string_view input, std::string_view that,
                        std::string_view topic) const;
    // Matches with the that and topic predicates of the memory (empty becomes "*").
    TMatch MatchInput(std::string_view input, const TAIMemory& memory) const;

    // The sets "<set>NAME</set>" pattern words name (owned by the engine); none: no set matches.
    void SetSets(const TAISets* sets) { Sets = sets; }

    // Makes room for about that many more categories at once (a load knows its size first).
    void Reserve(std::size_t categories);

    // A search remembers which (node, position) pairs below a wildcard already failed, so its
    // cost is bounded by the input's size times the tree's. A safety stop still ends (and logs)
    // a search running longer than this, which only an absurdly long input can reach;
    // zero never stops.
    void SetTimeLimit(std::chrono::milliseconds limit) { TimeLimit = limit; }
    // Where a stopped search is told (nowhere until set).
    void SetLog(TLogSink& log) { Log = &log; }
    // Named in the log line of a stopped search.
    void SetName(std::string name) { Name = std::move(name); }
    // Makes every search in progress or to come give up: the responder is stopping.
    void Cancel() { Cancelled = true; }

    // Whether the that (context 1) or the topic (2) of an input can change what a match gives:
    // a path has more in that part than one "*", or a template reads what its wildcards took
    // (thatstar, topicstar). When it cannot, a caller may leave that part out.
    bool ReadsContext(int context) const { return Reads[static_cast<std::size_t>(context)]; }

    // Categories stored (duplicates not counted).
    std::size_t Count() const;
    std::size_t NodeCount() const;
    // Distinct words (folded) the stored paths hold, path tokens and wildcards included.
    std::size_t WordCount() const;
    // Approximate bytes held by the tree and the templates.
    std::size_t MemoryUsed() const;

    // Tree access (for tools and tests). Node 0 is the root.
    static constexpr std::uint32_t NoNode = UINT32_MAX;
    std::uint32_t FindChild(std::uint32_t node, int context, std::string_view word) const;
    const TPatternNode& Node(std::uint32_t node) const { return Nodes[node]; }
    std::string NodeWord(std::uint32_t node) const;
    // The path from the root to a node, its words one blank apart.
    std::string PathTo(std::uint32_t node) const;

  private:
    std::uint32_t Intern(std::string_view word);
    // The end node of a path, its nodes made as needed (NoNode for an empty path); the node of
    // a path already stored (NoNode when it is not). Under Busy.
    std::uint32_t PathNode(std::string_view path);
    std::uint32_t ExistingNode(std::string_view path) const;
    std::uint32_t LookupWord(std::string_view word) const;  // NoNode when unknown
    // The id of "*", "_", "<that>" or "<topic>" as written in paths; NoNode for other words.
    std::uint32_t TokenId(std::string_view word) const;
    std::uint32_t Child(std::uint32_t node, int context, std::uint32_t word) const;
    std::uint32_t AddChild(std::uint32_t node, int context, std::uint32_t word);
    void AddEdge(std::uint32_t node, int context, std::uint32_t word, std::uint32_t child);
    static constexpr std::uint8_t WideFanOut = 8;
    // One step of the search: the words from position p on, below node. Reads the input of
    // the search in progress from Scratch.
    std::uint32_t MatchNode(std::uint32_t node, std::size_t p, TMatch& match) const;
    // The search over the words in Scratch (under Busy); with contextsKnown, Scratch's
    // TokenContext already tells the context of each word.
    TMatch Search(bool contextsKnown = false) const;
    // The "_" or "*" child of node in context c taking one word or more from position p on.
    std::uint32_t MatchWildcard(std::uint32_t node, int c, std::uint32_t wildcard, std::size_t p,
                                TMatch& match, std::size_t least = 1) const;
    // The search at a node with children of the zero-or-more wildcards, "$" words or sets, in
    // their order of precedence: "$word", "#", "_", the word, sets, "^", "*".
    std::uint32_t MatchExtended(std::uint32_t node, std::size_t p, int c, TMatch& match) const;
    std::uint32_t MatchSets(std::uint32_t node, int c, std::size_t p, TMatch& match) const;
    // Goes on below child from position next (the words before taken), or ends there.
    std::uint32_t MatchFrom(std::uint32_t child, std::size_t next, TMatch& match) const;
    // Marks what kind of child a new child is on its parent (wildcards, "$" words, sets).
    void MarkChild(std::uint32_t node, int context, std::uint32_t word, std::uint32_t child);
    void AddCapture(int context, std::size_t from, std::size_t to, TMatch& match) const;
    std::string PathOf(std::uint32_t node) const;
    void GrowEdges();

    mutable std::mutex Busy;
    std::vector<TPatternNode> Nodes;
    std::vector<TAITemplatePtr> Templates;
    std::size_t Categories = 0;
    std::array<bool, 3> Reads{true, false, false};  // what ReadsContext tells
    void NoteTemplate(const TAITemplate& tmpl);
    // Words by id: the first written spelling, the folded one and its hash. The folded
    // spelling finds the id through an open-addressing table of ids + 1 (0: a free slot),
    // at most half full.
    std::vector<std::string> Words;
    std::vector<std::string> FoldedWords;
    std::vector<std::uint32_t> WordHashes;
    std::vector<std::uint32_t> WordSlots;
    void PlaceWord(std::uint32_t id);
    std::uint32_t StarId = 0, UnderscoreId = 0, HashId = 0, CaretId = 0;
    // Nodes with children of the kinds beyond "_" and "*", by bits per context c: 1 << c a
    // "#" child, 8 << c a "^" child, 64 << c set children, 512 << c "$" words. Extended says
    // whether any node has one, so a classic tree never looks.
    bool Extended = false;
    std::vector<std::uint16_t> Extra;  // by node; shorter than Nodes when the tail has none
    std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> SetChildren;
    const TAISets* Sets = nullptr;
    std::array<std::uint32_t, 3> ContextIds{};
    // Edges of the wide nodes: open addressing, key = node << 32 | context << 30 | word;
    // Child = child + 1 (0 marks a free slot). Key and child share a slot so a probe touches
    // one cache line.
    struct TEdge {
        std::uint64_t Key = 0;
        std::uint32_t Child = 0;
    };
    std::vector<TEdge> Edges;
    std::size_t EdgeCount = 0;
    std::chrono::milliseconds TimeLimit{2000};
    TLogSink* Log = &NullLog();
    // Of the search in progress (under Busy): steps until the clock is read next, when it
    // started, and whether it was stopped.
    mutable std::uint32_t StepsToCheck = 0;
    mutable std::chrono::steady_clock::time_point SearchStart;
    mutable bool Stopped = false;
    // The (wildcard child, position) pairs of the search in progress that failed: open
    // addressing, a slot in use when its stamp is the search's.
    struct TMemoSlot {
        std::uint64_t Key = 0;
        std::uint32_t Stamp = 0;
    };
    mutable std::vector<TMemoSlot> Failed;
    mutable std::size_t FailedCount = 0;
    mutable std::uint32_t SearchStamp = 0;
    mutable std::uint32_t Variable = 0;  // wildcards and sets on the search's current path
    bool KnownFailed(std::uint32_t node, std::size_t p) const;
    void RememberFailed(std::uint32_t node, std::size_t p) const;
    bool StopSearch() const;  // the step check: cancelled or over time
    std::atomic<bool> Cancelled{false};
    std::string Name = "AIML";
    // The input of the search in progress (under Busy), kept so a search allocates nothing
    // once warm: its words, their ids (NotLookedUp until the search reaches them), for each
    // position the next path token at or after it and the context of the token there, and
    // room to fold a word.
    static constexpr std::uint32_t NotLookedUp = UINT32_MAX - 1;
    struct TScratch {
        std::vector<std::string_view> Words;
        std::vector<std::uint32_t> Ids;
        std::vector<std::uint32_t> NextToken;
        std::vector<std::uint8_t> TokenContext;  // 0-2 for a path token, 3 for a word
        std::string Folded;
        std::uint32_t FoldedHash = 0;  // of Folded
    };
    mutable TScratch Scratch;
};

}  // namespace vesk
