#include "conversation/f_IMProcess.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <utility>

#include "conversation/PersianDate.hpp"
#include "storage/TextCase.hpp"

namespace vesk {
namespace {

const char* const kDateTimeFormat = "yyyy/mm/dd hh:nn:ss";

void SetAnswer(TIMContactInfo& record, std::string line) {
    record.Answers.clear();
    record.Answers.push_back(std::move(line));
}

bool IsOwner(const TIMContactInfo& record) {
    return (record.Flags & cfOwner) != 0;
}

// The packet ends its trip through the dispatcher on its connection's send queue.
void Reply(TIMTransmitPacketPtr packet) {
    if (packet && packet->ReplyBuffer) packet->ReplyBuffer->Push(std::move(packet));
}

// UTC plus an offset in minutes, refused when it leaves the years 1 to 9999.
TDateTime ShiftMinutes(TDateTime utc, long long minutes) {
    // The unit is days, so minutes are divided by 1440: +210 minutes add about 0.1458. last is the
    // start of the year 10000 and itself refused, and the negated test also refuses a NaN.
    static const TDateTime first = *TryEncodeDate(1, 1, 1);
    static const TDateTime last = *TryEncodeDate(9999, 12, 31) + 1;
    const TDateTime result = utc + static_cast<double>(minutes) / 1440.0;
    if (!(result >= first && result < last)) throw std::out_of_range("Time out of range");
    return result;
}

// The lane of a record: its sender, or the timer ticks of its robot (marked by a leading \x01,
// which no user id has).
std::string LaneOf(const TIMContactInfo& record) {
    if (record.UserID.empty()) return "\x01" + record.RobotID;
    return record.UserKey.empty() ? Utf8Fold(record.UserID) : record.UserKey;
}

// A built-in command the intake thread may answer: all but the plug-in's, which belongs to the
// thread that calls the plug-in.
bool IsPromptCommand(const TIMContactInfo& record) {
    // Judges by the leading slash alone, so unknown commands pass too; ProcessCommand turns them
    // down and the record is then queued. /plugin is kept out because it waits for PluginLock,
    // which a slow plug-in call may hold, and that would stall the intake.
    const TStringList& words = record.ListParam;
    return !words.empty() && !words[0].empty() && words[0][0] == '/' &&
           Utf8Lower(words[0]) != "/plugin";
}

}  // namespace

// Leaves the plug-in when it goes.
class TIMProcess::TPluginTurn {
  public:
    explicit TPluginTurn(TIMProcess& process) : Process(process) {}
    ~TPluginTurn() { Process.LeavePlugin(); }
    TPluginTurn(const TPluginTurn&) = delete;
    TPluginTurn& operator=(const TPluginTurn&) = delete;

  private:
    TIMProcess& Process;
};

TIMProcess::TIMProcess(TIMBufferPtr dispatchBuffer, TIMBufferPtr aliceBuffer,
                       TIMBufferPtr serviceBuffer, std::unique_ptr<TIMScript> script,
                       TBroadcastStarter broadcastStarter, TLogSink& log, TIMProcessOptions options)
    : DispatchBuffer(std::move(dispatchBuffer)),
      AliceBuffer(std::move(aliceBuffer)),
      ServiceBuffer(std::move(serviceBuffer)),
      Script(std::move(script)),
      BroadcastStarter(std::move(broadcastStarter)),
      Log(log),
      Options(std::move(options)),
      Home(Options.Home),
      Plugin(std::make_unique<TIMPlugin>(Home, Log, Options.PluginHangLimit)),
      Lanes(Options.QueueLimit, Options.OverlapAfter, Log,
            std::max<std::size_t>(1, Options.Workers)),
      LiveWorkers(std::max<std::size_t>(1, Options.Workers)) {
    // The first worker has the plug-in for its Initial from the start.
    PluginBusy = true;
    PluginBusySince = std::chrono::steady_clock::now();
    if (!DispatchBuffer) throw std::invalid_argument("The dispatcher needs its queue");
    ScriptTicks = Script && Script->WantsTimerRecords();
    const std::size_t workers = LiveWorkers;
    LaneWorkers.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i)
        LaneWorkers.emplace_back(
            [this, first = i == 0](std::stop_token stop) { ExecuteLanes(stop, first); });
    Worker = std::jthread([this](std::stop_token stop) { Execute(stop); });
}

