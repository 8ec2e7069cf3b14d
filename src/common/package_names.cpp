// A package that binds what its modules give when a name it does not hold is first asked of it
// (modules.h, bind_names_on_first_use and import_children_on_first_use).
#include "common/modules.h"
#include "common/py.h"

#include <set>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace {

// The state of one package's binding, held by its __getattr__ (the function's self): the
// package's name, the module system's own __getattr__ of the package (its logger and its
// modules, asked first), what to bind, whether it is bound, and the threads binding it now.
// Owned by the package's __getattr__, so by the package; read and written with the
// interpreter lock held.
struct Binding {
    py::object name;
    py::object base_getattr;
    // The dotted names whose public names the package takes; empty: the package's own modules.
    std::vector<std::string> children;
    bool bound = false;
    std::set<unsigned long> binding_threads;
};

PyObject* g_binding_type = nullptr;  // the Binding class of this library, immortal

void bind_names(py::module_& package, const Binding& binding) {
    if (binding.children.empty()) {
        tk::import_children(package);
        return;
    }
    py::list all;
    for (const std::string& child : binding.children) {
        tk::star_import(package, child.c_str());
        for (auto name : tk::module(child.c_str()).attr("__all__")) all.append(name);
    }
    package.attr("__all__") = all;
}

// The package's __getattr__: a name that neither the module system nor the package has yet
// binds what the package takes, and is looked up again. A thread that asks while another binds
// binds as well (the imports make it wait for the other's modules, which the import system
// does without deadlock), rather than hear of a name missing that is on its way; only the
// binding thread's own questions, from inside the binding, find the names not there yet.
PyObject* package_getattr(PyObject* self, PyObject* attribute) {
    Binding* binding;
    try {
        binding = &py::cast<Binding&>(py::handle(self));
    } catch (py::error_already_set& e) {
        e.restore();
        return nullptr;
    }
    PyObject* found = PyObject_CallOneArg(binding->base_getattr.ptr(), attribute);
    if (found || !PyErr_ExceptionMatches(PyExc_AttributeError)) return found;
    unsigned long me = PyThread_get_thread_ident();
    if (binding->bound || binding->binding_threads.count(me)) return nullptr;
    PyErr_Clear();
    binding->binding_threads.insert(me);
    try {
        py::module_ package = tk::module(py::str(binding->name).cast<std::string>().c_str());
        bind_names(package, *binding);
        binding->bound = true;
        binding->binding_threads.erase(me);
        return py::getattr(package, attribute).release().ptr();
    } catch (py::error_already_set& e) {
        binding->binding_threads.erase(me);  // a later use tries again
        e.restore();
        return nullptr;
    }
}

PyMethodDef g_package_getattr = {"__getattr__", reinterpret_cast<PyCFunction>(&package_getattr), METH_O,
                                 "The names of the package's modules, bound on first use."};

void install_binding(py::module_& package, std::vector<std::string> children) {
    if (!g_binding_type) {
        auto cls = py::class_<Binding>(package, "_Binding", py::module_local());
        g_binding_type = cls.release().ptr();
        py::delattr(package, "_Binding");
    }
    Binding binding;
    binding.name = package.attr("__name__");
    binding.base_getattr = package.attr("__getattr__");
    binding.children = std::move(children);
    py::object state = py::cast(std::move(binding));
    PyObject* getattr = PyCFunction_New(&g_package_getattr, state.ptr());
    if (!getattr) throw py::error_already_set();
    package.attr("__getattr__") = py::reinterpret_steal<py::object>(getattr);
}

}  // namespace

namespace tk {

void bind_names_on_first_use(py::module_& package, const std::vector<const char*>& children) {
    std::vector<std::string> names(children.begin(), children.end());
    install_binding(package, std::move(names));
}

void import_children_on_first_use(py::module_& package) { install_binding(package, {}); }

}  // namespace tk
