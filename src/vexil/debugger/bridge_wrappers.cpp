// Installing the debugger hooks: the functions the bridge puts in place of pydevd's, so that the
// IDE sees the user's frames and threads only, suspensions are recorded, queued functions run in
// a suspended thread's wait loop and the engine's own messages can be held back.
//
// Each point is checked and wrapped on its own: a point the loaded pydevd lacks, or one that
// cannot be patched (the compiled tracer), is logged once at WARNING and skipped, and the rest
// is installed. A replacement is recorded in the globals registry, so a second installation
// (the fork hook runs one in parent and child) wraps nothing twice; a point whose value is not
// a recorded replacement (a new debugger object) is wrapped anew.
//
// Nothing a replacement does raises into pydevd's tracing or the user's thread: the engine's
// part of each is guarded (logged on failure), and pydevd's own function is still called with
// the same arguments.
#include "common/calls.h"
#include "common/py.h"
#include "common/toolkit.h"
#include "vexil/core_access.h"
#include "vexil/debugger/bridge_parts.h"
#include "vexil/utils/misc.h"

#include <frameobject.h>
#include <pythread.h>

#include <string>
#include <string_view>

namespace py = pybind11;
namespace pd = vexil::pydevd;

namespace bridge {
namespace {

constexpr const char* kModeLocal = "__qz_mode__";

bool settings_debug() { return tk::truthy(tk::module("tessaly.vexil.settings").attr("get_settings")().attr("debug")); }

// Wraps `func` so that it binds like a method when stored on a class.
py::object as_method(py::object func) {
    PyObject* m = PyInstanceMethod_New(func.ptr());
    if (!m) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(m);
}

// The value a replacement was made from: the function under an instance method.
py::object unwrapped(py::handle value) {
    if (PyInstanceMethod_Check(value.ptr())) return py::reinterpret_borrow<py::object>(PyInstanceMethod_GET_FUNCTION(value.ptr()));
    return py::reinterpret_borrow<py::object>(value);
}

// The class attribute itself (not bound), or None.
py::object class_attribute(py::handle cls, const char* name) {
    for (py::handle klass : cls.attr("__mro__")) {
        py::dict d = klass.attr("__dict__");
        if (d.contains(name)) return d[name];
    }
    return py::none();
}

// One point: installs `make(current)` as owner.name unless the value there is already one of
// the engine's replacements. A missing point turns its feature off with one warning.
template <class Make>
void install_point(const char* feature, py::handle owner, const char* name, bool on_class, Make&& make) {
    if (owner.is_none()) {
        pd::warn_missing(feature, name);
        return;
    }
    py::object current = on_class ? class_attribute(owner, name) : py::getattr(owner, name, py::none());
    if (current.is_none()) {
        pd::warn_missing(feature, name);
        return;
    }
    if (vexil::globals_registry::is_registered(unwrapped(current)) || vexil::globals_registry::is_registered(current)) return;
    py::object replacement = make(current);
    if (replacement.is_none()) return;
    vexil::globals_registry::patch(owner, name, replacement);
}

// Runs one installation step; a step that fails is logged once at WARNING and skipped.
template <class F>
void step(const char* feature, F&& body) {
    try {
        body();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        std::string point = std::string(py::str(e.value()));
        pd::warn_missing(feature, point.c_str());
    }
}

// ---------------------------------------------------------------------------------------------
// The stack text: the user's frames only, newest first.

bool code_is_instrumented(py::handle code) {
    py::object consts = py::getattr(code, "co_consts", py::tuple());
    for (py::handle c : consts)
        if (PyUnicode_Check(c.ptr()) && PyUnicode_CompareWithASCIIString(c.ptr(), kModeLocal) == 0) return true;
    return false;
}

// Frames hidden from the IDE: the engine's, those a restart or drop has sent into their reload
// handler, and the standard import and module-runner frames, found by their real files.
// A module body's reload handler takes the mode local out of the globals that the new body runs
// in and keeps it on the old body's frame record: that frame waits below the new body's.
bool module_body_in_handler(py::handle frame) {
    if (tk::text_view(frame.attr("f_code").attr("co_name")) != "<module>") return false;
    py::object accessor = vexil::core_access::core_accessor();
    if (!tk::truthy(accessor.attr("is_ready")())) return false;
    py::object manager = py::getattr(accessor.attr("core"), "frame_manager", py::none());
    if (manager.is_none()) return false;
    py::object record = manager.attr("frame_by_id")(frame);
    return !record.is_none() && tk::truthy(py::getattr(record, "handler_mode", py::none()));
}

bool is_hidden(py::handle frame) {
    py::object globals = frame.attr("f_globals");
    if (py::reinterpret_borrow<py::dict>(globals).contains("__TESSALY__")) return true;
    py::object code = frame.attr("f_code");
    if (vexil::misc::is_engine_file(vexil::misc::path_text(code.attr("co_filename")))) return true;
    if (vexil::frame_utils::is_import_machinery_frame(frame)) return true;
    if (code_is_instrumented(code)) {
        py::dict locals = frame.attr("f_locals");
        if (locals.contains(kModeLocal)) return tk::truthy(locals[kModeLocal]);
        return module_body_in_handler(frame);
    }
    return false;
}

bool is_bottom_frame(py::handle frame) {
    py::object back = frame.attr("f_back");
    if (back.is_none()) return true;
    for (py::handle older : vexil::frame_utils::iter_frames(back)) {
        py::object code = older.attr("f_code");
        std::string_view name = tk::text_view(code.attr("co_name"));
        if (name == "<module>") return false;
        if (name == "_bootstrap" && vexil::misc::last_component(vexil::misc::path_text(code.attr("co_filename"))) == "threading.py")
            return false;
    }
    return true;
}

bool is_pydev_own(py::handle py_db, py::handle frame, py::handle abs_real_base) {
    if (!py_db.is_none() && py::hasattr(py_db, "get_file_type")) {
        py::object kind = py_db.attr("get_file_type")(frame, abs_real_base);
        return kind.equal(py_db.attr("PYDEV_FILE"));
    }
    py::object dont = pd::bundle("_pydevd_bundle.pydevd_dont_trace_files");
    if (dont.is_none()) return false;
    py::object base = py::reinterpret_borrow<py::tuple>(abs_real_base)[2];
    return dont.attr("DONT_TRACE").attr("get")(base).equal(dont.attr("PYDEV_FILE"));
}

// A pydevd frame is shown only while it reports a syntax error of the user's code.
bool reports_syntax_error(py::handle frame) {
    py::dict locals = frame.attr("f_locals");
    if (!locals.contains("__exception__")) return false;
    py::object exc = locals["__exception__"];
    return tk::truthy(exc) && py::reinterpret_borrow<py::tuple>(exc)[0].ptr() == PyExc_SyntaxError;
}

// A frame held at an error loops in the handler the loader put around its body, whose lines are
// the body's first: the line shown is the one its exception's traceback gives for it, where the
// error left the user's code. The handler's exception name is bound only while it runs.
py::object held_line(py::handle frame, py::object line) {
    py::object locals = frame.attr("f_locals");
    PyObject* exc = PyMapping_Check(locals.ptr()) ? PyMapping_GetItemString(locals.ptr(), "__qz_exception__") : nullptr;
    if (!exc) {
        PyErr_Clear();
        return line;
    }
    py::object error = py::reinterpret_steal<py::object>(exc);
    if (!PyExceptionInstance_Check(error.ptr())) return line;
    for (py::object tb = error.attr("__traceback__"); !tb.is_none(); tb = tb.attr("tb_next"))
        if (tb.attr("tb_frame").ptr() == frame.ptr()) return tb.attr("tb_lineno");
    return line;
}

// The text of the frames, newest first; `line_of(frame)` gives the line to report.
template <class LineOf>
py::str stack_text(py::handle py_db, const py::list& frames, LineOf&& line_of) {
    py::object files = pd::bundle("pydevd_file_utils");
    py::object xml = pd::bundle("_pydevd_bundle.pydevd_xml");
    py::object quote = tk::module("urllib.parse").attr("quote");
    py::list pieces;
    guarded("Could not describe a thread's stack", [&] {
        Py_ssize_t n = py::len(frames), i = 0;
        while (i < n) {
            guarded("Could not test a frame for the stack text", [&] {
                while (i < n && is_hidden(frames[i])) ++i;
            });
            if (i >= n) break;
            py::object frame = frames[i];
            py::object code = frame.attr("f_code");
            if (code.is_none() || code.attr("co_name").is_none()) break;
            py::object abs_real_base = files.attr("get_abs_path_real_path_and_base_from_frame")(frame);
            if (is_pydev_own(py_db, frame, abs_real_base) && !reports_syntax_error(frame)) {
                ++i;
                continue;
            }
            py::object file = pd::file_to_client(py_db, py::reinterpret_borrow<py::tuple>(abs_real_base)[0]);
            py::object name = xml.attr("make_valid_xml_value")(code.attr("co_name"));
            py::object quoted = quote(xml.attr("make_valid_xml_value")(file), "/>_= \t");
            pieces.append(py::str("<frame id=\"{}\" name=\"{}\" ").format(py::int_(reinterpret_cast<std::uintptr_t>(frame.ptr())), name));
            pieces.append(py::str("file=\"{}\" line=\"{}\">").format(quoted, held_line(frame, line_of(frame))));
            pieces.append(py::str("</frame>"));
            bool bottom = false;
            guarded("Could not test the bottom frame", [&] { bottom = is_bottom_frame(frame); });
            if (bottom) break;
            ++i;
        }
    });
    return py::str("").attr("join")(pieces);
}

// make_thread_stack_str(self, py_db, frames_list): pydevd gathered the frames already.
py::object stack_from_frames_list(py::object, py::object py_db, py::object frames_list) {
    py::list frames(frames_list);
    py::object lines = py::getattr(frames_list, "frame_id_to_lineno", py::dict());
    return stack_text(py_db, frames, [&](py::handle frame) {
        return lines.attr("get")(py::int_(reinterpret_cast<std::uintptr_t>(frame.ptr())), frame.attr("f_lineno"));
    });
}

// make_thread_stack_str(self, frame, frame_to_lineno=None): the walk starts at the newest frame.
py::object stack_from_frame(py::object, py::object frame, py::object frame_to_lineno) {
    py::list frames;
    for (py::object f = frame; !f.is_none(); f = f.attr("f_back")) frames.append(f);
    py::object lines = frame_to_lineno.is_none() ? py::object(py::dict()) : frame_to_lineno;
    return stack_text(vexil::pydevd::global_debugger(), frames,
                      [&](py::handle f) { return lines.attr("get")(f, f.attr("f_lineno")); });
}

void patch_thread_stack_str(py::object) {
    if (settings_debug()) return;
    py::object debugger = pd::global_debugger();
    const pd::Form& form = pd::form(debugger);
    py::object module = pd::bundle("_pydevd_bundle.pydevd_net_command_factory_xml");
    py::object owner = module.is_none() ? py::object(py::none()) : py::getattr(module, "NetCommandFactory", py::none());
    install_point("hiding the engine's frames", owner, "make_thread_stack_str", true, [&](py::object) -> py::object {
        if (form.stack_text == pd::StackText::frames_list)
            return tk::method("thread_stack_str", &stack_from_frames_list, py::arg("py_db"), py::arg("frames_list"));
        if (form.stack_text == pd::StackText::frame)
            return tk::method("thread_stack_str", &stack_from_frame, py::arg("frame"), py::arg("frame_to_lineno") = py::none());
        pd::warn_missing("hiding the engine's frames", "make_thread_stack_str of a known form");
        return py::none();
    });
}

// ---------------------------------------------------------------------------------------------
// The trace wrapper: on every trace event of every traced frame, so it is a C function over the
// vector call, and the "is this code instrumented" test is made once per code object.

struct TraceState {
    PyObject* bridge;        // the bridge (strong, held by the capsule's tuple)
    PyObject* original;      // pydevd's trace_dispatch (plain function)
    PyObject* instrumented;  // dict: code -> bool
    PyObject* suspended;     // the bridge's suspended_threads set
    PyObject* restarting;    // the bridge's restart_steps set
};

bool instrumented_code(TraceState& s, PyObject* code) {
    PyObject* known = PyDict_GetItemWithError(s.instrumented, code);
    if (known) return known == Py_True;
    if (PyErr_Occurred()) PyErr_Clear();
    bool yes = code_is_instrumented(code);
    if (PyDict_SetItem(s.instrumented, code, yes ? Py_True : Py_False) != 0) PyErr_Clear();
    return yes;
}

void call_hooks(py::handle bridge, const char* list, py::handle thread, py::handle frame) {
    for (py::handle hook : bridge.attr("hooks").attr(list)) {
        guarded("A debugger hook failed", [&] { py::reinterpret_borrow<py::object>(hook)(thread, frame); });
    }
}

// The branch of instrumented code: step into and over pass the injected entry and reload
// handler lines; the frame hooks hear the events. True when the event was taken (the caller
// then hands pydevd's tracer back without calling pydevd).
bool instrumented_event(TraceState& s, py::handle tracer, py::handle frame, py::handle event) {
    py::tuple args = tracer.attr("_args");
    if (py::len(args) < 4) return false;
    py::object info = args[2], thread = args[3];
    py::object ident = py::getattr(thread, "ident", py::none());
    py::handle bridge(s.bridge);
    std::string_view name = tk::text_view(event);
    if (name == "line") {
        py::object cmd = py::getattr(info, "pydev_step_cmd", py::none());
        bool into = cmd.equal(py::int_(CMD_STEP_INTO)), over = cmd.equal(py::int_(CMD_STEP_OVER));
        py::dict stepping = bridge.attr("engine_stepping");
        bool engine = stepping.contains(ident) && tk::truthy(stepping[ident]);
        py::object manager = py::getattr(bridge.attr("core"), "frame_manager", py::none());
        if ((into || over) && !engine && !manager.is_none()) {
            py::object rf = manager.attr("get_or_create")(frame, thread);
            if (tk::truthy(rf.attr("is_at_entry")())) {
                if (into) info.attr("pydev_step_stop") = frame;
                info.attr("pydev_step_cmd") = py::int_(CMD_STEP_OVER);
                return true;
            }
            if (tk::truthy(rf.attr("is_past_end")())) {
                info.attr("pydev_step_cmd") = py::int_(tk::truthy(rf.attr("is_module_frame")()) ? CMD_RUN : CMD_STEP_OVER);
                return true;
            }
        }
        call_hooks(bridge, "on_line", thread, frame);
    } else if (name == "call") {
        call_hooks(bridge, "on_call", thread, frame);
    } else if (name == "return") {
        call_hooks(bridge, "on_return", thread, frame);
    }
    return false;
}

void run_resume_hooks(TraceState& s) {
    if (PySet_GET_SIZE(s.suspended) == 0) return;
    py::int_ ident(PyThread_get_thread_ident());
    int in = PySet_Contains(s.suspended, ident.ptr());
    if (in <= 0) {
        if (in < 0) PyErr_Clear();
        return;
    }
    PySet_Discard(s.suspended, ident.ptr());
    guarded("A resume hook failed", [&] {
        py::object thread = tk::module("threading").attr("current_thread")();
        for (py::handle hook : py::handle(s.bridge).attr("hooks").attr("on_resume"))
            guarded("A resume hook failed", [&] { py::reinterpret_borrow<py::object>(hook)(thread); });
    });
}

PyObject* keyword_or(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, const char* key, Py_ssize_t pos) {
    if (kwnames) {
        Py_ssize_t nk = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nk; ++k)
            if (PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(kwnames, k), key) == 0) {
                PyObject* v = args[nargs + k];
                if (PyObject_IsTrue(v) == 1) return v;
            }
    }
    return pos < nargs ? args[pos] : nullptr;
}