TIMProcess::~TIMProcess() {
    Stop();
}

// Stop is requested of all threads before the first join, so they wind down together. A second
// call finds nothing joinable and returns at once.
void TIMProcess::Stop() {
    Worker.request_stop();
    for (auto& worker : LaneWorkers) worker.request_stop();
    if (Worker.joinable()) Worker.join();
    for (auto& worker : LaneWorkers)
        if (worker.joinable()) worker.join();
}

// Waits for the lane workers until the deadline; joining the intake comes first and is not covered
// by it. True means no worker is left to wait for. After false the detached workers still use this
// object, so it must outlive them.
bool TIMProcess::StopBefore(std::chrono::steady_clock::time_point deadline) {
    Worker.request_stop();
    for (auto& worker : LaneWorkers) worker.request_stop();
    if (Worker.joinable()) Worker.join();  // the intake never runs operator code
    if (std::none_of(LaneWorkers.begin(), LaneWorkers.end(),
                     [](const std::jthread& worker) { return worker.joinable(); }))
        return true;
    std::unique_lock guard(EndLock);
    if (!Ended.wait_until(guard, deadline, [this] { return HasEnded; })) {
        for (auto& worker : LaneWorkers)
            if (worker.joinable()) worker.detach();
        return false;
    }
    guard.unlock();
    for (auto& worker : LaneWorkers)
        if (worker.joinable()) worker.join();
    return true;
}

// Each word is followed by a space before the trim: "/send bob hi there" with first 2 collects "hi
// there " there. A first past the end collects nothing.
std::string TIMProcess::JoinParams(const TStringList& words, std::size_t first) {
    std::string text;
    for (std::size_t i = first; i < words.size(); ++i) {
        text += words[i];
        text += ' ';
    }
    return std::string(TrimControl(text));
}

void TIMProcess::Execute(std::stop_token stop) {
    std::vector<TIMTransmitPacketPtr> batch;  // reused: no allocation per wake-up
    while (!stop.stop_requested()) {
        batch.clear();
        // Everything waiting is taken at once: a busy queue costs no wake-up per record.
        if (DispatchBuffer->WaitTakeAll(stop, batch) == 0) break;  // asked to stop, or closed
        for (TIMTransmitPacketPtr& packet : batch) Take(std::move(packet));
    }
}

void TIMProcess::Take(TIMTransmitPacketPtr packet) {
    try {
        Intake(std::move(packet));
    } catch (const std::exception& e) {
        Log.Log(std::string("Error in dispatcher: ") + e.what(), TLogSeverity::Error);
    } catch (...) {
        Log.Log("Error in dispatcher: unknown failure", TLogSeverity::Error);
    }
}

void TIMProcess::ExecuteLanes(std::stop_token stop, bool first) {
    if (first) {
        // Initial comes before any other plug-in call: the plug-in is this worker's from the
        // start, and the others wait for it (no longer than its hang limit).
        try {
            InitPlugin();
        } catch (const std::exception& e) {
            Log.Log(std::string("Error in Plugin initialisation: ") + e.what(),
                    TLogSeverity::Error);
        }
        PluginStarting = false;
        LeavePlugin();
    }
    while (!stop.stop_requested()) {
        std::string lane;
        TIMTransmitPacketPtr packet = Lanes.WaitPop(stop, lane);
        if (!packet) break;  // asked to stop
        if (ReloadPending) ApplyReload();
        Handle(std::move(packet), lane);
        Lanes.Done(lane);
    }
    if (--LiveWorkers != 0) return;
    try {
        if (EnterPlugin()) {  // a hung plug-in gets no Final
            TPluginTurn turn(*this);
            FinalPlugin();
        }
    } catch (const std::exception& e) {
        Log.Log(std::string("Error in Plugin finalisation: ") + e.what(), TLogSeverity::Error);
    }
    std::lock_guard guard(EndLock);
    HasEnded = true;
    Ended.notify_all();
}

