// The parts of the debugger bridge module (tessaly.vexil.debugger.bridge) and what they share.
// bridge.cpp is the module: the command ids, the bridge's data, its link to the debugger and
// the one road by which a command reaches pydevd;
//   bridge_breakpoints.cpp  BreakpointRecord and the bridge's breakpoint operations
//   bridge_threads.cpp      thread control and stepping, the trace-loop hand-over, the scopes
//   bridge_wrappers.cpp     installing the hooks: the functions put in place of pydevd's
// Every pydevd name goes through vexil/utils/misc.h (vexil::pydevd), never straight to pydevd.
#pragma once

#include "common/calls.h"
#include "common/py.h"
#include "common/toolkit.h"

#include <pybind11/pybind11.h>

namespace bridge {
namespace py = pybind11;

inline constexpr const char* kModule = "tessaly.vexil.debugger.bridge";

// pydevd's published command ids.
inline constexpr long CMD_RUN = 101;
inline constexpr long CMD_THREAD_SUSPEND = 105;
inline constexpr long CMD_THREAD_RUN = 106;
inline constexpr long CMD_STEP_INTO = 107;
inline constexpr long CMD_STEP_OVER = 108;
inline constexpr long CMD_STEP_RETURN = 109;
inline constexpr long CMD_SET_BREAK = 111;
inline constexpr long CMD_REMOVE_BREAK = 112;
inline constexpr long CMD_EVALUATE_EXPRESSION = 113;
inline constexpr long CMD_RUN_TO_LINE = 118;
inline constexpr long CMD_SET_NEXT_STATEMENT = 127;

// The module's state, set by its body: immortal (tk::keep; a body that runs again sets them anew).
struct State {
    py::handle logger;          // the module's logger
    py::handle record_cls;      // BreakpointRecord
    py::handle not_found;       // BreakpointNotFoundError
};
State& state();

py::object logger();
// Runs `body`; an ordinary exception is logged at ERROR with its traceback under `what` and
// goes no further: what the wrappers do must never raise into pydevd's tracing or the thread.
template <class F>
void guarded(const char* what, F&& body) {
    tk::absorbing(body, [&](py::error_already_set&) {
        try {
            logger().attr("error")(py::str(what), py::arg("exc_info") = py::bool_(true));
        } catch (py::error_already_set&) {  // a log that fails loses the record, not the thread
        }
    });
}

// The bridge's debugger (None without one), the next sequence number, and the sending of one
// command to pydevd in the calling thread.
py::object debugger_of(py::handle self);
long next_seq(py::handle self);
void send(py::handle self, long cmd_id, py::handle text);
py::object non_pydevd_threads(py::handle self);

// The operations of the parts, bound on DebuggerBridge by the module body.
void define_breakpoints(py::module_& m, tk::RecordBuilder& bridge_class);
void define_threads(py::module_& m, tk::RecordBuilder& bridge_class);
void define_wrappers(py::module_& m, tk::RecordBuilder& bridge_class);
// The records' class, made by define_breakpoints before the bridge class.
py::object make_record_class(py::module_& m);

}  // namespace bridge
