// The public C++ header of the injected names (tessaly.vexil.injected_names), for the modules of
// the core library above it: the process's one holder (builtins.__qz__) and the table of the
// names it holds. The module is imported on first use.
#pragma once

#include <pybind11/pybind11.h>

namespace vexil::injected_names {

pybind11::object holder();  // injected_names.injected_holder
pybind11::object names();   // injected_names.InjectedNames

}  // namespace vexil::injected_names
