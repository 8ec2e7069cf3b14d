// The one registry of the user modules that the fast loader handles: fast modules by path, the
// path of each module name, and the source model of each path.
#include "common/module_macros.h"
#include "common/toolkit.h"
#include "fast/loader/scope.h"

namespace py = pybind11;
using loader::mod;

namespace {

py::object sanitized_path(py::handle path) {
    return mod("tessaly.vexil.report_sanitizer").attr("sanitizer").attr("sanitize_path")(path);
}

}  // namespace

TESSALY_MODULE(loader_module_registry) {
    m.attr("__TESSALY__") = true;

    tk::ClassBuilder registry(m, "FastModuleRegistry");
    registry.def("__init__", [](py::object self, py::object core) {
        self.attr("core") = core;
        self.attr("module_paths") = py::dict();
        self.attr("modules") = py::dict();
        self.attr("module_symbols") = py::dict();
    }, py::arg("core"));
    registry.def("create_module", [](py::object self, py::object path, py::object name) {
        py::object fast_module =
            mod("tessaly.fast.module_processor").attr("FastModule")(path, py::str(name));
        self.attr("modules")[path] = fast_module;
        self.attr("module_paths")[name] = path;
        return fast_module;
    }, py::arg("path"), py::arg("fullname"));
    registry.def("get_module", [](py::object self, py::object path) {
        py::object found = self.attr("modules").attr("get")(path);
        if (found.is_none())
            tk::raise_py(PyExc_RuntimeError,
                         "Could not get src for path " + py::str(sanitized_path(path)).cast<std::string>());
        return found;
    }, py::arg("path"));
    registry.def("get_module_by_name", [](py::object self, py::object name) -> py::object {
        py::object path = self.attr("module_paths").attr("get")(name);
        if (!py::bool_(path)) return py::none();
        return self.attr("modules").attr("get")(path);
    }, py::arg("name"));
    registry.def("get_main_module", [](py::object self) {
        return self.attr("get_module_by_name")("__main__");
    });
    registry.def("register", [](py::object self, py::object module_symbol) {
        self.attr("module_symbols")[module_symbol.attr("path")] = module_symbol;
    }, py::arg("module_symbol"));
    registry.def("get_module_symbol", [](py::object self, py::object path) {
        py::object found = self.attr("module_symbols").attr("get")(path);
        if (!py::bool_(found))
            tk::raise_py(PyExc_RuntimeError, "Could not get module symbol for path " +
                                                 py::str(sanitized_path(path)).cast<std::string>());
        return found;
    }, py::arg("path"));
    registry.def("get_module_symbol_by_name", [](py::object self, py::object name) -> py::object {
        py::object path = self.attr("module_paths").attr("get")(name);
        if (!py::bool_(path)) return py::none();
        return self.attr("module_symbols").attr("get")(path);
    }, py::arg("name"));
    registry.def("__getitem__", [](py::object self, py::object path) {
        return self.attr("module_symbols")[path];
    });
    registry.def("clear", [](py::object self) { self.attr("modules").attr("clear")(); });
    registry.finish();
}