// While a thread steps into the call that a restarted frame's reload handler makes, the frames
// it passes on the way are not the user's: the restarted frame itself in its handler, and the
// code the restart runs (the engine's calls into the standard library, an event loop's steps).
// pydevd does not see their events, so its step into stops in the first frame of the user's
// own code, the new call, where the entry-line branch takes it on to the body's first line. The
// first line of a frame of the user's code ends the passing over (pydevd's step goes on by its
// own rules from there), so that it never outlasts the way into the new call: a call the
// debugger does not trace leaves the thread running, with pydevd seeing all its frames again.
// A module body has no entry line of its own (its first line is the user's): the step stops at
// the first line event of a restarted body, without the entry-line branch.
enum class RestartStep { none, passed, module_line };

RestartStep restart_step_event(TraceState& s, PyObject* frame, PyObject* event, bool instrumented) {
    if (PySet_GET_SIZE(s.restarting) == 0) return RestartStep::none;
    py::int_ ident(PyThread_get_thread_ident());
    int in = PySet_Contains(s.restarting, ident.ptr());
    if (in <= 0) {
        if (in < 0) PyErr_Clear();
        return RestartStep::none;
    }
    if (!instrumented) return RestartStep::passed;
    RestartStep step = RestartStep::none;
    guarded("The trace wrapper failed", [&] {
        py::handle f(frame);
        if (is_hidden(f)) {
            step = RestartStep::passed;
            return;
        }
        // The new call's "call" event stops nothing: the passing over ends at its first line.
        if (!event || !PyUnicode_Check(event) || tk::text_view(event) == "call") return;
        if (PySet_Discard(s.restarting, ident.ptr()) < 0) throw py::error_already_set();
        if (tk::text_view(event) == "line" && tk::text_view(f.attr("f_code").attr("co_name")) == "<module>")
            step = RestartStep::module_line;
    });
    return step;
}