// The returned reference keeps the script alive for a whole run, even when ApplyReload swaps in
// another meanwhile.
std::shared_ptr<TIMScript> TIMProcess::CurrentScript() {
    std::lock_guard guard(ScriptLock);
    return Script;
}

bool TIMProcess::EnterPlugin() {
    std::unique_lock guard(PluginLock);
    while (PluginBusy) {
        const auto hung = PluginBusySince + Options.PluginHangLimit;
        if (std::chrono::steady_clock::now() >= hung) return false;
        PluginFree.wait_until(guard, hung);
    }
    PluginBusy = true;
    PluginBusySince = std::chrono::steady_clock::now();
    return true;
}

void TIMProcess::LeavePlugin() {
    {
        std::lock_guard guard(PluginLock);
        PluginBusy = false;
    }
    PluginFree.notify_one();
}

void TIMProcess::TellOperator(const std::string& line) {
    Log.Log(line, TLogSeverity::Error);
    if (!LogToStderr()) TellStderr(kLogError, line);
}

bool TIMProcess::NobodyWantsTimer() const {
    if (IsSuspended) return true;  // nothing would run for it
    if (!PluginNotReady || PluginStarting) return false;
    return !ScriptTicks.load(std::memory_order_relaxed);
}

bool TIMProcess::AnswerAtOnce(TIMTransmitPacketPtr& packet) {
    if (!packet || !packet->ContactInfo) return false;
    const TIMContactInfo& record = *packet->ContactInfo;
    if (record.Kind != mkMessage || (record.Flags & cfTimer) != 0 || !IsPromptCommand(record))
        return false;
    // A sender blocked for a slow run gets no answer: the intake knows whom.
    if (BlockedCount.load(std::memory_order_relaxed) != 0 && !IsOwner(record)) return false;
    return PromptCommand(packet) != prNotCommand;
}

std::uint8_t TIMProcess::PromptCommand(TIMTransmitPacketPtr& packet) {
    try {
        return ProcessCommand(packet);
    } catch (const std::exception& e) {
        Log.Log(std::string("Error in dispatcher: ") + e.what(), TLogSeverity::Error);
    } catch (...) {
        Log.Log("Error in dispatcher: unknown failure", TLogSeverity::Error);
    }
    return prAnswered;  // what the command had answered before it failed goes out
}

void TIMProcess::Intake(TIMTransmitPacketPtr packet) {
    if (!packet || !packet->ContactInfo) return;
    TIMContactInfo& record = *packet->ContactInfo;
    const bool owner = IsOwner(record);
    if (record.Kind == mkProtocol) {
        // Login steps and keep-alives never wait; a record for a user waits behind that user's.
        if (record.UserID.empty()) return Reply(std::move(packet));
        const std::string lane = LaneOf(record);
        if (Lanes.Idle(lane)) return Reply(std::move(packet));
        Lanes.Push(lane, std::move(packet), owner);
        return;
    }
    if (record.Kind != mkMessage) return;  // no connection makes other kinds: dropped
    const std::string lane = LaneOf(record);
    // Idle robots tick every second each: a tick that nothing runs for goes straight back.
    if ((record.Flags & cfTimer) != 0 && NobodyWantsTimer() && Lanes.Idle(lane))
        return Reply(std::move(packet));
    if (!owner && !record.UserID.empty() && SlowSenderBlocked(lane)) return;  // no answer
    if (IsPromptCommand(record) && Lanes.Idle(lane)) {
        const std::uint8_t result = PromptCommand(packet);
        if (result == prToService) return;
        if (result == prAnswered) return Reply(std::move(packet));
    }
    Lanes.Push(lane, std::move(packet), owner);
}

