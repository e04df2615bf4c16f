#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "aiml/f_AIPatternMatcher.hpp"
#include "aiml/f_AISets.hpp"
#include "core/f_VeskDefines.hpp"

namespace vesk {

class TAIMemory;
class TAISimpleSubstituter;
class TAIMLLoader;
class TBotLoader;
class TTemplateProcessor;

// One chat engine: the parts one bot answers with. Each part is given the others it needs by
// reference; a match made here names its engine, so the template elements reach the same
// parts. A reload builds a whole new engine and swaps it in.
class TAIEngine {
  public:
    // Empty parts (no category, no property); AIML masks are read relative to home.
    explicit TAIEngine(std::string home);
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

    // Matches with the that and topic of the memory.
    TMatch MatchInput(std::string_view input);
    // The reply of a match made by this engine (or given it with SetEngine).
    std::string Process(TMatch& match);
    // Makes a match made elsewhere (tests, tools) evaluate with this engine.
    void SetEngine(TMatch& match) { match.Engine = this; }

    const std::string& Home() const { return HomeDir; }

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

  private:
    std::string HomeDir;
};

}  // namespace vesk
