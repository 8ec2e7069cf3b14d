// The debugger preparation at start: when the program runs under pydevd (or debugpy's copy of
// it), the debugger's own module is kept under a second key, its Cython speed-ups are turned off
// (they ignore patches made from Python) and two of its tracing entry points are wrapped so that
// a RuntimeError of theirs does not end the program.
#include "common/py.h"
#include "common/toolkit.h"
#include "vexil/cli_parts.h"

namespace py = pybind11;

namespace cli {

namespace {

bool debugger_loaded() {
    py::dict modules = tk::module("sys").attr("modules");
    return modules.contains("pydevd") || modules.contains("_pydev_bundle.pydev_monkey") ||
           modules.contains("debugpy");
}

// Runs `body`; an ImportError ends it quietly (the debugger's layout differs between versions).
template <class F>
void ignoring_import_error(F&& body) {
    try {
        body();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
    }
}

void ignore_message(py::object) {}

void patch_pydev_monkey() {
    if (!debugger_loaded()) return;
    ignoring_import_error([] {
        py::object monkey = tk::module("_pydev_bundle.pydev_monkey");
        tk::module("os").attr("environ")["PYDEVD_USE_CYTHON"] = "NO";
        monkey.attr("log_error_once") = py::cpp_function(&ignore_message, py::name("log_error_once"), py::arg("message"));
    });
}

// Each wrapper owns the original it wraps (its capture).
void patch_pydevd_tracing() {
    if (!debugger_loaded()) return;
    ignoring_import_error([] {
        py::object pydevd = tk::module("pydevd");
        py::object regular = tk::module("_pydevd_bundle.pydevd_trace_dispatch_regular");
        py::object pydb = pydevd.attr("PyDB");
        py::object set_trace = pydb.attr("set_trace_for_frame_and_parents");
        py::object fix_top = regular.attr("fix_top_level_trace_and_get_trace_func");

        auto safe_set_trace = [set_trace](py::object self, py::args args, py::kwargs kwargs) {
            try {
                set_trace(self, *args, **kwargs);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_RuntimeError)) throw;
            }
        };
        auto safe_fix_top = [fix_top](py::args args, py::kwargs kwargs) -> py::object {
            try {
                return fix_top(*args, **kwargs);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_RuntimeError)) throw;
                return py::make_tuple(py::none(), py::none());
            }
        };
        pydb.attr("set_trace_for_frame_and_parents") = tk::method("safe_set_trace_for_frame_and_parents", safe_set_trace);
        regular.attr("fix_top_level_trace_and_get_trace_func") =
            py::cpp_function(safe_fix_top, py::name("safe_fix_top_level_trace_and_get_trace_func"));
    });
}

void patch_debugger() {
    py::module_ sys = tk::module("sys");
    py::dict modules = sys.attr("modules");
    if (modules.contains(kPydevdModuleKey)) modules["pydevd"] = modules[kPydevdModuleKey];
    if (modules.contains("debugpy")) {
        py::object bundled = tk::module("debugpy._vendored");
        tk::module("debugpy._vendored.pydevd");
        py::object folder = py::object(path_of(bundled.attr("__file__")).attr("parent")) / py::str("pydevd");
        sys.attr("path").attr("insert")(0, py::str(folder));
    }
    patch_pydev_monkey();
    patch_pydevd_tracing();
    if (!debugger_loaded()) return;
    ignoring_import_error([&] { modules[kPydevdModuleKey] = tk::module("pydevd"); });
}

}  // namespace

void define_debugger_preparation(py::module_& m) {
    m.def("patch_pydev_monkey", &patch_pydev_monkey);
    m.def("patch_pydevd_tracing", &patch_pydevd_tracing);
    m.def("patch_debugger", &patch_debugger);
}

}  // namespace cli
