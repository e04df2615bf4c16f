#include "conversation/f_IMPlugin.hpp"

#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <string.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "vesk/plugin.h"

namespace vesk {
namespace {

// ---- crash reporting: everything the signal handler needs is prepared outside it.

// The log's line prefix ("[0]yyyy-mm-dd hh:nn.ss ") and its file, refreshed once a second by
// the watchers; two copies so the handler never reads one being written.
struct TCrashText {
    char Prefix[64] = {};
    char LogFile[4096] = {};
};
TCrashText CrashText[2];
std::atomic<int> CrashTextIndex{0};
std::mutex CrashTextLock;

void RefreshCrashText(const TLogSink& log) {
    const std::string file = log.FileName();
    if (file.empty()) return;
    const std::string prefix = log.LinePrefix();
    std::lock_guard guard(CrashTextLock);
    TCrashText& next = CrashText[1 - CrashTextIndex.load()];
    std::snprintf(next.Prefix, sizeof next.Prefix, "%s", prefix.c_str());
    std::snprintf(next.LogFile, sizeof next.LogFile, "%s", file.c_str());
    CrashTextIndex = 1 - CrashTextIndex.load();
}

// The plug-in call this thread is in, if any.
struct TActiveCall {
    const char* Path;
    const char* Entry;
};
// Per thread, because a fault is handled on the thread that caused it: a crash elsewhere in the
// service finds null here and is not blamed on the plug-in.
thread_local const TActiveCall* ActiveCall = nullptr;

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
struct sigaction PreviousActions[std::size(kFatalSignals)];

// The code of each loaded plug-in, so a crash on a thread of its own is still laid at its door.
struct TModuleRange {
    std::atomic<std::uintptr_t> Begin{0}, End{0};
    std::atomic<const char*> Path{nullptr};
};
TModuleRange ModuleRanges[8];

// The instruction the signal stopped at.
std::uintptr_t FaultingAddress(void* context) {
    const auto* uc = static_cast<const ucontext_t*>(context);
    if (!uc) return 0;
#if defined(__x86_64__)
    return static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
    return static_cast<std::uintptr_t>(uc->uc_mcontext.pc);
#else
    return 0;
#endif
}

const char* ModuleAt(std::uintptr_t address) {
    if (address == 0) return nullptr;
    for (const TModuleRange& range : ModuleRanges) {
        const char* path = range.Path.load();
        if (path && address >= range.Begin.load() && address < range.End.load()) return path;
    }
    return nullptr;
}

// The range of the loaded object that holds address.
bool RangeOf(const void* address, std::uintptr_t& begin, std::uintptr_t& end) {
    struct TSearch {
        std::uintptr_t Address, Begin = 0, End = 0;
    } search{reinterpret_cast<std::uintptr_t>(address)};
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) {
            auto& s = *static_cast<TSearch*>(data);
            std::uintptr_t lo = UINTPTR_MAX, hi = 0;
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const auto& ph = info->dlpi_phdr[i];
                if (ph.p_type != PT_LOAD) continue;
                lo = std::min<std::uintptr_t>(lo, info->dlpi_addr + ph.p_vaddr);
                hi = std::max<std::uintptr_t>(hi, info->dlpi_addr + ph.p_vaddr + ph.p_memsz);
            }
            if (s.Address < lo || s.Address >= hi) return 0;
            s.Begin = lo;
            s.End = hi;
            return 1;
        },
        &search);
    begin = search.Begin;
    end = search.End;
    return end > begin;
}

// Bounded copy without allocation, fit for the signal handler. One byte is kept for the
// terminator, so a 2048-byte line holds at most 2047 characters and the rest is cut.
void Append(char* line, std::size_t size, std::size_t& used, const char* text) {
    while (*text && used + 1 < size) line[used++] = *text++;
    line[used] = 0;
}

void WriteAll(int fd, const char* text, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, text, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text += n;
        size -= static_cast<std::size_t>(n);
    }
}

