// The interpreter's list of thread states without some of them for the length of one call
// (misc.h, vexil::threads::call_without_threads): faulthandler's dump walks that list in C, and
// the engine's threads are not the program's to see there.
//
// The states are taken out and put back under the list's own lock (the runtime's
// interpreters.mutex, which CPython takes to add or delete a state), held for the whole call, by
// the thread that holds the interpreter lock: no state is added, deleted or taken out of the
// list meanwhile, and nothing walks it but the call. So the call must not let the interpreter
// lock go (a thread that ends holds it while it waits for the list's lock) nor run Python code:
// the caller hands it plain values only (faulthandler's dump to a descriptor).
//
// Built without the shared precompiled header (Py_BUILD_CORE before Python.h) and without
// pybind11, like the thread hold.
#define Py_BUILD_CORE 1
#include <Python.h>
#undef HAVE_STD_ATOMIC
#include "internal/pycore_interp.h"
#include "internal/pycore_runtime.h"

#include "vexil/utils/threads_out_of_list.h"

#include <vector>

static_assert(PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030C0000,
              "the thread list is CPython 3.11's");

namespace vexil::threads {

PyObject* call_without_threads(PyObject* idents, PyObject* callable, PyObject* args, PyObject* kwargs) {
    if ((Py_Version >> 16) != (PY_VERSION_HEX >> 16)) return PyObject_Call(callable, args, kwargs);
    PyThreadState* self = PyThreadState_Get();
    PyInterpreterState* interp = self->interp;
    PyThread_acquire_lock(_PyRuntime.interpreters.mutex, WAIT_LOCK);
    // Each state taken out, with the one that followed it (null at the end): put back in the
    // reverse order, each before its follower, the list is as it was.
    std::vector<std::pair<PyThreadState*, PyThreadState*>> out;
    for (PyThreadState* t = interp->threads.head; t;) {
        PyThreadState* next = t->next;
        PyObject* ident = t == self ? nullptr : PyLong_FromUnsignedLong(t->thread_id);
        int hidden = ident ? PySet_Contains(idents, ident) : 0;
        Py_XDECREF(ident);
        if (hidden < 0) PyErr_Clear();
        if (hidden == 1) {
            out.emplace_back(t, next);
            if (t->prev) t->prev->next = next;
            else interp->threads.head = next;
            if (next) next->prev = t->prev;
        }
        t = next;
    }
    PyObject* result = PyObject_Call(callable, args, kwargs);
    for (auto it = out.rbegin(); it != out.rend(); ++it) {
        PyThreadState* t = it->first;
        PyThreadState* next = it->second;
        PyThreadState* prev = nullptr;
        if (next) {
            prev = next->prev;
            next->prev = t;
        } else {
            for (PyThreadState* last = interp->threads.head; last; last = last->next) prev = last;
        }
        t->prev = prev;
        t->next = next;
        if (prev) prev->next = t;
        else interp->threads.head = t;
    }
    PyThread_release_lock(_PyRuntime.interpreters.mutex);
    return result;
}

}  // namespace vexil::threads
