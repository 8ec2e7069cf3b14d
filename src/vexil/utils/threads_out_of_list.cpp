// The interpreter's list of thread states without some of them for the length of one dump
// (threads_out_of_list.h): faulthandler's dumps walk that list in C, and the engine's threads
// are not the program's to see there.
//
// The states are taken out and put back under the list's own lock (the runtime's
// interpreters.mutex, which CPython takes to add or delete a state), held for the whole dump:
// no state is added, deleted or taken out of the list meanwhile, and a state out of the list
// cannot be freed (its thread's end waits for the lock). A reader that walks the list without
// the lock (another dump) sees either a state or its follower: a state taken out keeps its own
// links, and one put back has its links set before the list points to it. While the lock is
// held nothing may wait for what a thread that needs the lock holds: a thread that ends holds
// the interpreter lock while it waits for the list's lock, so a dump made with the interpreter
// lock must not let it go nor run Python code.
//
// The left-out set of the dumps made outside a call (set_left_out) holds the states' serial
// numbers (PyThreadState.id, never reused in a process), so a thread that ended and one that
// took over its ident and its memory are never confused; a stale entry only takes a slot.
//
// Built without the shared precompiled header (Py_BUILD_CORE before Python.h) and without
// pybind11, like the thread hold.
#define Py_BUILD_CORE 1
#include <Python.h>
#undef HAVE_STD_ATOMIC
#include "internal/pycore_interp.h"
#include "internal/pycore_runtime.h"

#include "vexil/utils/threads_out_of_list.h"

#include <atomic>

static_assert(PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030C0000,
              "the thread list is CPython 3.11's");

namespace vexil::threads {

namespace {

// Written with the interpreter lock held (entries first, then the size), read by any thread.
struct LeftOut {
    std::atomic<int> size{0};
    std::atomic<std::uint64_t> ids[OutOfList::kMost];
};
LeftOut g_left_out;

bool version_matches() { return (Py_Version >> 16) == (PY_VERSION_HEX >> 16); }

bool is_left_out(const PyThreadState* t) {
    int size = g_left_out.size.load(std::memory_order_acquire);
    for (int n = 0; n < size; ++n)
        if (g_left_out.ids[n].load(std::memory_order_relaxed) == t->id) return true;
    return false;
}

// Each state for which `out(state)` holds (never `keep`) unlinked, with the one that followed
// it, into `state`/`next` (at most OutOfList::kMost); their number.
template <class Out>
int take_out(PyInterpreterState* interp, PyThreadState* keep, Out&& out, PyThreadState** state, PyThreadState** next) {
    int count = 0;
    for (PyThreadState* t = interp->threads.head; t && count < OutOfList::kMost;) {
        PyThreadState* follower = t->next;
        if (t != keep && out(t)) {
            state[count] = t;
            next[count] = follower;
            ++count;
            if (t->prev) t->prev->next = follower;
            else interp->threads.head = follower;
            if (follower) follower->prev = t->prev;
        }
        t = follower;
    }
    return count;
}

// Put back in the reverse order, each before the state that followed it, the list is as it was.
void put_back(PyInterpreterState* interp, int count, PyThreadState** state, PyThreadState** next) {
    for (int n = count - 1; n >= 0; --n) {
        PyThreadState* t = state[n];
        PyThreadState* follower = next[n];
        PyThreadState* prev = nullptr;
        if (follower) {
            prev = follower->prev;
        } else {
            for (PyThreadState* last = interp->threads.head; last; last = last->next) prev = last;
        }
        t->prev = prev;
        t->next = follower;
        if (follower) follower->prev = t;
        if (prev) prev->next = t;
        else interp->threads.head = t;
    }
}

}  // namespace

PyObject* call_without_threads(PyObject* idents, PyObject* callable, PyObject* args, PyObject* kwargs) {
    if (!version_matches()) return PyObject_Call(callable, args, kwargs);
    PyThreadState* self = PyThreadState_Get();
    PyInterpreterState* interp = self->interp;
    PyThreadState* state[OutOfList::kMost];
    PyThreadState* next[OutOfList::kMost];
    PyThread_acquire_lock(_PyRuntime.interpreters.mutex, WAIT_LOCK);
    int count = take_out(interp, self, [idents](PyThreadState* t) {
        PyObject* ident = PyLong_FromUnsignedLong(t->thread_id);
        int hidden = ident ? PySet_Contains(idents, ident) : -1;
        Py_XDECREF(ident);
        if (hidden < 0) PyErr_Clear();
        return hidden == 1;
    }, state, next);
    PyObject* result = PyObject_Call(callable, args, kwargs);
    put_back(interp, count, state, next);
    PyThread_release_lock(_PyRuntime.interpreters.mutex);
    return result;
}

void set_left_out(PyObject* idents) {
    if (!version_matches()) return;
    PyInterpreterState* interp = PyThreadState_Get()->interp;
    std::uint64_t found[OutOfList::kMost];
    int count = 0;
    PyThread_acquire_lock(_PyRuntime.interpreters.mutex, WAIT_LOCK);
    for (PyThreadState* t = interp->threads.head; t && count < OutOfList::kMost; t = t->next) {
        PyObject* ident = PyLong_FromUnsignedLong(t->thread_id);
        int hidden = ident ? PySet_Contains(idents, ident) : -1;
        Py_XDECREF(ident);
        if (hidden < 0) PyErr_Clear();
        if (hidden == 1) found[count++] = t->id;
    }
    PyThread_release_lock(_PyRuntime.interpreters.mutex);
    // A dump that reads meanwhile sees the old set or the new one, or a mix for an instant.
    g_left_out.size.store(0, std::memory_order_release);
    for (int n = 0; n < count; ++n) g_left_out.ids[n].store(found[n], std::memory_order_relaxed);
    g_left_out.size.store(count, std::memory_order_release);
}

OutOfList::OutOfList(PyThreadState* keep, bool wait) {
    if (!version_matches() || g_left_out.size.load(std::memory_order_acquire) == 0) return;
    interp_ = PyInterpreterState_Main();
    if (!interp_) return;
    locked_ = PyThread_acquire_lock(_PyRuntime.interpreters.mutex, wait ? WAIT_LOCK : NOWAIT_LOCK) == 1;
    if (locked_) count_ = take_out(interp_, keep, &is_left_out, state_, next_);
}

OutOfList::~OutOfList() {
    if (!locked_) return;
    put_back(interp_, count_, state_, next_);
    PyThread_release_lock(_PyRuntime.interpreters.mutex);
}

}  // namespace vexil::threads
