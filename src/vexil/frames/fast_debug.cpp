// Fast debug: under the debugger only the functions and module bodies that hold breakpoints are
// traced; the rest of the program runs with the thread's tracing off.
//
// At its making the service reads the debugger's breakpoints once (a breakpoint inside a named
// function makes a fast function, any other a fast file); the body rewrite (fast_debug_rewrite.cpp)
// writes into exactly those functions and bodies the statements that switch tracing on for their
// own frame and off around the calls they make. Tracing is switched through the interpreter's
// trace setter that the debugger keeps (TracingFunctionHolder._original_tracing) while it
// replaces sys.settrace; until the debugger holds it, every switch does nothing.
//
// The debugger gives each thread a trace function of its own (it records the thread it serves):
// the making thread gets back the one it had when the service was made, any other thread the one
// the debugger keeps for it.
#include "common/calls.h"
#include "common/module_macros.h"
#include "common/modules.h"
#include "common/py.h"
#include "common/toolkit.h"
#include "vexil/constants.h"
#include "vexil/frames/fast_debug_parts.h"
#include "vexil/injected_names.h"
#include "vexil/report_sanitizer.h"
#include "vexil/testing.h"
#include "vexil/utils/misc.h"

#include <frameobject.h>

#include <string>

namespace py = pybind11;
using tk::Field;

namespace fast_debug {
namespace {

constexpr const char* kModuleName = "tessaly.vexil.frames.fast_debug";
constexpr long kInfo = 20;
constexpr double kE2eSenderPause = 0.5;

// State: immortal (tk::keep; a body that runs again keeps the first ones).
struct State {
    py::handle module;        // this module: the holder is its attribute, read at each use
    py::handle scope_cls;     // TracingScope
    py::handle function_cls;  // FastFunction
    py::handle file_cls;      // FastFile
    py::handle placeholder;   // the holder while no debugger is loaded
    py::handle no_setter;     // its _original_tracing, which does nothing
};
State g;

py::object module() {
    if (!g.module) tk::module(kModuleName);
    return py::reinterpret_borrow<py::object>(g.module);
}

py::object logger() { return tk::get_attr(module(), tk::name("logger")); }

bool info_on() { return tk::truthy(logger().attr("is_enabled_for")(kInfo)); }

// The interpreter's trace setter while the debugger holds it, else null: no switch then.
py::object trace_setter() {
    py::object holder = tk::get_attr(module(), tk::name("TracingFunctionHolder"));
    if (!tk::truthy(holder)) return {};
    py::object original = tk::get_attr_or(holder, tk::name("_original_tracing"), Py_None);
    if (!tk::truthy(original)) return {};
    return original;
}

// The trace setter where a call of it switches anything: null for the placeholder's, which does
// nothing (no debugger is loaded).
py::object switching_setter() {
    py::object set = trace_setter();
    return set && set.ptr() == g.no_setter.ptr() ? py::object() : set;
}

py::object current_ident() { return tk::module("threading").attr("get_ident")(); }

// The debugger's trace function for the calling thread.
py::object thread_trace(py::handle self) {
    if (current_ident().equal(tk::get_attr(self, tk::name("_making_thread")))) return tk::get_attr(self, tk::name("saved_trace"));
    py::object own = vexil::pydevd::thread_trace_function(vexil::pydevd::global_debugger());
    return own.is_none() ? tk::get_attr(self, tk::name("saved_trace")) : own;
}

bool enabled(py::object self) {
    (void)self;
    // Asked on every call of an instrumented function whose file the IDE shows.
    py::object env = tk::get_attr(tk::module("tessaly.lib.environ"), tk::name("env"));
    return tk::truthy(tk::get_attr(tk::get_attr(env, tk::name("fast_debug")), tk::name("whole_project")));
}

void disable_trace(py::object self) {
    (void)self;
    py::object set = trace_setter();
    if (set) set(py::none());
}

void set_trace_function(py::object self, py::object trace_function) {
    (void)self;
    py::object set = trace_setter();
    if (set) set(trace_function);
}

void enable_trace(py::object self) {
    py::object set = trace_setter();
    if (set) set(thread_trace(self));
}

// depth 0 is the Python frame that called this function (a C function has no frame of its own),
// 1 the frame above it. Called by code written into the user's functions: it raises nothing of
// its own into them.
void trace_caller(py::object self, py::object depth) {
    py::object set = trace_setter();
    if (!set) return;
    long levels = PyLong_AsLong(depth.ptr());
    if (levels == -1 && PyErr_Occurred()) throw py::error_already_set();
    PyFrameObject* top = PyEval_GetFrame();
    if (!top) return;
    py::object frame = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(top));
    for (long i = 0; i < levels && !frame.is_none(); ++i) {
        PyFrameObject* back = PyFrame_GetBack(reinterpret_cast<PyFrameObject*>(frame.ptr()));
        frame = back ? py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(back)) : py::object(py::none());
    }
    if (frame.is_none()) return;
    py::object trace = thread_trace(self);
    set(trace);
    frame.attr("f_trace") = trace;
}

