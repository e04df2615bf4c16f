#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "aiml/f_AIEngine.hpp"
#include "core/f_IMBuffer.hpp"
#include "storage/Logger.hpp"

namespace vesk {

class TIMContactInfo;
class TMatch;
struct TUserInfo;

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
//
// A reply that waits on the network (<sraix>) lets go of the engine meanwhile: another worker
// takes over the queue and other users' replies go on. The user's later messages wait for it,
// so each user's answers keep their order.
class TIMAlice {
  public:
    // Service questions that may wait at once, all users together; past it a <sraix> gives
    // its fallback at once (logged once per burst).
    static constexpr std::size_t MaxWaiting = 64;
    // A user's messages held behind their reply that waits; past it the user's further
    // messages get no AIML answer until it is done (logged once per burst).
    static constexpr std::size_t MaxHeldPerUser = 8;

    // Builds the engine on the calling thread, then starts the thread that consumes
    // aliceBuffer. The engine reads what options name; its lines (load warnings, failed
    // templates, refused service questions) go to log.
    TIMAlice(TIMBufferPtr aliceBuffer, TLogSink& log, TIMAliceOptions options);
    // Stops the workers (each after the packet in hand) and frees the engine.
    ~TIMAlice();
    TIMAlice(const TIMAlice&) = delete;
    TIMAlice& operator=(const TIMAlice&) = delete;

    // Answers one message record in place: appends the reply line to Answers and updates the
    // sender's predicates (UserInfo, under its Lock). Commands ("/...") and empty messages are
    // left untouched. Never throws for a failing template. Safe to call from any thread; a
    // service question made here is waited for on the calling thread, off the engine.
    void Respond(TIMContactInfo& record);

    // Asks the workers to end; each finishes the packet in hand. The destructor waits.
    void Stop();

    // Builds the engine afresh from "<home>startup.xml" between two messages. When the new bot
    // cannot be read, is not well-formed or has no category, the old one stays and the log says
    // why; returns whether the new one was taken. A reply waiting on a service finishes with
    // the engine it began with. With settings, the new engine takes them (vesk.conf read
    // again).
    bool Reload();
    bool Reload(const TAIEngineSettings& settings);

    const TIMBufferPtr& Buffer() const { return AliceBuffer; }
    // The engine answering now (a reload replaces it; tools read it between messages).
    const TAIEngine& CurrentEngine() const { return *Engine; }
    // Service questions waiting now.
    std::size_t WaitingNow() const;

    // Called with each sentence's match while a message is answered (tools trace with it).
    // Set it before the first message.
    std::function<void(const TMatch&)> OnMatch;

  private:
    struct TWorker;
    struct TReply;
    // A user whose reply waits on a service, and their messages held behind it.
    struct THeld {
        std::deque<TIMTransmitPacketPtr> Packets;
        bool Dropping = false;  // past MaxHeldPerUser: logged once until the line drains
    };

    std::shared_ptr<TAIEngine> Build();
    std::string Answer(TAIEngine& engine, const std::string& text);
    // Runs a service question off the engine (the engine's WaitOutside).
    bool WaitOutside(const std::function<void(std::stop_token)>& work);

    // The workers (f_IMAliceWaits): one of them at a time holds the queue.
    void Work(std::stop_token stop);
    void Consume(TWorker& self);
    // Answers a packet, or holds it behind its user's waiting reply.
    void Handle(TIMTransmitPacketPtr packet, TWorker& self);
    void AnswerPacket(TIMTransmitPacketPtr packet, const TWorker& self);
    // Gives the queue to an idle worker, starting one when none waits (under StateLock).
    void HandOver(TWorker& self);

    TIMBufferPtr AliceBuffer;
    TLogSink& Log;
    TIMAliceOptions Options;
    std::shared_ptr<TAIEngine> Engine;
    std::mutex EngineLock;  // one input at a time through the engine

    mutable std::mutex StateLock;  // the workers' shared state below
    std::condition_variable_any QueueFree;
    bool QueueTaken = false;  // a worker consumes the queue
    std::size_t Idle = 0;     // workers waiting to take it
    // The batch the queue's holder works through; handed on with the queue.
    std::vector<TIMTransmitPacketPtr> Batch;
    std::size_t Next = 0;
    std::unordered_map<const TUserInfo*, THeld> Held;
    std::size_t Waiting = 0;
    bool Refusing = false;  // past MaxWaiting: logged once per burst
    bool Stopping = false;
    std::list<std::jthread> Extra;  // workers started when one waited on a service
    std::jthread Thread;            // last: starts once everything above is built
};

// The reply line prefix.
inline constexpr const char* AliceReplyPrefix = "<b>Alice :</b>";

}  // namespace vesk
