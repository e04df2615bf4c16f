#include "aiml/f_IMAlice.hpp"

#include "aiml/f_IMAliceReply.hpp"

#include <filesystem>
#include <stdexcept>
#include <vector>

#include "aiml/f_AIAIMLLoader.hpp"
#include "aiml/f_AIBotLoader.hpp"
#include "aiml/f_AIElementFactory.hpp"
#include "aiml/f_AIEngine.hpp"
#include "aiml/f_AINormalizer.hpp"
#include "aiml/f_AIPatternMatcher.hpp"
#include "aiml/f_AITemplateProcessor.hpp"
#include "aiml/f_AIUtils.hpp"
#include "aiml/f_AIVariables.hpp"
#include "core/f_IMContactInfo.hpp"
#include "storage/Metrics.hpp"
#include "storage/TextCase.hpp"

namespace vesk {
namespace {

// Detaches the user's predicate list however the message ends.
class TAttachGuard {
  public:
    TAttachGuard(TAIMemory& memory, TStringList& vars) : Memory(memory) {
        Memory.AttachVars(&vars);
    }
    ~TAttachGuard() { Memory.AttachVars(nullptr); }
    TAttachGuard(const TAttachGuard&) = delete;
    TAttachGuard& operator=(const TAttachGuard&) = delete;

