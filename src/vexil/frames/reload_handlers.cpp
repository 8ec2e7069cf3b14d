// The reload handlers: what the dispatch of an instrumented function calls once the frame
// machinery has moved a running frame to it with the restart mode set. The handler is called
// directly from that frame (a C++ entry point has no frame of its own), so the innermost Python
// frame is the frame being restarted: its code (the old code, when the function was reloaded
// meanwhile) and its globals find the live function through the module's code index. The new
// call runs with the arguments the dispatch collected from the frame's parameters, after the
// frame's mementos were offered their restore; its result is the old frame's return value, so
// the caller goes on with what the new code computed.
//
// The module handler runs the module's new body (prepared by the planner) in the module's own
// namespace, from a frame of its own whose caller is the old body's frame: the frame marks see the old frame as the root of
// the new one and skip the `no_reload` statements that already ran there. The old frame's mode
// local lives in those very globals, where the new body's dispatch would read it: it is taken
// out before the new body starts, and the old record keeps the mode for the marks' walk.
//
// `install_reload_handlers()` puts the handlers on `__qz__`; the frame update planner calls it
// when it is made, before any frame can restart.
#include "common/module_macros.h"
#include "common/modules.h"
#include "common/paths.h"
#include "common/py.h"
#include "common/toolkit.h"
#include "common/untraced.h"
#include "vexil/core_access.h"
#include "vexil/frames/frames.h"
#include "vexil/injected_names.h"

#include <Python.h>

namespace py = pybind11;

namespace {

constexpr const char* kPreparedBody = "prepared_body";  // on a module body's record: (code, model)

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

// The module's new text, read from its file and compiled as the loader compiles it (instrumented,
// its `no_reload` regions marked by the ids their text gives in every version): the pair of the
// code and its source model. Made by the planner on the reloading thread, before the frame
// moves, so that a text that does not compile leaves the body where it stands; kept on the
// body's frame record until its handler runs it.
py::tuple prepare_module_body(py::object record) {
    tk::EngineSteps steps;
    py::object path = record.attr("path");
    py::object fullname = record.attr("py_obj").attr("f_globals").attr("get")("__name__");
    py::object registry = vexil::core_access::core_accessor().attr("core").attr("module_registry");
    py::object fast = tk::module("tessaly.fast.module_processor").attr("StandaloneFastModule")(path, fullname);
    py::object previous = registry.attr("get_module_symbol")(path);
    if (!previous.is_none()) fast.attr("previous_model") = previous;
    fast.attr("process")();
    fast.attr("analyse")(py::arg("save") = false);
    fast.attr("compile")(py::arg("save") = false);
    py::tuple body = py::make_tuple(fast.attr("code"), fast.attr("source_module"));
    record.attr(kPreparedBody) = body;
    return body;
}

// The prepared body's model becomes the file's, now that it runs: the next save is compared with
// the text that runs.
void register_model(py::handle record, py::handle model) {
    py::object core = vexil::core_access::core_accessor().attr("core");
    core.attr("module_registry").attr("register")(model);
    py::object fullname = record.attr("py_obj").attr("f_globals").attr("get")("__name__");
    core.attr("source_registry").attr("get_module_info")(py::arg("path") = record.attr("path"), py::arg("fullname") = fullname)
        .attr("symbol") = model;
}

py::object module_frame_reload_handler() {
    py::object frame = restarted_frame();
    py::dict globals = frame.attr("f_globals");
    py::object core = vexil::core_access::core_accessor().attr("core");
    py::object record = core.attr("frame_manager").attr("get_or_create")(frame);
    py::object body = py::getattr(record, kPreparedBody, py::none());
    if (body.is_none()) body = prepare_module_body(record);
    record.attr(kPreparedBody) = py::none();
    register_model(record, body[py::int_(1)]);
    py::object mode_local = tk::module("tessaly.vexil.frames.frame_manager").attr("ReloadableFrame").attr("mode_local");
    record.attr("handler_mode") = globals.attr("pop")(mode_local, py::none());
    // A body that is itself restarted later ends through the same early return as this one.
    py::object early_end = tk::module("tessaly.fast.module_processor").attr("ModuleExecError");
    try {
        tk::builtin("exec")(body[py::int_(0)], globals);
    } catch (py::error_already_set& e) {
        if (!e.matches(early_end)) throw;
    }
    // The module itself, whose `__dict__` is the namespace the new body ran in; a namespace run
    // by hand (no module holds it) is handed back as a copy.
    py::object fullname = globals.attr("get")("__name__");
    py::object module = tk::module("sys").attr("modules").attr("get")(fullname);
    if (!module.is_none() && py::getattr(module, "__dict__", py::none()).is(globals)) return module;
    py::object result = tk::module("types").attr("SimpleNamespace")();
    result.attr("__dict__").attr("update")(globals);
    return result;
}

void install_reload_handlers() {
    py::object holder = vexil::injected_names::holder();
    py::object names = vexil::injected_names::names();
    py::module_ m = tk::module("tessaly.vexil.frames.reload_handlers");
    holder.attr("install")(names.attr("method_frame_reload_handler"), m.attr("method_frame_reload_handler"));
    holder.attr("install")(names.attr("method_frame_reload_handler_async"), m.attr("method_frame_reload_handler_async"));
    holder.attr("install")(names.attr("module_frame_reload_handler"), m.attr("module_frame_reload_handler"));
}

}  // namespace

TESSALY_MODULE(frames_reload_handlers) {
    m.def("method_frame_reload_handler", &method_frame_reload_handler, py::arg("args"), py::arg("kwargs"),
          py::arg("mementos"), "Runs the live function of the calling frame's code anew; returns its result.");
    m.def("method_frame_reload_handler_async", &method_frame_reload_handler_async, py::arg("args"), py::arg("kwargs"),
          py::arg("mementos"), "The coroutine twin: an awaitable of the new call's result.");
    m.def("module_frame_reload_handler", &module_frame_reload_handler,
          "Runs the calling module body's new text in its namespace; returns an object holding the resulting globals.");
    m.def("prepare_module_body", &prepare_module_body, py::arg("record"),
          "Compiles the module body's new text for its record's restart; returns (code, source model).");
    m.def("install_reload_handlers", &install_reload_handlers, "Puts the reload handlers on the injected holder.");
    m.attr("__all__") = py::make_tuple("install_reload_handlers");
}
