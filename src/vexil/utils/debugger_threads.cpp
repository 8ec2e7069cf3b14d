// Whether the debugger holds a thread suspended. The debugger attaches its per-thread record
// as `additional_info` to each thread object it tracks; its `pydev_state` 2 means suspended.
#include "common/module_macros.h"
#include "common/toolkit.h"
#include "vexil/utils/misc.h"

namespace py = pybind11;

TESSALY_MODULE(utils_debugger_threads) {
    m.def(
        "is_suspended_by_debugger",
        [](py::object thread) { return vexil::pydevd::is_suspended(thread); },
        py::arg("thread"));
}
