#include "aiml/f_IMAlice.hpp"

#include <atomic>
#include <stdexcept>

#include "aiml/f_AIAIMLLoader.hpp"
#include "aiml/f_AIBotLoader.hpp"
#include "aiml/f_AIElementFactory.hpp"
#include "aiml/f_AIPatternMatcher.hpp"
#include "aiml/f_AITemplateProcessor.hpp"
#include "aiml/f_AIUtils.hpp"
#include "aiml/f_AIVariables.hpp"
#include "core/f_IMContactInfo.hpp"
#include "storage/Logger.hpp"
#include "storage/Metrics.hpp"
#include "storage/ProgramDir.hpp"
#include "storage/TextCase.hpp"

namespace vesk {
namespace {

std::atomic<bool> EngineInUse{false};

// Detaches the user's predicate list however the message ends.
class TAttachGuard {
  public:
    explicit TAttachGuard(TStringList& vars) { AIMemory->AttachVars(&vars); }
    ~TAttachGuard() {
        if (AIMemory) AIMemory->AttachVars(nullptr);
    }
    TAttachGuard(const TAttachGuard&) = delete;
    TAttachGuard& operator=(const TAttachGuard&) = delete;
};

void FreeEngine() {
    TemplateProcessor.reset();
    PatternMatcher.reset();
    AIMLLoader.reset();
    AISubstituter.reset();
    AIMemory.reset();
    BotLoader.reset();
    SentenceSplitters.clear();
}

// The engine's globals, held aside while a new bot is built.
struct TEngineParts {
    std::unique_ptr<TBotLoader> Bot;
    std::unique_ptr<TAIMemory> Memory;
    std::unique_ptr<TAISimpleSubstituter> Substituter;
    std::unique_ptr<TAIMLLoader> Loader;
    std::unique_ptr<TPatternMatcher> Matcher;
    std::unique_ptr<TTemplateProcessor> Processor;
    std::string Splitters;
};

TEngineParts TakeEngine() {
    TEngineParts parts{std::move(BotLoader),        std::move(AIMemory),
                       std::move(AISubstituter),    std::move(AIMLLoader),
                       std::move(PatternMatcher),   std::move(TemplateProcessor),
                       std::move(SentenceSplitters)};
    SentenceSplitters.clear();
    return parts;
}

void PutEngine(TEngineParts parts) {
    BotLoader = std::move(parts.Bot);
    AIMemory = std::move(parts.Memory);
    AISubstituter = std::move(parts.Substituter);
    AIMLLoader = std::move(parts.Loader);
    PatternMatcher = std::move(parts.Matcher);
    TemplateProcessor = std::move(parts.Processor);
    SentenceSplitters = std::move(parts.Splitters);
}

void BuildEngine() {
    ElementFactory();
    BotLoader = std::make_unique<TBotLoader>();
    AIMemory = std::make_unique<TAIMemory>();
    AISubstituter = std::make_unique<TAISimpleSubstituter>();
    AIMLLoader = std::make_unique<TAIMLLoader>(ProgramDir());
    PatternMatcher = std::make_unique<TPatternMatcher>();
    PatternMatcher->SetName(ProgramDir() + "startup.xml");
    TemplateProcessor = std::make_unique<TTemplateProcessor>();
    BotLoader->Load(ProgramDir() + "startup.xml");
}

}  // namespace

TIMAlice::TIMAlice(TIMBufferPtr aliceBuffer) : AliceBuffer(std::move(aliceBuffer)) {
    if (!AliceBuffer) throw std::invalid_argument("the AIML responder needs a queue");
    if (EngineInUse.exchange(true)) throw std::logic_error("an AIML responder already runs");
    try {
        BuildEngine();
        SentenceTokenizer = std::make_unique<TAIStringTokenizer>(SentenceSplitters);
    } catch (...) {
        FreeEngine();
        EngineInUse = false;
        throw;
    }
    IMLog("AIML engine ready: " + std::to_string(PatternMatcher->Count()) + " categories");
    Thread = std::jthread([this](std::stop_token stop) { Execute(stop); });
}

TIMAlice::~TIMAlice() {
    if (Thread.joinable()) {
        if (PatternMatcher) PatternMatcher->Cancel();  // a long search ends now
        Thread.request_stop();
        Thread.join();
    }
    SentenceTokenizer.reset();
    FreeEngine();
    EngineInUse = false;
}

void TIMAlice::Stop() {
    Thread.request_stop();
}

bool TIMAlice::Reload() {
    std::lock_guard engine(EngineLock);  // no message is inside the engine meanwhile
    TEngineParts old = TakeEngine();
    std::string problem;
    try {
        BuildEngine();
        problem = BotLoader->LoadError();
        if (problem.empty() && PatternMatcher->Count() == 0) problem = "the bot has no category";
    } catch (const std::exception& e) {
        problem = e.what();
    }
    if (!problem.empty()) {
        FreeEngine();
        PutEngine(std::move(old));
        IMLog("AIML bot not reloaded, the old one stays: " + problem, 1);
        return false;
    }
    SentenceTokenizer = std::make_unique<TAIStringTokenizer>(SentenceSplitters);
    IMLog("AIML engine reloaded: " + std::to_string(PatternMatcher->Count()) + " categories");
    return true;
}

void TIMAlice::Execute(std::stop_token stop) {
    while (!stop.stop_requested()) {
        TIMTransmitPacketPtr packet = AliceBuffer->WaitPop(stop);
        if (!packet) break;  // asked to stop, or the queue was closed
        try {
            if (packet->ContactInfo) Respond(*packet->ContactInfo);
        } catch (const std::exception& e) {
            IMLog(std::string("AIML responder: ") + e.what(), 1);
        } catch (...) {
            IMLog("AIML responder: unknown failure", 1);
        }
        if (TIMBufferPtr reply = packet->ReplyBuffer) reply->Push(std::move(packet));
    }
}

std::string TIMAlice::Answer(const std::string& text) {
    // The words are joined by blanks before the substitutions: their find strings mark word
    // boundaries with blanks, which the line breaks between words would hide.
    std::string normal = " " + text + " ";
    if (AISubstituter) normal = AISubstituter->Substitute(normal);
    normal = std::string(TrimControl(CollapseSpace(normal)));

    // Without splitter characters the whole text is one sentence (an empty set would split at
    // blanks, answering only the last word).
    TStringList single;
    const TStringList* sentences = &single;
    if (SentenceSplitters.empty()) {
        if (!normal.empty()) single.push_back(normal);
    } else {
        SentenceTokenizer->SetDelimiters(SentenceSplitters);
        SentenceTokenizer->Tokenize(normal);
        sentences = &SentenceTokenizer->Tokens();
    }

    std::string reply;
    for (const std::string& sentence : *sentences) {
        TMatch match = PatternMatcher->MatchInput(TrimControl(sentence));
        if (OnMatch) OnMatch(match);
        reply = TemplateProcessor->Process(match);
    }
    if (AISubstituter) reply = AISubstituter->Substitute(reply);
    return reply;
}

void TIMAlice::Respond(TIMContactInfo& record) {
    const std::string text = ListText(record.ListParam);
    if (TrimControl(text).empty() || text.front() == '/') return;

    // A record without a user gets an answer but keeps no memory.
    TUserInfoPtr info = record.UserInfo ? record.UserInfo : std::make_shared<TUserInfo>();
    std::lock_guard engine(EngineLock);
    std::lock_guard user(info->Lock);
    TAttachGuard attach(info->Lines);

    // The message as one line of words (the word list's text form ends every word with a
    // line break).
    const std::string words(TrimControl(CollapseSpace(text)));
    std::string reply;
    std::string that;
    const auto started = std::chrono::steady_clock::now();
    try {
        AIMemory->SetVar("input", words);
        reply = Answer(words);
        if (SentenceSplitters.empty()) {
            that = reply;
        } else {
            SentenceTokenizer->SetDelimiters(SentenceSplitters);
            SentenceTokenizer->Tokenize(reply);
            that = SentenceTokenizer->LastToken();
        }
    } catch (const std::exception& e) {
        IMLog(std::string("AIML template failed: ") + e.what(), 1);
        reply = TemplateProblemText;
        that = reply;
    } catch (...) {
        IMLog("AIML template failed", 1);
        reply = TemplateProblemText;
        that = reply;
    }
    AIMemory->SetVar("that", that);
    Metrics().AimlReply(std::chrono::steady_clock::now() - started);
    record.Answers.push_back(AliceReplyPrefix + reply);
}

}  // namespace vesk
