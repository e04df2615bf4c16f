#include "scripting/f_IMPythonScript.hpp"

#include <pybind11/embed.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "core/f_VeskDefines.hpp"
#include "scripting/PythonModule.hpp"
#include "scripting/PythonRuntime.hpp"
#include "storage/Metrics.hpp"

namespace py = pybind11;

namespace vesk {

namespace {

const char* const ScriptErrorLine = "*** An error has occurred in the python script";
// The top-level name by which a script declines timer records.
const char* const TimerTicksName = "VeskTimerTicks";

struct TFileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

// Reads the whole file; on failure returns false with the reason and whatever was read.
bool ReadWholeFile(const std::filesystem::path& fileName, std::string& text, std::string& reason) {
    std::unique_ptr<std::FILE, TFileCloser> file(std::fopen(fileName.c_str(), "rb"));
    if (!file) {
        reason = std::strerror(errno);
        return false;
    }
    char chunk[16384];
    std::size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof chunk, file.get())) > 0) text.append(chunk, got);
    if (std::ferror(file.get())) {
        reason = std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace

// Hidden like the pybind11 types it holds.
struct __attribute__((visibility("hidden"))) TIMPythonScript::TPythonState {
    // The record being run, shared with the variables; null between runs.
    TScriptBindingPtr Binding = std::make_shared<TScriptBinding>();
    py::dict Globals;
    py::object Code;           // null when the source did not compile
    std::string CompileError;  // the traceback of that failure, one line
    std::vector<std::pair<py::object, py::object>> Variables;  // name, variable object
    py::object TimerTicksKey;
    // The version of Globals once every variable was last found bound (0: not yet): a dict's
    // version changes with each change to it, so while it stays, nothing needs looking at.
    std::uint64_t BoundVersion = 0;

    std::uint64_t GlobalsVersion() const {
#if PY_VERSION_HEX < 0x030C0000
        return reinterpret_cast<PyDictObject*>(Globals.ptr())->ma_version_tag;
#else
        return 0;  // no version to go by: every run looks
#endif
    }
};

TIMPythonScript::TIMPythonScript(const std::filesystem::path& scriptFile, TLogSink& log)
    : Log(log) {
    std::string reason;
    if (!ReadWholeFile(scriptFile, Source, reason)) {
        ReadError = scriptFile.string() + ": " + reason;
        Log.Log("Error in loading Script ! " + ReadError, TLogSeverity::Error);
    }
    Prepare(scriptFile.string());
}

std::string TIMPythonScript::LoadError() const {
    if (!ReadError.empty()) return ReadError;
    return State ? State->CompileError : std::string();
}

TIMPythonScript::TIMPythonScript(std::string_view sourceText, std::string_view sourceName,
                                 TLogSink& log)
    : Log(log), Source(sourceText) {
    Prepare(std::string(sourceName));
}

void TIMPythonScript::Prepare(const std::string& sourceName) {
    EnsurePythonInterpreter();
    py::gil_scoped_acquire gil;
    // Built aside so that a failure half-way releases its Python objects while the GIL is held.
    auto state = std::make_unique<TPythonState>();
    ImportVeskModule();
    py::object fileName = py::reinterpret_steal<py::object>(PyUnicode_DecodeFSDefaultAndSize(
        sourceName.data(), static_cast<Py_ssize_t>(sourceName.size())));
    if (!fileName) throw py::error_already_set();
    // A fresh module namespace per host: the script runs as "__main__" and keeps its globals.
    py::module_ builtins = py::module_::import("builtins");
    state->Globals["__builtins__"] = builtins;
    state->Globals["__name__"] = "__main__";
    state->Globals["__file__"] = fileName;
    state->TimerTicksKey = py::str(TimerTicksName);
    for (const auto& [name, field] : ScriptVariableNames)
        state->Variables.emplace_back(py::str(name), MakeScriptVariable(state->Binding, field));
    try {
        // Compiling bytes honours a coding declaration and refuses NUL bytes with a clear error.
        state->Code = builtins.attr("compile")(py::bytes(Source), fileName, "exec", 0, true);
    } catch (py::error_already_set& error) {
        error.restore();
        state->CompileError = TakePythonError();
        if (state->CompileError.empty()) state->CompileError = "the script does not compile";
    }
    State = std::move(state);
}

TIMPythonScript::~TIMPythonScript() {
    if (!State) return;
    py::gil_scoped_acquire gil;
    // Functions defined by the script refer back to the globals; clearing breaks the cycle now.
    PyDict_Clear(State->Globals.ptr());
    State.reset();
}

void TIMPythonScript::RunScript(TIMTransmitPacket& packet) {
    TIMContactInfo* record = packet.ContactInfo.get();
    if (!record) return;
    struct TTurn {
        TIMPythonScript& Host;
        std::chrono::steady_clock::time_point Start = Host.EnterRun();
        ~TTurn() { Host.LeaveRun(Start); }
    } turn{*this};
    KeepPythonThreadState();
    std::string error;
    {
        py::gil_scoped_acquire gil;
        TActiveBinding active(*State->Binding, *record);
        if (!State->Code) {
            error = State->CompileError;
            Metrics().ScriptRun(false, true);
        } else {
            // The variables are put back each run, so a script that rebinds one of the names by
            // mistake still finds the variable on the next message.
            const std::uint64_t version = State->GlobalsVersion();
            if (version == 0 || version != State->BoundVersion) {
                for (const auto& [name, variable] : State->Variables) {
                    // Looking costs less than setting, and the name is nearly always still bound.
                    if (PyDict_GetItemWithError(State->Globals.ptr(), name.ptr()) == variable.ptr())
                        continue;
                    PyErr_Clear();
                    if (PyDict_SetItem(State->Globals.ptr(), name.ptr(), variable.ptr()) != 0)
                        PyErr_Clear();
                }
                State->BoundVersion = State->GlobalsVersion();
            }
            Deadline.Arm(TimeLimit);
            PyObject* result =
                PyEval_EvalCode(State->Code.ptr(), State->Globals.ptr(), State->Globals.ptr());
            const bool timedOut = Deadline.Disarm();
            Metrics().ScriptRun(timedOut, !result);
            if (result)
                Py_DECREF(result);
            else
                error = TakePythonError();
            // Read once the run's own error is taken: the look-up must start with none pending.
            PyObject* ticks =
                PyDict_GetItemWithError(State->Globals.ptr(), State->TimerTicksKey.ptr());
            if (!ticks && PyErr_Occurred()) PyErr_Clear();
            TimerRecords.store(ticks != Py_False, std::memory_order_relaxed);
            if (timedOut) {
                error = "timed out after " + std::to_string(TimeLimit.count()) + " ms" +
                        (error.empty() ? std::string() : ": " + error);
            }
        }
    }
    if (error.empty()) return;
    if (record->Flags & cfOwner) record->Answers.push_back(ScriptErrorLine);
    Log.Log("Error in Script ! " + error, TLogSeverity::Error);
}

std::chrono::steady_clock::time_point TIMPythonScript::EnterRun() {
    std::unique_lock guard(RunLock);
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (RunStarts.empty()) break;
        const auto newest = *std::max_element(RunStarts.begin(), RunStarts.end());
        if (now >= newest + OverlapAfter) break;
        RunEnded.wait_until(guard, newest + OverlapAfter);
    }
    RunStarts.push_back(std::chrono::steady_clock::now());
    return RunStarts.back();
}

void TIMPythonScript::LeaveRun(std::chrono::steady_clock::time_point start) {
    {
        std::lock_guard guard(RunLock);
        RunStarts.erase(std::find(RunStarts.begin(), RunStarts.end(), start));
    }
    RunEnded.notify_one();
}

}  // namespace vesk
