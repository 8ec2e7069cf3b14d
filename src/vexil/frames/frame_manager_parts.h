// The parts of the frame manager module (tessaly.vexil.frames.frame_manager) and what they share.
// frame_manager.cpp is the module: its exception types, the two classes and their bindings;
//   frame_manager_record.cpp      ReloadableFrame: creation, identity, accessors, state tests,
//                                 the frame's last line and its locals
//   frame_manager_lookups.cpp     the frame's source symbol, its callers, its breakpoints and
//                                 the hand-over of a user error raised in it
//   frame_manager_suspension.cpp  stopping the frame's thread in the debugger (tracing the frame,
//                                 the stop request and the stop itself)
//   frame_manager_restart.cpp     moving the frame: restart, jump to a line, step back to it, drop
//   frame_manager_registry.cpp    FrameManager: the records of every thread's running frames
//   frame_manager_ended.cpp       whether a Python frame has ended (reads the interpreter's frame)
#pragma once

#include "common/py.h"
#include "common/toolkit.h"

#include <pybind11/pybind11.h>

namespace frames {
namespace py = pybind11;

inline constexpr const char* kModeLocal = "__qz_mode__";
inline constexpr const char* kStaleMode = "Stale";
inline constexpr const char* kMementosLocal = "__mementos__";
inline constexpr const char* kModuleName = "<module>";
inline constexpr long CMD_SET_BREAK = 111;

// The module's state, set by its body: immortal (tk::keep; a body that runs again sets them anew).
struct State {
    py::handle logger;         // the module's logger
    py::handle frame_error;    // FrameError
    py::handle timeout_error;  // FrameTimeoutError
    py::handle record_cls;     // ReloadableFrame
    py::handle manager_cls;    // FrameManager
};
State& state();
py::object logger();

// The ReloadableFrame class, made by its first use.
py::object record_class();

// Whether the frame has ended: it returned or raised out (or, for a generator's or coroutine's
// frame, the generator finished). A frame that runs or a suspended generator's frame has not.
// Anything that is not a frame has not ended.
bool frame_object_has_ended(PyObject* frame);  // frame_manager_ended.cpp, built without pybind11
inline bool frame_has_ended(py::handle frame) { return frame_object_has_ended(frame.ptr()); }

// The bound `__exit__` (`__aexit__`) methods of the `with` (`async with`) blocks that a running frame stands in (not the
// engine's own frame context), innermost first, while its thread stands in a trace event of it.
int frame_object_with_exits(PyObject* frame, PyObject** out, int capacity);  // frame_manager_exits.cpp, without pybind11

// Instrumented code holds the mode local's name among its constants.
bool is_reloadable_code(py::handle code);

// The record's source symbol of a Python frame (FrameError when none); the same for a code
// object in a given module's source model; the source model of a code's file (the registry's
// error when it holds none); whether a record is a module body's.
py::object find_symbol(py::handle frame);
py::object symbol_in(py::handle module_symbol, py::handle code);
py::object module_symbol_of(py::handle code);
bool is_module_frame(py::handle record);

// A record's back frame (the nearest instrumented caller's record, or None).
py::object back_frame(py::object self, bool skip_stale);
bool is_stale(py::handle record);

// Raises FrameError / FrameTimeoutError with a text.
[[noreturn]] void raise_frame_error(const std::string& text);
[[noreturn]] void raise_timeout();

// The source symbol of a code as the manager's cache knows it for the file's current model.
py::object cached_symbol(py::handle manager, py::handle module_symbol, py::handle code);

// The operations of the parts, bound on their classes by the module body.
void define_record(tk::RecordBuilder& b);
void define_lookups(tk::RecordBuilder& b);
void define_suspension(tk::RecordBuilder& b);
void define_restart(tk::RecordBuilder& b);
void define_manager(tk::RecordBuilder& b);

}  // namespace frames
