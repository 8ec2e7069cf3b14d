// The test probe: hooks through which an outside end-to-end harness drives the engine. Engine
// code calls the hooks of the one `test_probe` at fixed points; every hook reads the developer
// settings afresh at the moment it runs, and with the built-in defaults no hook has a visible
// effect.
#include "common/module_macros.h"
#include "common/modules.h"
#include "common/toolkit.h"
#include "common/py.h"
#include "vexil/utils/misc.h"
#include "vexil/testing.h"

namespace py = pybind11;

namespace {

constexpr const char* kModuleName = "tessaly.vexil.testing";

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

    if (vexil::platform_info::is_darwin()) {
        env.attr("events_grace_period") = 1.3;
        env.attr("merge_events_period") = 0.8;
    }

    if (tk::truthy(testing.attr("attach_debugger"))) {
        py::object port = testing.attr("debugger_port");
        if (!tk::truthy(port)) tk::raise_py(PyExc_AssertionError, "attaching the debugger needs debugger_port");
        py::module_ pydevd = tk::module("pydevd");
        py::object logger = tk::logger_named(py::str(kModuleName));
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
    // By name, not through misc.h: the probe's tests replace the helpers' module to see the wait.
    tk::module("tessaly.vexil.utils.misc").attr("sleep_seconds")(delay);
}

// ---------------------------------------------------------------------------------------------
// IDE messages kept for the harness. Frame and thread ids are identities of this process: the
// copies carry small running numbers in their place, in the order each id is first met.

py::object allocator_next_id(py::object self) {
    py::object number = self.attr("counter");
    self.attr("counter") = number + py::int_(1);
    return number;
}

void allocator_post_init(py::object self) {
    self.attr("ids") = tk::module("collections").attr("defaultdict")(self.attr("next_id"));
}

py::object allocator_lookup(py::object self, py::object key) { return self.attr("ids")[key]; }

// Recorded only while a harness drives the engine: an ordinary run keeps no copies.
bool records_ide_messages(py::object) { return !fresh_settings().attr("test_kind").is_none(); }

void record_ide_message(py::object self, py::object message) {
    if (!records_ide_messages(self)) return;
    py::object copy = tk::module("copy").attr("deepcopy")(message);
    py::object frames = self.attr("frame_ids"), threads = self.attr("thread_ids");
    if (copy.contains("frame_id")) copy["frame_id"] = frames.attr("lookup")(copy["frame_id"]);
    py::object id = copy.attr("get")("ID");
    if (id.equal(py::str("LineProfile"))) copy["thread_id"] = threads.attr("lookup")(copy["thread_id"]);
    if (id.equal(py::str("StackUpdate"))) {
        // A new table, not a move in place: a thread's number may equal another thread's id,
        // whose records must not be overwritten before they are moved.
        py::dict renumbered;
        for (auto entry : py::list(copy["content"].attr("items")())) {
            py::tuple pair = py::reinterpret_borrow<py::tuple>(entry);
            py::object records = pair[1];
            renumbered[threads.attr("lookup")(pair[0])] = records;
            for (auto record : records) record["frame_id"] = frames.attr("lookup")(record["frame_id"]);
        }
        copy["content"] = renumbered;
    }
    if (id.equal(py::str("Handshake")) || id.equal(py::str("UpdateDebugger"))) return;
    self.attr("ide_messages").attr("append")(copy);
}

// TestKind: made when first asked for (an enum class costs more to make than the rest of the
// body, and only a harness run asks), then immortal; a body that runs again binds the same one.
py::handle g_test_kind;

py::object make_test_kind() {
    if (!g_test_kind) {
        py::object made = tk::make_enum(tk::module(kModuleName), "TestKind",
                                        {{"unit", py::str("unit")},
                                         {"integration", py::str("integr")},
                                         {"e2e", py::str("e2e")},
                                         {"cluster", py::str("cluster")}},
                                        py::none(), tk::builtin("str"), false);
        // Making it runs Python code, where another thread may make one too: the first kept is
        // the one every reader gets.
        if (!g_test_kind) g_test_kind = tk::keep(made);
    }
    return py::reinterpret_borrow<py::object>(g_test_kind);
}

// The probe's step at the end of the run, as exit_with_code runs it: the module's test_probe
// as it is at that time (a test may replace it).
void probe_run_end() { vexil::testing::test_probe().attr("on_run_end")(); }

}  // namespace

py::object vexil::testing::test_probe() { return tk::get_attr(tk::module(kModuleName), tk::name("test_probe")); }

py::object vexil::testing::test_kind() { return make_test_kind(); }

py::object vexil::testing::service_mock() {
    py::object probe = test_probe();
    PyObject* dict = PyObject_GenericGetDict(probe.ptr(), nullptr);
    if (!dict) {
        PyErr_Clear();  // the stub of an ordinary run has none
        return py::none();
    }
    py::object hold = py::reinterpret_steal<py::object>(dict);
    PyObject* mock = PyDict_GetItemString(dict, "events_api");
    return mock ? py::reinterpret_borrow<py::object>(mock) : py::none();
}

TESSALY_MODULE(testing) {
    // Added once for the process (a body that runs again does not add it twice).
    static bool hooked = false;
    if (!hooked) {
        vexil::misc::add_run_end_hook(py::cpp_function(&probe_run_end, py::name("probe_run_end")));
        hooked = true;
    }

    if (g_test_kind)
        m.attr("TestKind") = g_test_kind;
    else
        tk::lazy_module_value(m, "TestKind", py::cpp_function(&make_test_kind, py::name("make_test_kind")));

    tk::RecordBuilder allocator(m, "IdAllocator");
    allocator.doc("Small running numbers for the ids of this process, in the order they are first met.");
    allocator.field(tk::Field::with_factory("ids", tk::builtin("dict")).no_init());
    allocator.field(tk::Field::with_default("counter", py::int_(0)).no_init());
    allocator.post_init(&allocator_post_init);
    allocator.def("next_id", &allocator_next_id);
    allocator.def("lookup", &allocator_lookup, py::arg("key"));
    py::object allocator_cls = allocator.finish();

    tk::RecordBuilder probe(m, "TestProbe");
    probe.field(tk::Field::with_factory("frame_ids", allocator_cls).no_init());
    probe.field(tk::Field::with_factory("thread_ids", allocator_cls).no_init());
    probe.field(tk::Field::with_factory("ide_messages", tk::builtin("list")).no_init());
    probe.def("record_ide_message", &record_ide_message, py::arg("message"),
              "Keeps a copy of an IDE message for the harness, with frame and thread ids renumbered.");
    probe.def("records_ide_messages", &records_ide_messages, "Whether record_ide_message keeps what it is given now.");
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