bool TIMProcess::SlowSenderBlocked(const std::string& lane) {
    if (BlockedCount.load(std::memory_order_relaxed) == 0) return false;  // the usual case
    std::lock_guard guard(BlockedLock);
    auto it = Blocked.find(lane);
    if (it == Blocked.end()) return false;
    if (std::chrono::steady_clock::now() < it->second) return true;
    Blocked.erase(it);
    BlockedCount = Blocked.size();
    return false;
}

void TIMProcess::BlockSlowSender(const std::string& lane, const TIMContactInfo& record) {
    if (IsOwner(record) || record.UserID.empty() || Options.SlowSenderBlock.count() == 0) return;
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard guard(BlockedLock);
        if (Blocked.size() >= 1024)
            std::erase_if(Blocked, [&](const auto& entry) { return entry.second <= now; });
        Blocked[lane] = now + Options.SlowSenderBlock;
        BlockedCount = Blocked.size();
    }
    const std::size_t dropped = Lanes.DropLane(lane);
    Log.Log("User : " + record.UserID + " blocked for " +
                std::to_string(Options.SlowSenderBlock.count()) +
                " s: the script ran to its time limit on their message" +
                (dropped ? "; " + std::to_string(dropped) + " waiting messages dropped" : ""),
            TLogSeverity::Error);
}

std::chrono::steady_clock::duration TIMProcess::BusyFor() const {
    return Lanes.BusyFor();
}

void TIMProcess::Handle(TIMTransmitPacketPtr packet, const std::string& lane) {
    if (!packet || !packet->ContactInfo) return;
    try {
        TIMContactInfo& record = *packet->ContactInfo;
        if (record.Kind == mkProtocol) {
            Reply(std::move(packet));
            return;
        }
        if (record.Kind != mkMessage) return;  // no connection makes other kinds: dropped

        const std::uint8_t result = ProcessCommand(packet);
        if (result == prToService) return;
        if (result == prNotCommand && !IsSuspended) {
            const auto started = std::chrono::steady_clock::now();
            const std::shared_ptr<TIMScript> script = CurrentScript();
            if (script && ((record.Flags & cfTimer) == 0 || script->WantsTimerRecords())) {
                RunScript(*script, *packet);
                ScriptTicks.store(script->WantsTimerRecords(), std::memory_order_relaxed);
            }
            CallPlugin(*packet);
            if (Options.SlowRun.count() > 0 &&
                std::chrono::steady_clock::now() - started >= Options.SlowRun)
                BlockSlowSender(lane, record);
            if (record.IsAlice && AliceBuffer) {
                AliceBuffer->Push(std::move(packet));
                return;
            }
        }
    } catch (const std::exception& e) {
        Log.Log(std::string("Error in dispatcher: ") + e.what(), TLogSeverity::Error);
    } catch (...) {
        Log.Log("Error in dispatcher: unknown failure", TLogSeverity::Error);
    }
    // Answered, ordinary text while suspended, or a failed handler: back to the connection.
    try {
        Reply(std::move(packet));
    } catch (...) {
        Log.Log("Error in dispatcher: a record could not be returned", TLogSeverity::Error);
    }
}

