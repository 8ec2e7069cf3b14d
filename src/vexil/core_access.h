// The public C++ header of the way to the running Core (tessaly.vexil.core_access), for the
// modules of the core library above it. The module is imported on first use.
#pragma once

#include <pybind11/pybind11.h>

namespace vexil::core_access {

// core_access.core_accessor, made by the module's first body (immortal).
pybind11::object core_accessor();

}  // namespace vexil::core_access
