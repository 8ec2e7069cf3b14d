// The record of the functions the engine has put in place of other code's attributes, so that
// nothing is wrapped twice when hooks are installed again.
#include "common/module_macros.h"
#include "common/toolkit.h"
#include "common/py.h"

#include "vexil/utils/misc.h"

namespace py = pybind11;

namespace {
// The one registry instance, made by the body: immortal (tk::keep).
py::handle g_registry;

py::object registry() { return tk::module_state(g_registry, "tessaly.vexil.utils.globals_registry"); }

// What the record holds of a replacement: the replacement itself, or, for an instance method
// (the form a C function takes to bind as a method on a class; it has no hash), the function it
// binds.
py::object recorded_form(py::handle func) {
    if (PyInstanceMethod_Check(func.ptr())) return py::reinterpret_borrow<py::object>(PyInstanceMethod_GET_FUNCTION(func.ptr()));
    return py::reinterpret_borrow<py::object>(func);
}

void registry_patch(py::object self, py::object owner, py::str name, py::object func) {
    py::object registered = self.attr("registered");
    py::object recorded = recorded_form(func);
    if (registered.contains(recorded)) return;
    py::setattr(owner, name, func);
    registered.attr("add")(recorded);
}

bool registry_is_registered(py::object self, py::object obj) { return self.attr("registered").contains(recorded_form(obj)); }
}  // namespace

void vexil::globals_registry::patch(py::handle owner, const char* name, py::handle func) {
    registry().attr("patch")(owner, py::str(name), func);
}

bool vexil::globals_registry::is_registered(py::handle obj) {
    return tk::truthy(registry().attr("is_registered")(obj));
}

TESSALY_MODULE(utils_globals_registry) {
    m.attr("__all__") = py::list(py::make_tuple("globals_registry"));
    py::module_ builtins = tk::module("builtins");

    tk::RecordBuilder registry(m, "GlobalsRegistry");
    registry.field(tk::Field::with_factory("registered", builtins.attr("set"), builtins.attr("set")).no_init());
    registry.def("patch", &registry_patch, py::arg("owner"), py::arg("name"), py::arg("func"));
    registry.def("is_registered", &registry_is_registered, py::arg("obj"));
    registry.def(
        "swap_code",
        [](py::object self, py::object target, py::object source, py::object extra_globals) {
            py::object registered = self.attr("registered");
            if (registered.contains(target)) return;
            py::object function_type = tk::module("types").attr("FunctionType");
            py::object original = function_type(target.attr("__code__"), target.attr("__globals__"));
            py::dict extra = tk::module("builtins").attr("dict")(extra_globals);
            extra["__qz_globals__"] = source.attr("__globals__");
            extra["__qz_orig__"] = original;
            target.attr("__globals__").attr("update")(extra);
            target.attr("__code__") = source.attr("__code__");
            registered.attr("add")(target);
        },
        py::arg("target"), py::arg("source"), py::arg("extra_globals"));
    py::object cls = registry.finish();
    py::object instance = cls();
    m.attr("globals_registry") = instance;
    g_registry = tk::keep(instance);
}