// Takes the packet by reference because /service moves it away: after prToService it is gone,
// after the other results the caller still owns it and must pass it on.
std::uint8_t TIMProcess::ProcessCommand(TIMTransmitPacketPtr& packet) {
    TIMContactInfo& record = *packet->ContactInfo;
    const TStringList& words = record.ListParam;
    if (words.empty()) return prNotCommand;
    const std::string& first = words[0];
    if (first.empty() || first[0] != '/') return prNotCommand;  // the common case: plain text
    const std::string cmd = Utf8Lower(first);

    // While suspended these three count as no command; the owner commands below still work, or
    // /resume could not end the suspension.
    if (!IsSuspended) {
        if (cmd == "/date") {
            CmdDate(record);
            return prAnswered;
        }
        if (cmd == "/service") {
            if (!ServiceBuffer) return prAnswered;
            ServiceBuffer->Push(std::move(packet));
            return prToService;
        }
        if (cmd == "/time") {
            CmdTime(record);
            return prAnswered;
        }
    }
    // An owner command from anyone else is ordinary text and goes on to the script and the
    // plug-in.
    if (!IsOwner(record)) return prNotCommand;
    if (cmd == "/broadcast") {
        if (words.size() >= 2 && BroadcastStarter)
            BroadcastStarter(packet->ReplyBuffer, JoinParams(words, 1), record.Owner,
                             record.RobotID, record.Provider);
        return prAnswered;
    }
    if (cmd == "/uptime") {
        CmdUptime(record);
    } else if (cmd == "/suspend") {
        CmdSuspend(record);
    } else if (cmd == "/resume") {
        CmdResume(record);
    } else if (cmd == "/send") {
        CmdSend(record);
    } else if (cmd == "/status") {
        CmdStatus(record);
    } else if (cmd == "/plugin") {
        CmdPlugin(record);
    } else {
        return prNotCommand;
    }
    return prAnswered;
}

void TIMProcess::RunScript(TIMScript& script, TIMTransmitPacket& packet) {
    try {
        script.RunScript(packet);
    } catch (const std::exception& e) {
        // The script host reports its own errors; this is what slipped past it.
        Log.Log(std::string("Error in Script ! ") + e.what(), TLogSeverity::Error);
        if (IsOwner(*packet.ContactInfo))
            packet.ContactInfo->Answers.push_back("*** An error has occurred in the python script");
    } catch (...) {
        Log.Log("Error in Script !", TLogSeverity::Error);
        if (IsOwner(*packet.ContactInfo))
            packet.ContactInfo->Answers.push_back("*** An error has occurred in the python script");
    }
}

// Leaves the request for a worker, which carries it out between records. A null script reloads the
// plug-in alone and keeps a script still pending; a new script replaces a pending one.
void TIMProcess::Reload(std::unique_ptr<TIMScript> script) {
    {
        std::lock_guard guard(ReloadLock);
        if (script) PendingScript = std::move(script);
        ReloadPending = true;
    }
    // An empty packet, first in turn, wakes a worker; it is dropped after the reload.
    Lanes.Push("\x02", std::make_unique<TIMTransmitPacket>(), true);
}

void TIMProcess::ApplyReload() {
    std::unique_ptr<TIMScript> script;
    {
        std::lock_guard guard(ReloadLock);
        if (!ReloadPending) return;  // another worker took it
        script = std::move(PendingScript);
        ReloadPending = false;
    }
    if (script) {
        std::shared_ptr<TIMScript> old;  // released here unless a run still holds it
        {
            std::lock_guard guard(ScriptLock);
            old = std::exchange(Script, std::move(script));
            ScriptTicks = Script->WantsTimerRecords();
        }
        Log.Log("Script reloaded", TLogSeverity::Event);
    }
    const std::string path = TIMPlugin::ModulePath(Home);
    if (!EnterPlugin()) {
        TellOperator("Plugin not reloaded, the old one stays: " + path +
                     " has not returned from a call");
        return;
    }
    TPluginTurn turn(*this);
    try {
        // The new module is loaded beside the old one (each from its own copy); one that does
        // not load leaves the old one in place, and one whose Initial fails gives the old one
        // its Initial again.
        auto fresh = std::make_unique<TIMPlugin>(Home, Log, Options.PluginHangLimit);
        if (!fresh->Loaded() && TIMPlugin::Present(Home)) {
            TellOperator("Plugin not reloaded, the old one stays: " + path + " does not load");
            return;
        }
        const bool wasReady = !PluginNotReady;
        FinalPlugin();
        std::swap(Plugin, fresh);
        InitPlugin();
        if (Plugin->Loaded() && Plugin->HasInitial() && PluginNotReady) {
            std::swap(Plugin, fresh);
            if (wasReady) InitPlugin();
            TellOperator("Plugin not reloaded, the old one stays: the Initial of " + path +
                         " failed");
            return;
        }
        if (Plugin->Loaded()) Log.Log("Plugin reloaded", TLogSeverity::Event);
    } catch (const std::exception& e) {
        Log.Log(std::string("Error in Plugin reload: ") + e.what(), TLogSeverity::Error);
    }
}

