#pragma once

#include <string>

namespace vesk {

// Starts the embedded interpreter on first use and releases the GIL at once; every later caller
// takes the GIL (pybind11::gil_scoped_acquire) around its own Python work. The interpreter lives
// until the process ends: CPython cannot be restarted reliably once extension modules are loaded.
void EnsurePythonInterpreter();

// Gives the calling thread a Python thread state that lasts until the thread ends (call it
// without holding the GIL, after EnsurePythonInterpreter). Without it every GIL acquisition on a
// thread the interpreter does not know makes and clears a thread state, which costs far more than
// running a short script.
void KeepPythonThreadState();

// Takes the pending Python error (the GIL must be held) and returns its traceback as one line,
// line breaks folded to " | ". Returns an empty text when nothing is pending or when the error is
// a SystemExit without a failure code (a script that simply ends itself early).
std::string TakePythonError();

// The text with every line break (CR LF, LF or CR) replaced by " | " and trailing breaks dropped.
std::string FoldLines(const std::string& text);

}  // namespace vesk