void OnFatalSignal(int sig, siginfo_t* info, void* context) {
    std::size_t slot = 0;
    while (slot < std::size(kFatalSignals) && kFatalSignals[slot] != sig) ++slot;
    const TActiveCall* call = ActiveCall;
    // Not in a call from here: a thread the plug-in started, crashing in the plug-in's code.
    const TActiveCall own{ModuleAt(FaultingAddress(context)), "a thread of its own"};
    if (!call && own.Path) call = &own;
    if (call) {
        const TCrashText& text = CrashText[CrashTextIndex.load()];
        const char* name = sigabbrev_np(sig);
        char message[2048];
        std::size_t used = 0;
        for (const char* part :
             {"Plug-in ", call->Path, " crashed in ", call->Entry, " (SIG", name ? name : "?",
              "); the service stops so that it is started again"})
            Append(message, sizeof message, used, part);
        if (text.LogFile[0]) {
            const int fd = ::open(text.LogFile, O_WRONLY | O_APPEND | O_CLOEXEC);
            if (fd >= 0) {
                WriteAll(fd, text.Prefix, ::strlen(text.Prefix));
                WriteAll(fd, message, used);
                WriteAll(fd, "\r\n", 2);
                ::close(fd);
            }
        }
        WriteAll(STDERR_FILENO, "vesk: ", 6);
        WriteAll(STDERR_FILENO, message, used);
        WriteAll(STDERR_FILENO, "\n", 1);
    } else if (slot < std::size(kFatalSignals)) {
        // Not ours: whoever handled it before (a sanitizer, the default) does.
        const struct sigaction& previous = PreviousActions[slot];
        if (previous.sa_flags & SA_SIGINFO) {
            if (previous.sa_sigaction) return previous.sa_sigaction(sig, info, context);
        } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
            return previous.sa_handler(sig);
        }
    }
    // Die of the signal itself, so the exit looks like the crash it is (core, systemd).
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

struct sigaction CrashAction() {
    struct sigaction action {};
    action.sa_sigaction = OnFatalSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    return action;
}

void InstallCrashHandlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        const struct sigaction action = CrashAction();
        for (std::size_t i = 0; i < std::size(kFatalSignals); ++i)
            ::sigaction(kFatalSignals[i], &action, &PreviousActions[i]);
    });
}

// A plug-in that set a handler of its own (or the default) for a fatal signal gets ours back,
// so its crash is still told.
void KeepCrashHandlers() {
    static const struct sigaction action = CrashAction();
    for (std::size_t i = 0; i < std::size(kFatalSignals); ++i) {
        struct sigaction current {};
        if (::sigaction(kFatalSignals[i], nullptr, &current) != 0) continue;
        if ((current.sa_flags & SA_SIGINFO) && current.sa_sigaction == OnFatalSignal) continue;
        ::sigaction(kFatalSignals[i], &action, nullptr);
    }
}

