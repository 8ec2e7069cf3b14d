// The names through which code injected into user modules reaches the engine: the table of
// attribute names and the one holder object, builtins.__qz__.
#include "common/module_macros.h"
#include "common/toolkit.h"
#include "common/py.h"
#include "vexil/injected_names.h"

namespace py = pybind11;

namespace {

// The holder and the names' class of the last run of the body (immortal: an earlier run's stay
// alive, unused).
py::handle g_holder, g_names;

PyObject* option_group_marker_call(PyObject*, PyObject*) { Py_RETURN_NONE; }

// Builtins as the interpreter's own are: no bound self and the module "builtins", so pickle
// and copy find each by its name, and the signature leads the text, so inspect.signature reads it. They go into builtins before any user code runs; made later,
// at the first model the engine builds on a thread of its own, they changed the builtins of a
// running program under its feet (a loop over builtins.__dict__ broke off).
PyMethodDef g_marker_defs[] = {
    {vexil::injected_names::kOptionGroupStart, &option_group_marker_call, METH_VARARGS,
     "__qz_option_group_start__(*args)\n--\n\nMarks where an option region of the source began; does nothing."},
    {vexil::injected_names::kOptionGroupEnd, &option_group_marker_call, METH_VARARGS,
     "__qz_option_group_end__(*args)\n--\n\nMarks where an option region of the source ended; does nothing."},
};

void install_option_group_markers(const py::module_& builtins) {
    py::str module_name("builtins");
    for (PyMethodDef& def : g_marker_defs) {
        if (PyDict_GetItemString(builtins.attr("__dict__").ptr(), def.ml_name)) continue;  // one per process
        auto marker = py::reinterpret_steal<py::object>(PyCFunction_NewEx(&def, nullptr, module_name.ptr()));
        if (!marker) throw py::error_already_set();
        builtins.attr(def.ml_name) = marker;
    }
}

}  // namespace

py::object vexil::injected_names::option_group_marker(const char* name) {
    names();  // the body that installs the markers has run
    return tk::module("builtins").attr(name);
}

py::object vexil::injected_names::holder() { return tk::module_state(g_holder, "tessaly.vexil.injected_names"); }
py::object vexil::injected_names::names() { return tk::module_state(g_names, "tessaly.vexil.injected_names"); }

TESSALY_MODULE(injected_names) {
    static const std::pair<const char*, const char*> kNames[] = {
        {"get_frame_scope", "__get_frame_scope__"},
        {"frame_context", "__frame_context__"},
        {"frame_context_async", "__frame_context_async__"},
        {"stub", "__qz_stub__"},
        {"method_frame_reload_handler", "__method_frame_reload_handler__"},
        {"method_frame_reload_handler_async", "__method_frame_reload_handler_async__"},
        {"module_frame_reload_handler", "__module_frame_reload_handler__"},
        {"register_closure", "__register_closure__"},
        {"on_exception", "__qz_on_exception__"},
        {"on_exception_async", "__qz_on_exception_async__"},
        {"on_module_frame_start", "__qz_on_module_frame_start__"},
        {"return_from_module", "__return_from_module__"},
        {"core", "__qz_core__"},
        {"is_exception_accepted", "__qz__is_exception_accepted__"},
        {"should_execute_no_reload", "__qz__should_execute_no_reload__"},
        {"get_root_assign_target", "__qz__get_root_assign_target__"},
        {"track_exceptions", "__qz__track_exceptions__"},
        {"track_instance", "__qz_track_instance__"},
        {"disable_trace", "__qz__disable_trace__"},
        {"enable_trace_for_frame", "__qz__enable_trace_for_frame__"},
        {"sleep", "__qz_sleep__"},
        {"sys", "__qz_sys__"},
        {"locals", "__qz_locals__"},
        {"globals", "__qz_globals__"},
        {"eval", "__qz_eval__"},
        {"yield_passed", "__qz_yield_passed__"},
        {"yield_through", "__qz_yield_through__"},
        {"yielded", "__qz_yielded__"},
        {"skip_yields", "__qz_skip_yields__"},
    };
    // The interpreter's own functions that injected code calls: a user program may bind these
    // names itself (a global, a parameter, a class attribute), so the code reaches them here.
    static const char* const kBuiltins[] = {"locals", "globals", "eval"};
    tk::ClassBuilder names(m, "InjectedNames");
    for (const auto& [attr, value] : kNames) names.attr(attr, py::str(value));
    // Not a name of the holder: the attribute of each class whose instances the tracking block
    // records (its table of weak references), which the reload of a class reads back.
    names.attr("instance_table", py::str("__qz_objs__"));
    names.def("install", [](py::object self, py::str name, py::object value) {
        py::setattr(self, name, value);
    }, py::arg("name"), py::arg("value"));
    names.def_staticmethod("get", [](py::object name) { return py::str("__qz__.") + py::str(name); },
                           py::arg("name"));
    py::object cls = names.finish();

    py::module_ builtins = tk::module("builtins");
    // One holder per process, whichever library imports this module first.
    py::object holder = py::getattr(builtins, "__qz__", py::none());
    if (holder.is_none() || !py::isinstance(holder, cls)) {
        holder = cls();
        builtins.attr("__qz__") = holder;
    }
    for (const char* name : kBuiltins) py::setattr(holder, cls.attr(name), builtins.attr(name));
    m.attr("injected_holder") = holder;
    install_option_group_markers(builtins);
    g_names = tk::keep(cls);
    g_holder = tk::keep(holder);
    py::list all;
    all.append("InjectedNames");
    all.append("injected_holder");
    m.attr("__all__") = all;
}
