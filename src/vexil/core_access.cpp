// The shared way to reach the running Core: it looks at the injected-names holder each time.
#include "common/module_macros.h"
#include "common/toolkit.h"
#include "common/py.h"
#include "vexil/core_access.h"
#include "vexil/injected_names.h"

namespace py = pybind11;

namespace {

// The one CoreAccessor: made by the first run of the body, immortal (a body that runs again
// binds the same one).
py::handle g_core_accessor;

}  // namespace

py::object vexil::core_access::core_accessor() {
    return tk::module_state(g_core_accessor, "tessaly.vexil.core_access");
}

TESSALY_MODULE(core_access) {
    py::object holder = vexil::injected_names::holder();
    py::str key(vexil::injected_names::names().attr("core"));

    tk::ClassBuilder accessor(m, "CoreAccessor");
    accessor.def("is_ready", [holder, key](py::object) {
        return py::bool_(py::getattr(holder, key, py::none())).cast<bool>();
    });
    accessor.def_property("core", [holder, key](py::object) {
        py::object core = py::getattr(holder, key, py::none());
        if (core.is_none()) tk::raise_py(PyExc_RuntimeError, "Core not ready");
        return core;
    });
    py::object cls = accessor.finish();
    if (!g_core_accessor) g_core_accessor = tk::keep(cls());
    m.attr("core_accessor") = g_core_accessor;
    py::list all;
    all.append("core_accessor");
    m.attr("__all__") = all;
}
