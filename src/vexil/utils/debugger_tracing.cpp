// Tracing suspension: engine code that executes or evaluates source runs with the debugger's
// tracing of the calling thread switched off, so the debugger neither stops in nor steps
// through it.
//
// The debugger keeps the interpreter's own per-thread trace setter on its tracing holder
// (TracingFunctionHolder._original_tracing of pydevd_tracing). The holder is taken from the
// debugger that is loaded in the process; this module never imports the debugger itself, so a
// run without a debugger loads none of its modules, and a debugger loaded later (or from
// another folder) is the one whose holder is used. Until then a do-nothing substitute stands
// in the holder's place.
#include "vexil/utils/debugger_tracing.h"

#include "common/module_macros.h"
#include "common/toolkit.h"
#include "common/py.h"
#include "vexil/utils/misc.h"

namespace py = pybind11;

namespace vexil::debugger_tracing {
namespace {

constexpr const char* kModuleName = "tessaly.vexil.utils.debugger_tracing";
constexpr const char* kHolderAttr = "TracingFunctionHolder";

// State: immortal (tk::keep; set by each run of the body, the values of an earlier run stay
// alive, unused).
py::handle g_module;      // this module (kept)
py::handle g_substitute;  // the do-nothing holder put in place while no debugger is loaded

py::module_ this_module() {
    if (!g_module) tk::module(kModuleName);  // runs the body, which sets g_module
    return py::reinterpret_borrow<py::module_>(g_module);
}

// The debugger's holder when its tracing module is loaded (and far enough to hold the class).
py::object loaded_debugger_holder() { return vexil::pydevd::tracing_holder(); }

// The holder in use: the module attribute, replaced by the debugger's holder once a debugger
// has been loaded.
py::object holder() {
    py::module_ m = this_module();
    py::object current = py::getattr(m, kHolderAttr, py::none());
    if (current.ptr() == g_substitute.ptr()) {
        py::object debugger = loaded_debugger_holder();
        if (debugger) {
            m.attr(kHolderAttr) = debugger;
            return debugger;
        }
    }
    return current;
}

}  // namespace

void set_trace_raw(py::handle trace_function) {
    py::object h = holder();
    int present = PyObject_IsTrue(h.ptr());
    if (present < 0) throw py::error_already_set();
    if (!present) return;
    py::object original = py::getattr(h, "_original_tracing", py::none());
    int set = PyObject_IsTrue(original.ptr());
    if (set < 0) throw py::error_already_set();
    if (!set) return;
    original(trace_function);
}

py::object current_trace() { return tk::module("sys").attr("gettrace")(); }

}  // namespace vexil::debugger_tracing

TESSALY_MODULE(utils_debugger_tracing) {
    namespace dt = vexil::debugger_tracing;

    // The substitute: a one-argument callable that does nothing, whose _original_tracing is
    // a one-argument function that does nothing.
    py::object substitute_class =
        tk::ClassBuilder(m, "_NoDebuggerTracing").def("__call__", [](py::object, py::object) {}).finish(false);
    py::object substitute = substitute_class();
    substitute.attr("_original_tracing") = py::cpp_function([](py::object) {}, py::name("_original_tracing"));
    dt::g_substitute = tk::keep(substitute);
    py::object debugger = dt::loaded_debugger_holder();
    m.attr(dt::kHolderAttr) = debugger ? debugger : py::object(substitute);
    dt::g_module = tk::keep(py::reinterpret_borrow<py::object>(m));

    m.def("set_trace_raw", [](py::object trace_function) { dt::set_trace_raw(trace_function); },
          py::arg("trace_function"));

    // with suspend_tracing(): ... -- the calling thread runs the block untraced.
    tk::ClassBuilder guard(m, "suspend_tracing");
    guard.def("__enter__", [](py::object self) {
        py::object kept = dt::current_trace();
        self.attr("_kept_trace") = kept;
        dt::set_trace_raw(py::none());
    });
    guard.def("__exit__", [](py::object self, py::object, py::object, py::object) {
        py::object kept = py::getattr(self, "_kept_trace", py::none());
        if (py::hasattr(self, "_kept_trace")) py::delattr(self, "_kept_trace");
        dt::set_trace_raw(kept);
        return false;
    });
    guard.finish();
}
