// A forked child forgets the imports the engine's threads had under way at the fork.
//
// The child has only the thread that forked. An import an engine thread was running (its late
// imports: the source models' modules and the standard ones they bring, the reload's own) stays
// in the child as the fork found it: the module half-made in sys.modules, its import lock held by
// a thread the child does not have. The child's own import of that module then waits for ever
// on the lock, and code that reads sys.modules finds the module half-made. So before anything of
// the child's own runs, each such module leaves sys.modules and its lock the import system's
// table of module locks: the child imports the module anew when it asks for it, as it would
// have had the engine never begun. The fork first gives those imports a moment to end, so that
// most often the child finds the modules whole. Imports under way in the program's own threads
// are left as the interpreter leaves them.
#include "common/py.h"
#include "common/toolkit.h"
#include "vexil/utils/misc.h"

namespace py = pybind11;

namespace {

// How long a fork waits for the imports the engine's threads have under way to end (they take
// milliseconds; one that waits for what the forking thread holds never ends, and the child
// forgets it instead).
constexpr double kImportWaitSeconds = 0.5;

// Kept for the process: the import system's own module, time.sleep, time.monotonic, and the
// idents of the engine's threads as they were just before the last fork (a new reference at
// each fork, the old one let go).
struct ForkedImports {
    py::handle bootstrap;
    py::handle sleep;
    py::handle monotonic;
    PyObject* engine_at_fork = nullptr;
};
ForkedImports g;

bool initializing(py::handle module) {
    py::object spec = py::getattr(module, "__spec__", py::none());
    return !spec.is_none() && tk::truthy(py::getattr(spec, "_initializing", py::bool_(false)));
}

// The module locks of the import system that are held, as (module name, owner's ident) pairs:
// the table holds only the locks in use, so a fork with no import under way reads few entries.
py::list held_locks() {
    py::list held;
    for (auto item : py::dict(g.bootstrap.attr("_module_locks").attr("copy")())) {
        py::object lock = py::reinterpret_borrow<py::object>(item.second)();
        if (lock.is_none() || !tk::truthy(py::getattr(lock, "count", py::int_(0)))) continue;
        held.append(py::make_tuple(item.first, py::getattr(lock, "owner", py::none())));
    }
    return held;
}

// The names of the modules whose locks a thread of `owners` holds.
py::list held_by(const py::set& owners) {
    py::list names;
    for (py::handle pair : held_locks())
        if (owners.contains(pair[py::int_(1)])) names.append(pair[py::int_(0)]);
    return names;
}

// Before the fork, in the forking thread: the imports the engine's threads have under way are
// given a moment to end (the interpreter lock let go meanwhile), so that the child has those
// modules whole; the threads whose imports the child forgets are noted. A fork while no other
// thread imports notes none.
void note_engine_threads() {
    Py_CLEAR(g.engine_at_fork);
    py::object me = tk::module("_thread").attr("get_ident")();
    bool others = false;
    for (py::handle pair : held_locks()) {
        py::object owner = pair[py::int_(1)];
        if (!owner.equal(me)) others = true;
    }
    if (!others) return;
    py::set idents = vexil::threads::engine_thread_idents();
    idents.attr("discard")(me);
    double deadline = g.monotonic().cast<double>() + kImportWaitSeconds;
    while (py::len(held_by(idents)) != 0 && g.monotonic().cast<double>() < deadline)
        tk::call_parking(g.sleep, py::float_(0.001));
    g.engine_at_fork = idents.release().ptr();
}

// In the child, before its other fork handlers.
void forget_engine_imports() {
    if (!g.engine_at_fork) return;
    py::set engine = py::reinterpret_borrow<py::set>(g.engine_at_fork);
    if (py::len(engine) == 0) return;
    py::object locks = g.bootstrap.attr("_module_locks");
    py::handle modules = PyImport_GetModuleDict();
    for (py::handle name : held_by(engine)) {
        if (PyDict_DelItem(locks.ptr(), name.ptr()) < 0) throw py::error_already_set();
        PyObject* module = PyDict_GetItemWithError(modules.ptr(), name.ptr());
        if (!module && PyErr_Occurred()) throw py::error_already_set();
        if (module && initializing(module) && PyDict_DelItem(modules.ptr(), name.ptr()) < 0)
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
    py::module_ os = tk::module("os");
    if (g.bootstrap || !py::hasattr(os, "register_at_fork")) return;
    g.bootstrap = tk::keep(tk::module("_frozen_importlib"));
    py::module_ time = tk::module("time");
    g.sleep = tk::keep(time.attr("sleep"));
    g.monotonic = tk::keep(time.attr("monotonic"));
    os.attr("register_at_fork")(py::arg("before") = plain_function(g_note_engine_threads),
                                py::arg("after_in_child") = plain_function(g_forget_engine_imports));
}
