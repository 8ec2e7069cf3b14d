// The debugger bridge: the engine's one connection to the pydevd debugger that runs inside the
// user's process when the IDE starts the program under its debugger. The bridge never talks to
// the debugger over its socket: a command is applied by pydevd's own command processor in the
// calling thread, with the ids and texts of pydevd's protocol, as if the IDE had sent it.
//
// `enabled` is a plain attribute (True or False), set when the hooks are installed: the Core and
// the watcher read it for every imported module, and it must cost no more than that read.
#include "common/module_macros.h"
#include "common/modules.h"
#include "common/py.h"
#include "common/toolkit.h"
#include "vexil/debugger/bridge_parts.h"
#include "vexil/utils/misc.h"

namespace py = pybind11;

namespace bridge {

State& state() {
    static State s;
    return s;
}

py::object logger() { return py::reinterpret_borrow<py::object>(state().logger); }

py::object debugger_of(py::handle) { return vexil::pydevd::global_debugger(); }

// Increase and read happen under the interpreter lock without a call in between that could
// release it: two threads never get the same number.
long next_seq(py::handle self) {
    long seq = py::cast<long>(self.attr("seq")) + 2;
    self.attr("seq") = py::int_(seq);
    return seq;
}

void send(py::handle self, long cmd_id, py::handle text) {
    py::object debugger = debugger_of(self);
    if (debugger.is_none()) tk::raise_py(PyExc_RuntimeError, "no debugger is running");
    vexil::pydevd::send_command(debugger, cmd_id, next_seq(self), text);
}

py::object non_pydevd_threads(py::handle self) {
    py::object saved = py::getattr(self, "saved_get_non_pydevd_threads", py::none());
    if (saved.is_none()) {
        py::object utils = vexil::pydevd::bundle("_pydevd_bundle.pydevd_utils");
        if (utils.is_none()) return py::list();
        saved = utils.attr("get_non_pydevd_threads");
    }
    return saved();
}

namespace {

py::object bridge_debugger(py::object self) { return debugger_of(self); }

py::object debugger_breakpoints(py::object self) { return vexil::pydevd::breakpoint_table(debugger_of(self)); }

py::object bridge_non_pydevd_threads(py::object self) { return non_pydevd_threads(self); }

py::object bridge_next_seq(py::object self) { return py::int_(next_seq(self)); }

py::object thread_state(py::object self, py::object thread) {
    py::object ident = py::getattr(thread, "ident", py::none());
    if (ident.is_none()) return py::none();
    py::dict frames = self.attr("suspended_frames");
    return frames.contains(ident) ? py::object(frames[ident]) : py::object(py::none());
}

// Whether pydevd's last suspension of the thread was its stop at this very exception (a
// breakpoint on raised exceptions): the user has been shown the exception where it was raised.
bool suspended_at_exception(py::object self, py::object thread, py::object exc) {
    py::object ident = py::getattr(thread, "ident", py::none());
    py::dict exceptions = self.attr("suspended_exceptions");
    return !ident.is_none() && exceptions.contains(ident) &&
           py::object(exceptions[ident]).equal(py::int_(reinterpret_cast<std::uintptr_t>(exc.ptr())));
}

void clear_threads(py::object self) {
    self.attr("suspended_frames").attr("clear")();
    self.attr("suspended_exceptions").attr("clear")();
}

void bridge_post_init(py::object self) { self.attr("install_hooks")(); }

void reinstall_hooks(py::object self) { self.attr("install_hooks")(); }

// After a reload the file's functions have new code: pydevd's per-function caches of "does
// this function hold a breakpoint" are dropped for the file, so the next call looks again.
void after_reload(py::object self, py::object path) {
    if (!tk::truthy(self.attr("enabled"))) return;
    guarded("Could not refresh the debugger's caches after a reload", [&] {
        py::object text = py::str(path);
        vexil::pydevd::forget_file_caches(text);
        py::object resolved = py::str(tk::module("os.path").attr("realpath")(text));
        if (!resolved.equal(text)) vexil::pydevd::forget_file_caches(resolved);
    });
}

// The engine's modules that pydevd must neither trace nor step into: the per-thread frame stacks
// and the fast-debug mode (a module this build lacks is passed over). pydevd knows files by
// their base names.
void add_dont_trace_files(py::object) {
    py::list base_names;
    for (const char* name : {"tessaly.vexil.frames.thread_stacks", "tessaly.vexil.frames.fast_debug"}) {
        py::object module = tk::optional_module(name);
        if (!module.is_none()) base_names.append(tk::module("os.path").attr("basename")(module.attr("__file__")));
    }
    vexil::pydevd::dont_trace(base_names);
}

// Tells pydevd that a source container's function holds breakpoints, so that its frames are
// traced line by line (the frame side asks this right after it cleared pydevd's skip caches).
// `code`, when given, is the function's code object, the key this pydevd uses.
void mark_frame_skip_cache(py::object, py::object symbol, py::object code) {
    py::object first_line = symbol.attr("typed_node").attr("start_line");
    py::object file = py::str(symbol.attr("module").attr("path"));
    vexil::pydevd::mark_has_breakpoints(first_line, symbol.attr("name"), file, code);
}

py::object make_command_class(py::module_& m) {
    tk::ClassBuilder b(m, "PydevdCommand");
    for (auto [name, id] : {std::pair<const char*, long>{"CMD_RUN", CMD_RUN},
                            {"CMD_THREAD_SUSPEND", CMD_THREAD_SUSPEND},
                            {"CMD_THREAD_RUN", CMD_THREAD_RUN},
                            {"CMD_STEP_INTO", CMD_STEP_INTO},
                            {"CMD_STEP_OVER", CMD_STEP_OVER},
                            {"CMD_STEP_RETURN", CMD_STEP_RETURN},
                            {"CMD_SET_BREAK", CMD_SET_BREAK},
                            {"CMD_REMOVE_BREAK", CMD_REMOVE_BREAK},
                            {"CMD_EVALUATE_EXPRESSION", CMD_EVALUATE_EXPRESSION},
                            {"CMD_RUN_TO_LINE", CMD_RUN_TO_LINE},
                            {"CMD_SET_NEXT_STATEMENT", CMD_SET_NEXT_STATEMENT}})
        b.attr(name, py::int_(id));
    return b.finish();
}

py::object make_hooks_class(py::module_& m) {
    py::object list = tk::module("builtins").attr("list");
    tk::RecordBuilder b(m, "Hooks");
    for (const char* name : {"on_return", "on_call", "on_line", "on_resume", "on_step_over", "on_step_into", "on_suspend"})
        b.field(tk::Field::with_factory(name, list));
    return b.finish(false);
}

}  // namespace
}  // namespace bridge

