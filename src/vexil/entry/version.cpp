// The engine version. The one module of the package that does not carry the engine marker.
#include "common/module_macros.h"
#include "common/toolkit.h"

namespace py = pybind11;

TESSALY_MODULE(entry_version) { m.attr("version") = py::str("1.5.1"); }
