// The exception interception: every instrumented function catches the ordinary exceptions that
// leave its body and asks the guard (`__qz_on_exception__`) whether to hold its frame at the
// error. A held frame loops in the injected handler, reported to the terminal and the IDE, until
// the developer restarts it after a fix or resumes the thread in the debugger, which accepts the
// exception: the handler then re-raises it as python would have.
//
// Not held, ever: an exception the interpreter itself catches to end an iteration
// (StopIteration, StopAsyncIteration); an AttributeError leaving a property's getter or a
// descriptor's __get__ (the interpreter turns it into a missing attribute for hasattr and
// getattr with a default), and the exceptions of the four special methods, unless a breakpoint
// lies inside the function; the exceptions of the engine's threads, of ignored threads and of
// the debugger's own evaluations.
//
// An accepted exception carries the engine's mark in its own dictionary: the mark goes with the
// object, so an exception made later at the same address is a new one.
#include "common/calls.h"
#include "common/py.h"
#include "common/toolkit.h"
#include "common/untraced.h"
#include "vexil/errors.h"
#include "vexil/frames/frame_guard_parts.h"
#include "vexil/report_sanitizer.h"
#include "vexil/utils/misc.h"

#include <string>
#include <string_view>

namespace py = pybind11;

namespace frame_guard {
namespace {

constexpr const char* kAcceptedMark = "__qz_accepted__";

bool is_accepted(py::handle exc) {
    PyObject** dict = _PyObject_GetDictPtr(exc.ptr());
    if (!dict || !*dict) return false;
    py::object key = tk::name(kAcceptedMark);
    return PyDict_GetItemWithError(*dict, key.ptr()) == Py_True;
}

void mark_accepted(py::handle exc) {
    if (PyObject_SetAttr(exc.ptr(), tk::name(kAcceptedMark).ptr(), Py_True) < 0) throw py::error_already_set();
}

py::object ide_event(const char* name) { return tk::module("tessaly.vexil.ide.events").attr(name); }

void send_stack_update(py::handle guard) {
    py::object manager = guard.attr("frame_manager");
    guard.attr("core").attr("ide").attr("send_event")(ide_event("StackUpdateEvent")(py::arg("frame_manager") = manager));
}

void trace_caller(py::handle guard) {
    py::object fast = py::getattr(guard.attr("core"), "fast_debug", py::none());
    if (!fast.is_none()) fast.attr("trace_caller")(1);
}

py::str quoted(py::object text) { return py::str("\"{}\"").format(text); }

py::str sanitized_code_name(py::handle frame) {
    py::object sanitizer = vexil::report_sanitizer::sanitizer();
    return quoted(sanitizer.attr("sanitize_name")(frame.attr("f_code").attr("co_name")));
}

// The class of the frame manager's "not a frame of instrumented code", or None in a build
// without the manager.
py::object frame_error_class() {
    py::object manager = tk::optional_module("tessaly.vexil.frames.frame_manager");
    return manager.is_none() ? manager : py::getattr(manager, "FrameError", py::none());
}

// Whether a frame is one of the debugger's evaluations (a watch, the variables view) or code
// compiled from a text.
bool is_debugger_evaluation(py::handle frame) {
    py::object code = frame.attr("f_code");
    std::string file = py::str(code.attr("co_filename"));
    std::string name = py::str(code.attr("co_name"));
    auto ends = [&](std::string_view tail) {
        return file.size() >= tail.size() && file.compare(file.size() - tail.size(), tail.size(), tail) == 0;
    };
    if (file == "<string>") return true;
    return (name == "_exec_async_code" && ends("pydevd_asyncio_utils.py")) ||
           (name == "resolve_compound_variable_fields" && ends("pydevd_vars.py")) ||
           (name == "var_to_xml" && ends("pydevd_xml.py"));
}

bool came_from_evaluation(py::object frame) {
    for (py::object f = frame; !f.is_none(); f = f.attr("f_back"))
        if (is_debugger_evaluation(f)) return true;
    return false;
}

// Whether the frame's code is an accessor of a property (or cached property) of the class of its
// first argument, or a descriptor's __get__: the interpreter turns an AttributeError leaving it
// into a missing attribute.
bool is_attribute_accessor(py::handle frame, py::handle func_name) {
    if (tk::text_view(func_name) == "__get__") return true;
    py::object code = frame.attr("f_code");
    if (py::cast<long>(code.attr("co_argcount")) < 1) return false;
    py::object first = py::tuple(code.attr("co_varnames"))[0];
    py::object locals = frame.attr("f_locals");
    if (!locals.contains(first)) return false;
    py::object owner = py::type::of(locals[first]);
    py::object property_cls = tk::builtin("property");
    py::object cached_cls = tk::module("functools").attr("cached_property");
    for (py::handle klass : owner.attr("__mro__")) {
        for (auto item : klass.attr("__dict__").attr("values")()) {
            py::object accessors[3];
            if (tk::is_instance(item, property_cls)) {
                accessors[0] = item.attr("fget");
                accessors[1] = item.attr("fset");
                accessors[2] = item.attr("fdel");
            } else if (tk::is_instance(item, cached_cls)) {
                accessors[0] = item.attr("func");
            } else {
                continue;
            }
            for (py::object& accessor : accessors) {
                if (!accessor || accessor.is_none()) continue;
                py::object unwrapped = tk::module("inspect").attr("unwrap")(accessor);
                if (py::getattr(unwrapped, "__code__", py::none()).is(code)) return true;
            }
        }
    }
    return false;
}

py::object absolute_path_of(py::handle tb, py::handle exc) {
    py::object trace = tb.is_none() ? py::getattr(exc, "__traceback__", py::none()) : py::reinterpret_borrow<py::object>(tb);
    if (trace.is_none()) return py::none();
    py::object file = trace.attr("tb_frame").attr("f_code").attr("co_filename");
    return tk::module("os.path").attr("abspath")(file);
}

bool decide(py::object self, py::object first_line, py::object last_line, py::object func_name, py::object exc,
            py::object tb) {
    if (is_accepted(exc)) return false;
    py::object path = absolute_path_of(tb, exc);
    if (path.is_none()) return false;
    bool has_bp = has_breakpoint(self.ptr(), path, first_line, last_line, func_name);
    if (!has_bp) {
        if (self.attr("ignored_method_names").contains(func_name)) return false;
        py::object frame = calling_frame();
        if (tk::is_instance(exc, PyExc_AttributeError) && !frame.is_none() && is_attribute_accessor(frame, func_name))
            return false;
    }
    trace_caller(self);
    py::object py_frame = calling_frame();
    if (py_frame.is_none()) return false;
    py::object manager = self.attr("frame_manager");
    py::object record;
    try {
        record = manager.attr("get_or_create")(py_frame);
    } catch (py::error_already_set& e) {
        py::object frame_error = frame_error_class();
        if (!frame_error.is_none() && e.matches(frame_error)) return false;
        throw;
    }
    py::object log = logger();
    if (record.is_none()) {
        log.attr("info")(py::str("Could not create Frame obj from {} frame").format(sanitized_code_name(py_frame)));
        return false;
    }
    py::object thread = record.attr("thread");
    if (vexil::threads::is_engine_thread(thread)) return false;
    py::object ident = py::getattr(thread, "ident", py::none());
    if (self.attr("ignored_threads").contains(ident)) {
        log.attr("info")(py::str("Ignoring exception from {} frame").format(sanitized_code_name(py_frame)));
        return false;
    }
    if (came_from_evaluation(py_frame)) {
        log.attr("info")(py::str("Exception for frame {} came from pycharm eval. Ignoring").format(sanitized_code_name(py_frame)));
        return false;
    }
    py::object sanitizer = vexil::report_sanitizer::sanitizer();
    log.attr("info")(py::str("On {} frame Exception").format(quoted(sanitizer.attr("sanitize_dotted_name")(record.attr("fullname")))));

    py::object mode = self.attr("error_handling_mode");
    bool always = mode.is(py::reinterpret_borrow<py::object>(state().mode_enum).attr("Always"));
    // A thread the debugger last stopped at this very exception, where it was raised (a
    // breakpoint on raised exceptions), has shown it already: the exception is decided as for a
    // frame the debugger does not hold, so one the program catches goes on to its handler.
    bool held = tk::truthy(record.attr("is_suspended_in_debugger")()) &&
                !tk::truthy(self.attr("debugger").attr("suspended_at_exception")(thread, exc));
    if (!always) held = held && has_bp;
    bool not_handled = false;
    if (always && !held) {
        py::object watcher = py::getattr(self.attr("core"), "file_watcher", py::none());
        bool guest = !watcher.is_none() && py::hasattr(watcher, "is_forced_only") &&
                     tk::truthy(watcher.attr("is_forced_only")(path));
        bool debug = tk::truthy(log.attr("debug_on")());
        if (guest) {
            if (debug)
                log.attr("debug")(py::str("File {} is guest, ignoring error tracker result")
                                      .format(quoted(vexil::report_sanitizer::sanitize_path(path))));
        } else {
            bool handled = tk::truthy(self.attr("thread_stacks").attr("is_handled")(thread, exc));
            if (debug) log.attr("debug")(py::str("Error will be handled=") + py::str(py::bool_(handled)));
            not_handled = !handled;
            py::object debugger = py::getattr(self.attr("debugger"), "debugger", py::none());
            if (!debugger.is_none() && py::hasattr(debugger, "set_trace_for_frame_and_parents"))
                vexil::pydevd::trace_frame_and_callers(debugger, py_frame, thread);
        }
    }
    if (!has_bp && !held && !not_handled) return false;

    PyObject* profiler = line_profiler(self.ptr());
    if (profiler) py::handle(profiler).attr("on_frame")(thread, py_frame);
    send_stack_update(self);
    trace_caller(self);
    vexil::errors::print_user_traceback(exc);
    py::object error = vexil::errors::user_code_error()(exc, record.attr("path"), tb);
    manager.attr("set_thread_error")(thread, error);
    record.attr("handle_exception")(error);
    return true;
}

// `__qz_on_exception__`: true holds the frame (the caller loops until the exception is accepted
// or the frame restarted), false re-raises at once. An error of the engine while deciding is
// logged and lets the user's exception go on.
bool on_exception(py::object self, py::object first_line, py::object last_line, py::object func_name, py::object exc,
                  py::object tb) {
    // The interpreter catches these itself to end an iteration: holding them would hang a loop.
    if (tk::is_instance(exc, PyExc_StopIteration) || tk::is_instance(exc, PyExc_StopAsyncIteration)) return false;
    bool hold = false;
    tk::EngineSteps steps;  // the debugger's tracing does not see the decision
    tk::within_on_failure([] { return vexil::errors::reloader_guard(); },
                          [&] { hold = decide(self, first_line, last_line, func_name, exc, tb); });
    return hold;
}

bool is_exception_accepted(py::object, py::object exc) { return is_accepted(exc); }

void tell_profiler(py::handle self, const char* method, py::handle thread);

// Resuming a thread held at an error lets its exception go on.
void accept_exception(py::object self, py::object thread) {
    tell_profiler(self, "resume_thread", thread);
    py::object manager = self.attr("frame_manager");
    py::object error = manager.attr("thread_error")(thread);
    if (error.is_none()) return;
    logger().attr("info")("Accepting exception");
    mark_accepted(error.attr("exception"));
    manager.attr("clear_thread_error")(thread);
    self.attr("core").attr("ide").attr("send_event")(ide_event("UpdateDebuggerEvent")());
}

void on_debugger_suspend(py::object self, py::object thread) {
    logger().attr("info")("On debugger suspend");
    tell_profiler(self, "pause_thread", thread);
    send_stack_update(self);
}

// The debugger's events of a traced user frame go on to the line profiler's method of the same
// role, when there is a profiler that has one.
void forward_to_profiler(py::handle self, const char* method, py::handle thread, py::handle frame) {
    PyObject* profiler = line_profiler(self.ptr());
    if (!profiler) return;
    py::object target = py::getattr(profiler, method, py::none());
    if (!target.is_none()) target(thread, frame);
}
void on_line_event(py::object self, py::object thread, py::object frame) { forward_to_profiler(self, "on_line", thread, frame); }
void on_call_event(py::object self, py::object thread, py::object frame) { forward_to_profiler(self, "on_call", thread, frame); }
void on_return_event(py::object self, py::object thread, py::object frame) { forward_to_profiler(self, "on_return", thread, frame); }

// The line profiler does not count the time a thread spends suspended by the debugger.
void tell_profiler(py::handle self, const char* method, py::handle thread) {
    PyObject* profiler = line_profiler(self.ptr());
    if (!profiler) return;
    py::object target = py::getattr(profiler, method, py::none());
    if (!target.is_none()) target(thread);
}

void apply_quick_config(py::object self, py::object values) {
    PyObject* profiler = line_profiler(self.ptr());
    if (profiler && py::hasattr(profiler, "apply_quick_config")) py::handle(profiler).attr("apply_quick_config")(values);
    if (!values.contains("error_handling_mode")) return;
    self.attr("error_handling_mode") = py::reinterpret_borrow<py::object>(state().mode_enum)(values["error_handling_mode"]);
}

}  // namespace

void define_exceptions(tk::RecordBuilder& guard_class) {
    guard_class.def("apply_quick_config", &apply_quick_config, py::arg("values"))
        .def("is_exception_accepted", &is_exception_accepted, py::arg("exc"))
        .def("on_exception", &on_exception, py::arg("first_line"), py::arg("last_line"), py::arg("func_name"),
             py::arg("exc"), py::arg("tb"))
        .def("on_line_event", &on_line_event, py::arg("thread"), py::arg("frame"))
        .def("on_debugger_suspend", &on_debugger_suspend, py::arg("thread"))
        .def("accept_exception", &accept_exception, py::arg("thread"))
        .def("on_return_event", &on_return_event, py::arg("thread"), py::arg("frame"))
        .def("on_call_event", &on_call_event, py::arg("thread"), py::arg("frame"));
}

}  // namespace frame_guard
