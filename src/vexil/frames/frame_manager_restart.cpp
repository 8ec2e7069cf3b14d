// Moving a running frame while the debugger holds its thread: the restart (the frame sent to its
// reload handler with the restart mode set), the jump to a line, the step back to the frame when
// newer frames lie above it, and the drop of the frame (its caller set back to the call line).
//
// All of these run in an engine thread, never in the frame's own thread, which sits in the
// debugger's wait loop meanwhile. The frame's line is written by that thread itself, through the
// bridge's trace-loop hand-over: the interpreter accepts a new line only from a trace function
// of the thread, at a line event.
//
// A jump that fails leaves the frame as it was: the mode local written for it is taken out again,
// so the frame goes on with its old code and its dispatch is never reached by accident.
#include "common/calls.h"
#include "common/py.h"
#include "common/toolkit.h"
#include "vexil/frames/frame_manager_parts.h"
#include "vexil/report_sanitizer.h"
#include "vexil/support/support.h"
#include "vexil/utils/misc.h"

#include <string>
#include <vector>

namespace py = pybind11;

namespace frames {
namespace {

constexpr long CMD_THREAD_SUSPEND = 105;

py::object sanitizer() { return vexil::report_sanitizer::sanitizer(); }
py::object bridge_of(py::handle self) { return self.attr(tk::name("debugger")); }
py::object log_of(py::handle self) { return self.attr(tk::name("logger")); }
bool debug_on() { return tk::truthy(logger().attr("debug_on")()); }
void sleep_for(double seconds) { vexil::misc::sleep_seconds(py::float_(seconds)); }

py::list suspend_ids() {
    py::list ids;
    ids.append(py::int_(CMD_THREAD_SUSPEND));
    return ids;
}

// Runs `body` inside a scope, as a `with` statement does.
void within(py::object scope, const std::function<void()>& body) {
    tk::within(scope, [&] {
        body();
        return py::none();
    });
}

py::object same_record(py::handle a, py::handle b) {
    return py::bool_(py::reinterpret_borrow<py::object>(a).attr("py_obj").is(py::reinterpret_borrow<py::object>(b).attr("py_obj")));
}

// Waits for a condition; TimeoutError "Timeout waiting for condition" when it never holds.
void wait_for(long tries, double interval, std::function<bool()> condition) {
    py::object test = py::cpp_function([condition] { return condition(); }, py::name("condition"));
    vexil::support::wait_until(tries, interval, test, py::cpp_function([] {}), true);
}

void ensure_suspended(py::object self) {
    py::object manager = self.attr(tk::name("frame_manager"));
    py::object thread = self.attr(tk::name("thread"));
    py::object bridge = bridge_of(self);
    py::object top = manager.attr("top_frame")(thread, py::arg("skip_finished") = false);
    within(bridge.attr("suppress_commands")(suspend_ids()), [&] {
        within(bridge.attr("mark_engine_stepping")(thread), [&] {
            if (tk::truthy(same_record(top, self))) return;
            if (debug_on()) log_of(self).attr("debug")(py::str("Dropping finished frame \"{}\"").format(py::str(self)));
            bridge.attr("step_over")(thread);
            sleep_for(0.05);
            wait_for(50, 0.05, [manager, thread, self] {
                return tk::truthy(same_record(manager.attr("top_frame")(thread, py::arg("skip_finished") = false), self));
            });
        });
    });
}

// Runs the exits of the `with` blocks the frame stands in, innermost first, as a `return` from
// them would (no exception): in the frame's own thread, just before the jump that leaves them.
// The jump cannot wait, so an `async with` block's exit is run to its end at once: most (an
// asyncio lock's, a semaphore's) never wait; one that does is closed, and the user told. An exit
// that raises is told to the user; the others still run and the jump goes on.
void leave_with_blocks(py::handle self, py::handle frame) {
    constexpr int kMost = 64;
    PyObject* found[kMost];
    int count = frame_object_with_exits(frame.ptr(), found, kMost);
    std::vector<py::object> exits;
    for (int i = 0; i < count; ++i) exits.push_back(py::reinterpret_borrow<py::object>(found[i]));
    for (py::object& exit : exits) {
        try {
            py::object result = exit(py::none(), py::none(), py::none());
            if (!py::str(exit.attr("__name__")).equal(py::str("__aexit__"))) continue;
            try {
                result.attr("send")(py::none());
            } catch (py::error_already_set& e) {
                if (e.matches(PyExc_StopIteration)) continue;
                throw;
            }
            result.attr("close")();
            vexil::terminal::print_warning(py::str("The exit of an `async with` block in \"{}\" had to wait, which a restart "
                                                   "cannot do: it was stopped unfinished, and what it guards may stay taken")
                                               .format(self.attr("fullname")));
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            tk::HandledError handled(e.value());
            vexil::terminal::print_warning(py::str("The exit of a `with` block in \"{}\" raised as its frame left it for the "
                                                   "reload: {!r}").format(self.attr("fullname"), e.value()));
        }
    }
}

// `leave_blocks`: the jump leaves the frame's body (to its reload handler), and its `with`
// blocks are exited first: the interpreter's jump only pops their exits.
void jump(py::object self, py::object line, bool leave_blocks) {
    py::dict context;
    context["file"] = sanitizer().attr("sanitize_path")(self.attr("path"));
    context["frame_fullname"] = sanitizer().attr("sanitize_dotted_name")(self.attr("fullname"));
    py::object frame = self.attr(tk::name("py_obj"));
    py::object bridge = bridge_of(self);
    try {
        py::object trace = bridge.attr("debugger").attr("trace_dispatch");
        py::object move = py::cpp_function(
            [self, frame, line, trace, leave_blocks] {
                if (leave_blocks) leave_with_blocks(self, frame);
                frame.attr("f_lineno") = line;
                frame.attr("f_trace") = trace;
            },
            py::name("jump"));
        bridge.attr("run_in_trace_loop")(move, py::arg("thread") = self.attr(tk::name("thread")));
        self.attr("clear_trace")();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        py::dict data;
        data["jump_to_f_lineno"] = line;
        for (auto item : context) data[item.first] = item.second;
        logger().attr("error")("Couldn't jump", data);
        throw;
    }
}

void jump_to_line(py::object self, py::object line) { jump(self, line, false); }

// The mode local is written only once the thread is held; should the line not move, it is taken
// out again before the error leaves.
void jump_to_reload_handler(py::object self, py::object action) {
    self.attr("run_with_wait")();
    py::dict data;
    data["file"] = sanitizer().attr("sanitize_path")(self.attr("path"));
    data["frame_fullname"] = sanitizer().attr("sanitize_dotted_name")(self.attr("fullname"));
    data["last_f_lineno"] = self.attr("last_lineno_if_moved");
    data["jump_line_no"] = self.attr("handler_lineno");
    data["action"] = action.attr("name");
    log_of(self).attr("info")("Jumping to reload handler", data);
    py::dict mode;
    mode[kModeLocal] = action.attr("value");
    self.attr("update_locals")(mode);
    try {
        jump(self, self.attr("handler_lineno"), true);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        tk::HandledError handled(e.value());
        py::object frame = self.attr(tk::name("py_obj"));
        py::object locals = frame.attr("f_locals");
        if (locals.contains(kModeLocal)) {
            locals.attr("pop")(kModeLocal);
            vexil::frame_utils::write_back_locals(frame);  // unbinds the fast local too
        }
        throw;
    }
}

void restart(py::object self) {
    if (debug_on()) log_of(self).attr("debug")("Restarting frame");
    ensure_suspended(self);
    py::object testing = tk::module("tessaly.vexil.settings").attr("get_settings")().attr("testing");
    if (tk::truthy(py::getattr(testing, "fail_frame_reload", py::bool_(false))))
        tk::raise_py(PyExc_RuntimeError, "Frame Reload Error");
    py::object mode = state().record_cls.attr("FrameMode").attr("restart");
    jump_to_reload_handler(self, mode);
}

// The number of step-returns that leave a module body run by an import: one per frame of the
// import machinery and the engine between it and the instrumented frame that imports it.
long step_outs_of(py::object self) {
    long steps = 1;
    if (!is_module_frame(self)) return steps;
    py::object back = self.attr(tk::name("py_obj")).attr("f_back");
    if (back.is_none()) return steps;
    for (py::handle frame : vexil::frame_utils::iter_frames(back, true, false, false)) {
        if (is_reloadable_code(frame.attr("f_code"))) break;
        ++steps;
    }
    return steps;
}

// Whether the caller returns on its call line once the call has returned: no instruction after
// the call, on the straight way to the caller's return, starts another line. The caller then
// has no line event left at which the debugger could set it back (the interpreter moves a
// frame's line only at one), and a jump while the call still runs would leave the call's result
// on a stack that no longer expects it. A branch on the way may lead to another line: the drop
// is then tried.
bool call_line_ends_caller(py::object back) {
    py::object frame = back.attr(tk::name("py_obj"));
    long at = py::cast<long>(frame.attr("f_lasti"));
    long line = py::cast<long>(frame.attr("f_lineno"));
    for (py::handle instruction : tk::module("dis").attr("get_instructions")(frame.attr("f_code"))) {
        if (py::cast<long>(instruction.attr("offset")) <= at) continue;
        py::object lineno = instruction.attr("positions").attr("lineno");
        if (!lineno.is_none() && py::cast<long>(lineno) != line) return false;
        std::string op = py::str(instruction.attr("opname"));
        if (op == "RETURN_VALUE") return true;
        if (op.find("JUMP") != std::string::npos || op == "FOR_ITER" || op == "SEND" || op == "YIELD_VALUE") return false;
    }
    return false;
}

// A drop that cannot be carried out: the user is told, and the error leaves with the same text.
[[noreturn]] void refuse_drop(py::object back, py::object line, const std::string& text, const char* log_text) {
    py::dict data;
    data["back_frame"] = sanitizer().attr("sanitize_dotted_name")(back.attr("fullname"));
    data["line"] = line;
    logger().attr("warning")(log_text, data);
    vexil::terminal::print_warning(py::str(text));
    raise_frame_error(text);
}

// A drop that fails after its steps began leaves the thread suspended where the steps took it,
// a suspension the IDE was not told of (its message was withheld for the drop): it is told now,
// so that it shows the thread held and can resume it. Never raises: the drop's own error goes on.
void announce_held_thread(py::object bridge, py::object thread) {
    try {
        vexil::pydevd::announce_suspension(bridge.attr("debugger"), thread);
    } catch (py::error_already_set& e) {
        logger().attr("warning")("Could not tell the IDE of the thread's suspension after a failed drop",
                                 py::dict(py::arg("error") = py::str(e.value())));
    }
}

// The record attribute that holds the call line a failed drop could not set the caller back to.
constexpr const char* kPendingCallLine = "pending_call_line";

// A drop that fails once the dropped frame is in its reload handler hands the caller the
// frame's placeholder as the call's value (now, or when the thread goes on). The caller's record
// keeps the call line; at the caller's next line event the frame manager's line hook sets it back
// there (return_to_call_line), so the call runs again instead of the caller running on with the
// placeholder.
void keep_pending_call_line(py::object back, py::object line) { back.attr(kPendingCallLine) = line; }

// The caller that a drop of the frame could not set back (its call line returns), or None: a
// module body's frame and a frame whose caller goes on to another line can be dropped. A frame
// without an instrumented caller has none to go back to: `found_caller` turns false (the drop
// itself raises for it).
py::object caller_returning_on_call_line(py::object self, bool* found_caller = nullptr) {
    if (found_caller) *found_caller = true;
    if (is_module_frame(self)) return py::none();
    py::object caller = back_frame(self, false);
    while (!caller.is_none() && is_stale(caller)) caller = back_frame(caller, false);
    if (caller.is_none()) {
        if (!found_caller) self.attr("expect_back_frame")(false);  // raises
        *found_caller = false;
        return py::none();
    }
    return call_line_ends_caller(caller) ? caller : py::object(py::none());
}

bool can_be_dropped(py::object self) {
    bool found_caller = true;
    return caller_returning_on_call_line(self, &found_caller).is_none() && found_caller;
}

// Drops the frame: it returns through its reload handler (mode Drop), the caller steps past the
// rest of the call line and is set back to it, so the call runs again when the thread goes on.
// A caller that cannot be set back (its call line returns, or the jump does not take effect)
// leaves the thread suspended where it stands and the failure reported: the caller must never
// run on with the dropped frame's placeholder as the call's value. A call line that returns is
// found before anything moves, so the frame and its caller stay as they were.
void drop(py::object self, py::object hide_suspension) {
    ensure_suspended(self);
    py::object back = self.attr("expect_back_frame")(false);
    {
        py::object caller = caller_returning_on_call_line(self);
        if (!caller.is_none()) {
            py::object line = caller.attr("lineno");
            refuse_drop(caller, line,
                        "The frame of \"" + std::string(py::str(self.attr("fullname"))) + "\" cannot be dropped: its caller \"" +
                            std::string(py::str(caller.attr("fullname"))) + "\" returns on line " + std::string(py::str(line)) +
                            ", the line of the call, so it cannot be set back to it; the thread stays suspended where it stands",
                        "Dropped frame's caller returns on the call line");
        }
    }
    py::object thread = self.attr(tk::name("thread"));
    py::object bridge = bridge_of(self);
    py::object frame = self.attr(tk::name("py_obj"));
    py::object module_name = frame.attr("f_globals").attr("get")("__name__");
    bool module_frame = is_module_frame(self);
    if (debug_on())
        log_of(self).attr("debug")(py::str("Dropping frame \"") +
                                   py::str(sanitizer().attr("sanitize_dotted_name")(self.attr("fullname"))) + py::str("\""));
    py::object ide = self.attr(tk::name("core")).attr("ide");
    py::object event_cls = tk::module("tessaly.vexil.ide.events").attr("FrameDroppedEvent");
    ide.attr("send_event")(event_cls(self));
    self.attr(tk::name("frame_manager")).attr("clear_thread_error")(thread);
    jump_to_reload_handler(self, state().record_cls.attr("FrameMode").attr("drop"));
    long step_outs = step_outs_of(self);
    while (is_stale(back)) back = back.attr("expect_back_frame")(false);
    py::object line = back.attr("lineno");
    if (debug_on()) {
        log_of(self).attr("debug")(py::str("Back frame is \"{}\"").format(py::str(back)));
        py::dict data;
        data["back_frame"] = py::str(back);
        data["step_outs_n"] = step_outs;
        log_of(self).attr("debug")(py::str("Stepping to frame entry line {}").format(line), data);
    }
    bool moved_back = false;
    try {
        within(bridge.attr("mark_engine_stepping")(thread), [&] {
            within(bridge.attr("suppress_commands")(suspend_ids()), [&] {
                for (long i = 0; i < step_outs; ++i) {
                    bridge.attr("step_return")(thread);
                    sleep_for(0.05);
                }
                bridge.attr("step_over")(thread);
                sleep_for(0.05);
                wait_for(500, 0.002, [back, line] { return !py::object(back.attr("lineno")).equal(line); });
                sleep_for(0.01);
            });
            py::list hidden = tk::truthy(hide_suspension) ? suspend_ids() : py::list();
            within(bridge.attr("suppress_commands")(hidden), [&] {
                py::object func_name = is_module_frame(back) ? py::object(py::none()) : py::object(back.attr("func_name"));
                bridge.attr("set_next_statement")(line, thread, func_name);
                try {
                    wait_for(500, 0.002, [back, line] { return py::object(back.attr("lineno")).equal(line); });
                    moved_back = true;
                } catch (py::error_already_set& e) {
                    if (!e.matches(PyExc_TimeoutError)) throw;
                }
                sleep_for(0.01);
            });
        });
    } catch (...) {
        keep_pending_call_line(back, line);
        announce_held_thread(bridge, thread);
        throw;
    }
    if (!moved_back) {
        keep_pending_call_line(back, line);
        announce_held_thread(bridge, thread);
        refuse_drop(back, line,
                    "The caller of the dropped frame could not be set back to line " + std::string(py::str(line)) +
                        "; its thread stays suspended where it stands",
                    "Dropped frame's caller did not go back to the call line");
    }
    if (module_frame && !module_name.is_none()) {
        py::dict modules = tk::module("sys").attr("modules");
        if (modules.contains(module_name)) modules.attr("pop")(module_name);
    }
}

// In the caller's own thread, at a line event of its frame inside the debugger's trace function
// (where the interpreter lets a frame's line be set). A caller found back on its call line (the
// debugger carried out the drop's jump late) only forgets it. One that cannot be set back (a jump
// the interpreter refuses, into a loop's body from outside it) stops here, told to the user, rather
// than running on unseen.
void return_to_call_line(py::object self) {
    py::object line = py::getattr(self, kPendingCallLine, py::none());
    if (line.is_none()) return;
    self.attr(kPendingCallLine) = py::none();
    py::object frame = self.attr(tk::name("py_obj"));
    if (py::object(frame.attr("f_lineno")).equal(line)) return;
    try {
        frame.attr("f_lineno") = line;
        if (debug_on()) log_of(self).attr("debug")(py::str("Set the caller of a dropped frame back to line {}").format(line));
        return;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        py::dict data;
        data["back_frame"] = sanitizer().attr("sanitize_dotted_name")(self.attr("fullname"));
        data["error"] = py::str(e.value());
        logger().attr("warning")("Dropped frame's caller could not go back to the call line", data);
    }
    vexil::terminal::print_warning(py::str("The caller \"{}\" of the dropped frame could not be set back to line {}: it got the "
                                           "dropped call's placeholder as the call's value, and stops here")
                                       .format(self.attr("fullname"), line));
    self.attr("suspend_requested") = py::bool_(true);
}

}  // namespace

void define_restart(tk::RecordBuilder& b) {
    b.def("return_to_call_line", &return_to_call_line);
    b.def("restart", &restart);
    b.def("drop", &drop, py::arg("hide_suspension") = true);
    b.def("can_be_dropped", &can_be_dropped);
    b.def("jump_to_reload_handler", &jump_to_reload_handler, py::arg("action"));
    b.def("jump_to_line", &jump_to_line, py::arg("line"));
    b.def("ensure_suspended", &ensure_suspended);
}

}  // namespace frames
