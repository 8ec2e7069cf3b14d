// Scoped replacements of process-wide names for the length of a `with` block: the error stream
// (stderr_proxy, use_real_stderr), warnings.warn (silence_warnings) and any attribute
// (temporary_attribute). The replacement is made on entry; the value found then is put back
// when the block ends, also when it raises.
#include "common/py.h"
#include "common/toolkit.h"
#include "vexil/utils/misc.h"
#include "vexil/utils/misc_parts.h"

#include <functional>
#include <string>

namespace py = pybind11;

namespace vexil::misc {

namespace {

// One replacement; owned by its Python object.
struct ScopedAttribute {
    py::object target;
    std::string name;
    std::function<py::object()> make_replacement;
    py::object saved;  // the value found on entry, while the block runs
    bool active = false;
};

py::object scoped(py::object target, std::string name, std::function<py::object()> make) {
    auto* scope = new ScopedAttribute{std::move(target), std::move(name), std::move(make), py::object(), false};
    return py::cast(scope, py::return_value_policy::take_ownership);
}

py::object scope_enter(ScopedAttribute& self) {
    self.saved = self.target.attr(self.name.c_str());
    py::object replacement = self.make_replacement();
    py::setattr(self.target, self.name.c_str(), replacement);
    self.active = true;
    return py::none();
}

bool scope_exit(ScopedAttribute& self, py::object, py::object, py::object) {
    if (self.active) {
        self.active = false;
        py::object saved = std::move(self.saved);
        self.saved = py::object();
        py::setattr(self.target, self.name.c_str(), saved);
    }
    return false;
}

void discard(py::object) {}
void no_warning(py::args, py::kwargs) {}

py::handle g_proxy_class;  // StderrProxy, read on the first use (made then): immortal (tk::keep)

}  // namespace

py::object new_stderr_proxy() {
    if (!g_proxy_class) g_proxy_class = tk::keep(tk::module("tessaly.vexil.utils.misc").attr("StderrProxy"));
    return py::reinterpret_borrow<py::object>(g_proxy_class)();
}

// Both need the module's body to have run (it registers the scope type and makes the proxy
// class): a module that calls them through misc.h may come first.
py::object stderr_proxy(bool enabled) {
    tk::module("tessaly.vexil.utils.misc");
    return scoped(tk::module("sys"), "stderr", [enabled]() -> py::object {
        if (enabled) return new_stderr_proxy();
        return py::cpp_function(&discard, py::name("discard"));
    });
}

py::object use_real_stderr() {
    tk::module("tessaly.vexil.utils.misc");
    py::module_ sys = tk::module("sys");
    return scoped(sys, "stderr", [sys]() -> py::object { return sys.attr("__stderr__"); });
}

py::object silence_warnings() {
    return scoped(tk::module("warnings"), "warn",
                  []() -> py::object { return py::cpp_function(&no_warning, py::name("warn")); });
}

py::object temporary_attribute(py::object target, std::string name, py::object value) {
    return scoped(std::move(target), std::move(name), [value]() { return value; });
}


void define_scoped_replacements(py::module_& m) {
    py::class_<ScopedAttribute>(m, "_ScopedReplacement", py::module_local())
        .def("__enter__", &scope_enter)
        .def("__exit__", &scope_exit);
    m.def("stderr_proxy", &stderr_proxy, py::arg("enabled") = true);
    m.def("use_real_stderr", &use_real_stderr);
    m.def("silence_warnings", &silence_warnings);
    m.def("temporary_attribute", &temporary_attribute, py::arg("target"), py::arg("name"), py::arg("value"));
}

}  // namespace vexil::misc
