// The records of running frames of instrumented user code and their one registry.
//
// A ReloadableFrame is the runtime symbol of one running Python frame of a function or module
// body into which the injector wrote its reload handler; the FrameManager keeps one record per
// such frame for every thread, answers which frame is the newest reloadable one of a thread and
// which frame a frame called, keeps the user error that holds a thread, and hears the debugger
// bridge's line and return events of registered frames.
//
// A record lives while its frame runs: the registry holds the Python frame (frames are not
// weakly referenceable), so an entry whose frame has ended is dropped from the registry, never
// left to be found by a later frame at the same address.
#include "common/module_macros.h"
#include "common/modules.h"
#include "common/py.h"
#include "common/toolkit.h"
#include "vexil/frames/frame_manager_parts.h"
#include "vexil/symbols/symbols.h"

namespace py = pybind11;

namespace frames {

State& state() {
    static State s;
    return s;
}

py::object logger() { return py::reinterpret_borrow<py::object>(state().logger); }

void raise_frame_error(const std::string& text) { tk::raise_py(state().frame_error, text); }

void raise_timeout() {
    PyErr_SetNone(state().timeout_error.ptr());
    throw py::error_already_set();
}

namespace {

py::object make_frame_mode(py::module_& m) {
    return tk::make_enum(m, "FrameMode", {{"restart", py::str("Restart")}, {"drop", py::str("Drop")}}, py::none(),
                         py::none(), false, "ReloadableFrame.FrameMode");
}

py::object make_record_class(py::module_& m) {
    using tk::Field;
    tk::RecordBuilder b(m, "ReloadableFrame", py::make_tuple(vexil::symbols::symbol_class()));
    tk::RecordOptions options;
    options.repr = false;
    options.eq = false;
    b.options(options);
    b.doc("One running frame of instrumented user code: its Python frame, its source scope and its state.");
    for (const char* name : {"module", "py_obj", "symbol", "core", "frame_manager", "debugger", "thread"})
        b.field(Field::required(name));
    for (const char* name : {"last_lineno", "path", "func_name", "first_lineno", "handler_lineno"})
        b.field(Field::with_default(name, py::none()).no_init());
    b.field(Field::with_default("error", py::none()).no_init());
    b.field(Field::with_default("suspend_requested", py::bool_(false)).no_init());
    b.field(Field::with_default("finished", py::bool_(false)).no_init());
    b.attr("kind_name", py::str("Frame"));
    b.attr("mode_local", py::str(kModeLocal));
    b.attr("stale_mode", py::str(kStaleMode));
    b.attr("mementos_local", py::str(kMementosLocal));
    b.attr("FrameMode", make_frame_mode(m));
    define_record(b);
    define_lookups(b);
    define_suspension(b);
    define_restart(b);
    return b.finish();
}

py::object make_manager_class(py::module_& m) {
    using tk::Field;
    py::object dict = tk::module("builtins").attr("dict");
    tk::RecordBuilder b(m, "FrameManager");
    tk::RecordOptions options;
    options.eq = false;
    b.options(options);
    b.doc("The records of the running frames of instrumented user code, for every thread.");
    b.field(Field::required("core").no_repr());
    b.field(Field::required("debugger").no_repr());
    b.field(Field::required("ide").no_repr());
    b.field(Field::with_factory("frames", dict).no_init().no_repr());
    b.field(Field::with_factory("thread_errors", dict).no_init().no_repr());
    define_manager(b);
    return b.finish();
}

// ReloadableFrame, made when first asked for: a run without instrumented frames (the Core makes
// its manager in every run) loads neither the class nor the runtime symbols it derives from.
py::object record_class_factory() {
    if (state().record_cls) return py::reinterpret_borrow<py::object>(state().record_cls);
    py::module_ m = py::reinterpret_borrow<py::module_>(tk::module("tessaly.vexil.frames.frame_manager"));
    return tk::keep_first(state().record_cls, make_record_class(m));
}

}  // namespace

py::object record_class() { return record_class_factory(); }

}  // namespace frames

TESSALY_MODULE(frames_frame_manager) {
    namespace f = frames;
    m.attr("__all__") = py::list(py::make_tuple("ReloadableFrame", "FrameManager", "FrameError", "FrameTimeoutError"));
    f::state().logger = tk::keep(m.attr("logger"));
    f::state().timeout_error = tk::keep(tk::make_exception(m, "FrameTimeoutError", PyExc_Exception));
    f::state().frame_error = tk::keep(tk::make_exception(m, "FrameError", PyExc_Exception));
    tk::lazy_module_value(m, "ReloadableFrame", py::cpp_function(&f::record_class));
    f::state().manager_cls = tk::keep(f::make_manager_class(m));
}
