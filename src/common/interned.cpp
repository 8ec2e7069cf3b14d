// The tables of calls.h: the interned names (tk::interned_text) and the modules found whole
// (tk::loaded_module).
#include "common/calls.h"

namespace tk {

InternSlot intern_slots[1 << kInternSlotBits];
ModuleMemo module_memos[1 << kModuleMemoBits];

namespace {
bool g_memos_closed = false;  // set by forget_module_memos, for the rest of the process
}  // namespace

void forget_module_memos() {
    g_memos_closed = true;
    for (ModuleMemo& memo : module_memos) {
        // Emptied before the references go (the end of a module may run code that looks up).
        PyObject* name = memo.name;
        PyObject* module = memo.module;
        memo.name = nullptr;
        memo.module = nullptr;
        Py_XDECREF(module);
        Py_XDECREF(name);
    }
}

PyObject* interned_text_slow(const char* text, InternSlot& slot) {
    std::size_t size = std::strlen(text);
    bool fits = size > 0 && size < sizeof slot.copy;
    if (!fits && slot.key == text && slot.text && std::strcmp(PyUnicode_AsUTF8(slot.text), text) == 0) {
        Py_INCREF(slot.text);
        return slot.text;
    }
    PyObject* made = PyUnicode_InternFromString(text);
    if (!made) throw py::error_already_set();
    Py_INCREF(made);
    Py_XSETREF(slot.text, made);
    slot.key = text;
    if (fits)
        std::memcpy(slot.copy, text, size + 1);
    else
        slot.copy[0] = '\0';
    return made;
}

namespace {

// Whether the module's import is under way, as the interpreter tells it: its spec's
// `_initializing` is true. A module without a spec, or whose spec has no such flag, is not.
bool initializing(PyObject* module) {
    // A lookup that fails answers "under way": the module is not kept, and is asked again at
    // the next call.
    auto lookup = [](PyObject* owner, const char* name, py::object& value) {
        py::object key = py::reinterpret_steal<py::object>(interned_text(name));
        PyObject* found = nullptr;
        int result = _PyObject_LookupAttr(owner, key.ptr(), &found);
        value = py::reinterpret_steal<py::object>(found);
        if (result < 0) PyErr_Clear();
        return result >= 0;
    };
    py::object spec, flag;
    if (!lookup(module, "__spec__", spec)) return true;
    if (!spec) return false;
    if (!lookup(spec.ptr(), "_initializing", flag)) return true;
    if (!flag) return false;
    int busy = PyObject_IsTrue(flag.ptr());
    if (busy < 0) PyErr_Clear();
    return busy != 0;
}

// The modules that the standard library reads straight out of sys.modules, taking no import
// lock (dataclasses reads typing's ClassVar so, for every data class): a reader in another
// thread that finds one there half-made fails. The program's own imports of them leave that to
// the program; the engine's (from its threads, at any time the program runs) make each whole
// before it is published.
bool read_without_import(const char* dotted) { return std::strcmp(dotted, "typing") == 0; }

// Runs the module's body on a module object of its own and puts it in sys.modules only once
// the body has finished, under the module's import lock: an import of it in another thread
// waits for the lock and then finds the whole module, a lookup without the lock finds none
// until then. The module is the import system's own make (spec, attributes, "import" audit
// event); the caller then imports it by name, so a replaced builtins.__import__ sees the import.
// A name that another thread published meanwhile, or that has no plain module's spec (a
// package's body finds itself in sys.modules), is left to the ordinary import; a body's error
// is raised as the import would raise it.
void import_whole(PyObject* name) {
    py::module_ bootstrap = py::module_::import("_frozen_importlib");
    py::object lock = bootstrap.attr("_ModuleLockManager")(py::handle(name));
    lock.attr("__enter__")();
    try {
        PyObject* modules = PyImport_GetModuleDict();
        int held = PyDict_Contains(modules, name);
        if (held < 0) throw py::error_already_set();
        py::object spec = held ? py::object(py::none()) : bootstrap.attr("_find_spec")(py::handle(name), py::none());
        if (!spec.is_none() && !py::getattr(spec, "loader", py::none()).is_none() &&
            spec.attr("submodule_search_locations").is_none()) {
            py::module_ sys = py::module_::import("sys");
            if (PySys_Audit("import", "OOOOO", name, Py_None, sys.attr("path").ptr(), sys.attr("meta_path").ptr(),
                            sys.attr("path_hooks").ptr()) < 0)
                throw py::error_already_set();
            py::object made = bootstrap.attr("module_from_spec")(spec);
            spec.attr("loader").attr("exec_module")(made);
            if (PyDict_SetDefault(modules, name, made.ptr()) == nullptr) throw py::error_already_set();
        }
    } catch (py::error_already_set& e) {
        lock.attr("__exit__")(e.type(), e.value(), e.trace());
        throw;
    }
    lock.attr("__exit__")(py::none(), py::none(), py::none());
}

}  // namespace

py::module_ loaded_module_slow(const char* dotted, PyObject* name, ModuleMemo& memo) {
    PyObject* loaded = PyImport_GetModule(name);
    if (!loaded) {
        if (PyErr_Occurred()) throw py::error_already_set();
        if (read_without_import(dotted)) import_whole(name);
        return py::module_::import(dotted);
    }
    py::module_ module = py::reinterpret_steal<py::module_>(loaded);
    // Only a module object proper is kept (sys.modules may hold anything under a name), and
    // only once its import has finished: the interpreter's lookup waits for an import under
    // way in another thread, but not for one under way in this thread.
    if (!g_memos_closed && PyModule_Check(loaded) && !initializing(loaded)) {
        // Each slot is set before the reference it held goes (whose end may run code).
        Py_XSETREF(memo.name, Py_NewRef(name));
        Py_XSETREF(memo.module, Py_NewRef(loaded));
    }
    return module;
}

}  // namespace tk
