/*
 * Builds a chat engine from its memory, substituter, pattern matcher, loaders and template
 * processor, and keeps the state of the current user and input. A match goes through Process to
 * the template processor, with srai calls counted from the last BeginInput. Taught categories go
 * from Learn through the loader into StoreLearned, which fills the shared matcher or one owned by
 * the current user, so SetUser has to come before a learn. One count, Learned, covers both kinds
 * and what ReadLearnedFile brings back from disk. SaveScope and RestoreScope bracket a wait during
 * which other replies use the engine.
 */
#include "aiml/f_AIEngine.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "aiml/f_AIAIMLLoader.hpp"
#include "aiml/f_AIBotLoader.hpp"
#include "aiml/f_AIElementFactory.hpp"
#include "aiml/f_AITemplateProcessor.hpp"
#include "aiml/f_AIUtils.hpp"
#include "aiml/f_AIVariables.hpp"
#include "storage/TextCase.hpp"

namespace vesk {

TAIEngineSettings AimlSettingsOf(std::uint32_t learnLimit, std::string sraixUrl,
                                 std::uint32_t sraixTimeout) {
    TAIEngineSettings settings;
    settings.LearnLimit = learnLimit;
    settings.SraixUrl = std::move(sraixUrl);
    settings.SraixTimeout = std::chrono::seconds(sraixTimeout);
    return settings;
}

// Members are initialised in the order the class declares them, so GossipFile reads home before
// HomeDir moves it away. File names are appended to home directly, so it has to end with a
// separator.
TAIEngine::TAIEngine(std::string home, TLogSink& log)
    : Log(log), GossipFile(home + "gossip.log"), HomeDir(std::move(home)) {
    ElementFactory();  // built once for every engine, before the first template needs it
    AIMemory = std::make_unique<TAIMemory>();
    AISubstituter = std::make_unique<TAISimpleSubstituter>();
    PatternMatcher = std::make_unique<TPatternMatcher>();
    PatternMatcher->SetSets(&Sets);
    PatternMatcher->SetLog(Log);
    AIMLLoader = std::make_unique<TAIMLLoader>(HomeDir, *PatternMatcher, *AIMemory, Log);
    TemplateProcessor = std::make_unique<TTemplateProcessor>();
    BotLoader =
        std::make_unique<TBotLoader>(*AIMemory, *AISubstituter, *AIMLLoader, SentenceSplitters);
}

// Defined here because the header only forward-declares several of the owned types, and unique_ptr
// needs them complete to delete them.
TAIEngine::~TAIEngine() = default;

void TAIEngine::Load(const std::string& startupFile) {
    PatternMatcher->SetName(startupFile);
    BotLoader->Load(startupFile);
}

std::string TAIEngine::Process(TMatch& match) {
    match.Engine = this;
    return TemplateProcessor->Process(match);
}

void TAIEngine::SetUser(std::string_view user) {
    // User and UserMatcher change together, so the same user needs no new lookup; Learn updates
    // UserMatcher itself when it adds or drops that user's matcher.
    if (user == User) return;
    User = std::string(user);
    auto it = UserCategories.find(User);
    UserMatcher = it == UserCategories.end() ? nullptr : it->second.get();
}

void TAIEngine::BeginInput() {
    SraiCalls = 0;
    SraiLimited = false;
    SraiStoppedIn.clear();
}

void TAIEngine::CountSrai(const TMatch& match) {
    // Call 2000 still passes and call 2001 throws, as does each later one until the count is reset
    // or restored.
    if (++SraiCalls <= MaxSraiPerInput) return;
    if (!SraiLimited) {
        SraiLimited = true;
        SraiStoppedIn = match.Pattern();
        if (match.Template) {
            const std::string& file = AIMLLoader->FileOf(*match.Template);
            if (!file.empty()) SraiStoppedIn += " (" + file + ")";
        }
    }
    throw std::runtime_error("more than " + std::to_string(MaxSraiPerInput) +
                             " srai calls for one input");
}

TAIEngine::TReplyScope TAIEngine::SaveScope() const {
    // The values are matched to the fields of TReplyScope by position, so both orders must stay
    // the same.
    return {AIMemory->AttachedVars(),
            User,
            TemplateProcessor->Depth(),
            SraiCalls,
            SraiLimited,
            SraiStoppedIn};
}

void TAIEngine::RestoreScope(TReplyScope scope) {
    AIMemory->AttachVars(scope.Vars);
    // Going through SetUser looks the matcher up again, so no pointer to it has to be kept over
    // the wait.
    SetUser(scope.User);
    TemplateProcessor->SetDepth(scope.Depth);
    SraiCalls = scope.SraiCalls;
    SraiLimited = scope.SraiLimited;
    SraiStoppedIn = std::move(scope.SraiStoppedIn);
}

bool TAIEngine::RunOutside(const std::function<void(std::stop_token)>& work) {
    if (WaitOutside) return WaitOutside(work);
    // A default stop_token never reports a stop, so work run this way goes on until it ends by
    // itself.
    work(std::stop_token());
    return true;
}

std::string TAIEngine::LearnedFile() const {
    std::string folder = LearnFolder.value_or(std::string());
    if (!folder.empty() && folder.back() != '/') folder += '/';
    return HomeDir + folder + "learnf.aiml";
}

std::size_t TAIEngine::StoreLearned(std::vector<TAIMLLoader::TPendingCategory>& read,
                                    TPatternMatcher& target, std::string& refused) {
    std::size_t stored = 0;
    for (auto& category : read) {
        // A pattern left without words (a user's wildcards taken out) would answer no input.
        const std::string_view path = TrimControl(category.Path);
        // A path holds the pattern, then " <that> " and the rest, so one that starts with the tag
        // has an empty pattern.
        const bool noWords = path.empty() || Utf8SameText(path.substr(0, 6), "<that>");
        // Taught again or new, each category counts: re-teaching cannot grow the bot without end.
        if (noWords || Learned >= Settings.LearnLimit ||
            target.Learn(category.Path, std::move(category.Template), true) ==
                TPatternMatcher::TLearnResult::Refused) {
            // Only the first refusal is kept. The path view is still valid here because only the
            // template was moved out of the category.
            if (refused.empty() && !noWords)
                refused = std::string(path.substr(0, path.find(" <that> ")));
            if (refused.empty()) refused = " ";  // noted, and told as no words at all
            continue;
        }
        // With a limit of 1000 and 998 learned, three new categories that the matcher accepts give
        // two stored and the third refused.
        ++Learned;
        ++stored;
    }
    return stored;
}

std::size_t TAIEngine::Learn(std::string_view categories, bool everyone) {
    // One name for what every user learned: user IDs stay out of the loader's file list.
    const std::string name = everyone ? LearnedFile() : std::string("learned by a user");
    auto read = AIMLLoader->ReadCategories("<aiml>" + std::string(categories) + "</aiml>", name);
    if (read.empty()) return 0;
    TPatternMatcher* target = PatternMatcher.get();
    if (!everyone) {
        auto& own = UserCategories[User];
        if (!own) {
            own = std::make_unique<TPatternMatcher>();
            own->SetSets(&Sets);
            own->SetName(name);
            own->SetLog(Log);
        }
        // SetUser returns early for an unchanged user, so a matcher made just now has to be set
        // here to be searched.
        UserMatcher = own.get();
        target = own.get();
    }
    std::string refused;
    const std::size_t before = Learned;
    const std::size_t stored = StoreLearned(read, *target, refused);
    if (!everyone && target->Count() == 0) {  // all refused: no graph kept for nothing
        // This frees the matcher that target points to, so target must not be used below and
        // UserMatcher is cleared with it.
        UserCategories.erase(User);
        UserMatcher = nullptr;
    }
    if (!refused.empty()) {
        // The sum is the count after storing: 999 before and one stored reaches a limit of 1000,
        // and the log then names the limit.
        const bool full = before + stored >= Settings.LearnLimit;
        Log.Log(std::string("AIML learn refused: ") +
                    (full ? std::to_string(Settings.LearnLimit) +
                                " learned categories is the limit (AimlLearnLimit)"
                          : std::string("the pattern has no words")) +
                    "; refused the pattern \"" + std::string(TrimControl(refused)) + "\" (" +
                    (everyone ? "learnf" : "learn") + " by " + User + ")",
                TLogSeverity::Error);
    }
    // Kept for the next start only when something was taken; one line per learnf, so a
    // line cut short by a crash costs only its own categories.
    if (everyone && stored > 0) {
        std::string line(categories);
        for (char& c : line)
            if (c == '\r' || c == '\n') c = ' ';
        try {
            // The categories are already in the matcher, so a failed write loses them only for the
            // next start and the stored count is still returned.
            AppendLineToFile(LearnedFile(), line);
        } catch (const std::exception& e) {
            Log.Log(std::string("AIML learnf not kept: ") + e.what(), TLogSeverity::Error);
        }
    }
    return stored;
}

std::size_t TAIEngine::ReadLearnedFile() {
    std::string text;
    {
        std::ifstream in(LearnedFile(), std::ios::binary);
        if (!in) return 0;
        std::ostringstream all;
        all << in.rdbuf();
        text = all.str();
    }
    if (TrimControl(text).empty()) return 0;
    // The file holds bare categories, one line for each learnf, so a single root is put around
    // them all before parsing.
    auto read = AIMLLoader->ReadCategories("<aiml>" + text + "</aiml>", LearnedFile());
    std::string refused;
    // These count towards the same limit as new learns, and nothing is appended to the file again.
    const std::size_t stored = StoreLearned(read, *PatternMatcher, refused);
    if (!refused.empty())
        Log.Log("AIML learned file " + LearnedFile() + " holds more than " +
                    std::to_string(Settings.LearnLimit) +
                    " learned categories (AimlLearnLimit); the rest is not taken",
                TLogSeverity::Error);
    return stored;
}

}  // namespace vesk