PyObject* trace_wrapper(PyObject* capsule, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    TraceState& s = *static_cast<TraceState*>(PyCapsule_GetPointer(capsule, nullptr));
    PyObject* frame = keyword_or(args, nargs, kwnames, "frame", 1);
    if (frame && nargs >= 1 && PyFrame_Check(frame)) {
        PyCodeObject* code = PyFrame_GetCode(reinterpret_cast<PyFrameObject*>(frame));
        bool instrumented = instrumented_code(s, reinterpret_cast<PyObject*>(code));
        Py_DECREF(code);
        RestartStep step = RestartStep::none;
        try {
            step = restart_step_event(s, frame, keyword_or(args, nargs, kwnames, "event", 2), instrumented);
        } catch (py::error_already_set& e) {
            e.restore();
            return nullptr;
        }
        if (step == RestartStep::passed) return PyObject_GetAttrString(args[0], "trace_dispatch");
        if (instrumented && step == RestartStep::none) {
            PyObject* event = keyword_or(args, nargs, kwnames, "event", 2);
            bool taken = false;
            if (event) {
                try {
                    guarded("The trace wrapper failed", [&] { taken = instrumented_event(s, args[0], frame, event); });
                } catch (py::error_already_set& e) {
                    e.restore();
                    return nullptr;
                }
            }
            if (taken) return PyObject_GetAttrString(args[0], "trace_dispatch");
        }
    }
    PyObject* result = PyObject_Vectorcall(s.original, args, nargsf, kwnames);
    if (!result) return nullptr;
    try {
        run_resume_hooks(s);
    } catch (py::error_already_set& e) {
        Py_DECREF(result);
        e.restore();
        return nullptr;
    }
    return result;
}

