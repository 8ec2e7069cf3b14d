// FrameMarks: what the instrumented code of a body that may run again (a module body restarted
// after a reload) asks, through two injected names. `__qz__should_execute_no_reload__(region)`
// is true whenever a `no_reload` region is reached in the execution that first ran it (every
// pass of a loop runs it, as python would) and false in every restarted execution of the same
// body that follows; `__qz__get_root_assign_target__(name)` gives the value a name has in the
// root execution.
//
// The root of a frame: restarting runs the new code in a fresh frame whose caller is the old frame
// of the same function, holding a reload mode; the walk outwards through such callers ends at the
// root, and the number of steps taken is the execution's depth (0 for the root). A restart chain
// is one line of frames (an old frame waits in its handler while the new one runs), so the depth
// names one execution of the body. The regions that ran are kept on the root's frame record
// itself (`no_reload_marks`: region -> depth of the execution that first ran it), so they go when
// the frame manager lets that frame go, and a later frame at the same address starts with none.
#include "common/calls.h"
#include "common/py.h"
#include "common/toolkit.h"
#include "vexil/frames/frame_guard_parts.h"
#include "vexil/injected_names.h"

namespace py = pybind11;

namespace frame_guard {
namespace {

constexpr const char* kMarks = "no_reload_marks";

struct Root {
    py::object record;
    long depth = 0;
};

Root root_of(py::handle marks) {
    py::object manager = marks.attr("frame_manager");
    Root root{manager.attr("get_or_create")(calling_frame())};
    while (true) {
        py::object back = root.record.attr("back_frame")();
        if (back.is_none() || py::getattr(back, "mode", py::none()).is_none()) break;
        if (!py::object(back.attr("fullname")).equal(root.record.attr("fullname"))) break;
        root.record = back;
        ++root.depth;
    }
    return root;
}

bool should_execute_no_reload(py::object self, py::object region) {
    Root root = root_of(self);
    py::object marks = py::getattr(root.record, kMarks, py::none());
    if (marks.is_none()) {
        marks = py::dict();
        root.record.attr(kMarks) = marks;
    }
    py::dict ran = py::reinterpret_borrow<py::dict>(marks);
    py::int_ depth(root.depth);
    PyObject* first = PyDict_GetItemWithError(ran.ptr(), region.ptr());
    if (!first) {
        if (PyErr_Occurred()) throw py::error_already_set();
        ran[region] = depth;
        return true;
    }
    return py::reinterpret_borrow<py::object>(first).equal(depth);
}

py::object get_root_assign_target(py::object self, py::object name) {
    py::object root = root_of(self).record;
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
