// The test probe: hooks through which an outside end-to-end harness drives the engine. Engine
// code calls the hooks of the one `test_probe` at fixed points; every hook reads the developer
// settings afresh at the moment it runs, and with the built-in defaults no hook has a visible
// effect.
#include "common/module_macros.h"
#include "common/modules.h"
#include "common/toolkit.h"
#include "common/py.h"
#include "vexil/utils/misc.h"

namespace py = pybind11;

namespace {

py::object fresh_settings() { return tk::module("tessaly.vexil.settings").attr("get_settings")(); }

void check_import(py::object) {
    if (tk::truthy(fresh_settings().attr("testing").attr("fail_import")))
        tk::raise_py(PyExc_ModuleNotFoundError, "Tessaly module not found");
}

// Starts what the harness settings ask for, in this order: the remote harness server, the
// macOS event timing, the debugger attachment, the mocks of the web-service clients.
void start(py::object) {
    py::object settings = fresh_settings();
    py::object testing = settings.attr("testing");
    py::object env = tk::module("tessaly.lib.environ").attr("env");

    if (tk::truthy(testing.attr("start_test_server")) && !tk::truthy(env.attr("sub_process")))
        tk::raise_py(PyExc_NotImplementedError, "the remote test-harness server is not available in this build");

    if (tk::module("tessaly.vexil.utils.platform_info").attr("is_darwin")().cast<bool>()) {
        env.attr("events_grace_period") = 1.3;
        env.attr("merge_events_period") = 0.8;
    }

    if (tk::truthy(testing.attr("attach_debugger"))) {
        py::object port = testing.attr("debugger_port");
        if (!tk::truthy(port)) tk::raise_py(PyExc_AssertionError, "attaching the debugger needs debugger_port");
        py::module_ pydevd = tk::module("pydevd");
        py::object logger = tk::logger_named(py::str("tessaly.vexil.testing"));
        logger.attr("debug")(py::str("Setting trace for 127.0.0.1:") + py::str(port));
        pydevd.attr("settrace")(py::arg("host") = "127.0.0.1", py::arg("port") = port, py::arg("suspend") = false);
        py::object debugger = pydevd.attr("get_global_debugger")();
        debugger.attr("prepare_to_run")();
        debugger.attr("_set_breakpoints_with_id") = false;
    }

    py::object kind = settings.attr("test_kind");
    if (tk::truthy(kind) && !kind.equal(py::str("cluster")))
        tk::raise_py(PyExc_NotImplementedError, "mocks of the usage-events clients are not available in this build");
}

// At the end of the run: waits the harness's end delay, when it gives one.
void on_run_end(py::object) {
    py::object delay = fresh_settings().attr("testing").attr("end_delay");
    if (delay.is_none()) return;
    tk::module("tessaly.vexil.utils.misc").attr("sleep_seconds")(delay);
}

// The probe's step at the end of the run, as exit_with_code runs it: the module's test_probe
// as it is at that time (a test may replace it).
void probe_run_end() { tk::module("tessaly.vexil.testing").attr("test_probe").attr("on_run_end")(); }

}  // namespace

TESSALY_MODULE(testing) {
    // Added once for the process (a body that runs again does not add it twice).
    static bool hooked = false;
    if (!hooked) {
        vexil::misc::add_run_end_hook(py::cpp_function(&probe_run_end, py::name("probe_run_end")));
        hooked = true;
    }

    tk::make_enum(m, "TestKind",
                  {{"unit", py::str("unit")},
                   {"integration", py::str("integr")},
                   {"e2e", py::str("e2e")},
                   {"cluster", py::str("cluster")}},
                  py::none(), tk::module("builtins").attr("str"));

    tk::RecordBuilder probe(m, "TestProbe");
    probe.def("check_import", &check_import, "Fails the package import when the harness asks for it.");
    probe.def("start", &start, "Starts the harness services that the settings ask for.");
    probe.def("on_run_end", &on_run_end, "Waits the harness's end delay, if any.");
    py::object cls = probe.finish();
    m.attr("test_probe") = cls();

    py::list all;
    all.append("TestKind");
    all.append("test_probe");
    m.attr("__all__") = all;
}
