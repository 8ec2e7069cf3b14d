// The parts of the frame guard module (tessaly.vexil.frames.frame_guard) and what they share.
// frame_guard.cpp is the module: the FrameGuard record, its set-up, the module start hook and the
// names injected into user code;
//   frame_guard_contexts.cpp    the frame contexts (sync and async), mementos, ignoring_thread
//   frame_guard_entry_line.cpp  the user frame's line while its context's entry runs (no pybind11)
//   frame_guard_exceptions.cpp  the exception interception, its acceptance, the debugger hooks
//   frame_guard_marks.cpp       FrameMarks: the no-reload regions and the root assign targets
#pragma once

#include "common/calls.h"
#include "common/py.h"
#include "common/toolkit.h"

#include <pybind11/pybind11.h>

namespace frame_guard {
namespace py = pybind11;

inline constexpr const char* kModule = "tessaly.vexil.frames.frame_guard";

// The module's state, set by its body: immortal (a body that runs again sets it anew).
struct State {
    py::handle logger;     // the module's logger
    py::handle mode_enum;  // ErrorHandlingMode
};
State& state();
py::object logger();

// A field of the guard, read from its own dictionary (borrowed; null when absent). The guard's
// entry points read its fields at every call, so a field set anew is seen at once.
PyObject* field(PyObject* guard, const char* name);
PyObject* field(PyObject* guard, py::handle name);  // `name` interned: for the entry points' every call

// The frame manager's line profiler of the guard, or null when there is none (borrowed).
PyObject* line_profiler(PyObject* guard);

// The user frame of an entry point: the frame of the instrumented code that called it (a C++
// entry point has no frame of its own). New reference; None when called from no frame.
py::object calling_frame();

// Whether the calling thread is one of the engine's own (asked once per thread).
bool in_engine_thread();

// Whether a debugger is the developer's stub debugger (it holds no breakpoints and suspends nothing).
bool is_stub_debugger(PyObject* debugger);

// Whether the guard's debugger has a line breakpoint in `path` between the lines, of the
// function `name` ("None" for module level): false at once for the developer's stub debugger.
bool has_breakpoint(PyObject* guard, py::handle path, py::handle first_line, py::handle last_line, py::handle name);
// The same question put to a debugger already read from the guard (not the stub debugger).
bool debugger_has_breakpoint(PyObject* debugger, py::handle path, py::handle first_line, py::handle last_line,
                             py::handle name);

// The context entry points, installed by the set-up: `frame_context` and `async_frame_context`
// as callables bound to the guard; `ignoring_thread`, `add_mementos`, `add_mementos_async` as
// methods of the class.
py::object make_frame_context(py::object guard, bool async);
void define_contexts(tk::RecordBuilder& guard_class);
void define_exceptions(tk::RecordBuilder& guard_class);
py::object make_frame_marks_class(py::module_& m);

}  // namespace frame_guard
