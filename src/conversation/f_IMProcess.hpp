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
#include <unordered_map>
#include <vector>

#include "conversation/f_IMPlugin.hpp"
#include "conversation/f_IMProcessLanes.hpp"
#include "core/f_IMBuffer.hpp"
#include "core/f_IMDispatchGate.hpp"
#include "scripting/f_IMScript.hpp"
#include "storage/DateTime.hpp"
#include "storage/Logger.hpp"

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

struct TIMProcessOptions {
    // The home: the plug-in is <Home>plugin/plugin.so and its Initial is given it; empty: no
    // plug-in.
    std::string Home{};
    // A plug-in call running longer than this is logged.
    std::chrono::milliseconds PluginHangLimit{5000};
    // Records waiting for the script and the plug-in, as a queue's QueueLimit; 0: no limit.
    std::size_t QueueLimit = 0;
    // A message whose script and plug-in run takes this long (the script's time limit) blocks
    // its sender for SlowSenderBlock; 0: never.
    std::chrono::milliseconds SlowRun{0};
    std::chrono::seconds SlowSenderBlock{0};
    // Threads that run the script and the plug-in. One does the work while runs are short; the
    // others step in for other senders once a run has taken OverlapAfter.
    std::size_t Workers = 4;
    std::chrono::milliseconds OverlapAfter{250};
};

// What "/uptime" answers for seconds: "hh:mm.ss", and the whole days before it past 24 hours
// ("2 days 03:15.07").
std::string UptimeText(long long seconds);

// The dispatcher. Its intake thread takes every packet waiting in DispatchBuffer at each wake-up,
// in order: it returns protocol records and answers built-in commands at once, hands "/service"
// to the web service, returns timer records that neither the script nor the plug-in wants, and
// puts what needs the script and the plug-in in its sender's lane. Worker threads run the script
// and the plug-in for the lanes in turn (the owner's first) and pass each record on to the chat
// engine or back to its connection. Normally one worker is busy at a time; while a run takes
// long (a script looping to its time limit), another worker serves the other senders, so a
// sender whose messages keep the script busy delays neither the commands nor the other senders
// by more than OverlapAfter, and each sender's records keep their order. Plug-in calls are made
// one at a time.
class TIMProcess : public TIMDispatchGate {
  public:
    // Loads the home's plug-in and starts the threads at once; the plug-in is initialised
    // before the first script run. script may be null (no script); so may broadcastStarter
    // (broadcasts are then ignored). Failures of the script, the plug-in and the commands are
    // told to log.
    TIMProcess(TIMBufferPtr dispatchBuffer, TIMBufferPtr aliceBuffer, TIMBufferPtr serviceBuffer,
               std::unique_ptr<TIMScript> script, TBroadcastStarter broadcastStarter, TLogSink& log,
               TIMProcessOptions options = {});
    // Stops and joins the threads (the plug-in's Final runs on the last worker to end), then
    // releases the plug-in and the script.
    ~TIMProcess() override;
    TIMProcess(const TIMProcess&) = delete;
    TIMProcess& operator=(const TIMProcess&) = delete;

    // Asks the threads to end after the current packet and waits for them. Idempotent.
    void Stop();
    // Asks the threads to end after the current packet and waits for them until the deadline.
    // False when one is still busy then (operator code that does not return): the workers are
    // left to run on their own, and this object must then never be destroyed.
    bool StopBefore(std::chrono::steady_clock::time_point deadline);

    // Between two messages, the workers take script (when not null) in place of their script
    // (runs in progress end with the old one) and the plug-in is loaded afresh (Final of the old
    // one, Initial of the new one). Returns at once.
    void Reload(std::unique_ptr<TIMScript> script);

    // For the connections' thread: whether timer ticks are wanted, the built-in commands
    // answered at once (all but "/plugin"; none of a sender blocked for a slow run), and the
    // intake's work done on that thread.
    bool WantsTimerRecords() const override { return !NobodyWantsTimer(); }
    bool AnswerAtOnce(TIMTransmitPacketPtr& packet) override;
    void Take(TIMTransmitPacketPtr packet) override;

