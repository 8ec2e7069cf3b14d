// Mementos: named pieces of state kept for one running frame of instrumented code. The frame
// context asks the listener's memento makers for them on entry, keeps them in the frame's locals
// ("__mementos__") and cleans each up when the frame leaves its context; a restarted frame hands
// them to its reload handler. These are the two base classes: `Memento` for ordinary frames,
// `AsyncMemento` (not a subclass of it) for coroutine frames, whose steps are awaited. The base
// steps only log; a maker's subclass captures, puts back and releases its state.
#include "common/module_macros.h"
#include "common/modules.h"
#include "common/py.h"
#include "common/toolkit.h"
#include "vexil/frames/frames.h"
#include "vexil/report_sanitizer.h"

#include <string>

namespace py = pybind11;

namespace {

// State: the module's logger (immortal; a body that runs again sets it anew).
py::handle g_logger;

void log_step(const char* what, py::handle self) {
    py::object name = vexil::report_sanitizer::sanitize_dotted_name(self.attr("name"));
    py::str text = py::str("{} for \"{}\"").format(what, name);
    py::reinterpret_borrow<py::object>(g_logger).attr("info")(text);
}

void memento_create(py::object self) { log_step("Creating memento", self); }
void memento_restore(py::object self) { log_step("Restoring memento", self); }
void memento_clean_up(py::object self) { log_step("Cleaning up memento", self); }

// The coroutine steps: awaiting runs the step and completes at once; an awaitable never
// awaited logs nothing.
py::object async_step(const char* what, py::object self) {
    return vexil::frames::awaitable_step([what, self] { log_step(what, self); });
}
py::object async_create(py::object self) { return async_step("Creating async memento", self); }
py::object async_restore(py::object self) { return async_step("Restoring async memento", self); }
py::object async_clean_up(py::object self) { return async_step("Cleaning up async memento", self); }

void no_post_init(py::object) {}

tk::RecordOptions record_options() {
    tk::RecordOptions o;
    o.repr = false;  // the text is the class's own word, whatever the name
    return o;
}

}  // namespace

// One base class: a record of the name, its text the class's own word, and its three steps.
template <class Create, class Restore, class CleanUp>
void memento_class(py::module_& m, const char* name, Create create, Restore restore, CleanUp clean_up) {
    tk::RecordBuilder b(m, name);
    std::string word = name;
    b.field(tk::Field::required("name", tk::builtin("str")))
        .options(record_options())
        .post_init(&no_post_init)
        .def("__repr__", [word](py::object) { return py::str(word); })
        .def("create", create)
        .def("restore", restore)
        .def("clean_up", clean_up);
    b.finish();
}

TESSALY_MODULE(frames_memento) {
    g_logger = tk::keep(m.attr("logger"));
    memento_class(m, "Memento", &memento_create, &memento_restore, &memento_clean_up);
    memento_class(m, "AsyncMemento", &async_create, &async_restore, &async_clean_up);
    m.attr("__all__") = py::make_tuple("Memento", "AsyncMemento");
}
