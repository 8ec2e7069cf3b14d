// The public C++ header of the waiting helpers (tessaly.vexil.support), for the modules of the
// core library above them. Each call goes to the module's own function (it sleeps through the
// module's `sleep`, which a test may replace); the module is imported on first use.
#pragma once

#include <pybind11/pybind11.h>

namespace vexil::support {

// support.wait.poll_until(condition, interval=..., timeout=..., raise_on_timeout=...).
bool poll_until(pybind11::object condition, double interval, double timeout, bool raise_on_timeout);

// support.wait.wait_until(attempts, interval, condition=condition).
pybind11::object wait_until(long long attempts, double interval, pybind11::object condition);
// The same with the call made when the attempts run out, and TimeoutError ("Timeout waiting for
// condition") after it when `raise_on_timeout`.
pybind11::object wait_until(long long attempts, double interval, pybind11::object condition, pybind11::object on_timeout,
                            bool raise_on_timeout);

}  // namespace vexil::support
