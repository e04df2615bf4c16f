#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "conversation/f_IMPlugin.hpp"
#include "core/f_IMBuffer.hpp"
#include "scripting/f_IMScript.hpp"
#include "storage/DateTime.hpp"

namespace vesk {

// Starts a broadcast of text to every user: the robot's send queue, the text, the robot's owner,
// the robot's id and its provider type. Called on the dispatcher thread; it must not block.
using TBroadcastStarter =
    std::function<void(TIMBufferPtr sendBuffer, const std::string& text, const std::string& owner,
                       const std::string& robotId, std::uint8_t provider)>;

// Results of ProcessCommand.
inline constexpr std::uint8_t prNotCommand = 0;
inline constexpr std::uint8_t prAnswered = 1;   // the packet goes back to its ReplyBuffer
inline constexpr std::uint8_t prToService = 2;  // the web service owns the packet now

// The dispatcher: one thread that takes every packet from DispatchBuffer, in order, and answers
// built-in commands, hands "/service" to the web service, or runs the script and the plug-in and
// passes the record on to the chat engine or back to its connection.
class TIMProcess {
  public:
    // Loads <home>plugin/plugin.so and starts the thread at once; the thread initialises the
    // plug-in before it takes the first packet. script may be null (no script); so may
    // broadcastStarter (broadcasts are then ignored).
    TIMProcess(TIMBufferPtr dispatchBuffer, TIMBufferPtr aliceBuffer, TIMBufferPtr serviceBuffer,
               std::unique_ptr<TIMScript> script, TBroadcastStarter broadcastStarter);
    // Stops and joins the thread (the plug-in's Final runs on it), then releases the plug-in
    // and the script.
    ~TIMProcess();
    TIMProcess(const TIMProcess&) = delete;
    TIMProcess& operator=(const TIMProcess&) = delete;

    // Asks the thread to end after the current packet and waits for it. Idempotent.
    void Stop();
    // Asks the thread to end after the current packet and waits for it until the deadline.
    // False when it is still busy then (operator code that does not return): the thread is left
    // to run on its own, and this object must then never be destroyed.
    bool StopBefore(std::chrono::steady_clock::time_point deadline);

    // Between two messages, the thread takes script (when not null) in place of its script and
    // loads the plug-in afresh (Final of the old one, Initial of the new one). Returns at once.
    void Reload(std::unique_ptr<TIMScript> script);

    // How long the thread has been on the packet in hand; zero while it waits for one.
    std::chrono::steady_clock::duration BusyFor() const;

    // The words from index first to the last, joined by single blanks.
    static std::string JoinParams(const TStringList& words, std::size_t first);

  private:
    void Execute(std::stop_token stop);
    // The whole route of one packet; nothing thrown here leaves it.
    void Handle(TIMTransmitPacketPtr packet);
    // prAnswered and prNotCommand leave the packet with the caller; prToService takes it.
    std::uint8_t ProcessCommand(TIMTransmitPacketPtr& packet);
    void RunScript(TIMTransmitPacket& packet);

    void ApplyReload();
    void InitPlugin();
    void FinalPlugin();
    void CallPlugin(TIMTransmitPacket& packet);

    void CmdDate(TIMContactInfo& record);
    void CmdTime(TIMContactInfo& record);
    void CmdPlugin(TIMContactInfo& record);
    void CmdSend(TIMContactInfo& record);
    void CmdStatus(TIMContactInfo& record);
    void CmdSuspend(TIMContactInfo& record);
    void CmdResume(TIMContactInfo& record);
    void CmdUptime(TIMContactInfo& record);

    TIMBufferPtr DispatchBuffer;
    TIMBufferPtr AliceBuffer;
    TIMBufferPtr ServiceBuffer;
    std::unique_ptr<TIMScript> Script;
    TBroadcastStarter BroadcastStarter;
    std::string Home;
    std::unique_ptr<TIMPlugin> Plugin;
    std::mutex ReloadLock;
    std::unique_ptr<TIMScript> PendingScript;  // under ReloadLock
    std::atomic<bool> ReloadPending{false};
    // When the packet in hand was taken (steady clock ticks); 0 while waiting.
    std::atomic<std::chrono::steady_clock::rep> BusySince{0};
    // Touched only by the dispatcher thread.
    bool PluginNotReady = true;
    bool IsSuspended = false;
    TDateTime StartTime = 0;
    std::mutex EndLock;
    std::condition_variable Ended;
    bool HasEnded = false;
    std::jthread Worker;  // last: it starts after everything above exists
};

}  // namespace vesk
