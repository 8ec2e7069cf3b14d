// Stopwatch: a `with` block that measures its own length in seconds (start, seconds), on the
// monotonic clock that time.perf_counter reads.
#include "common/py.h"
#include "common/toolkit.h"
#include "vexil/utils/misc_parts.h"

#include <ctime>

namespace py = pybind11;

namespace vexil::misc {

namespace {

double monotonic_seconds() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // The nanosecond part becomes a fraction: tv_sec 12 with tv_nsec 500000000 gives 12.5.
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Sets no seconds: that attribute first appears when a block exits, and its annotation alone does
// not create it.
void stopwatch_init(py::object self) { self.attr("start") = 0.0; }

py::object stopwatch_enter(py::object self) {
    self.attr("start") = monotonic_seconds();
    return self;
}

py::object stopwatch_exit(py::object self, py::object, py::object, py::object) {
    // Read before the attribute work below, so that work is not counted in the measured time.
    double now = monotonic_seconds();
    self.attr("seconds") = now - self.attr("start").cast<double>();
    // None is falsy, so an exception raised in the block still propagates, with seconds already
    // set.
    return py::none();
}

}  // namespace

void define_stopwatch(py::module_& m) {
    tk::ClassBuilder stopwatch(m, "Stopwatch");
    py::dict annotations;
    annotations["start"] = tk::builtin("float");
    annotations["seconds"] = tk::builtin("float");
    stopwatch.attr("__annotations__", annotations);
    stopwatch.def("__init__", &stopwatch_init);
    stopwatch.def("__enter__", &stopwatch_enter);
    stopwatch.def("__exit__", &stopwatch_exit);
    stopwatch.finish();
}

}  // namespace vexil::misc
