// The call with thread states kept out of the interpreter's list (threads_out_of_list.cpp, a
// file built on CPython's internal headers). Plain C API; other modules reach it through misc.h.
#pragma once

#include <Python.h>

namespace vexil::threads {

// callable(*args, **kwargs) while the states of the threads whose idents are in the set `idents`
// (never the calling thread's) are out of the interpreter's list; a new reference, or null with
// the call's error. The call must neither run Python code nor let the interpreter lock go.
PyObject* call_without_threads(PyObject* idents, PyObject* callable, PyObject* args, PyObject* kwargs);

}  // namespace vexil::threads
