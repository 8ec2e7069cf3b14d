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
// Enters `scope`, runs `body`, leaves the scope. A Python error raised by the body goes to the
// scope's __exit__; when the scope suppresses it, `suppressed` is returned, otherwise the error
// propagates unchanged.
inline py::object call_in_scope(py::handle scope, const std::function<py::object()>& body,
                                py::object suppressed = py::none()) {
    return tk::within(scope, body, std::move(suppressed));
}

}  // namespace vexil
