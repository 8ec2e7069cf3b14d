// Whether the debugger holds a thread suspended. The debugger attaches its per-thread record
// as `additional_info` to each thread object it tracks; its `pydev_state` 2 means suspended.
#include "common/module_macros.h"
#include "common/toolkit.h"

namespace py = pybind11;

namespace {
constexpr long kSuspendedState = 2;
}

TESSALY_MODULE(utils_debugger_threads) {
    m.def(
        "is_suspended_by_debugger",
        [](py::object thread) {
            if (!py::hasattr(thread, "additional_info")) return false;
            py::object state = thread.attr("additional_info").attr("pydev_state");
            return state.equal(py::int_(kSuspendedState));
        },
        py::arg("thread"));
}
