// The engine's private copies of standard modules (tessaly.vexil._stdlib): what other modules
// of the library call.
#pragma once

#include <pybind11/pybind11.h>

namespace vexil::stdlib {

namespace py = pybind11;

// Runs step(module) on the private copy `name` (a dotted name below the package, "logging") once
// its body has run: now if it is loaded, and after each run of its body from then on. For set-up
// that every reader of the copy must find done, made by a module that does not load the copy
// itself. The step is kept for the life of the process.
void when_loaded(const char* name, py::object step);

}  // namespace vexil::stdlib
