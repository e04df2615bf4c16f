#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "aiml/f_AIEngine.hpp"
#include "core/f_IMBuffer.hpp"
#include "storage/Logger.hpp"

namespace vesk {

class TAIStringTokenizer;
class TIMContactInfo;
class TMatch;

// What a responder's engine is built from.
struct TIMAliceOptions {
    // The home, ending with "/": its startup.xml with the bot folders it names (else its bot/
    // when that is one), and its gossip.log.
    std::string Home{};
    // A bot folder read instead of the home's start-up file (aiml/, sets/, maps/,
    // substitutions/, system/); empty: the start-up file.
    std::string BotFolder{};
    // The settings of vesk.conf the engine takes.
    TAIEngineSettings Engine{};
};

// The AIML responder: builds the chat engine and loads "<home>startup.xml" when created, then
// answers every packet of its queue with one "<b>Alice :</b>" line and hands the packet to its
// ReplyBuffer. Each responder has its own engine.
class TIMAlice {
  public:
    // Builds the engine on the calling thread, then starts the thread that consumes
    // aliceBuffer. The engine's lines (load warnings, failed templates) go to log.
    TIMAlice(TIMBufferPtr aliceBuffer, TLogSink& log, TIMAliceOptions options);
    // Stops the thread (after the packet in hand) and frees the engine.
    ~TIMAlice();
    TIMAlice(const TIMAlice&) = delete;
    TIMAlice& operator=(const TIMAlice&) = delete;

    // Answers one message record in place: appends the reply line to Answers and updates the
    // sender's predicates (UserInfo, under its Lock). Commands ("/...") and empty messages are
    // left untouched. Never throws for a failing template. Safe to call from any thread.
    void Respond(TIMContactInfo& record);

    // Asks the thread to end; it finishes the packet in hand. The destructor waits for it.
    void Stop();

    // Builds the engine afresh from "<home>startup.xml" between two messages. When the new bot
    // cannot be read, is not well-formed or has no category, the old one stays and the log says
    // why; returns whether the new one was taken. With settings, the new engine takes them
    // (vesk.conf read again).
    bool Reload();
    bool Reload(const TAIEngineSettings& settings);

    const TIMBufferPtr& Buffer() const { return AliceBuffer; }
    // The engine answering now (a reload replaces it; tools read it between messages).
    const TAIEngine& CurrentEngine() const { return *Engine; }

    // Called with each sentence's match while a message is answered (tools trace with it).
    // Set it before the first message.
    std::function<void(const TMatch&)> OnMatch;

  private:
    void Execute(std::stop_token stop);
    std::string Answer(const std::string& text);

    TIMBufferPtr AliceBuffer;
    TLogSink& Log;
    TIMAliceOptions Options;
    std::unique_ptr<TAIEngine> Engine;
    std::unique_ptr<TAIStringTokenizer> SentenceTokenizer;
    std::mutex EngineLock;  // one message at a time through the engine
    std::jthread Thread;    // last: starts once everything above is built
};

// The reply line prefix.
inline constexpr const char* AliceReplyPrefix = "<b>Alice :</b>";

}  // namespace vesk
