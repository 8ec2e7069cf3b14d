// The frame update planner: the Core's `frame_contexts`. It exists only while a debugger drives
// the process, and it makes the engine's one frame guard. Its planning, which turns the running
// frames of changed code into frame updates, comes with the frame updater; until then it plans
// nothing: a reload then changes no running frame.
#include "common/module_macros.h"
#include "common/modules.h"
#include "common/py.h"
#include "common/toolkit.h"

namespace py = pybind11;

namespace {

void planner_post_init(py::object self) {
    py::object guard_class = tk::module("tessaly.vexil.frames.frame_guard").attr("FrameGuard");
    self.attr("frame_guard") = guard_class(py::arg("core") = self.attr("core"), py::arg("debugger") = self.attr("debugger"),
                                           py::arg("frame_manager") = self.attr("frame_manager"));
}

// The frame updates that the reload run's actions call for: none yet.
py::object updates_for_symbol(py::object, py::object) { return py::list(); }

// The running module bodies of the reloaded file to restart: none yet.
void updates_for_reload(py::object, py::object, py::object) {}

}  // namespace

TESSALY_MODULE(frames_frame_update_planner) {
    tk::RecordBuilder planner(m, "FrameUpdatePlanner");
    planner.field(tk::Field::required("core"))
        .field(tk::Field::required("debugger"))
        .field(tk::Field::required("frame_manager"))
        .field(tk::Field::with_default("frame_guard", py::none()).no_init())
        .post_init(&planner_post_init)
        .def("updates_for_symbol", &updates_for_symbol, py::arg("actions"))
        .def("updates_for_reload", &updates_for_reload, py::arg("module"), py::arg("actions"));
    planner.finish();
    m.attr("__all__") = py::make_tuple("FrameUpdatePlanner");
}
