// Thread states kept out of the interpreter's list while faulthandler walks it
// (threads_out_of_list.cpp, a file built on CPython's internal headers). Plain C API; other
// modules reach it through misc.h.
#pragma once

#include <Python.h>

#include <cstdint>

namespace vexil::threads {

// callable(*args, **kwargs) while the states of the threads whose idents are in the set `idents`
// (never the calling thread's) are out of the interpreter's list; a new reference, or null with
// the call's error. The call must neither run Python code nor let the interpreter lock go.
PyObject* call_without_threads(PyObject* idents, PyObject* callable, PyObject* args, PyObject* kwargs);

// The threads whose states the dumps made outside a call of the program leave out (a crash
// dump's signal handler, a timed dump's own thread): those whose idents are in the set `idents`
// now. Called with the interpreter lock held; the dumps read the states' serial numbers
// without it.
void set_left_out(PyObject* idents);

// The left-out states taken out of the main interpreter's list for the length of one dump, with
// the list's own lock held meanwhile. Everything here is safe in a signal handler: no
// allocation, no wait unless `wait` is given (a handler never waits: the thread it interrupted
// may hold the lock).
class OutOfList {
public:
    static constexpr int kMost = 128;
    // `keep`: a state that stays in the list whatever it is (the crashing thread's own). False
    // from taken() when the lock was not free (then nothing is out and the dump shows all).
    OutOfList(PyThreadState* keep, bool wait);
    ~OutOfList();
    bool taken() const { return locked_; }
    OutOfList(const OutOfList&) = delete;
    OutOfList& operator=(const OutOfList&) = delete;

private:
    PyInterpreterState* interp_ = nullptr;
    bool locked_ = false;
    int count_ = 0;
    PyThreadState* state_[kMost];
    PyThreadState* next_[kMost];  // the state that followed each when it was taken out
};

}  // namespace vexil::threads