void free_trace_state(PyObject* capsule) {
    delete static_cast<TraceState*>(PyCapsule_GetPointer(capsule, nullptr));
}

// A callable over the vector call, bound to its state; made as a method descriptor so that it
// binds to the tracer object when stored on the tracer's class.
PyMethodDef g_trace_def = {"trace_dispatch_wrapper", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&trace_wrapper)),
                           METH_FASTCALL | METH_KEYWORDS, nullptr};

py::object make_trace_wrapper(py::object bridge, py::object original) {
    auto* s = new TraceState{bridge.ptr(), original.ptr(), nullptr, bridge.attr("suspended_threads").ptr(),
                             bridge.attr("restart_steps").ptr()};
    py::dict cache;
    s->instrumented = cache.ptr();
    py::object capsule = py::reinterpret_steal<py::object>(PyCapsule_New(s, nullptr, &free_trace_state));
    if (!capsule) {
        delete s;
        throw py::error_already_set();
    }
    // The capsule's context keeps what the state points at alive as long as the wrapper lives.
    py::tuple kept = py::make_tuple(bridge, original, cache, bridge.attr("suspended_threads"), bridge.attr("restart_steps"));
    PyCapsule_SetContext(capsule.ptr(), kept.release().ptr());
    PyObject* func = PyCFunction_New(&g_trace_def, capsule.ptr());
    if (!func) throw py::error_already_set();
    return as_method(py::reinterpret_steal<py::object>(func));
}

