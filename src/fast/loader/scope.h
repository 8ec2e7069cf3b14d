// Running C++ work inside a Python context manager the way a `with` statement does, and the
// lookups of modules by dotted name.
#pragma once

#include <pybind11/pybind11.h>

#include "common/calls.h"

#include <functional>

namespace loader {
namespace py = pybind11;

inline bool leave_with_error(py::handle exit, py::error_already_set& e) {
    return tk::exit_scope_with_error(exit, e);
}

// Enters `scope`, runs `body`, leaves the scope. An error of the body goes to __exit__; when
// the scope suppresses it the call returns none, otherwise the error propagates.
inline py::object within(py::handle scope, const std::function<py::object()>& body) {
    py::object exit = scope.attr("__exit__");
    scope.attr("__enter__")();
    py::object result;
    try {
        result = body();
    } catch (py::error_already_set& e) {
        if (!leave_with_error(exit, e)) throw;
        return py::none();
    } catch (py::builtin_exception& b) {
        b.set_error();
        py::error_already_set e;
        if (!leave_with_error(exit, e)) throw e;
        return py::none();
    }
    exit(py::none(), py::none(), py::none());
    return result;
}

// A module by its dotted name: the one already loaded, else imported (the import then goes
// through whatever builtins.__import__ is).
inline py::module_ mod(const char* dotted) {
    PyObject* loaded = PyImport_GetModule(py::str(dotted).ptr());
    if (loaded) return py::reinterpret_steal<py::module_>(loaded);
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::module_::import(dotted);
}

}  // namespace loader

namespace loader {

// Runs user code: a module's body, an import. Such code may block for any time, also on a
// daemon thread that the interpreter ends at shutdown, so the call parks that thread instead of
// unwinding the C++ frames around it. The user's SystemExit passes on to the user-code guard
// around the call, which ends the process.
template <class... Args>
py::object run_user_code(py::handle callable, Args&&... args) {
    return tk::call_parking(callable, std::forward<Args>(args)...);
}

// The same for a body given as C++ code. Only the frames inside the body are unwound when the
// thread is ended; prefer the form above, which calls the user code directly.
inline py::object run_user_code(const std::function<py::object()>& body) {
    try {
        return body();
    } catch (abi::__forced_unwind&) {
        tk::park_forever();
    }
}

}  // namespace loader
