// The reload handlers: what the dispatch of an instrumented function calls once the frame
// machinery has moved a running frame to it with the restart mode set. The handler is called
// directly from that frame (a C++ entry point has no frame of its own), so the innermost Python
// frame is the frame being restarted: its code (the old code, when the function was reloaded
// meanwhile) and its globals find the live function through the module's code index. The new
// call runs with the arguments the dispatch collected from the frame's parameters, after the
// frame's mementos were offered their restore; its result is the old frame's return value, so
// the caller goes on with what the new code computed.
//
// `install_reload_handlers()` puts the handlers on `__qz__`; the frame update planner calls it
// when it is made, before any frame can restart.
#include "common/module_macros.h"
#include "common/modules.h"
#include "common/paths.h"
#include "common/py.h"
#include "common/toolkit.h"
#include "vexil/core_access.h"
#include "vexil/frames/frames.h"
#include "vexil/injected_names.h"

#include <Python.h>

namespace py = pybind11;

namespace {

// The frame that called the handler.
py::object restarted_frame() {
    PyFrameObject* frame = PyEval_GetFrame();
    if (!frame) tk::raise_py(PyExc_RuntimeError, "A reload handler was called without a running frame");
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(frame));
}

// The live function of the frame's code: the code index of the frame's module is asked with
// that very code object and the frame's globals.
py::object live_function(py::handle frame) {
    py::object code = frame.attr("f_code");
    py::object globals = frame.attr("f_globals");
    py::object path = tk::absolute_path(code.attr("co_filename"));
    py::object core = vexil::core_access::core_accessor().attr("core");
    py::object fullname = py::reinterpret_borrow<py::dict>(globals).attr("get")("__name__");
    py::object module_symbol = core.attr("source_registry").attr("get_module_info")(py::arg("path") = path, py::arg("fullname") = fullname);
    return module_symbol.attr("code_lookup").attr("function_for_code")(code, globals);
}

py::object method_frame_reload_handler(py::list args, py::dict kwargs, py::object mementos) {
    py::object function = live_function(restarted_frame());
    for (py::handle memento : mementos) memento.attr("restore")();
    return function(*args, **kwargs);
}

// The coroutine twin: each memento's restore is awaited in order, then the new call; the
// awaitable completes with the new call's result.
class RestartPlan : public vexil::frames::AwaitPlan {
public:
    RestartPlan(py::object function, py::list args, py::dict kwargs, py::list mementos)
        : function_(std::move(function)), args_(std::move(args)), kwargs_(std::move(kwargs)), mementos_(std::move(mementos)) {}
    py::object next(py::object last) override {
        if (called_) {
            result_ = last;
            return py::object();
        }
        while (index_ < py::len(mementos_)) {
            py::object step = mementos_[py::int_(index_++)].attr("restore")();
            if (!step.is_none()) return step;
        }
        called_ = true;
        return function_(*args_, **kwargs_);
    }
    bool failed(py::error_already_set& e) override { throw e; }
    py::object result() override { return result_; }

private:
    py::object function_;
    py::list args_;
    py::dict kwargs_;
    py::list mementos_;
    std::size_t index_ = 0;
    bool called_ = false;
    py::object result_ = py::none();
};

py::object method_frame_reload_handler_async(py::list args, py::dict kwargs, py::object mementos) {
    py::object function = live_function(restarted_frame());
    return vexil::frames::await_steps(std::make_unique<RestartPlan>(function, args, kwargs, py::list(mementos)));
}

void install_reload_handlers() {
    py::object holder = vexil::injected_names::holder();
    py::object names = vexil::injected_names::names();
    py::module_ m = tk::module("tessaly.vexil.frames.reload_handlers");
    holder.attr("install")(names.attr("method_frame_reload_handler"), m.attr("method_frame_reload_handler"));
    holder.attr("install")(names.attr("method_frame_reload_handler_async"), m.attr("method_frame_reload_handler_async"));
}

}  // namespace

TESSALY_MODULE(frames_reload_handlers) {
    m.def("method_frame_reload_handler", &method_frame_reload_handler, py::arg("args"), py::arg("kwargs"),
          py::arg("mementos"), "Runs the live function of the calling frame's code anew; returns its result.");
    m.def("method_frame_reload_handler_async", &method_frame_reload_handler_async, py::arg("args"), py::arg("kwargs"),
          py::arg("mementos"), "The coroutine twin: an awaitable of the new call's result.");
    m.def("install_reload_handlers", &install_reload_handlers, "Puts the reload handlers on the injected holder.");
    m.attr("__all__") = py::make_tuple("install_reload_handlers");
}
