// FrameMarks: what the instrumented code of a body that may run again (a module body restarted
// after a reload) asks, through two injected names. `__qz__should_execute_no_reload__(region)`
// is true the first time a `no_reload` region runs in its root frame and false in every restarted
// execution of the same body; `__qz__get_root_assign_target__(name)` gives the value a name has in
// the root execution.
//
// The root of a frame: restarting runs the new code in a fresh frame whose caller is the old frame
// of the same function, holding a reload mode; the walk outwards through such callers ends at the
// root. The regions that ran are kept on the root's frame record itself (`no_reload_marks`), so
// they go when the frame manager lets that frame go, and a later frame at the same address starts
// with none.
#include "common/calls.h"
#include "common/py.h"
#include "common/toolkit.h"
#include "vexil/frames/frame_guard_parts.h"
#include "vexil/injected_names.h"

namespace py = pybind11;

namespace frame_guard {
namespace {

constexpr const char* kMarks = "no_reload_marks";

py::object root_of(py::handle marks) {
    py::object manager = marks.attr("frame_manager");
    py::object record = manager.attr("get_or_create")(calling_frame());
    while (true) {
        py::object back = record.attr("back_frame")();
        if (back.is_none() || py::getattr(back, "mode", py::none()).is_none()) break;
        if (!py::object(back.attr("fullname")).equal(record.attr("fullname"))) break;
        record = back;
    }
    return record;
}

bool should_execute_no_reload(py::object self, py::object region) {
    py::object root = root_of(self);
    py::object marks = py::getattr(root, kMarks, py::none());
    if (marks.is_none()) {
        marks = py::set();
        root.attr(kMarks) = marks;
    }
    if (marks.contains(region)) return false;
    marks.attr("add")(region);
    return true;
}

py::object get_root_assign_target(py::object self, py::object name) {
    py::object root = root_of(self);
    py::object frame = py::getattr(root, "py_frame", py::none());
    if (frame.is_none()) frame = root.attr("py_obj");
    return frame.attr("f_locals").attr("get")(name);
}

void marks_post_init(py::object self) {
    py::object holder = vexil::injected_names::holder();
    py::object names = vexil::injected_names::names();
    holder.attr("install")(names.attr("should_execute_no_reload"), self.attr("should_execute_no_reload"));
    holder.attr("install")(names.attr("get_root_assign_target"), self.attr("get_root_assign_target"));
}

}  // namespace

py::object make_frame_marks_class(py::module_& m) {
    tk::RecordBuilder marks(m, "FrameMarks");
    marks.field(tk::Field::required("frame_manager"))
        .post_init(&marks_post_init)
        .def("should_execute_no_reload", &should_execute_no_reload, py::arg("region"))
        .def("get_root_assign_target", &get_root_assign_target, py::arg("name"));
    return marks.finish();
}

}  // namespace frame_guard