// A stack for the handler on the calling thread, so a plug-in that overflows its stack is still
// reported. Kept when the thread already has one (a sanitizer's).
class TAltStack {
  public:
    TAltStack() {
        stack_t current{};
        if (::sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return;
        Memory = std::make_unique<char[]>(kSize);
        stack_t stack{};
        stack.ss_sp = Memory.get();
        stack.ss_size = kSize;
        if (::sigaltstack(&stack, nullptr) != 0) Memory.reset();
    }
    ~TAltStack() {
        if (!Memory) return;
        stack_t off{};
        // Switched off first: Memory is freed after this body, and the kernel must not keep a
        // pointer to it.
        off.ss_flags = SS_DISABLE;
        ::sigaltstack(&off, nullptr);
    }
    TAltStack(const TAltStack&) = delete;
    TAltStack& operator=(const TAltStack&) = delete;

  private:
    static constexpr std::size_t kSize = 64 * 1024;
    std::unique_ptr<char[]> Memory;
};

// HostData of a record view: the live message.
TIMContactInfo& Live(const VeskRecord* record) {
    return *static_cast<TIMContactInfo*>(record->HostData);
}

// The module sees null for an empty text. The pointer leads into the record's own string and lasts
// until that string changes.
const char* TextOrNull(const std::string& s) {
    return s.empty() ? nullptr : s.c_str();
}

// The callbacks are entered from C code: nothing may escape them.
size_t HostParamCount(const VeskRecord* record) {
    return record ? Live(record).ListParam.size() : 0;
}

const char* HostParamItem(const VeskRecord* record, size_t index) {
    if (!record || index >= Live(record).ListParam.size()) return nullptr;
    return Live(record).ListParam[index].c_str();
}

size_t HostAnswerCount(const VeskRecord* record) {
    return record ? Live(record).Answers.size() : 0;
}

// The pointer is good until the next HostAddAnswer, since a growing vector may move its strings.
const char* HostAnswerItem(const VeskRecord* record, size_t index) {
    if (!record || index >= Live(record).Answers.size()) return nullptr;
    return Live(record).Answers[index].c_str();
}

int HostAddAnswer(VeskRecord* record, const char* line) {
    if (!record || !line) return 1;
    try {
        Live(record).Answers.emplace_back(line);
        return 0;
    } catch (...) {
        return 1;
    }
}

const VeskHost kHost = {HostParamCount, HostParamItem, HostAnswerCount, HostAnswerItem,
                        HostAddAnswer};

std::int64_t SteadyNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// Marks one call into the module for the signal handler and the hang watcher.
class TIMPlugin::TCall {
  public:
    TCall(TIMPlugin& plugin, const char* entry) : Plugin(plugin), Note{plugin.Path.c_str(), entry} {
        thread_local TAltStack stack;
        Plugin.HangLogged.store(false, std::memory_order_relaxed);
        Plugin.CallEntry.store(entry, std::memory_order_relaxed);
        Plugin.CallStarted.store(SteadyNanoseconds(), std::memory_order_release);
        ActiveCall = &Note;
    }
    ~TCall() {
        ActiveCall = nullptr;
        // Not after Process: a look costs a system call per message; the watch looks four
        // times a second.
        if (Note.Entry != std::string_view("Process")) KeepCrashHandlers();
        const std::int64_t started = Plugin.CallStarted.exchange(0, std::memory_order_acq_rel);
        if (Plugin.HangLogged.load(std::memory_order_relaxed)) {
            Plugin.HangLogged = false;
            Plugin.Log.Log("Plug-in " + Plugin.Path + " returned from " + Note.Entry + " after " +
                               std::to_string((SteadyNanoseconds() - started) / 1000000000) + " s",
                           TLogSeverity::Error);
        }
    }
    TCall(const TCall&) = delete;
    TCall& operator=(const TCall&) = delete;

