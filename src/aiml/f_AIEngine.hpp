#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "aiml/f_AIAIMLLoader.hpp"
#include "aiml/f_AINormalizer.hpp"
#include "aiml/f_AIPatternMatcher.hpp"
#include "aiml/f_AISets.hpp"
#include "core/f_VeskDefines.hpp"
#include "storage/Logger.hpp"

namespace vesk {

class TAIMemory;
class TAISimpleSubstituter;
class TAIStringTokenizer;
class TBotLoader;
class TTemplateProcessor;

// One chat engine: the parts one bot answers with. Each part is given the others it needs by
// reference; a match made here names its engine, so the template elements reach the same
// parts. A reload builds a whole new engine and swaps it in.
// What the engine takes from the home's settings (vesk.conf).
struct TAIEngineSettings {
    // Learned categories kept at most, learn and learnf together; past it a learn is refused.
    std::size_t LearnLimit = 1000;
    // The bot service sraix asks (empty: none) and how long one question may take.
    std::string SraixUrl;
    std::chrono::milliseconds SraixTimeout{5000};
};

// The engine's settings from their vesk.conf values: AimlLearnLimit, AimlSraixUrl and
// AimlSraixTimeout (seconds).
TAIEngineSettings AimlSettingsOf(std::uint32_t learnLimit, std::string sraixUrl,
                                 std::uint32_t sraixTimeout);

class TAIEngine {
  public:
    // Empty parts (no category, no property); AIML masks are read relative to home. What the
    // engine and its parts log (load warnings, refused learns, a stopped search) goes to log.
    explicit TAIEngine(std::string home, TLogSink& log = NullLog());
    ~TAIEngine();
    TAIEngine(const TAIEngine&) = delete;
    TAIEngine& operator=(const TAIEngine&) = delete;

    // Reads a start-up file (properties, learn entries, splitters, substitutions).
    void Load(const std::string& startupFile);
    // Reads a bot folder in the hosted platforms' layout, relative to the home ("" is the
    // home itself): system/*.properties and *.pdefaults, sets/*.set, maps/*.map,
    // substitutions/*.substitution (JSON arrays), then aiml/*.aiml. A broken file is logged
    // with its name and line and skipped. Returns the number of categories loaded.
    std::size_t LoadFolder(const std::string& folder);

    // Matches with the that and topic of the memory (in a bot folder the that normalised as
    // an input is).
    TMatch MatchInput(std::string_view input);

    // The reply to a user's words (one blank apart), with the memory attached: the input
    // substitutions, then in a bot folder every sentence answered and the replies joined, in
    // the classic engine the last sentence's reply, substituted. onMatch (when set) is given
    // each sentence's match.
    std::string Reply(std::string_view words, const std::function<void(const TMatch&)>& onMatch);
    // The that the next input is matched with, of a reply: in a bot folder its last sentence
    // without the final punctuation; in the classic engine its last token at the splitter
    // characters, untrimmed.
    std::string ThatOf(std::string_view reply) const;
    // The sentence splitters, read from SentenceSplitters when it changed: a bot folder's,
    // and the classic engine's (split as tokens are, untrimmed).
    const TSentenceSplitters& Splitters() const;
    const TAIStringTokenizer& ClassicSplitters() const;

    // A bot folder was read: its input normalisation, sentence splitting and replies apply.
    bool FolderMode() const { return Folder; }
    // One sentence of an input, or a that, as a bot folder's patterns read it: the normal
    // substitutions, then punctuation stripped (into out).
    void NormalSentence(std::string_view sentence, std::string& out) const;

    // The srai and sr calls one input may make; past it the input gets the fallback reply.
    static constexpr std::size_t MaxSraiPerInput = 2000;
    // Starts the count of an input's srai calls.
    void BeginInput();
    // Counts one srai call made from the category of match; past the cap it throws (the
    // first time it notes the category, which SraiLimitCategory tells).
    void CountSrai(const TMatch& match);
    bool SraiLimitReached() const { return SraiLimited; }
    const std::string& SraiLimitCategory() const { return SraiStoppedIn; }

