// The shared way to reach the running Core: it looks at the injected-names holder each time.
#include "common/module_macros.h"
#include "common/toolkit.h"
#include "common/py.h"

namespace py = pybind11;

TESSALY_MODULE(core_access) {
    py::module_ names = tk::module("tessaly.vexil.injected_names");
    py::object holder = names.attr("injected_holder");
    py::str key(names.attr("InjectedNames").attr("core"));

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
    m.attr("core_accessor") = cls();
    py::list all;
    all.append("core_accessor");
    m.attr("__all__") = all;
}
