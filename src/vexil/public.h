// The public C++ header of the public vocabulary (tessaly.vexil.public), for the runtime symbols
// above it: its classes by name, read from the module at the time of the call (imported on
// first use).
#pragma once

#include <pybind11/pybind11.h>

namespace vexil::public_types {

pybind11::object public_class(const char* name);

}  // namespace vexil::public_types