    // What the reply in progress holds of the engine, kept while the reply waits outside it
    // (a network question) so other replies can run meanwhile.
    struct TReplyScope {
        TStringList* Vars = nullptr;
        std::string User;
        int Depth = 0;
        std::size_t SraiCalls = 0;
        bool SraiLimited = false;
        std::string SraiStoppedIn;
    };
    TReplyScope SaveScope() const;
    void RestoreScope(TReplyScope scope);

    // Runs work (a network question) outside the engine: the responder sets it so that other
    // replies go on meanwhile. False when it refused (too many already wait): the caller falls
    // back. Without one set, work runs at once.
    std::function<bool(const std::function<void(std::stop_token)>& work)> WaitOutside;
    bool RunOutside(const std::function<void(std::stop_token)>& work);
    // The reply of a match made by this engine (or given it with SetEngine).
    std::string Process(TMatch& match);
    // Makes a match made elsewhere (tests, tools) evaluate with this engine.
    void SetEngine(TMatch& match) { match.Engine = this; }

    const std::string& Home() const { return HomeDir; }

    // The user being answered (a key such as the user's ID): MatchInput searches this user's
    // learned categories before the bot's.
    void SetUser(std::string_view user);
    const std::string& CurrentUser() const { return User; }
    // Stores the categories of an AIML text (categories, optionally in topics, no root):
    // taught by learn, for the current user only, or by learnf, for every user and appended
    // to LearnedFile(). A path taught again takes the new template. Past Settings.LearnLimit
    // categories taught (a path taught again counts too) they are refused with a log line
    // naming the pattern. Returns the number stored.
    std::size_t Learn(std::string_view categories, bool everyone);
    // Reads LearnedFile() again (at start, after the bot); returns the categories taken.
    std::size_t ReadLearnedFile();
    // Where learnf keeps what it taught: "learnf.aiml" in the first bot folder read, else in
    // the home.
    std::string LearnedFile() const;
    std::size_t LearnedCount() const { return Learned; }

    // Declared in the order they are built; freed in reverse.
    std::unique_ptr<TAIMemory> AIMemory;
    std::unique_ptr<TAISimpleSubstituter> AISubstituter;
    std::unique_ptr<TPatternMatcher> PatternMatcher;
    std::unique_ptr<TAIMLLoader> AIMLLoader;
    std::unique_ptr<TTemplateProcessor> TemplateProcessor;
    std::unique_ptr<TBotLoader> BotLoader;
    // The bot's word sets (patterns name them) and maps (templates name them).
    TAISets Sets;
    TAIMaps Maps;
    // Default predicate values ("name=value"), read when a predicate has no value.
    TStringList PredicateDefaults;
    // The substitutions a bot folder gives by file name (denormal, person, person2, gender);
    // its normal ones replace AISubstituter.
    std::unordered_map<std::string, std::unique_ptr<TAISimpleSubstituter>> Substitutions;
    // The sentence delimiter characters; the bot loader appends to them.
    std::string SentenceSplitters;

    TAIEngineSettings Settings;
    TLogSink& Log;
    // Where <gossip> appends: the home's gossip.log.
    std::string GossipFile;

  private:
    std::string HomeDir;
    bool Folder = false;
    std::size_t SraiCalls = 0;
    bool SraiLimited = false;
    std::string SraiStoppedIn;
    // The last that normalised for matching (a user's that is read again for every srai).
    mutable std::string ThatRaw, ThatNormal;
    mutable TSentenceSplitters SplittersRead;
    mutable std::unique_ptr<TAIStringTokenizer> ClassicRead;
    std::optional<std::string> LearnFolder;  // the first bot folder read, relative to the home
    std::size_t Learned = 0;                 // categories learn and learnf stored
    std::unordered_set<std::string> Warned;  // undefined sets and maps already told
    void WarnUndefined();
    // The categories each user learned, searched before the bot's; empty until a learn.
    std::unordered_map<std::string, std::unique_ptr<TPatternMatcher>> UserCategories;
    TPatternMatcher* UserMatcher = nullptr;  // of the current user; null when none learned
    std::string User;
    // Stores what a learn read, counting every category taught (new or again); refused gets
    // the pattern of the first one turned away (the limit, or a pattern without words).
    std::size_t StoreLearned(std::vector<TAIMLLoader::TPendingCategory>& read,
                             TPatternMatcher& target, std::string& refused);
};

}  // namespace vesk
