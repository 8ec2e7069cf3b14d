// Thread control and stepping: the engine steers one user thread that pydevd holds (resume,
// step, set next statement), waits for its suspension, and hands a function to that thread's
// wait loop. The two scopes (commands hidden from the IDE, the engine stepping a thread) undo
// their entry however their block ends: after an error the IDE still sees that thread's
// suspensions.
//
// The trace-loop hand-over is bound to the thread it is meant for: only that thread's wait loop
// runs it, the caller gets the function's result or exception, and a hand-over that timed out
// is cancelled before it can run, so it never runs later nor clears a newer one.
#include "common/calls.h"
#include "common/py.h"
#include "common/toolkit.h"
#include "vexil/debugger/bridge_parts.h"
#include "vexil/utils/misc.h"

namespace py = pybind11;

namespace bridge {
namespace {

constexpr int kFindAttempts = 5;
constexpr double kFindInterval = 0.01;
constexpr double kSuspendInterval = 0.1;
constexpr double kTraceLoopBudget = 1.0;  // seconds

void sleep_for(double seconds) { vexil::misc::sleep_seconds(py::float_(seconds)); }

py::object find_thread(py::object self, py::object thread) {
    py::object ident = thread.attr("ident");
    for (int attempt = 0; attempt < kFindAttempts; ++attempt) {
        py::object found = py::none();
        for (py::handle t : non_pydevd_threads(self)) {
            py::object listed = py::reinterpret_borrow<py::object>(t);
            if (!vexil::threads::wait_for_debugger_id(listed)) continue;
            if (py::object(listed.attr("ident")).equal(ident)) {
                found = vexil::pydevd::thread_id(listed);
                break;
            }
        }
        if (tk::truthy(found)) return found;
        sleep_for(kFindInterval);
    }
    tk::raise_py(PyExc_RuntimeError, std::string("Can't find thread with id ") + std::string(py::str(ident)));
}

void send_to_thread(py::object self, long cmd_id, py::object thread, const char* message) {
    if (message) logger().attr("debug")(py::str(message));
    send(self, cmd_id, find_thread(self, thread));
}

void resume_thread(py::object self, py::object thread) { send_to_thread(self, CMD_THREAD_RUN, thread, "Resuming thread"); }
void step_over(py::object self, py::object thread) { send_to_thread(self, CMD_STEP_OVER, thread, "Stepping over"); }
void step_into(py::object self, py::object thread) { send_to_thread(self, CMD_STEP_INTO, thread, "Stepping into"); }
void step_return(py::object self, py::object thread) { send_to_thread(self, CMD_STEP_RETURN, thread, nullptr); }

// The thread, whose frame a restart has sent to its reload handler, runs on into the new call that
// the handler makes and stops at the first line of its body, as the IDE's restart of a frame
// does: the user who had it stopped keeps it stopped, and their next step steps the new body.
void step_into_restarted(py::object self, py::object thread) {
    py::object ident = py::getattr(thread, "ident", py::none());
    py::set steps = self.attr("restart_steps");
    steps.add(ident);
    try {
        send_to_thread(self, CMD_STEP_INTO, thread, "Stepping into the restarted call");
    } catch (...) {
        steps.attr("discard")(ident);
        throw;
    }
}

void set_next_statement(py::object self, py::object line, py::object thread, py::object func_name) {
    logger().attr("debug")(py::str("Go to line \"{}\" in \"{}\"").format(line, func_name));
    py::object id = find_thread(self, thread);
    send(self, CMD_SET_NEXT_STATEMENT, py::str("\t").attr("join")(py::make_tuple(py::str(id), py::str(line), py::str(func_name))));
}

void wait_until_suspended(py::object self, py::object thread, double timeout, bool raise_on_timeout) {
    py::object ident = py::getattr(thread, "ident", py::none());
    logger().attr("debug")(py::str("Waiting until thread \"{}\" suspended").format(ident));
    double waited = 0.0;
    while (!vexil::pydevd::is_suspended(thread)) {
        sleep_for(kSuspendInterval);
        waited += kSuspendInterval;
        if (waited >= timeout) {
            logger().attr("warning")(py::str("Timeout waiting for thread \"{}\"").format(ident));
            if (raise_on_timeout) tk::raise_py(PyExc_TimeoutError, "Timeout waiting for suspend");
            return;
        }
    }
}

// The hand-over: {"func", "ident" (the thread meant; None: whichever suspended thread polls
// first), "state" ("pending", "running", "done", "cancelled"), "result", "error", "finished" (an
// event the wait loop sets once the state is "done")}. Its state changes only while the
// interpreter lock is held. The caller waits on the event, not in steps of its own: it goes on
// as soon as the function has run, while the thread still sleeps in its wait loop, so that a
// resume it sends next is seen at that thread's next look.
py::object run_in_trace_loop(py::object self, py::object func, py::object thread) {
    py::object lock = self.attr("trace_loop_lock");
    tk::call_parking(lock.attr("acquire"));
    py::dict handover;
    handover["func"] = func;
    handover["ident"] = thread.is_none() ? py::object(py::none()) : py::object(thread.attr("ident"));
    handover["state"] = "pending";
    handover["result"] = py::none();
    handover["error"] = py::none();
    py::object finished = tk::module("threading").attr("Event")();
    handover["finished"] = finished;
    auto release = [&] {
        if (py::object(self.attr("pending_trace_loop_command")).is(handover)) self.attr("pending_trace_loop_command") = py::none();
        lock.attr("release")();
    };
    try {
        self.attr("pending_trace_loop_command") = handover;
        tk::call_parking(finished.attr("wait"), py::float_(kTraceLoopBudget));
        if (!py::str(handover["state"]).equal(py::str("done"))) {
            if (py::str(handover["state"]).equal(py::str("pending"))) handover["state"] = "cancelled";
            tk::raise_py(PyExc_RuntimeError, "Timeout waiting for trace loop cmd to finish");
        }
    } catch (...) {
        release();
        throw;
    }
    release();
    py::object error = handover["error"];
    if (!error.is_none()) {
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
        throw py::error_already_set();
    }
    return handover["result"];
}

// ---------------------------------------------------------------------------------------------
// Scopes

void suppression_enter(py::object scope) {
    scope.attr("bridge").attr("suppressed_command_ids").attr("extend")(scope.attr("commands"));
}

// Takes back the entries this scope added, from the end (scopes nest).
bool suppression_exit(py::object scope, py::object, py::object, py::object) {
    py::list ids = scope.attr("bridge").attr("suppressed_command_ids");
    for (py::handle id : scope.attr("commands")) {
        for (Py_ssize_t i = py::len(ids) - 1; i >= 0; --i) {
            if (py::object(ids[i]).equal(py::reinterpret_borrow<py::object>(id))) {
                ids.attr("pop")(i);
                break;
            }
        }
    }
    return false;
}

void stepping_enter(py::object scope) {
    py::object ident = scope.attr("ident");
    if (!ident.is_none()) scope.attr("bridge").attr("engine_stepping")[ident] = py::bool_(true);
}

bool stepping_exit(py::object scope, py::object, py::object, py::object) {
    py::object ident = scope.attr("ident");
    if (!ident.is_none()) scope.attr("bridge").attr("engine_stepping")[ident] = py::bool_(false);
    return false;
}

py::object make_scope_class(py::module_& m, const char* name, void (*enter)(py::object),
                            bool (*exit)(py::object, py::object, py::object, py::object)) {
    tk::ClassBuilder b(m, name);
    b.def("__enter__", enter).def("__exit__", exit);
    return b.finish(false);
}

// Immortal (tk::keep), set by the body.
py::handle g_suppression_cls, g_stepping_cls;

py::object suppress_commands(py::object self, py::object commands) {
    py::object scope = py::reinterpret_borrow<py::object>(g_suppression_cls)();
    scope.attr("bridge") = self;
    scope.attr("commands") = py::list(commands);
    return scope;
}

py::object mark_engine_stepping(py::object self, py::object thread) {
    py::object scope = py::reinterpret_borrow<py::object>(g_stepping_cls)();
    scope.attr("bridge") = self;
    scope.attr("ident") = py::getattr(thread, "ident", py::none());
    return scope;
}

// ---------------------------------------------------------------------------------------------
// The reader's commands

// Threads that pydevd has not given an id yet are passed over.
py::object thread_by_debugger_id(py::object self, py::object thread_id) {
    for (py::handle t : non_pydevd_threads(self))
        if (vexil::pydevd::thread_id(t).equal(thread_id)) return py::reinterpret_borrow<py::object>(t);
    return py::none();
}

bool before_reader_command(py::object self, py::object, py::object cmd_id, py::object, py::object text) {
    const char* hooks = nullptr;
    if (cmd_id.equal(py::int_(CMD_STEP_OVER))) hooks = "on_step_over";
    else if (cmd_id.equal(py::int_(CMD_STEP_INTO))) hooks = "on_step_into";
    if (!hooks) return true;
    py::object thread = thread_by_debugger_id(self, text);
    if (thread.is_none()) return true;
    for (py::handle hook : self.attr("hooks").attr(hooks)) {
        guarded("A step hook failed", [&] { py::reinterpret_borrow<py::object>(hook)(thread); });
    }
    return true;
}

}  // namespace

void define_threads(py::module_& m, tk::RecordBuilder& b) {
    if (!g_suppression_cls) {
        g_suppression_cls = tk::keep(make_scope_class(m, "CommandSuppression", &suppression_enter, &suppression_exit));
        g_stepping_cls = tk::keep(make_scope_class(m, "EngineStepping", &stepping_enter, &stepping_exit));
    }
    b.def("find_thread", &find_thread, py::arg("thread"))
        .def("resume_thread", &resume_thread, py::arg("thread"))
        .def("step_over", &step_over, py::arg("thread"))
        .def("step_into", &step_into, py::arg("thread"))
        .def("step_return", &step_return, py::arg("thread"))
        .def("step_into_restarted", &step_into_restarted, py::arg("thread"))
        .def("set_next_statement", &set_next_statement, py::arg("line"), py::arg("thread"), py::arg("func_name"))
        .def("wait_until_suspended", &wait_until_suspended, py::arg("thread"), py::arg("timeout") = 5.0,
             py::arg("raise_on_timeout") = false)
        .def("run_in_trace_loop", &run_in_trace_loop, py::arg("func"), py::arg("thread") = py::none())
        .def("suppress_commands", &suppress_commands, py::arg("commands"))
        .def("mark_engine_stepping", &mark_engine_stepping, py::arg("thread"))
        .def("thread_by_debugger_id", &thread_by_debugger_id, py::arg("thread_id"))
        .def("before_reader_command", &before_reader_command, py::arg("reader"), py::arg("cmd_id"), py::arg("seq"),
             py::arg("text"));
}

}  // namespace bridge
