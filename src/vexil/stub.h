// The public C++ header of the stub (tessaly.vexil.stub), for the modules of the core library
// above it. The module is imported on first use.
#pragma once

#include <pybind11/pybind11.h>

namespace vexil::stub {

// The Stub class, made by the module's first body (immortal).
pybind11::object stub_class();

// Whether the object is a Stub itself (not of a subclass, which may answer otherwise): every
// answer it gives is a stub, and nothing done with it has an effect, so a caller may skip it.
bool is_plain_stub(pybind11::handle obj);

}  // namespace vexil::stub