void patch_trace_dispatch(py::object self) {
    if (pd::uses_compiled_tracer()) {
        pd::warn_missing("stepping past the reload handlers and the frame hooks",
                         "Python tracer in use (the compiled one, loaded before the engine, cannot be patched)");
        return;
    }
    py::object module = pd::bundle("_pydevd_bundle.pydevd_frame");
    py::object owner = module.is_none() ? py::object(py::none()) : py::getattr(module, "PyDBFrame", py::none());
    install_point("stepping past the reload handlers and the frame hooks", owner, "trace_dispatch", true,
                  [&](py::object current) -> py::object {
                      if (!PyFunction_Check(current.ptr())) {
                          pd::warn_missing("stepping past the reload handlers and the frame hooks",
                                           "a Python tracer (the compiled one cannot be patched)");
                          return py::none();
                      }
                      return make_trace_wrapper(self, current);
                  });
}

// ---------------------------------------------------------------------------------------------
// Wrappers on the debugger object and its writer (plain attributes: they do not bind).

py::object arg_or(const py::args& args, const py::kwargs& kwargs, const char* key, std::size_t pos) {
    if (kwargs.contains(key) && tk::truthy(kwargs[key])) return kwargs[key];
    return pos < args.size() ? py::object(args[pos]) : py::object(py::none());
}