    // How long the worker busy longest has been on its packet; zero while none is busy.
    std::chrono::steady_clock::duration BusyFor() const;

    // The words from index first to the last, joined by single blanks.
    static std::string JoinParams(const TStringList& words, std::size_t first);

  private:
    void Execute(std::stop_token stop);
    void ExecuteLanes(std::stop_token stop, bool first);
    std::shared_ptr<TIMScript> CurrentScript();
    // A timer record that would reach neither the script nor the plug-in.
    bool NobodyWantsTimer() const;
    // Takes the plug-in for one call (or a life-cycle step). Waits while another call runs (the
    // first worker's Initial among them), but no longer than that call may take: false when it
    // is past its hang limit, and the caller goes on without the plug-in.
    bool EnterPlugin();
    void LeavePlugin();
    class TPluginTurn;
    // A line for the operator about the plug-in: the log, and stderr when the log is not copied
    // there already.
    void TellOperator(const std::string& line);
    // Returns or answers the packet at once, or puts it in its sender's lane.
    void Intake(TIMTransmitPacketPtr packet);
    // The whole route of one packet; nothing thrown here leaves it.
    void Handle(TIMTransmitPacketPtr packet, const std::string& lane = {});
    // After a run as long as the script's limit: the sender is ignored for a while.
    void BlockSlowSender(const std::string& lane, const TIMContactInfo& record);
    bool SlowSenderBlocked(const std::string& lane);
    // prAnswered and prNotCommand leave the packet with the caller; prToService takes it.
    std::uint8_t ProcessCommand(TIMTransmitPacketPtr& packet);
    // ProcessCommand for the intake's commands, with a failure logged (and prAnswered).
    std::uint8_t PromptCommand(TIMTransmitPacketPtr& packet);
    void RunScript(TIMScript& script, TIMTransmitPacket& packet);

    void ApplyReload();
    // The plug-in's life cycle (the plug-in entered) and its calls (which enter it).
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
    std::mutex ScriptLock;
    std::shared_ptr<TIMScript> Script;     // under ScriptLock; each run holds its own reference
    std::atomic<bool> ScriptTicks{false};  // the script wants timer records, as its last run said
    TBroadcastStarter BroadcastStarter;
    TLogSink& Log;
    TIMProcessOptions Options;
    const std::string& Home;
    std::mutex PluginLock;                   // PluginBusy and PluginBusySince
    std::condition_variable PluginFree;      // a call ended
    std::atomic<bool> PluginStarting{true};  // until the first worker's Initial has returned
    bool PluginBusy = false;                 // a worker is in the plug-in
    std::chrono::steady_clock::time_point PluginBusySince;
    std::unique_ptr<TIMPlugin> Plugin;  // touched only by whoever entered the plug-in
    std::atomic<bool> PluginNotReady{true};
    std::mutex ReloadLock;
    std::unique_ptr<TIMScript> PendingScript;  // under ReloadLock
    std::atomic<bool> ReloadPending{false};
    TIMSenderLanes Lanes;
    // Senders ignored until then, by lane.
    std::mutex BlockedLock;
    std::unordered_map<std::string, std::chrono::steady_clock::time_point> Blocked;
    std::atomic<std::size_t> BlockedCount{0};  // Blocked.size(), read without the lock
    std::atomic<bool> IsSuspended{false};
    // The last successful plug-in start; the service's start while there was none.
    std::atomic<TDateTime> StartTime{ProcessStartTime()};
    std::mutex EndLock;
    std::condition_variable Ended;
    bool HasEnded = false;                  // every worker has ended
    std::atomic<std::size_t> LiveWorkers;   // the last one out calls the plug-in's Final
    std::vector<std::jthread> LaneWorkers;  // they start after everything above exists
    std::jthread Worker;                    // the intake; last
};

}  // namespace vesk
