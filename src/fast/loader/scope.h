// Running C++ work inside a Python context manager the way a `with` statement does, and the
// lookups of modules by dotted name.
#pragma once

#include <pybind11/pybind11.h>

#include "common/calls.h"

#include <functional>

namespace loader {
namespace py = pybind11;

using tk::within;

inline py::module_ mod(const char* dotted) { return tk::loaded_module(dotted); }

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

}  // namespace loader