TESSALY_MODULE(debugger_bridge) {
    namespace b = bridge;
    m.attr("__all__") = py::list(py::make_tuple("BreakpointRecord", "DebuggerBridge"));
    b::state().logger = tk::keep(m.attr("logger"));
    py::module_ builtins = tk::module("builtins");
    py::object threading = tk::module("threading");

    b::make_command_class(m);
    b::state().not_found = tk::keep(tk::make_exception(m, "BreakpointNotFoundError", PyExc_Exception));
    b::state().record_cls = tk::keep(b::make_record_class(m));
    py::object hooks = b::make_hooks_class(m);

    tk::RecordBuilder bridge_class(m, "DebuggerBridge");
    bridge_class.field(tk::Field::with_factory("hooks", hooks).no_init())
        .field(tk::Field::required("core"))
        .field(tk::Field::with_factory("breakpoints_snapshot", builtins.attr("dict")).no_init())
        .field(tk::Field::with_default("seq", py::int_(0)).no_init())
        .field(tk::Field::with_default("pending_trace_loop_command", py::none()).no_init())
        .field(tk::Field::with_factory("suppressed_command_ids", builtins.attr("list")).no_init())
        .field(tk::Field::with_factory("suspended_frames", builtins.attr("dict")).no_init())
        // thread ident -> id() of the exception pydevd last suspended the thread at, when its
        // last suspension was an exception's
        .field(tk::Field::with_factory("suspended_exceptions", builtins.attr("dict")).no_init().no_repr().no_compare())
        .field(tk::Field::with_factory("trace_loop_lock", threading.attr("Lock")).no_init().no_compare())
        .field(tk::Field::with_factory("suspended_threads", builtins.attr("set")).no_init())
        .field(tk::Field::with_factory("engine_stepping", builtins.attr("dict")).no_init())
        // idents of the threads stepping into the call of a restarted frame, until they stop
        .field(tk::Field::with_factory("restart_steps", builtins.attr("set")).no_init().no_repr().no_compare())
        .field(tk::Field::with_default("enabled", py::bool_(false)).no_init().no_compare())
        .field(tk::Field::with_factory("own_breakpoints", builtins.attr("list")).no_init().no_repr())
        .post_init(&b::bridge_post_init)
        .def_property("debugger", &b::bridge_debugger)
        .def("debugger_breakpoints", &b::debugger_breakpoints)
        .def("non_pydevd_threads", &b::bridge_non_pydevd_threads)
        .def("next_seq", &b::bridge_next_seq)
        .def("thread_state", &b::thread_state, py::arg("thread"))
        .def("suspended_at_exception", &b::suspended_at_exception, py::arg("thread"), py::arg("exc"))
        .def("clear_threads", &b::clear_threads)
        .def("reinstall_hooks", &b::reinstall_hooks)
        .def("after_reload", &b::after_reload, py::arg("path"))
        .def("add_dont_trace_files", &b::add_dont_trace_files)
        .def("mark_frame_skip_cache", &b::mark_frame_skip_cache, py::arg("symbol"), py::arg("code") = py::none());
    b::define_breakpoints(m, bridge_class);
    b::define_threads(m, bridge_class);
    b::define_wrappers(m, bridge_class);
    py::object cls = bridge_class.finish();
    // The bridge's breakpoint test is pydevd's table read through the general helpers: this
    // names the method that does only that, so that a caller may ask the helpers directly while
    // the method in place is this one (a subclass or an instance that replaces it is asked).
    cls.attr("breakpoints_from_pydevd") = py::reinterpret_borrow<py::dict>(cls.attr("__dict__"))["breakpoints_in_file"];
    cls.attr("Hooks") = hooks;
    hooks.attr("__qualname__") = py::str("DebuggerBridge.Hooks");
}
