// Stopping a frame's thread in the debugger: the debugger is made to trace the frame, a stop is
// requested, and at the frame's next traced line the thread itself stops in the debugger's wait
// loop (the frame manager's line hook calls suspend_thread in that thread).
//
// suspend_requested is the hand-over between the side that asks (any thread) and the frame's own
// thread; the only order relied on is that suspend sets it before it waits and suspend_thread
// clears it before the thread stops, so one request stops the thread once.
#include "common/py.h"
#include "common/toolkit.h"
#include "vexil/frames/frame_manager_parts.h"
#include "vexil/report_sanitizer.h"
#include "vexil/source_analysis/source_analysis.h"
#include "vexil/support/support.h"
#include "vexil/utils/misc.h"

#include <string>

namespace py = pybind11;

namespace frames {
namespace {

// pydevd's global debugger, None without one (a run under the stub-debugger switch).
py::object pydevd_debugger() { return vexil::pydevd::global_debugger(); }

// The frame and its callers traced by the debugger, whose skip caches (which would let it pass
// over the frame's code) are emptied; the bridge marks the frame's function and every function
// and class in it as holding breakpoints, when it offers to.
void suspension_set_trace(py::object self) {
    py::object debugger = pydevd_debugger();
    if (debugger.is_none()) return;
    vexil::pydevd::trace_frame_and_callers(debugger, self.attr(tk::name("py_obj")), self.attr(tk::name("thread")));
    vexil::pydevd::clear_skip_caches(debugger);
    py::object mark = py::getattr(self.attr(tk::name("debugger")), "mark_frame_skip_cache", py::none());
    if (mark.is_none()) return;
    py::object symbol = self.attr(tk::name("symbol"));
    mark(symbol);
    py::object container = vexil::source_analysis::source_symbols("SourceContainer");
    for (py::handle inner : symbol.attr("iter_symbols")())
        if (tk::is_instance(inner, container)) mark(inner);
}

// Waits until the debugger holds the frame's thread: 50 tries 0.1 s apart, then FrameTimeoutError
// with the request withdrawn.
void suspension_run_with_wait(py::object self) {
    py::object thread = self.attr(tk::name("thread"));
    py::object held = py::cpp_function([thread]() { return vexil::pydevd::is_suspended(thread); }, py::name("held"));
    py::object withdraw = py::cpp_function([self]() { self.attr("suspend_requested") = py::bool_(false); },
                                           py::name("withdraw"));
    try {
        vexil::support::wait_until(50, 0.1, held, withdraw, true);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TimeoutError)) throw;
        raise_timeout();
    }
}

void suspension_suspend(py::object self, py::object wait) {
    py::object name = vexil::report_sanitizer::sanitizer().attr("sanitize_dotted_name")(self.attr("fullname"));
    self.attr(tk::name("logger")).attr("info")(py::str("Suspending frame \"{}\"").format(name));
    self.attr("set_trace")();
    self.attr("suspend_requested") = py::bool_(true);
    if (tk::truthy(wait)) suspension_run_with_wait(self);
}

// In the frame's own thread, at a traced line of the frame: stops there when a stop was asked.
void suspension_suspend_thread(py::object self) {
    if (!tk::truthy(self.attr(tk::name("suspend_requested")))) return;
    self.attr("suspend_requested") = py::bool_(false);
    py::object debugger = pydevd_debugger();
    if (debugger.is_none()) return;
    if (tk::truthy(logger().attr("debug_on")())) self.attr(tk::name("logger")).attr("debug")("Suspending thread");
    vexil::pydevd::stop_at_line(debugger, self.attr(tk::name("thread")), self.attr(tk::name("py_obj")), CMD_SET_BREAK);
}

}  // namespace

void define_suspension(tk::RecordBuilder& b) {
    b.def("set_trace", &suspension_set_trace);
    b.def("run_with_wait", &suspension_run_with_wait);
    b.def("suspend", &suspension_suspend, py::arg("wait") = false);
    b.def("suspend_thread", &suspension_suspend_thread);
}

}  // namespace frames
