// The public C++ header of the fast source analysis (tessaly.fast.source_analysis), for the
// fast loader above it: the registry class that the collectors accept. The collectors never
// name the loader; the loader's registry module installs its class here when its body runs.
#pragma once

#include <pybind11/pybind11.h>

namespace fast::source_analysis {

// The registry class of the loader (tessaly.fast.module_registry.FastModuleRegistry), kept for
// the life of the process (immortal; a registry body that runs again installs its new class).
void set_registry_type(pybind11::handle cls);

// The installed class, or a null handle while no registry module has loaded (then no registry
// object exists either, and every check against it fails).
pybind11::handle registry_type();

}  // namespace fast::source_analysis
