// The engine's background threads: EngineThread marks a thread as the engine's own, and
// ManagedThread, the class every service uses, is a daemon named after the product and its
// role whose target runs inside the reloader guard.
#include "common/module_macros.h"
#include "common/toolkit.h"
#include "common/py.h"
#include "vexil/utils/misc.h"
#include "vexil/constants.h"
#include "vexil/support/support.h"

namespace py = pybind11;

namespace {

py::str thread_name(py::object role) {
    py::object product = vexil::constants::get("PRODUCT_NAME");
    return py::str("{}-{}").format(product, py::str(role));
}

bool has_debugger_id(py::handle thread) { return !vexil::pydevd::thread_id(thread).is_none(); }

void wait_for_debugger_attribute(py::object thread) {
    py::object condition = py::cpp_function([thread]() { return has_debugger_id(thread); });
    vexil::support::wait_until(10, 0.01, condition);
}

// ManagedThread and its base EngineThread: made by the first run of the body, immortal (a body
// that runs again binds the same classes).
py::handle g_managed_thread, g_engine_thread;

// The guard factory the package body installs (immortal).
py::handle g_make_target_guard;

py::object target_guard() {
    if (!g_make_target_guard) tk::raise_py(PyExc_RuntimeError, "engine threads have no guard: the package body did not run");
    return py::reinterpret_borrow<py::object>(g_make_target_guard)();
}

}  // namespace

py::object vexil::threads::managed_thread() {
    return tk::module_state(g_managed_thread, "tessaly.vexil.utils.threads");
}

py::object vexil::threads::wait_for_debugger_id_by_ident(py::object thread) {
    wait_for_debugger_attribute(thread);
    py::object ident = thread.attr("ident");
    py::object id = vexil::pydevd::thread_id(thread);
    return id.is_none() ? ident : id;
}

bool vexil::threads::wait_for_debugger_id(py::object thread) {
    wait_for_debugger_attribute(thread);
    return has_debugger_id(thread);
}

bool vexil::threads::is_managed_thread(py::handle thread) { return tk::is_instance(thread, managed_thread()); }

bool vexil::threads::is_engine_thread(py::handle thread) {
    return tk::is_instance(thread, tk::module_state(g_engine_thread, "tessaly.vexil.utils.threads"));
}

void vexil::threads::set_target_guard(py::object make_guard) { g_make_target_guard = tk::keep(std::move(make_guard)); }

TESSALY_MODULE(utils_threads) {
    py::object thread_base = tk::module("threading").attr("Thread");

    // The debugger leaves the engine's threads alone: it reads `pydev_do_not_trace` from the
    // thread when its tracing starts there (every thread it learns of gets its trace function,
    // whatever notify_thread_created says) and switches it off again, skips the thread when it
    // traces the threads already running, and never suspends it with the others. Without it, an
    // engine thread that runs code compiled under a user file's name (a reload's statements, the
    // closure builder) stops at the user's breakpoints, and the reload waits on it for ever.
    if (!g_engine_thread)
        g_engine_thread = tk::keep(tk::ClassBuilder(m, "EngineThread", py::make_tuple(thread_base))
                                       .attr("pydev_do_not_trace", py::bool_(true))
                                       .finish());
    py::object engine_thread = py::reinterpret_borrow<py::object>(g_engine_thread);
    m.attr("EngineThread") = engine_thread;

    tk::ClassBuilder managed(m, "ManagedThread", py::make_tuple(engine_thread));
    managed.def("__init__", [thread_base](py::object self, py::args args, py::kwargs kwargs) {
        if (!kwargs.contains("target")) throw py::key_error("target");
        py::object target = kwargs["target"];
        py::object role = kwargs.contains("name") ? py::object(kwargs["name"]) : py::object(py::none());
        py::object target_args = kwargs.contains("args") ? py::object(kwargs["args"]) : py::object(py::tuple());
        // The runner keeps the target's result to itself and lets the guard deal with failures.
        py::cpp_function runner([target](py::args a, py::kwargs k) {
            py::object guard = target_guard();
            tk::within(guard, [&]() -> py::object {
                PyObject* result = tk::call_parking(target.ptr(), a.ptr(), k.ptr());
                if (!result) throw py::error_already_set();
                Py_DECREF(result);
                return py::none();
            });
        });
        thread_base.attr("__init__")(self, *args, py::arg("target") = runner,
                                     py::arg("name") = thread_name(role), py::arg("daemon") = true,
                                     py::arg("args") = target_args);
    });
    if (!g_managed_thread) g_managed_thread = tk::keep(managed.finish());
    m.attr("ManagedThread") = g_managed_thread;

    m.def("thread_name", &thread_name, py::arg("role"));
    m.def("is_managed_thread", [m](py::object thread) {
        return py::isinstance(thread, m.attr("ManagedThread"));
    }, py::arg("thread"));
    m.def("wait_for_debugger_id_by_ident", &vexil::threads::wait_for_debugger_id_by_ident, py::arg("thread"));
    m.def("wait_for_debugger_id", &vexil::threads::wait_for_debugger_id, py::arg("thread"));
}