bool is_fast_file(py::object self, py::object file) {
    int found = PySequence_Contains(self.attr("fast_paths").ptr(), file.ptr());
    if (found < 0) throw py::error_already_set();
    return found == 1;
}

void warn_if_no_breakpoints(py::object self) {
    if (!enabled(self)) return;
    if (tk::truthy(self.attr("fast_functions")) || tk::truthy(self.attr("fast_files"))) return;
    logger().attr("message")(vexil::constants::messages().attr("fast_debug_needs_breakpoint"), py::arg("error") = true);
}

// ---------------------------------------------------------------------------------------------
// The tracing scope: the trace function of the block, and the previous one put back after it
// however the block ends. While the mode is on the block keeps the thread's tracing as it finds
// it (the written statements switch it), but what a fast module body left switched on does not
// outlast the import: the importer goes on as it was.

// Entered twice for every module the fast loader imports: where no setter would switch
// anything (no debugger is loaded) neither the mode nor the thread's trace function is looked for.
py::object scope_enter(py::object scope) {
    py::object fast = scope.attr("fast_debug");
    scope.attr("previous") = tk::module("sys").attr("gettrace")();
    py::object set = switching_setter();
    if (set && !enabled(fast)) set(tk::truthy(scope.attr("enabled")) ? thread_trace(fast) : py::object(py::none()));
    return py::none();
}

// Whether a tracing scope may switch anything: false while the holder is the placeholder with
// its own setter (no debugger was loaded; nothing puts the debugger's holder in its place later),
// and then the importer needs no scope around a module. A debugger's holder whose setter is not
// there yet may get one during the block, which the scope's exit then uses.
bool switches_tracing(py::object self) {
    (void)self;
    py::object holder = tk::get_attr(module(), tk::name("TracingFunctionHolder"));
    if (holder.ptr() != g.placeholder.ptr()) return true;
    return tk::get_attr_or(holder, tk::name("_original_tracing"), Py_None).ptr() != g.no_setter.ptr();
}

bool scope_exit(py::object scope, py::object, py::object, py::object) {
    py::object set = switching_setter();
    if (set) set(scope.attr("previous"));
    return false;
}

py::object tracing_scope(py::object self, py::object on) {
    py::object scope = py::reinterpret_borrow<py::object>(g.scope_cls)();
    scope.attr("fast_debug") = self;
    scope.attr("enabled") = py::bool_(tk::truthy(on));
    return scope;
}

// ---------------------------------------------------------------------------------------------
// The "LinesTraced" sender: it waits for the IDE link, then sends each event as it comes (those
// made before the link was up first, in their order). Sent events stay in the list.