void patch_breakpoints_changed(py::object self) {
    py::object debugger = pd::global_debugger();
    install_point("logging breakpoint changes", debugger, "on_breakpoints_changed", false, [&](py::object original) {
        return py::cpp_function(
            [self, original](py::args args, py::kwargs kwargs) {
                py::object result = original(*args, **kwargs);
                guarded("Could not log the breakpoints", [&] { self.attr("log_breakpoints_changed")(); });
                return result;
            },
            py::name("breakpoints_changed_wrapper"));
    });
}

// Every suspension is recorded (so the resume hooks run) before the thread waits; a stop at an
// exception (event "exception", arg the exception's triple) also records which exception.
void record_suspension(py::object self, py::object thread, py::object frame, py::object event, py::object arg) {
    py::object ident = py::getattr(thread, "ident", py::none());
    if (tk::truthy(thread) && tk::truthy(ident)) {
        self.attr("suspended_frames")[ident] = py::int_(reinterpret_cast<std::uintptr_t>(frame.ptr()));
        py::dict exceptions = self.attr("suspended_exceptions");
        bool at_exception = PyUnicode_Check(event.ptr()) && tk::text_view(event) == "exception" &&
                            PyTuple_Check(arg.ptr()) && PyTuple_GET_SIZE(arg.ptr()) >= 2;
        if (at_exception)
            exceptions[ident] = py::int_(reinterpret_cast<std::uintptr_t>(PyTuple_GET_ITEM(arg.ptr(), 1)));
        else if (exceptions.contains(ident))
            exceptions.attr("pop")(ident);
    }
    guarded("A suspension hook failed", [&] {
        if (frame.is_none() || !code_is_instrumented(frame.attr("f_code"))) return;
        for (py::handle hook : self.attr("hooks").attr("on_suspend"))
            guarded("A suspension hook failed", [&] { py::reinterpret_borrow<py::object>(hook)(thread); });
    });
    self.attr("suspended_threads").attr("add")(ident);
    self.attr("restart_steps").attr("discard")(ident);  // the step into a restarted call has stopped
}

