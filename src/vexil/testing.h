// The public C++ header of the test probe (tessaly.vexil.testing), for the modules of the core
// library above it. The module is imported on first use.
#pragma once

#include <pybind11/pybind11.h>

namespace vexil::testing {

// testing.test_probe as it is at the time of the call (a test may replace it).
pybind11::object test_probe();

// The TestKind enumeration, made when first asked for (immortal).
pybind11::object test_kind();

}  // namespace vexil::testing
