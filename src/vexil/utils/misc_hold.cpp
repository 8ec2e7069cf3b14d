// The switch and the figures of the hold of the program's threads while a reload applies its
// actions (misc_thread_hold.cpp), for the benches and the tests.
#include "vexil/utils/misc.h"

#include "common/py.h"
#include "vexil/utils/misc_parts.h"

namespace py = pybind11;

namespace vexil::misc {

namespace {

py::dict hold_figures() {
    HoldStats stats = thread_hold_stats();
    py::dict figures;
    figures["holds"] = stats.holds;
    figures["let_go"] = stats.let_go;
    figures["longest"] = stats.longest;
    return figures;
}

}  // namespace

void define_thread_hold(py::module_& m) {
    m.def("thread_hold_exact", &thread_hold_exact,
          "Whether the hold of the program's threads during a reload works on the interpreter lock's own state "
          "(else on a long switch interval alone).");
    m.def("use_thread_hold", &use_thread_hold, py::arg("on"),
          "Switches the hold of the program's threads during a reload on or off; returns the previous switch.");
    m.def("thread_hold_figures", &hold_figures,
          "How many holds were opened, how many a blocking call of the reload ended early, the longest in seconds.");
}

}  // namespace vexil::misc