// The caller holds PluginLock. Not ready is set first, so a missing or failing Initial keeps
// records away from the plug-in.
void TIMProcess::InitPlugin() {
    PluginNotReady = true;
    if (!Plugin || !Plugin->HasInitial()) return;
    if (!Plugin->CallInitial(Home)) return;  // stays not ready; not logged
    PluginNotReady = false;
    // /uptime counts from here, so a successful reload or /plugin init starts it anew.
    StartTime = DateTimeNow();
}

// The caller holds PluginLock. Final is called just for a module that has Initial, and afterwards
// records pass the plug-in by until InitPlugin succeeds.
void TIMProcess::FinalPlugin() {
    if (Plugin && Plugin->Loaded() && Plugin->HasInitial()) Plugin->CallFinal();
    PluginNotReady = true;
}

void TIMProcess::CallPlugin(TIMTransmitPacket& packet) {
    if (PluginNotReady && !PluginStarting) return;  // no plug-in: no lock
    // While a call of another sender is past its limit, this message goes on without it.
    if (!EnterPlugin()) return;
    TPluginTurn turn(*this);
    if (PluginNotReady) return;
    TIMContactInfo& record = *packet.ContactInfo;
    if (!Plugin->CallProcess(record) && IsOwner(record))
        record.Answers.push_back("*** An error has occurred in the Plug-in");
}

namespace {

// A short date changes once a day and /date is asked far more often: each thread keeps the
// text of the last day it wrote.
std::string ShortDateText(TDateTime d) {
    thread_local std::string format, text;
    thread_local double day = -1;
    std::string current = ShortDateFormat();
    const double today = std::floor(d);
    if (today != day || current != format) {
        text = FormatDateTime(current, d);
        format = std::move(current);
        day = today;
    }
    return text;
}

}  // namespace

void TIMProcess::CmdDate(TIMContactInfo& record) {
    const TStringList& words = record.ListParam;
    TDateTime d = DateTimeNow();
    record.Answers.clear();
    const std::string sub = words.size() >= 2 ? Utf8Lower(words[1]) : std::string();
    const std::string arg = words.size() >= 3 ? Utf8Lower(words[2]) : std::string();
    const auto hint = [] { return "Please use the format : " + ShortDateFormat(); };
    if (sub == "gs") {
        if (!arg.empty()) {
            if (auto parsed = TryParseShortDate(arg))
                d = *parsed;
            else
                record.Answers.push_back(hint());
        }
        record.Answers.push_back("Solar : " + SolarDateText(d));
    } else if (sub == "sg" || sub.empty()) {
        if (!arg.empty()) {
            try {
                d = SolarTextToDate(arg);
            } catch (const std::exception&) {
                record.Answers.push_back(hint());
            }
        }
        record.Answers.push_back("Gregorian : " + ShortDateText(d));
    }
}

