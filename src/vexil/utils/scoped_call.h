// Running C++ work inside a Python context manager, as a `with` statement would.
#pragma once

#include <pybind11/pybind11.h>

#include "common/calls.h"

#include <functional>

namespace vexil {
namespace py = pybind11;

// Blocking calls of background threads go through call_parking (see common/calls.h).
using tk::call_parking;
using tk::park_forever;
using tk::prime_unwinder;

// Calls scope.__exit__ for the exception `e`, with the exception set as the one being handled
// and carrying its traceback. Returns whether the scope suppressed it.
inline bool exit_with_error(py::handle exit, py::error_already_set& e) {
    return tk::exit_scope_with_error(exit, e);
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
