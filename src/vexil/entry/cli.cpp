// The command line (grown by the command-line work).
#include "common/module_macros.h"
#include "common/toolkit.h"

namespace py = pybind11;

TESSALY_MODULE(entry_cli) {
    m.attr("__TESSALY__") = true;
    m.def("start", [](py::object argv) {});
    m.attr("__all__") = py::make_tuple("start");
}
