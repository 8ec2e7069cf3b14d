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

}  // namespace

py::module_ loaded_module_slow(const char* dotted, PyObject* name, ModuleMemo& memo) {
    PyObject* loaded = PyImport_GetModule(name);
    if (!loaded) {
        if (PyErr_Occurred()) throw py::error_already_set();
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
