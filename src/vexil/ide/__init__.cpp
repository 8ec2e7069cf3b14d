// Package tessaly.vexil.ide: the link to the IDE plug-in (the connection and its messages, the
// events, the commands and the code completion). The package takes over the public names of the
// connection, the events and the commands, in that order, when one of them is first asked of it
// (an attribute, `from ... import`, `__all__`): the engine's start makes its IDE connection from
// the connection module alone, and a run without the IDE never loads the rest.
#include "common/module_macros.h"
#include "common/modules.h"
#include "common/py.h"

namespace py = pybind11;

namespace {

constexpr const char* kChildren[] = {"tessaly.vexil.ide.connection", "tessaly.vexil.ide.events",
                                     "tessaly.vexil.ide.commands"};

// Module state, immortal: the package's name and the module system's own __getattr__ of the
// package (its logger and its modules), which is asked first. A body that runs again replaces
// them.
struct State {
    py::handle name;
    py::handle base_getattr;
    bool bound = false;  // the children's names are on the package (or being put there)
};
State g_state;

void bind_children(py::module_& package) {
    py::list all;
    for (const char* child : kChildren) {
        tk::star_import(package, child);
        for (auto name : tk::module(child).attr("__all__")) all.append(name);
    }
    package.attr("__all__") = all;
}

// The package's __getattr__: a name that neither the module system nor the package has yet
// binds the children's names, once, and is looked up again.
PyObject* package_getattr(PyObject*, PyObject* attribute) {
    PyObject* found = PyObject_CallOneArg(g_state.base_getattr.ptr(), attribute);
    if (found || g_state.bound || !PyErr_ExceptionMatches(PyExc_AttributeError)) return found;
    PyErr_Clear();
    g_state.bound = true;
    try {
        py::module_ package = tk::module(py::str(g_state.name).cast<std::string>().c_str());
        bind_children(package);
        return py::getattr(package, attribute).release().ptr();
    } catch (py::error_already_set& e) {
        g_state.bound = false;  // a later use tries again
        e.restore();
        return nullptr;
    }
}

PyMethodDef g_package_getattr = {"__getattr__", reinterpret_cast<PyCFunction>(&package_getattr), METH_O,
                                 "The names of the package's connection, events and commands, bound on first use."};

}  // namespace

TESSALY_MODULE(ide) {
    g_state.name = tk::keep(m.attr("__name__"));
    g_state.base_getattr = tk::keep(m.attr("__getattr__"));
    g_state.bound = false;
    PyObject* getattr = PyCFunction_New(&g_package_getattr, nullptr);
    if (!getattr) throw py::error_already_set();
    m.attr("__getattr__") = py::reinterpret_steal<py::object>(getattr);
}
