// The engine version. The one module of the package that does not carry the engine marker.
#include "common/module_macros.h"
#include "common/modules.h"
#include "common/toolkit.h"
#include "vexil/__version__.h"

namespace py = pybind11;

TESSALY_MODULE(__version__) {
    tk::mark_plain(m);
    m.attr("version") = py::str(vexil::kVersion);
}