void send_pending(py::object self) {
    py::object ide = self.attr("ide");
    ide.attr("wait_until_connected")();
    if (!tk::truthy(ide.attr("is_connected"))) return;  // the link has ended for good
    py::object kind = tk::module("tessaly.vexil.settings").attr("get_settings")().attr("test_kind");
    if (!kind.is_none() && kind.equal(vexil::testing::test_kind().attr("e2e")))
        vexil::misc::sleep_seconds(py::float_(kE2eSenderPause));
    py::object more = self.attr("_more_events");
    Py_ssize_t sent = 0;
    while (true) {
        more.attr("clear")();
        py::list events = self.attr("pending_events");
        for (; sent < py::len(events); ++sent) ide.attr("send_event")(events[py::int_(sent)]);
        tk::call_parking(more.attr("wait"));
    }
}

void start_sender(py::object self) {
    py::object target = py::cpp_function([self] { send_pending(self); }, py::name("send_pending"));
    vexil::threads::managed_thread()(py::arg("target") = target, py::arg("name") = "function-traced-sender")
        .attr("start")();
}

// ---------------------------------------------------------------------------------------------
// Creation

py::object sorted_by_line(py::object entries) {
    return tk::builtin("sorted")(entries, py::arg("key") = tk::module("operator").attr("attrgetter")("line"));
}

void log_entry(const char* what, py::handle record, bool with_name) {
    if (!info_on()) return;
    py::object sanitizer = vexil::report_sanitizer::sanitizer();
    py::str text = py::str(what);
    if (with_name) text = py::str(text + sanitizer.attr("sanitize_name")(record.attr("func_name")) + py::str(" at "));
    text = py::str(text + sanitizer.attr("sanitize_path")(record.attr("file")) + py::str(with_name ? ":" : " at ") +
                   py::str(record.attr("line")));
    logger().attr("info")(text);
}

void read_breakpoints(py::object self) {
    py::list functions, files;
    for (py::handle record : self.attr("debugger").attr("breakpoints")()) {
        py::object line = record.attr("line");
        if (line < py::int_(0)) continue;
        py::object name = record.attr("func_name");
        py::object file = record.attr("file");
        if (tk::truthy(name) && !name.equal(py::str("None"))) {
            log_entry("Adding fast function ", record, true);
            functions.append(py::reinterpret_borrow<py::object>(g.function_cls)(line, file, name));
        } else {
            log_entry("Adding fast file ", record, false);
            files.append(py::reinterpret_borrow<py::object>(g.file_cls)(line, file));
        }
    }
    self.attr("fast_functions") = sorted_by_line(functions);
    self.attr("fast_files") = sorted_by_line(files);
    py::set paths;
    for (py::handle list : {self.attr("fast_functions"), self.attr("fast_files")})
        for (py::handle entry : list) paths.add(entry.attr("file"));
    self.attr("fast_paths") = paths;
}

void post_init(py::object self) {
    py::object holder = vexil::injected_names::holder();
    py::object names = vexil::injected_names::names();
    holder.attr("install")(names.attr("enable_trace_for_frame"), self.attr("trace_caller"));
    holder.attr("install")(names.attr("disable_trace"), self.attr("disable_trace"));
    self.attr("saved_trace") = tk::module("sys").attr("gettrace")();
    self.attr("_making_thread") = current_ident();
    if (!enabled(self)) return;
    logger().attr("info")("Creating FastDebug");
    disable_trace(self);
    self.attr("_more_events") = tk::module("threading").attr("Event")();
    read_breakpoints(self);
    if (tk::truthy(self.attr("fast_functions")) || tk::truthy(self.attr("fast_files"))) start_sender(self);
}

// The placeholder of the debugger's trace-setter holder when no debugger is loaded: a callable
// of one argument whose _original_tracing ignores its one argument.
py::object placeholder_holder(py::module_& m) {
    py::object cls = tk::ClassBuilder(m, "_NoTracingHolder").def("__call__", [](py::object, py::object) {}).finish(false);
    py::object placeholder = cls();
    g.placeholder = tk::keep(placeholder);
    py::object no_setter = py::cpp_function([](py::object) {}, py::name("_original_tracing"));
    g.no_setter = tk::keep(no_setter);
    placeholder.attr("_original_tracing") = no_setter;
    return placeholder;
}

}  // namespace

