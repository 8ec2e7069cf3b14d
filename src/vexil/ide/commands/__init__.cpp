// Package tessaly.vexil.ide.commands: every command class the IDE can send, gathered from the
// completion commands, the basic commands and the command base, in that order. The connection
// registers its commands from the names this package holds.
//
// The names are bound when one of them is first asked of the package (an attribute, `from ...
// import`, `__all__`), not by the body: the completion modules build on the command base, a
// child of this package, so a completion module imported first runs this body while the
// completion package is still half made.
#include "common/module_macros.h"
#include "common/modules.h"
#include "common/py.h"

#include <memory>

namespace py = pybind11;

namespace {

void bind_children(py::module_& package) {
    py::object find_spec = tk::module("importlib.util").attr("find_spec");
    py::list all;
    for (const char* child : {"tessaly.vexil.ide.completion", "tessaly.vexil.ide.commands.basic_commands",
                              "tessaly.vexil.ide.commands.command_base"}) {
        if (find_spec(child).is_none()) continue;
        tk::star_import(package, child);
        for (auto name : tk::module(child).attr("__all__")) all.append(name);
    }
    package.attr("__all__") = all;
}

// The package's __getattr__: a name that neither the module system nor the package has yet
// binds the children's names, once, and is looked up again.
py::object package_getattr(const py::object& base, const std::shared_ptr<bool>& bound, const py::str& name,
                           py::str attribute) {
    try {
        return base(attribute);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_AttributeError) || *bound) throw;
    }
    *bound = true;
    py::module_ package = tk::module(name.cast<std::string>().c_str());
    try {
        bind_children(package);
    } catch (...) {
        *bound = false;  // a later use tries again
        throw;
    }
    return py::getattr(package, attribute);
}

}  // namespace

TESSALY_MODULE(ide_commands) {
    py::object base = m.attr("__getattr__");
    py::str name = m.attr("__name__");
    auto bound = std::make_shared<bool>(false);
    m.attr("__getattr__") = py::cpp_function(
        [base, bound, name](py::str attribute) { return package_getattr(base, bound, name, attribute); },
        py::name("__getattr__"), py::arg("name"));
}
