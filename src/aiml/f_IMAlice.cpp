#include "aiml/f_IMAlice.hpp"

#include <filesystem>
#include <stdexcept>
#include <vector>

#include "aiml/f_AIAIMLLoader.hpp"
#include "aiml/f_AIBotLoader.hpp"
#include "aiml/f_AIElementFactory.hpp"
#include "aiml/f_AIEngine.hpp"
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
std::unique_ptr<TAIEngine> BuildEngine(const TIMAliceOptions& options, TLogSink& log) {
    const std::string& home = options.Home;
    std::unique_ptr<TAIEngine> engine;
    if (!options.BotFolder.empty()) {
        engine = std::make_unique<TAIEngine>(options.BotFolder, log);
        engine->Settings = options.Engine;
        engine->GossipFile = home + "gossip.log";
        engine->LoadFolder("");
    } else {
        engine = std::make_unique<TAIEngine>(home, log);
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

}  // namespace

TIMAlice::TIMAlice(TIMBufferPtr aliceBuffer, TLogSink& log, TIMAliceOptions options)
    : AliceBuffer(std::move(aliceBuffer)), Log(log), Options(std::move(options)) {
    if (!AliceBuffer) throw std::invalid_argument("the AIML responder needs a queue");
    for (std::string* folder : {&Options.Home, &Options.BotFolder})
        if (!folder->empty() && folder->back() != '/') *folder += '/';
    Engine = BuildEngine(Options, Log);
    SentenceTokenizer = std::make_unique<TAIStringTokenizer>(Engine->SentenceSplitters);
    Log.Log("AIML engine ready: " + std::to_string(Engine->PatternMatcher->Count()) +
            " categories");
    Thread = std::jthread([this](std::stop_token stop) { Execute(stop); });
}

TIMAlice::~TIMAlice() {
    if (Thread.joinable()) {
        Engine->PatternMatcher->Cancel();  // a long search ends now
        Thread.request_stop();
        Thread.join();
    }
}

void TIMAlice::Stop() {
    Thread.request_stop();
}

bool TIMAlice::Reload(const TAIEngineSettings& settings) {
    Options.Engine = settings;
    return Reload();
}

bool TIMAlice::Reload() {
    // Built beside the running engine, which answers meanwhile.
    std::unique_ptr<TAIEngine> fresh;
    std::string problem;
    try {
        fresh = BuildEngine(Options, Log);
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
        SentenceTokenizer = std::make_unique<TAIStringTokenizer>(Engine->SentenceSplitters);
    }
    Log.Log("AIML engine reloaded: " + std::to_string(count) + " categories");
    return true;
}

void TIMAlice::Execute(std::stop_token stop) {
    // Everything waiting is taken in one wake-up and answered in queue order, so each user's
    // answers keep their order.
    std::vector<TIMTransmitPacketPtr> batch;
    batch.reserve(kConsumerBatch);
    while (!stop.stop_requested()) {
        batch.clear();
        if (AliceBuffer->WaitTakeAll(stop, batch, kConsumerBatch) == 0)
            break;  // asked to stop, or the queue was closed
        for (TIMTransmitPacketPtr& packet : batch) {
            if (stop.stop_requested()) break;  // the rest goes like a queue's after a stop
            try {
                if (packet->ContactInfo) Respond(*packet->ContactInfo);
            } catch (const std::exception& e) {
                Log.Log(std::string("AIML responder: ") + e.what(), TLogSeverity::Error);
            } catch (...) {
                Log.Log("AIML responder: unknown failure", TLogSeverity::Error);
            }
            if (TIMBufferPtr reply = packet->ReplyBuffer) reply->Push(std::move(packet));
        }
    }
}

std::string TIMAlice::Answer(const std::string& text) {
    // The words are joined by blanks before the substitutions: their find strings mark word
    // boundaries with blanks, which the line breaks between words would hide.
    std::string normal = " " + text + " ";
    normal = Engine->AISubstituter->Substitute(normal);
    normal = std::string(TrimControl(CollapseSpace(normal)));

    // Without splitter characters the whole text is one sentence (an empty set would split at
    // blanks, answering only the last word).
    TStringList single;
    const TStringList* sentences = &single;
    if (Engine->SentenceSplitters.empty()) {
        if (!normal.empty()) single.push_back(normal);
    } else {
        SentenceTokenizer->SetDelimiters(Engine->SentenceSplitters);
        SentenceTokenizer->Tokenize(normal);
        sentences = &SentenceTokenizer->Tokens();
    }

    std::string reply;
    for (const std::string& sentence : *sentences) {
        TMatch match = Engine->MatchInput(TrimControl(sentence));
        if (OnMatch) OnMatch(match);
        reply = Engine->Process(match);
    }
    reply = Engine->AISubstituter->Substitute(reply);
    return reply;
}

void TIMAlice::Respond(TIMContactInfo& record) {
    const std::string text = ListText(record.ListParam);
    if (TrimControl(text).empty() || text.front() == '/') return;

    // A record without a user gets an answer but keeps no memory.
    TUserInfoPtr info = record.UserInfo ? record.UserInfo : std::make_shared<TUserInfo>();
    std::lock_guard engine(EngineLock);
    std::lock_guard user(info->Lock);
    TAIMemory& memory = *Engine->AIMemory;
    TAttachGuard attach(memory, info->Lines);
    Engine->SetUser(record.UserID);
    // Only a bot that reads older inputs or replies has them kept.
    const bool history = Engine->AIMLLoader->ReadsHistory();

    // The message as one line of words (the word list's text form ends every word with a
    // line break).
    const std::string words(TrimControl(CollapseSpace(text)));
    std::string reply;
    std::string that;
    const auto started = std::chrono::steady_clock::now();
    try {
        if (history) memory.PushHistory("input", memory.GetVar("input"));
        memory.SetVar("input", words);
        reply = Answer(words);
        if (Engine->SentenceSplitters.empty()) {
            that = reply;
        } else {
            SentenceTokenizer->SetDelimiters(Engine->SentenceSplitters);
            SentenceTokenizer->Tokenize(reply);
            that = SentenceTokenizer->LastToken();
        }
    } catch (const std::exception& e) {
        Log.Log(std::string("AIML template failed: ") + e.what(), TLogSeverity::Error);
        reply = TemplateProblemText;
        that = reply;
    } catch (...) {
        Log.Log("AIML template failed", TLogSeverity::Error);
        reply = TemplateProblemText;
        that = reply;
    }
    if (history) memory.PushHistory("that", memory.GetVar("that"));
    memory.SetVar("that", that);
    if (history) memory.PushHistory("response", reply);
    Metrics().AimlReply(std::chrono::steady_clock::now() - started);
    record.Answers.push_back(AliceReplyPrefix + reply);
}

}  // namespace vesk
