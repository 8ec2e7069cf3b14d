// The public C++ header of the general helpers (the utils package), for the other modules of the
// core library: the path tests that recognise the engine's and the debugger's files (hot paths),
// the immediate end of the process (utils.misc) and the guard of engine threads (utils.threads).
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

namespace vexil::misc {

// The text of a path object or a string (os.fspath, then str).
std::string path_text(pybind11::handle path);

// True when the file lies inside the engine's own package folders (the product package, the
// core package and the fast package). Pseudo-file names such as "<string>" are never inside.
bool is_engine_file(std::string_view file);

// True when one whole component of the path is "pydev" or "pydevd".
bool is_pydev_file(std::string_view file);

// The last component of a path as pathlib gives it (trailing separators ignored).
std::string_view last_component(std::string_view file);

// Ending the process at once. Every immediate end of the process goes through exit_now; the
// other library reaches it through the Python names that use it (exit_with_code, the user-code
// guard).

// sys.stdout and sys.stderr (and the streams the interpreter started with) flushed, their
// errors ignored; a pending Python error is kept.
void flush_standard_streams();

// The exit status the interpreter gives a SystemExit whose code reaches the top: none is 0, an
// integer is itself, anything else gives 1 and, with `report`, is written to sys.stderr.
int exit_status(pybind11::handle code, bool report);

// Adds a step that exit_with_code runs before the process ends (after the status is known,
// before the end is logged). For modules above this one that must hear of the end: the test
// probe. Hooks stay for the process.
void add_run_end_hook(pybind11::object hook);

// Flushes the standard streams, then ends the process with os._exit(status): no exit handlers
// or clean-up of any thread run. Returns only when os._exit has been replaced (a test double).
void exit_now(int status);

// The collector and the objects of the engine's start-up (misc_heap.cpp). The run command pauses
// the collector while the engine starts and, just before the program's first line, freezes every
// object made so far and resumes the collector (paused or not, the state before the pause comes
// back; a pause not yet ended by then ends with resume_collector). Every walk of the engine over
// the heap (gc.get_referrers) calls thaw_heap first: after it the collector sees all objects again.
void pause_collector_for_start_up();
void resume_collector();
void freeze_start_up_heap();
void thaw_heap();

}  // namespace vexil::misc

namespace vexil::threads {

// The scope every ManagedThread runs its target in: `make_guard()` returns a new context manager
// for each run (the reloader guard of the errors module, which sits above the helpers; the
// package body installs it before any module of the library runs). Kept for the process.
void set_target_guard(pybind11::object make_guard);

}  // namespace vexil::threads
