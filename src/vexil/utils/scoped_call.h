// Running C++ work inside a Python context manager, as a `with` statement would.
#pragma once

#include <pybind11/pybind11.h>

#include <cxxabi.h>
#include <unistd.h>

#include <functional>

namespace vexil {
namespace py = pybind11;

// A daemon thread that wakes up while the interpreter shuts down is ended by the interpreter
// with a forced unwind (pthread_exit). Unwinding C++ frames would run destructors that release
// Python objects without the GIL, on an interpreter being torn down. A call made through
// call_parking stops such a thread where it stands instead, before any C++ frame is unwound;
// the end of the process takes it away. Use it for the calls a background thread blocks in
// (sleeps, waits, the target of a thread).
[[noreturn]] inline void park_forever() {
    for (;;) pause();
}

// PyObject_Call with a new reference or null and a Python error set, as the C API does.
inline PyObject* call_parking(PyObject* callable, PyObject* args, PyObject* kwargs = nullptr) {
    try {
        return PyObject_Call(callable, args, kwargs);
    } catch (abi::__forced_unwind&) {
        park_forever();
    }
}

// The same for a call with positional arguments given as handles; raises on a Python error.
template <class... Args>
py::object call_parking(py::handle callable, Args&&... args) {
    py::tuple packed = py::make_tuple(std::forward<Args>(args)...);
    PyObject* result = call_parking(callable.ptr(), packed.ptr());
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

// The library links its own copy of the unwinder, which sets itself up on the first C++ throw
// of the process; a forced unwind that the system unwinder starts before that aborts inside
// the copy. One throw at module load sets the copy up.
inline void prime_unwinder() {
    static bool primed = [] {
        try {
            throw 0;
        } catch (int) {
        }
        return true;
    }();
    (void)primed;
}

// While alive, sys.exc_info() reports the given exception, as it does inside an `except`
// block; the previously handled exception comes back afterwards. Guards that log with
// exc_info (traceback.format_exc) read the exception from there.
class HandledException {
public:
    HandledException(py::handle type, py::handle value, py::handle trace) {
        PyErr_GetExcInfo(&type_, &value_, &trace_);
        Py_XINCREF(type.ptr());
        Py_XINCREF(value.ptr());
        Py_XINCREF(trace.ptr());
        PyErr_SetExcInfo(type.ptr(), value.ptr(), trace.ptr());
    }
    ~HandledException() { PyErr_SetExcInfo(type_, value_, trace_); }
    HandledException(const HandledException&) = delete;
    HandledException& operator=(const HandledException&) = delete;

private:
    PyObject* type_ = nullptr;
    PyObject* value_ = nullptr;
    PyObject* trace_ = nullptr;
};

// Calls scope.__exit__ for the exception `e`, with the exception set as the one being handled.
// Returns whether the scope suppressed it.
inline bool exit_with_error(py::handle exit, py::error_already_set& e) {
    py::object trace = e.trace() ? py::reinterpret_borrow<py::object>(e.trace()) : py::none();
    HandledException handled(e.type(), e.value(), trace);
    return py::bool_(exit(e.type(), e.value(), trace));
}

// Enters `scope`, runs `body`, leaves the scope. A Python error raised by the body goes to the
// scope's __exit__; when the scope suppresses it, `suppressed` is returned, otherwise the error
// propagates unchanged.
inline py::object call_in_scope(py::handle scope, const std::function<py::object()>& body,
                                py::object suppressed = py::none()) {
    py::object exit = scope.attr("__exit__");
    scope.attr("__enter__")();
    py::object result;
    try {
        result = body();
    } catch (py::error_already_set& e) {
        if (!exit_with_error(exit, e)) throw;
        return suppressed;
    } catch (py::builtin_exception& b) {
        b.set_error();
        py::error_already_set e;
        if (!exit_with_error(exit, e)) throw e;
        return suppressed;
    } catch (const std::exception& x) {
        // Any other C++ failure reaches the scope as the RuntimeError pybind11 would make of it.
        PyErr_SetString(PyExc_RuntimeError, x.what());
        py::error_already_set e;
        if (!exit_with_error(exit, e)) throw e;
        return suppressed;
    }
    exit(py::none(), py::none(), py::none());
    return result;
}

}  // namespace vexil