void patch_do_wait_suspend(py::object self) {
    py::object debugger = pd::global_debugger();
    install_point("recording suspensions", debugger, "_do_wait_suspend", false, [&](py::object original) {
        return py::cpp_function(
            [self, original](py::args args, py::kwargs kwargs) {
                guarded("Could not record a suspension", [&] {
                    record_suspension(self, arg_or(args, kwargs, "thread", 0), arg_or(args, kwargs, "frame", 1),
                                      arg_or(args, kwargs, "event", 2), arg_or(args, kwargs, "arg", 3));
                });
                return original(*args, **kwargs);
            },
            py::name("do_wait_suspend_wrapper"));
    });
}

// Runs the pending hand-over when called from a suspended thread's wait loop, in the thread the
// hand-over is meant for.
void run_pending(py::object self) {
    PyFrameObject* caller = PyEval_GetFrame();
    if (!caller) return;
    PyCodeObject* code = PyFrame_GetCode(caller);
    bool in_wait = PyUnicode_CompareWithASCIIString(code->co_name, "_do_wait_suspend") == 0;
    Py_DECREF(code);
    if (!in_wait) return;
    py::object pending = self.attr("pending_trace_loop_command");
    if (!PyDict_Check(pending.ptr())) return;
    py::dict handover = pending;
    if (!py::str(handover["state"]).equal(py::str("pending"))) return;
    py::object meant = handover["ident"];
    if (!meant.is_none() && !meant.equal(py::int_(PyThread_get_thread_ident()))) return;
    handover["state"] = "running";
    auto finish = [&] {
        handover["state"] = "done";
        handover["finished"].attr("set")();
    };
    try {
        handover["result"] = py::object(handover["func"])();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) {
            finish();
            throw;
        }
        tk::attach_traceback(e);
        handover["error"] = e.value();
        tk::HandledError handled(e.value());
        logger().attr("error")(py::str("Could not execute trace_loop_cmd"), py::arg("exc_info") = py::bool_(true));
    }
    finish();
    if (py::object(self.attr("pending_trace_loop_command")).is(handover)) self.attr("pending_trace_loop_command") = py::none();
}

void patch_process_internal_commands(py::object self) {
    py::object debugger = pd::global_debugger();
    install_point("running functions in a suspended thread", debugger, "process_internal_commands", false,
                  [&](py::object original) {
                      return py::cpp_function(
                          [self, original](py::args args, py::kwargs kwargs) {
                              guarded("Could not run a trace-loop command", [&] { run_pending(self); });
                              return original(*args, **kwargs);
                          },
                          py::name("process_internal_commands_wrapper"));
                  });
}

void patch_notify_thread_created(py::object) {
    if (settings_debug()) return;
    py::object debugger = pd::global_debugger();
    install_point("hiding the engine's threads", debugger, "notify_thread_created", false, [&](py::object original) {
        return py::cpp_function(
            [original](py::args args, py::kwargs kwargs) -> py::object {
                bool engine = false;
                guarded("Could not test a new thread", [&] {
                    engine = args.size() > 1 && vexil::threads::is_managed_thread(args[1]);
                });
                if (engine) return py::none();
                return original(*args, **kwargs);
            },
            py::name("notify_thread_created_wrapper"));
    });
}

void patch_add_command(py::object self) {
    py::object debugger = pd::global_debugger();
    py::object writer = py::getattr(debugger, "writer", py::none());
    install_point("holding back the engine's own messages", writer, "add_command", false, [&](py::object original) {
        return py::cpp_function(
            [self, original](py::object cmd) -> py::object {
                bool drop = false;
                guarded("Could not test an outgoing message", [&] {
                    drop = tk::truthy(self.attr("suppressed_command_ids").attr("__contains__")(cmd.attr("id")));
                });
                if (drop) return py::none();
                return original(cmd);
            },
            py::name("add_command_wrapper"), py::arg("cmd"));
    });
}

void patch_process_command(py::object self) {
    py::object comm = pd::bundle("_pydevd_bundle.pydevd_comm");
    py::object owner = comm.is_none() ? py::object(py::none()) : py::getattr(comm, "ReaderThread", py::none());
    install_point("hearing the IDE's step commands", owner, "process_command", true, [&](py::object original) {
        return as_method(py::cpp_function(
            [self, original](py::args args, py::kwargs kwargs) {
                guarded("Could not look at a command of the IDE", [&] {
                    py::object reader = arg_or(args, kwargs, "self", 0);
                    self.attr("before_reader_command")(reader, arg_or(args, kwargs, "cmd_id", 1),
                                                       arg_or(args, kwargs, "seq", 2), arg_or(args, kwargs, "text", 3));
                });
                return original(*args, **kwargs);
            },
            py::name("process_command_wrapper")));
    });
}

