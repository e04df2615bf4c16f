#include "scripting/PythonRuntime.hpp"

#include <pybind11/embed.h>

#include <filesystem>
#include <mutex>

namespace py = pybind11;

namespace vesk {

void EnsurePythonInterpreter() {
    static std::once_flag started;
    std::call_once(started, [] {
        if (Py_IsInitialized()) return;  // the embedding program started it itself
        // Naming our own executable lets CPython find the standard library from its build
        // prefix instead of whatever "python3" comes first on PATH.
        std::error_code ec;
        const std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
        const char* argv[] = {self.c_str()};
        PyConfig config;
        // The isolated preset leaves the process locale alone; the environment is still read.
        PyConfig_InitIsolatedConfig(&config);
        config.isolated = 0;
        config.use_environment = 1;
        config.install_signal_handlers = 0;  // SIGINT and SIGTERM belong to the host
        py::initialize_interpreter(&config, ec ? 0 : 1, ec ? nullptr : argv, false);
        // Runs that overlap (a slow one beside quick ones) take turns every millisecond rather
        // than every five, so a quick run waits less behind looping ones; a run alone is not
        // interrupted at all.
        PyRun_SimpleString("import sys\nsys.setswitchinterval(0.001)\n");
        // The interpreter stays for the whole process; the GIL is free until a script runs.
        PyEval_SaveThread();
    });
}

namespace {

bool InterpreterAlive() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsInitialized() && !Py_IsFinalizing();
#else
    return Py_IsInitialized() && !_Py_IsFinalizing();
#endif
}

class TThreadState {
  public:
    TThreadState() {
        if (PyGILState_GetThisThreadState()) return;  // the thread already has one for good
        PyGILState_Ensure();
        State = PyEval_SaveThread();
    }
    ~TThreadState() {
        if (!State || !InterpreterAlive()) return;
        PyEval_RestoreThread(State);
        PyGILState_Release(PyGILState_UNLOCKED);  // the last reference: clears the state
    }
    TThreadState(const TThreadState&) = delete;
    TThreadState& operator=(const TThreadState&) = delete;

  private:
    PyThreadState* State = nullptr;
};

}  // namespace

void KeepPythonThreadState() {
    thread_local TThreadState state;
}

std::string FoldLines(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\r' || c == '\n') {
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            out += " | ";
        } else {
            out += c;
        }
    }
    while (out.size() >= 3 && out.compare(out.size() - 3, 3, " | ") == 0)
        out.resize(out.size() - 3);
    return out;
}

namespace {

bool IsQuietExit(PyObject* type, PyObject* value) {
    if (!PyErr_GivenExceptionMatches(type, PyExc_SystemExit)) return false;
    py::object code = py::reinterpret_steal<py::object>(PyObject_GetAttrString(value, "code"));
    if (!code) {
        PyErr_Clear();
        return false;
    }
    if (code.is_none()) return true;
    return PyLong_Check(code.ptr()) && PyLong_AsLong(code.ptr()) == 0;
}

std::string DescribeError(PyObject* type, PyObject* value, PyObject* traceback) {
    try {
        py::object lines =
            py::module_::import("traceback")
                .attr("format_exception")(py::handle(type), py::handle(value),
                                          py::handle(traceback ? traceback : Py_None));
        return FoldLines(py::str("").attr("join")(lines).cast<std::string>());
    } catch (const std::exception&) {
        // Formatting failed (a broken __str__, say): name the exception type at least.
    }
    try {
        return py::str(py::handle(type).attr("__name__")).cast<std::string>() + ": " +
               py::str(py::handle(value)).cast<std::string>();
    } catch (const std::exception&) {
        PyErr_Clear();
        return "unknown Python error";
    }
}

}  // namespace

std::string TakePythonError() {
    PyObject* rawType = nullptr;
    PyObject* rawValue = nullptr;
    PyObject* rawTraceback = nullptr;
    PyErr_Fetch(&rawType, &rawValue, &rawTraceback);
    if (!rawType) return {};
    PyErr_NormalizeException(&rawType, &rawValue, &rawTraceback);
    py::object type = py::reinterpret_steal<py::object>(rawType);
    py::object value = py::reinterpret_steal<py::object>(rawValue);
    py::object traceback = py::reinterpret_steal<py::object>(rawTraceback);
    if (value && traceback) PyException_SetTraceback(value.ptr(), traceback.ptr());
    if (IsQuietExit(type.ptr(), value ? value.ptr() : Py_None)) return {};
    std::string text = DescribeError(type.ptr(), value ? value.ptr() : Py_None, traceback.ptr());
    return text.empty() ? std::string("unknown Python error") : text;
}

}  // namespace vesk
