// A forked child forgets the imports the engine's threads had under way at the fork.
//
// The child has only the thread that forked. An import an engine thread was running (its late
// imports: the source models' modules and the standard ones they bring, the reload's own) stays
// in the child as the fork found it: the module half-made in sys.modules, its import lock held by
// a thread the child does not have. The child's own import of that module then waits for ever
// on the lock, and code that reads sys.modules finds the module half-made. So before anything of
// the child's own runs, each such module leaves sys.modules and its lock the import system's
// table of module locks: the child imports the module anew when it asks for it, as it would
// have had the engine never begun. Imports under way in the program's own threads are left as
// the interpreter leaves them.
#include "common/py.h"
#include "common/toolkit.h"
#include "vexil/utils/misc.h"

namespace py = pybind11;

namespace {

// Kept for the process: the import system's own module, and the idents of the engine's threads
// as they were just before the last fork (a new reference at each fork, the old one let go).
struct ForkedImports {
    py::handle bootstrap;
    PyObject* engine_at_fork = nullptr;
};
ForkedImports g;

// Before the fork, in the forking thread: the threads whose imports the child forgets.
void note_engine_threads() {
    py::set idents = vexil::threads::engine_thread_idents();
    idents.attr("discard")(tk::module("_thread").attr("get_ident")());
    Py_XSETREF(g.engine_at_fork, idents.release().ptr());
}

bool initializing(py::handle module) {
    py::object spec = py::getattr(module, "__spec__", py::none());
    return !spec.is_none() && tk::truthy(py::getattr(spec, "_initializing", py::bool_(false)));
}

// In the child, before its other fork handlers.
void forget_engine_imports() {
    if (!g.engine_at_fork) return;
    py::set engine = py::reinterpret_borrow<py::set>(g.engine_at_fork);
    if (py::len(engine) == 0) return;
    py::dict locks = g.bootstrap.attr("_module_locks");
    py::handle modules = PyImport_GetModuleDict();
    for (auto item : py::dict(locks.attr("copy")())) {
        py::object lock = py::reinterpret_borrow<py::object>(item.second)();
        if (lock.is_none() || !tk::truthy(py::getattr(lock, "count", py::int_(0)))) continue;
        if (!engine.contains(py::getattr(lock, "owner", py::none()))) continue;
        if (PyDict_DelItem(locks.ptr(), item.first.ptr()) < 0) throw py::error_already_set();
        PyObject* module = PyDict_GetItemWithError(modules.ptr(), item.first.ptr());
        if (!module && PyErr_Occurred()) throw py::error_already_set();
        if (module && initializing(module) && PyDict_DelItem(modules.ptr(), item.first.ptr()) < 0)
            throw py::error_already_set();
    }
    py::object blocked = g.bootstrap.attr("_blocking_on");
    for (py::handle ident : engine) blocked.attr("pop")(ident, py::none());
}

// The two handlers as plain built-in functions: made once, before the program starts.
PyObject* note_engine_threads_entry(PyObject*, PyObject*) {
    return tk::c_entry([]() -> PyObject* {
        note_engine_threads();
        Py_RETURN_NONE;
    });
}

PyObject* forget_engine_imports_entry(PyObject*, PyObject*) {
    return tk::c_entry([]() -> PyObject* {
        forget_engine_imports();
        Py_RETURN_NONE;
    });
}

PyMethodDef g_note_engine_threads = {"note_engine_threads", &note_engine_threads_entry, METH_NOARGS, nullptr};
PyMethodDef g_forget_engine_imports = {"forget_engine_imports", &forget_engine_imports_entry, METH_NOARGS, nullptr};

py::object plain_function(PyMethodDef& def) {
    py::object made = py::reinterpret_steal<py::object>(PyCFunction_New(&def, nullptr));
    if (!made) throw py::error_already_set();
    return made;
}

}  // namespace

void vexil::threads::forget_engine_imports_in_forked_children() {
    if (g.bootstrap) return;
    g.bootstrap = tk::keep(tk::module("_frozen_importlib"));
    tk::module("os").attr("register_at_fork")(py::arg("before") = plain_function(g_note_engine_threads),
                                              py::arg("after_in_child") = plain_function(g_forget_engine_imports));
}
