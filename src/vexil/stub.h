// The public C++ header of the stub (tessaly.vexil.stub), for the modules of the core library
// above it. The module is imported on first use.
#pragma once

#include <pybind11/pybind11.h>

namespace vexil::stub {

// The Stub class, made by the module's first body (immortal).
pybind11::object stub_class();

}  // namespace vexil::stub