// The thread list the IDE sees leaves out the engine's threads. pydevd's factories bound the
// function under their own names when they loaded: those bindings are replaced too.
void patch_get_non_pydevd_threads(py::object self) {
    py::object utils = pd::bundle("_pydevd_bundle.pydevd_utils");
    py::object current = utils.is_none() ? py::object(py::none()) : py::getattr(utils, "get_non_pydevd_threads", py::none());
    if (current.is_none()) return (void)pd::warn_missing("hiding the engine's threads", "get_non_pydevd_threads");
    py::object replacement;
    if (vexil::globals_registry::is_registered(current)) {
        replacement = current;
    } else {
        self.attr("saved_get_non_pydevd_threads") = current;
        py::object saved = current;
        replacement = py::cpp_function(
            [saved]() -> py::object {
                py::list all = saved();
                py::list users = all;
                guarded("Could not filter the thread list", [&] {
                    py::list kept;
                    for (py::handle t : all)
                        if (!vexil::threads::is_managed_thread(t)) kept.append(t);
                    users = kept;
                });
                return users;
            },
            py::name("get_non_pydevd_threads"));
        vexil::globals_registry::patch(utils, "get_non_pydevd_threads", replacement);
    }
    py::object original = self.attr("saved_get_non_pydevd_threads");
    for (const char* name : {"_pydevd_bundle.pydevd_net_command_factory_xml", "_pydevd_bundle.pydevd_net_command_factory_json"}) {
        py::dict modules = tk::module("sys").attr("modules");
        if (!modules.contains(name)) continue;
        py::object m = modules[name];
        if (py::getattr(m, "get_non_pydevd_threads", py::none()).is(original)) m.attr("get_non_pydevd_threads") = replacement;
    }
}

// pydevd's once-only error log (noise about the engine's frames) is quiet.
void silence_pydev_log(py::object) {
    py::object log = pd::bundle("_pydev_bundle.pydev_log");
    if (log.is_none() || !py::hasattr(log, "error_once")) return;
    log.attr("error_once") = py::cpp_function([](py::args, py::kwargs) {}, py::name("error_once"));
}

void install_hooks(py::object self) {
    bool enabled = false;
    guarded("Could not look for the debugger", [&] { enabled = tk::truthy(pd::global_debugger()); });
    self.attr("enabled") = py::bool_(enabled);
    if (!enabled) return;
    // The environment's debug switch leaves the engine's own files visible to the debugger.
    if (!tk::truthy(tk::module("tessaly.lib.environ").attr("env").attr("debug")))
        step("keeping the debugger out of the engine's files", [&] { self.attr("add_dont_trace_files")(); });
    step("hiding the engine's frames", [&] { patch_thread_stack_str(self); });
    step("logging breakpoint changes", [&] { patch_breakpoints_changed(self); });
    step("recording suspensions", [&] { patch_do_wait_suspend(self); });
    step("stepping past the reload handlers and the frame hooks", [&] { patch_trace_dispatch(self); });
    step("running functions in a suspended thread", [&] { patch_process_internal_commands(self); });
    step("hearing the IDE's step commands", [&] { patch_process_command(self); });
    step("hiding the engine's threads", [&] { patch_notify_thread_created(self); });
    step("quieting the debugger's log", [&] { silence_pydev_log(self); });
    step("hiding the engine's threads from the thread list", [&] { patch_get_non_pydevd_threads(self); });
    step("logging the initial breakpoints", [&] { self.attr("log_initial_breakpoints")(); });
    step("holding back the engine's own messages", [&] { patch_add_command(self); });
}

}  // namespace

void define_wrappers(py::module_&, tk::RecordBuilder& b) { b.def("install_hooks", &install_hooks); }

}  // namespace bridge
