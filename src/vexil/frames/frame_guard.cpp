// The frame guard: the one object through which instrumented user code talks to the engine while
// it runs. It exists once, only while a debugger drives the process (the frame update planner
// makes it); its set-up joins the debugger bridge's hook lists, publishes its entry points on the
// builtin holder `__qz__` (the frame injector writes calls to those names into every
// instrumented function and module body) and subscribes to the IDE's quick configuration.
//
// The entry points are C++ callables: they run on every call of every instrumented function, and
// a frame that matters to no one must pass at the cost of a few lookups. They take the frame of
// the instrumented code that calls them as their user frame (they have no frame of their own).
//
// Importing the module installs the three names that need no guard: `__get_frame_scope__`,
// `__qz_sleep__` and `__qz_sys__`.
#include "common/calls.h"
#include "common/module_macros.h"
#include "common/modules.h"
#include "common/py.h"
#include "common/toolkit.h"
#include "common/untraced.h"
#include "vexil/errors.h"
#include "vexil/frames/frame_guard_parts.h"
#include "vexil/frames/frames.h"
#include "vexil/injected_names.h"
#include "vexil/utils/misc.h"

namespace py = pybind11;

namespace frame_guard {

State& state() {
    static State s;
    return s;
}

py::object logger() { return py::reinterpret_borrow<py::object>(state().logger); }

PyObject* field(PyObject* guard, py::handle name) {
    PyObject** dict = _PyObject_GetDictPtr(guard);
    if (!dict || !*dict) return nullptr;
    return PyDict_GetItemWithError(*dict, name.ptr());
}

PyObject* field(PyObject* guard, const char* name) { return field(guard, tk::name(name)); }

PyObject* line_profiler(PyObject* guard) {
    PyObject* profiler = field(guard, "line_profiler");
    return profiler && profiler != Py_None ? profiler : nullptr;
}

py::object calling_frame() {
    PyFrameObject* frame = PyEval_GetFrame();
    return frame ? py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(frame)) : py::object(py::none());
}

bool in_engine_thread() {
    // Whether a thread is the engine's is fixed for its life, and a new thread starts with its own
    // value here (-1: not asked yet).
    thread_local signed char engine = -1;
    if (engine < 0) engine = vexil::threads::is_engine_thread(tk::module("threading").attr("current_thread")()) ? 1 : 0;
    return engine == 1;
}

// The developer's stub debugger holds no breakpoints; it is told by the marker the Core gives it.
bool is_stub_debugger(PyObject* debugger) {
    PyObject** dict = _PyObject_GetDictPtr(debugger);
    if (!dict || !*dict) return false;
    py::object key = tk::name("holds_no_breakpoints");
    PyObject* marker = PyDict_GetItemWithError(*dict, key.ptr());
    return marker == Py_True;
}

bool has_breakpoint(PyObject* guard, py::handle path, py::handle first_line, py::handle last_line, py::handle name) {
    PyObject* debugger = field(guard, "debugger");
    if (!debugger || debugger == Py_None || is_stub_debugger(debugger)) return false;
    return debugger_has_breakpoint(debugger, path, first_line, last_line, name);
}

namespace {

// Whether the debugger's breakpoint test is the engine bridge's own, which reads pydevd's table
// and nothing else (its class names the method under `breakpoints_from_pydevd`): the guard then
// reads the table itself and spares the method call.
bool answers_from_pydevd(PyObject* debugger) {
    static const py::handle marker = tk::intern("breakpoints_from_pydevd"), method = tk::intern("breakpoints_in_file");
    PyObject* own = _PyType_Lookup(Py_TYPE(debugger), marker.ptr());
    if (!own || own != _PyType_Lookup(Py_TYPE(debugger), method.ptr())) return false;
    PyObject** dict = _PyObject_GetDictPtr(debugger);
    if (!dict || !*dict) return true;
    PyObject* replaced = PyDict_GetItemWithError(*dict, method.ptr());
    if (!replaced && PyErr_Occurred()) throw py::error_already_set();
    return !replaced;
}

}  // namespace

