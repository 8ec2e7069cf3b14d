// Running C++ work inside a Python context manager the way a `with` statement does, and the
// small lookups of the command line's neighbours by dotted name.
#pragma once

#include <pybind11/pybind11.h>

#include "common/calls.h"

#include <functional>

namespace entry {
namespace py = pybind11;

using tk::within;

inline py::module_ mod(const char* dotted) { return tk::loaded_module(dotted); }

}  // namespace entry
