// The debugger preparation at start: when the program runs under pydevd (or debugpy's copy of
// it), the debugger's own module is kept under a second key, its Cython speed-ups are turned off
// (they ignore patches made from Python) and two of its tracing entry points are wrapped so that
// a RuntimeError of theirs does not end the program.
#include "common/py.h"
#include "common/toolkit.h"
#include "vexil/cli_parts.h"
#include "vexil/utils/misc.h"

namespace py = pybind11;

namespace cli {

namespace {

bool debugger_loaded() {
    py::dict modules = tk::module("sys").attr("modules");
    return modules.contains("pydevd") || modules.contains("_pydev_bundle.pydev_monkey") ||
           modules.contains("debugpy");
}

void patch_pydev_monkey() {
    if (!debugger_loaded()) return;
    vexil::pydevd::prepare_monkey();
}

void patch_pydevd_tracing() {
    if (!debugger_loaded()) return;
    vexil::pydevd::guard_tracing_entry_points();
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
    py::object pydevd = vexil::pydevd::import_pydevd();
    if (!pydevd.is_none()) modules[kPydevdModuleKey] = pydevd;
}

}  // namespace

void define_debugger_preparation(py::module_& m) {
    m.def("patch_pydev_monkey", &patch_pydev_monkey);
    m.def("patch_pydevd_tracing", &patch_pydevd_tracing);
    m.def("patch_debugger", &patch_debugger);
}

}  // namespace cli
