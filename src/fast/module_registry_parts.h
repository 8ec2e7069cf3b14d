// The parts of tessaly.fast.module_registry. module_registry.cpp is the module body; its part:
//   module_registry_dependents.cpp  which modules' imports hang on a changed variable or module
#pragma once

#include "common/py.h"

namespace module_registry {
namespace py = pybind11;

// The modules whose star imports read the module model `symbol`, with the statement of each.
py::dict dependents(py::object self, py::object symbol);

// The import statements of every module that copied the variable of `trace` (a defaultdict of
// sets keyed by every model of the registry, in the registry's order); with `every_kind`, also
// those that copied the name whatever kind of object it held.
py::object dependencies(py::object self, py::object trace, bool every_kind);

}  // namespace module_registry