  private:
    TAIMemory& Memory;
};

// The home's start-up file and the bot folders it names (else the home's "bot/" when it is
// one); or, given a bot folder, that folder alone.
std::shared_ptr<TAIEngine> BuildEngine(const TIMAliceOptions& options, TLogSink& log) {
    const std::string& home = options.Home;
    std::shared_ptr<TAIEngine> engine;
    if (!options.BotFolder.empty()) {
        engine = std::make_shared<TAIEngine>(options.BotFolder, log);
        engine->Settings = options.Engine;
        engine->GossipFile = home + "gossip.log";
        engine->LoadFolder("");
    } else {
        engine = std::make_shared<TAIEngine>(home, log);
        engine->Settings = options.Engine;
        engine->Load(home + "startup.xml");
        std::vector<std::string> folders = engine->BotLoader->Folders();
        std::error_code ec;
        if (folders.empty() && std::filesystem::is_directory(home + "bot/aiml", ec))
            folders.push_back("bot");
        for (const std::string& folder : folders) engine->LoadFolder(folder);
    }
    // What learnf taught comes last, so it stands over the bot's own categories.
    engine->ReadLearnedFile();
    return engine;
}

// The last sentence of a reply, the that the next input is matched with.
std::string LastSentence(const TAIEngine& engine, const std::string& reply) {
    return engine.ThatOf(reply);
}

}  // namespace

TIMAlice::TIMAlice(TIMBufferPtr aliceBuffer, TLogSink& log, TIMAliceOptions options)
    : AliceBuffer(std::move(aliceBuffer)), Log(log), Options(std::move(options)) {
    if (!AliceBuffer) throw std::invalid_argument("the AIML responder needs a queue");
    for (std::string* folder : {&Options.Home, &Options.BotFolder})
        if (!folder->empty() && folder->back() != '/') *folder += '/';
    Engine = Build();
    Log.Log("AIML engine ready: " + std::to_string(Engine->PatternMatcher->Count()) +
            " categories");
    Thread = std::jthread([this](std::stop_token stop) { Work(stop); });
}

std::shared_ptr<TAIEngine> TIMAlice::Build() {
    std::shared_ptr<TAIEngine> engine = BuildEngine(Options, Log);
    engine->WaitOutside = [this](const std::function<void(std::stop_token)>& work) {
        return WaitOutside(work);
    };
    return engine;
}

TIMAlice::~TIMAlice() {
    Engine->PatternMatcher->Cancel();  // a long search ends now
    Stop();
    if (Thread.joinable()) Thread.join();
    // No worker starts another once all are asked to stop.
    std::list<std::jthread> extra;
    {
        std::lock_guard state(StateLock);
        extra.swap(Extra);
    }
    for (std::jthread& worker : extra)
        if (worker.joinable()) worker.join();
}

void TIMAlice::Stop() {
    std::lock_guard state(StateLock);
    Stopping = true;
    Thread.request_stop();
    for (std::jthread& worker : Extra) worker.request_stop();
}

bool TIMAlice::Reload(const TAIEngineSettings& settings) {
    Options.Engine = settings;
    return Reload();
}

bool TIMAlice::Reload() {
    // Built beside the running engine, which answers meanwhile.
    std::shared_ptr<TAIEngine> fresh;
    std::string problem;
    try {
        fresh = Build();
        problem = fresh->BotLoader->LoadError();
        if (problem.empty() && fresh->PatternMatcher->Count() == 0)
            problem = "the bot has no category";
    } catch (const std::exception& e) {
        problem = e.what();
    }
    if (!problem.empty()) {
        Log.Log("AIML bot not reloaded, the old one stays: " + problem, TLogSeverity::Error);
        return false;
    }
    const std::size_t count = fresh->PatternMatcher->Count();
    {
        std::lock_guard engine(EngineLock);  // between two messages
        Engine.swap(fresh);
    }
    Log.Log("AIML engine reloaded: " + std::to_string(count) + " categories");
    return true;
}

std::string TIMAlice::Answer(TAIEngine& engine, const std::string& text) {
    return engine.Reply(text, OnMatch);
}

void TIMAlice::Respond(TIMContactInfo& record) {
    // The message as one line of words.
    const std::string words = MessageWords(record.ListParam);
    if (words.empty() || record.ListParam.front().starts_with('/')) return;

    // A record without a user gets an answer but keeps no memory.
    TUserInfoPtr info = record.UserInfo ? record.UserInfo : std::make_shared<TUserInfo>();
    std::unique_lock engineLock(EngineLock);
    // Kept for the whole reply: a reload while it waits on a service leaves it this one.
    const std::shared_ptr<TAIEngine> engine = Engine;
    std::unique_lock user(info->Lock);
    TAIMemory& memory = *engine->AIMemory;
    TAttachGuard attach(memory, info->Lines);
    engine->SetUser(record.UserID);
    TReply reply{engineLock, user, *engine};
    const TReply::TCurrent current(reply);
    engine->BeginInput();
    // Only a bot that reads older inputs or replies has them kept.
    const bool history = engine->AIMLLoader->ReadsHistory();

    std::string answer;
    std::string that;
    const auto started = std::chrono::steady_clock::now();
    try {
        if (history) memory.PushHistory("input", memory.GetVar("input"));
        memory.SetVar("input", words);
        answer = Answer(*engine, words);
        that = LastSentence(*engine, answer);
    } catch (const std::exception& e) {
        if (!engine->SraiLimitReached())
            Log.Log(std::string("AIML template failed: ") + e.what(), TLogSeverity::Error);
        answer = TemplateProblemText;
        that = answer;
    } catch (...) {
        Log.Log("AIML template failed", TLogSeverity::Error);
        answer = TemplateProblemText;
        that = answer;
    }
    if (engine->SraiLimitReached()) {
        // Whatever the templates gathered before the cap is dropped for the usual fallback.
        Log.Log("AIML srai limit: more than " + std::to_string(TAIEngine::MaxSraiPerInput) +
                    " srai calls for one input, stopped in the category " +
                    engine->SraiLimitCategory() + "; the input gets \"" +
                    std::string(TemplateProblemText) + "\"",
                TLogSeverity::Error);
        answer = TemplateProblemText;
        that = answer;
    }
    if (history) memory.PushHistory("that", memory.GetVar("that"));
    memory.SetVar("that", that);
    if (history) memory.PushHistory("response", answer);
    Metrics().AimlReply(std::chrono::steady_clock::now() - started);
    record.Answers.push_back(AliceReplyPrefix + answer);
}

}  // namespace vesk