bool debugger_has_breakpoint(PyObject* debugger, py::handle path, py::handle first_line, py::handle last_line,
                             py::handle name) {
    // Asked on every call of an instrumented function: the debugger's tracer must not hear the
    // Python calls the answer takes.
    tk::EngineSteps steps;
    if (answers_from_pydevd(debugger)) return vexil::misc::pydevd_breakpoint_in(path, first_line, last_line, name);
    static const py::handle method = tk::intern("breakpoints_in_file");
    PyObject* args[] = {debugger, path.ptr(), first_line.ptr(), last_line.ptr(), name.ptr()};
    py::object found = py::reinterpret_steal<py::object>(
        PyObject_VectorcallMethod(method.ptr(), args, 5 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    if (!found) throw py::error_already_set();
    return tk::truthy(found);
}

namespace {

void sleep_briefly() { vexil::misc::sleep_seconds(py::float_(0.1)); }

void install(const char* table_attr, py::handle value) {
    py::object names = vexil::injected_names::names();
    vexil::injected_names::holder().attr("install")(names.attr(table_attr), value);
}

py::object fast_debug_of(py::handle guard) {
    return py::getattr(guard.attr("core"), "fast_debug", py::none());
}

bool fast_debug_on(py::handle guard) {
    py::object fast = fast_debug_of(guard);
    return !fast.is_none() && tk::truthy(py::getattr(fast, "enabled", py::bool_(false)));
}

// The line profiler class of this build, or None (it is an optional service).
py::object line_profiler_class() {
    py::object module = tk::optional_module("tessaly.vexil.profiler.line_profiler");
    return module.is_none() ? module : py::getattr(module, "LineProfilerManager", py::none());
}

// Hides the outside support module's file from the debugger's tracing (pydevd's DONT_TRACE
// table, kind 2: a library file). Under the developer's debug setting the file stays visible;
// without pydevd, or without that module in this installation, there is nothing to hide.
void add_dont_trace_files(py::object) {
    if (tk::truthy(tk::module("tessaly.vexil.settings").attr("get_settings")().attr("debug"))) return;
    py::object table_module = vexil::pydevd::bundle("_pydevd_bundle.pydevd_dont_trace_files");
    if (table_module.is_none()) return;
    py::object support = tk::optional_module("tessaly.lib.frame_context");
    if (support.is_none()) return;
    py::object file = py::getattr(support, "__file__", py::none());
    if (file.is_none()) return;
    py::object base = tk::module("os.path").attr("basename")(file);
    table_module.attr("DONT_TRACE")[base] = py::int_(2);
}

void guard_post_init(py::object self) {
    py::object core = self.attr("core");
    py::object env = tk::module("tessaly.lib.environ").attr("env");
    bool profiling = tk::truthy(env.attr("profiling").attr("enabled")) && !fast_debug_on(self);
    py::object profiler = line_profiler_class();
    self.attr("line_profiler") = profiler.is_none() ? profiler : profiler(core, py::arg("enabled") = profiling);
    py::object stacks_module = tk::module("tessaly.vexil.frames.thread_stacks");
    py::object stacks = stacks_module.attr("ThreadStacks")();
    self.attr("thread_stacks") = stacks;
    self.attr("add_dont_trace_files")();

    py::object hooks = self.attr("debugger").attr("hooks");
    hooks.attr("on_line").attr("append")(self.attr("on_line_event"));
    hooks.attr("on_suspend").attr("append")(self.attr("on_debugger_suspend"));
    // Resuming a thread held at an error lets its exception go on.
    hooks.attr("on_resume").attr("append")(self.attr("accept_exception"));
    hooks.attr("on_return").attr("append")(self.attr("on_return_event"));
    hooks.attr("on_call").attr("append")(self.attr("on_call_event"));

    install("on_exception", self.attr("on_exception"));
    install("is_exception_accepted", self.attr("is_exception_accepted"));
    install("on_module_frame_start", self.attr("on_module_frame_start"));
    install("frame_context", make_frame_context(self, false));
    install("frame_context_async", make_frame_context(self, true));
    // A generator's frame counts the items it hands out, for a restart that goes on from there.
    py::module_ yields = tk::module("tessaly.vexil.frames.yield_count");
    install("yield_passed", yields.attr("passed"));
    install("yield_through", yields.attr("through"));
    install("yielded", yields.attr("yielded"));
    install("skip_yields", yields.attr("skip"));

    py::object scope = stacks_module.attr("ThreadStackScope");
    scope.attr("stacks") = stacks;
    install("track_exceptions", scope);

    self.attr("frame_marks") = tk::module(kModule).attr("FrameMarks")(self.attr("frame_manager"));
    core.attr("quick_config").attr("subscribe")(self.attr("apply_quick_config"));
}

// A module body that holds a module-level breakpoint is registered with the frame manager as
// soon as it starts, so that it can be restarted and stepped like a function frame. Never raises
// into the module body.
void on_module_frame_start(py::object self, py::object file_path, py::object first_line, py::object last_line) {
    tk::EngineSteps steps;
    tk::within_on_failure([] { return vexil::errors::reloader_guard(); }, [&] {
        if (!has_breakpoint(self.ptr(), file_path, first_line, last_line, py::str("None")) || fast_debug_on(self)) return;
        py::object frame = calling_frame();
        py::object manager = self.attr("frame_manager");
        manager.attr("get_or_create")(frame);
        py::object record = manager.attr("get_or_create")(frame);
        manager.attr("clear_thread_error")(record.attr("thread"));
    });
}

py::object make_mode_enum(py::module_& m) {
    return tk::make_enum(m, "ErrorHandlingMode",
                         {{"BreakpointPresent", py::str("BreakpointPresent")}, {"Always", py::str("Always")}});
}

}  // namespace
}  // namespace frame_guard

TESSALY_MODULE(frames_frame_guard) {
    namespace g = frame_guard;
    g::state().logger = tk::keep(m.attr("logger"));
    m.attr("__all__") = py::make_tuple("FrameGuard", "ErrorHandlingMode", "FrameMarks");

    m.def("sleep_briefly", &g::sleep_briefly);
    g::install("get_frame_scope", vexil::frame_utils::get_frame_scope_function());
    g::install("sleep", m.attr("sleep_briefly"));
    g::install("sys", tk::module("sys"));

    py::object mode = g::make_mode_enum(m);
    g::state().mode_enum = tk::keep(mode);
    g::make_frame_marks_class(m);

    py::object builtins = tk::module("builtins");
    tk::RecordBuilder guard(m, "FrameGuard");
    guard.field(tk::Field::required("core"))
        .field(tk::Field::required("debugger"))
        .field(tk::Field::required("frame_manager"))
        .field(tk::Field::with_default("thread_stacks", py::none()).no_init())
        .field(tk::Field::with_default("frame_marks", py::none()).no_init())
        .field(tk::Field::with_default("error_handling_mode", mode.attr("Always")).no_init())
        .field(tk::Field::with_default("line_profiler", py::none()).no_init())
        .field(tk::Field::with_factory("trace_entry_names", builtins.attr("set")).no_init())
        .field(tk::Field::with_factory("ignored_threads", builtins.attr("set")).no_init())
        .attr("ignored_method_names",
              builtins.attr("frozenset")(py::make_tuple("__str__", "__getattribute__", "__getattr__", "__repr__")))
        .post_init(&g::guard_post_init)
        .def("on_module_frame_start", &g::on_module_frame_start, py::arg("file_path"), py::arg("first_line"),
             py::arg("last_line"))
        .def("add_dont_trace_files", &g::add_dont_trace_files);
    g::define_contexts(guard);
    g::define_exceptions(guard);
    guard.finish();

    // The frame records' class, from the frame manager's module, when first asked for (that module
    // may load this one).
    tk::lazy_module_value(m, "ReloadableFrame", py::cpp_function([] {
        return tk::module("tessaly.vexil.frames.frame_manager").attr("ReloadableFrame");
    }));
}