void add_pending_event(py::object self, py::object event) {
    self.attr("pending_events").attr("append")(event);
    py::object more = py::getattr(self, "_more_events", py::none());
    if (!more.is_none()) more.attr("set")();
}

}  // namespace fast_debug

TESSALY_MODULE(frames_fast_debug) {
    namespace fd = fast_debug;
    fd::g.module = tk::keep(py::reinterpret_borrow<py::object>(m));
    tk::make_logger_now(m);
    py::object holder = vexil::pydevd::tracing_holder();
    m.attr("TracingFunctionHolder") = holder ? holder : fd::placeholder_holder(m);

    py::object path_type = tk::module("pathlib").attr("Path");
    py::object entry = tk::RecordBuilder(m, "FastEntry").field(Field::required("line", tk::builtin("int"))).finish();
    fd::g.function_cls = tk::keep(tk::RecordBuilder(m, "FastFunction", py::make_tuple(entry))
                                      .field(Field::required("file", path_type))
                                      .field(Field::required("name", tk::builtin("str")))
                                      .finish());
    fd::g.file_cls =
        tk::keep(tk::RecordBuilder(m, "FastFile", py::make_tuple(entry)).field(Field::required("file", path_type)).finish());

    tk::ClassBuilder scope(m, "TracingScope");
    scope.def("__enter__", &fd::scope_enter).def("__exit__", &fd::scope_exit);
    fd::g.scope_cls = tk::keep(scope.finish(false));

    py::object list_type = tk::builtin("list");
    tk::RecordBuilder b(m, "FastDebug");
    b.field(Field::required("debugger"));
    b.field(Field::required("ide"));
    b.field(Field::with_factory("fast_functions", list_type).no_init());
    b.field(Field::with_factory("fast_files", list_type).no_init());
    b.field(Field::with_factory("fast_paths", tk::builtin("set")).no_init());
    b.field(Field::with_default("saved_trace", py::none()).no_init());
    b.field(Field::with_factory("pending_events", list_type).no_init());
    b.post_init(&fd::post_init);
    b.def_property("enabled", &fd::enabled);
    b.def_property("switches_tracing", &fd::switches_tracing);
    b.def("disable_trace", &fd::disable_trace);
    b.def("trace_caller", &fd::trace_caller, py::arg("depth"));
    b.def("enable_trace", &fd::enable_trace);
    b.def("set_trace_function", &fd::set_trace_function, py::arg("trace_function"));
    b.def("tracing_scope", &fd::tracing_scope, py::arg("enabled"));
    b.def("trace_scope", &fd::tracing_scope, py::arg("enabled"));
    b.def("is_fast_file", &fd::is_fast_file, py::arg("file"));
    b.def("warn_if_no_breakpoints", &fd::warn_if_no_breakpoints);
    b.def("on_reload", &fd::warn_if_no_breakpoints);
    b.def("start_sender", &fd::start_sender);
    b.def("instrument_fast_file", &fd::instrument_fast_file, py::arg("module_tree"), py::arg("file"));
    b.def("instrument_fast_function", &fd::instrument_fast_function, py::arg("func_node"), py::arg("file"));
    b.def("rewrite_body", &fd::rewrite_body, py::arg("node"), py::arg("line"), py::arg("tracing_on") = false);
    b.def("instrument_tree", &fd::instrument_tree, py::arg("tree"), py::arg("file"));
    for (const char* which : fd::kTemplates) {
        std::string name(which);
        b.lazy_attr(which, py::cpp_function([name] { return fd::make_template(name); }, py::name(which)));
    }
    b.finish();
    m.attr("__all__") = py::make_tuple("FastDebug", "FastEntry", "FastFunction", "FastFile");
}