  private:
    TIMPlugin& Plugin;
    TActiveCall Note;
};

std::string TIMPlugin::ModulePath(const std::string& home) {
    return home + "plugin/plugin.so";
}

bool TIMPlugin::Present(const std::string& home) {
    if (home.empty()) return false;
    std::error_code ec;
    return std::filesystem::exists(ModulePath(home), ec);
}

TIMPlugin::TIMPlugin(const std::string& home, TLogSink& log, std::chrono::milliseconds hangLimit)
    : Path(ModulePath(home)), Log(log), HangLimit(hangLimit) {
    const std::string& path = Path;
    if (!Present(home)) return;  // running without a plug-in is normal

    // Its constructors run while it loads: a crash there names it too.
    InstallCrashHandlers();
    RefreshCrashText(Log);
    std::unique_ptr<TLoadDll> module;
    {
        const TActiveCall loading{Path.c_str(), "its constructor"};
        ActiveCall = &loading;
        module = std::make_unique<TLoadDll>(path, TLoadDll::TSource::PrivateCopy);
        ActiveCall = nullptr;
        KeepCrashHandlers();
    }
    if (!module->Loaded()) {
        Log.Log("Error in loading Plugin ! " + module->Error(), TLogSeverity::Error);
        return;
    }
    // The version comes first: nothing else of a module built for another layout is trusted.
    const auto* version =
        static_cast<const std::uint32_t*>(module->GetProc("VeskPluginAbiVersion"));
    if (!version) {
        Log.Log("Error in loading Plugin ! " + path + " does not export VeskPluginAbiVersion",
                TLogSeverity::Error);
        return;
    }
    if (*version != VESK_PLUGIN_ABI_VERSION) {
        Log.Log("Error in loading Plugin ! " + path + " was built for plug-in ABI version " +
                    std::to_string(*version) + ", this host speaks version " +
                    std::to_string(VESK_PLUGIN_ABI_VERSION),
                TLogSeverity::Error);
        return;
    }
    InitialEntry = reinterpret_cast<VeskInitialFn>(module->GetProc("Initial"));
    ProcessEntry = reinterpret_cast<VeskProcessFn>(module->GetProc("Process"));
    FinalEntry = reinterpret_cast<VeskFinalFn>(module->GetProc("Final"));
    Module = std::move(module);
    std::uintptr_t begin = 0, end = 0;
    if (RangeOf(version, begin, end)) {
        for (std::size_t i = 0; i < std::size(ModuleRanges); ++i) {
            TModuleRange& range = ModuleRanges[i];
            const char* none = nullptr;
            if (!range.Path.compare_exchange_strong(none, "")) continue;  // taken
            range.Begin = begin;
            range.End = end;
            range.Path = Path.c_str();
            RangeSlot = static_cast<int>(i);
            break;
        }
        if (RangeSlot < 0)
            Log.Log("Plugin " + Path +
                        ": more plug-ins are loaded than crashes can be told for; "
                        "a crash on a thread of its own will not name it",
                    TLogSeverity::Warning);
    }
    Watcher = std::jthread([this](std::stop_token stop) { WatchCalls(stop); });
}

TIMPlugin::~TIMPlugin() {
    Watcher = {};  // stopped and joined before the module goes
    if (RangeSlot >= 0) {
        TModuleRange& range = ModuleRanges[RangeSlot];
        range.Path = "";
        range.Begin = range.End = 0;
        range.Path = nullptr;
    }
    InitialEntry = nullptr;
    ProcessEntry = nullptr;
    FinalEntry = nullptr;
}

void TIMPlugin::WatchCalls(std::stop_token stop) {
    std::unique_lock lock(WatchLock);
    while (!WatchWake.wait_for(lock, stop, std::chrono::milliseconds(250), [] { return false; })) {
        if (stop.stop_requested()) return;
        RefreshCrashText(Log);
        KeepCrashHandlers();
        const std::int64_t started = CallStarted.load(std::memory_order_acquire);
        if (started == 0 || HangLogged.load()) continue;
        const auto running = std::chrono::nanoseconds(SteadyNanoseconds() - started);
        if (running < HangLimit) continue;
        const char* entry = CallEntry.load();
        // The call may have ended meanwhile; then it was not hung after all.
        if (CallStarted.load() != started) continue;
        HangLogged = true;
        Log.Log(
            "Plug-in " + Path + " has not returned from " + (entry ? entry : "?") + " for " +
                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(running).count()) +
                " s; the other senders' messages go on without it until it returns",
            TLogSeverity::Error);
    }
}

bool TIMPlugin::CallInitial(const std::string& home) {
    if (!InitialEntry) return false;
    TCall call(*this, "Initial");
    try {
        return InitialEntry(home.c_str()) == 0;
    } catch (...) {
        return false;
    }
}

// The view lives in this stack frame and points into record, so the module must not keep it after
// Process returns. Of its fields just Time, DoNotSend and IsAlice are copied back; answers reach
// the record directly through the host callbacks.
bool TIMPlugin::CallProcess(TIMContactInfo& record) {
    if (!ProcessEntry) return false;
    VeskRecord view{};
    view.Host = &kHost;
    view.HostData = &record;
    view.UserID = TextOrNull(record.UserID);
    view.HWNDApp = record.HWNDApp;
    view.RobotID = TextOrNull(record.RobotID);
    view.RAWInstantMessage = TextOrNull(record.RAWInstantMessage);
    view.MessageText = TextOrNull(record.MessageText);
    view.Introduce = static_cast<std::uint8_t>(record.Introduce);
    view.Owner = TextOrNull(record.Owner);
    view.Provider = record.Provider;
    view.Flags = record.Flags;
    view.Time = static_cast<std::int32_t>(record.Time);
    view.Status = TextOrNull(record.Status);
    view.DoNotSend = record.DoNotSend ? 1 : 0;
    view.IsAlice = record.IsAlice ? 1 : 0;
    bool ok = false;
    try {
        TCall call(*this, "Process");
        ok = ProcessEntry(&view) == 0;
    } catch (...) {
        ok = false;
    }
    // What the plug-in changed before a failure still takes effect.
    record.Time = static_cast<std::uint32_t>(view.Time);
    record.DoNotSend = view.DoNotSend != 0;
    record.IsAlice = view.IsAlice != 0;
    return ok;
}

// Final has no result, so true means that it returned without throwing.
bool TIMPlugin::CallFinal() {
    if (!FinalEntry) return false;
    TCall call(*this, "Final");
    try {
        FinalEntry();
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace vesk
