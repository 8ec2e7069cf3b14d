// Package tessaly.vexil.ide: the link to the IDE plug-in (the connection and its messages, the
// events, the commands and the code completion). The package takes over the public names of the
// connection, the events and the commands, in that order, when one of them is first asked of it:
// the engine's start makes its IDE connection from the connection module alone, and a run
// without the IDE never loads the rest.
#include "vexil/ide/package_names.h"

#include "common/module_macros.h"
#include "common/modules.h"
#include "common/py.h"

#include <string>

namespace py = pybind11;

namespace {

// The state of one package's binding, held by its __getattr__ (the function's self): the
// package's name, the module system's own __getattr__ of the package (its logger and its
// modules, asked first), the children's names, and whether their names are bound (or being
// bound). Owned by the package's __getattr__, so by the package.
struct Binding {
    py::object name;
    py::object base_getattr;
    std::vector<std::string> children;
    bool bound = false;
};

PyObject* g_binding_type = nullptr;  // the Binding class of this library, immortal

void bind_children(py::module_& package, const Binding& binding) {
    py::list all;
    for (const std::string& child : binding.children) {
        tk::star_import(package, child.c_str());
        for (auto name : tk::module(child.c_str()).attr("__all__")) all.append(name);
    }
    package.attr("__all__") = all;
}

// The package's __getattr__: a name that neither the module system nor the package has yet
// binds the children's names, once, and is looked up again.
PyObject* package_getattr(PyObject* self, PyObject* attribute) {
    Binding* binding;
    try {
        binding = &py::cast<Binding&>(py::handle(self));
    } catch (py::error_already_set& e) {
        e.restore();
        return nullptr;
    }
    PyObject* found = PyObject_CallOneArg(binding->base_getattr.ptr(), attribute);
    if (found || binding->bound || !PyErr_ExceptionMatches(PyExc_AttributeError)) return found;
    PyErr_Clear();
    binding->bound = true;
    try {
        py::module_ package = tk::module(py::str(binding->name).cast<std::string>().c_str());
        bind_children(package, *binding);
        return py::getattr(package, attribute).release().ptr();
    } catch (py::error_already_set& e) {
        binding->bound = false;  // a later use tries again
        e.restore();
        return nullptr;
    }
}

PyMethodDef g_package_getattr = {"__getattr__", reinterpret_cast<PyCFunction>(&package_getattr), METH_O,
                                 "The names of the package's modules, bound on first use."};

}  // namespace

void ide::bind_names_on_first_use(py::module_& package, const std::vector<const char*>& children) {
    if (!g_binding_type) {
        auto cls = py::class_<Binding>(package, "_Binding", py::module_local());
        g_binding_type = cls.release().ptr();
        py::delattr(package, "_Binding");
    }
    Binding binding;
    binding.name = package.attr("__name__");
    binding.base_getattr = package.attr("__getattr__");
    for (const char* child : children) binding.children.emplace_back(child);
    py::object state = py::cast(std::move(binding));
    PyObject* getattr = PyCFunction_New(&g_package_getattr, state.ptr());
    if (!getattr) throw py::error_already_set();
    package.attr("__getattr__") = py::reinterpret_steal<py::object>(getattr);
}

TESSALY_MODULE(ide) {
    ide::bind_names_on_first_use(
        m, {"tessaly.vexil.ide.connection", "tessaly.vexil.ide.events", "tessaly.vexil.ide.commands"});
}
