// The public C++ header of the core (tessaly.vexil.core), for the entry layer above it.
#pragma once

#include <pybind11/pybind11.h>

namespace vexil::core {

// The Core class, read from the module at the time of the call (imported on first use: the
// import reads the user's configuration).
pybind11::object core_class();

}  // namespace vexil::core