void TIMProcess::CmdTime(TIMContactInfo& record) {
    const TStringList& words = record.ListParam;
    try {
        // Only the clock that the answer shows is read.
        if (words.size() < 2) {
            record.Answers.push_back("Server Time : " +
                                     FormatDateTime(kDateTimeFormat, DateTimeNow()));
            return;
        }
        const std::string& arg = words[1];
        // Two kinds of refusal: a foreign character gets the format hint, while allowed characters
        // that do not parse, such as +3 without a colon, throw and get the answer at the end.
        if (arg.find_first_not_of("+-0123456789:") != std::string::npos) {
            record.Answers.push_back("Please use the format : /time [+/-Hour:Minute]");
            record.Answers.push_back("For example : /Time +03:30 ");
            return;
        }
        const size_t colon = arg.find(':');
        if (colon == std::string::npos) throw std::invalid_argument("no colon");
        // The sign is read from the text and holds for hours and minutes alike; llabs drops the
        // one parsed with the hours. -03:30 gives -(3 * 60 + 30) = -210 minutes, and -00:30 gives
        // -30, where the hours alone would have lost the sign.
        const long long sign = arg[0] == '-' ? -1 : 1;
        const long long hours = StrToInt(std::string_view(arg).substr(0, colon));
        const long long minutes = StrToInt(std::string_view(arg).substr(colon + 1));
        const long long offset = sign * (std::llabs(hours) * 60 + minutes);
        record.Answers.push_back(
            "Date & Time (" + arg +
            ") : " + FormatDateTime(kDateTimeFormat, ShiftMinutes(DateTimeNowUtc(), offset)));
    } catch (const std::exception&) {
        record.Answers.push_back("What are you doing ?!");
    }
}

void TIMProcess::CmdPlugin(TIMContactInfo& record) {
    if (!EnterPlugin()) {  // hung in a call: it takes nothing now
        SetAnswer(record, "OK , plugin is not ready.");
        return;
    }
    TPluginTurn turn(*this);
    SetAnswer(record, PluginNotReady ? "OK , plugin is not ready." : "OK , Plugin is ready.");
    if (record.ListParam.size() < 2) return;
    const std::string sub = Utf8Lower(record.ListParam[1]);
    if (sub == "init") {
        InitPlugin();
        SetAnswer(record, "Ok , plugin is initialized.");
    } else if (sub == "final") {
        FinalPlugin();
        SetAnswer(record, "Ok , plugin is finalized.");
    }
}

void TIMProcess::CmdSend(TIMContactInfo& record) {
    if (record.ListParam.size() < 3) return;
    // The robot would answer its own message, and that answer again, without end.
    if (Utf8SameText(record.ListParam[1], record.RobotID)) {
        SetAnswer(record, "A robot cannot send to itself.");
        return;
    }
    // The command record itself becomes the outgoing message: the target replaces the sender and
    // the text is its one answer.
    record.UserID = record.ListParam[1];
    record.OwnerSend = true;
    SetAnswer(record, "<OWENER> " + JoinParams(record.ListParam, 2));
}

void TIMProcess::CmdStatus(TIMContactInfo& record) {
    if (record.ListParam.size() < 2) return;
    record.Status = JoinParams(record.ListParam, 1);
    SetAnswer(record, "OK , Status changed.");
}

void TIMProcess::CmdSuspend(TIMContactInfo& record) {
    // From now on ordinary text and timer ticks go back without reaching script or plug-in.
    IsSuspended = true;
    SetAnswer(record, "Vesk is suspended");
}

void TIMProcess::CmdResume(TIMContactInfo& record) {
    IsSuspended = false;
    SetAnswer(record, "Vesk is resume");
}

void TIMProcess::CmdUptime(TIMContactInfo& record) {
    const TDateTime since = StartTime;
    SetAnswer(record, UptimeText(std::llround((DateTimeNow() - since) * 86400.0)));
}

std::string UptimeText(long long seconds) {
    seconds = std::max(0LL, seconds);
    const std::string clock =
        FormatDateTime("hh:nn.ss", static_cast<double>(seconds % 86400) / 86400.0);
    const long long days = seconds / 86400;
    if (days == 0) return clock;
    return std::to_string(days) + (days == 1 ? " day " : " days ") + clock;
}

}  // namespace vesk
