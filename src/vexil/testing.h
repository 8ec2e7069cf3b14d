// The public C++ header of the test probe (tessaly.vexil.testing), for the modules of the core
// library above it. The module is imported on first use.
#pragma once

#include <pybind11/pybind11.h>

namespace vexil::testing {

// testing.test_probe as it is at the time of the call (a test may replace it).
pybind11::object test_probe();

// The TestKind enumeration, made when first asked for (immortal).
pybind11::object test_kind();

// The mock that stands for the usage-events service once the probe's start installed it (a
// harness run of a kind other than "cluster"); none otherwise. The service's client yields it
// in place of every new EventsApi.
pybind11::object service_mock();

}  // namespace vexil::testing
