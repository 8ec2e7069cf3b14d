// The test probe (grown by the probe's own work; this is what start-up needs of it).
#include "common/module_macros.h"
#include "common/toolkit.h"

namespace py = pybind11;

TESSALY_MODULE(probe_testing) {
    m.attr("__TESSALY__") = true;
    tk::ClassBuilder probe(m, "TestProbe");
    probe.def("check_import", [](py::object) {});
    py::object cls = probe.finish();
    m.attr("test_probe") = cls();
}
