// The test probe: hooks through which an outside end-to-end harness drives the engine. Engine
// code calls the hooks of the one `test_probe` at fixed points; every hook reads the developer
// settings afresh at the moment it runs, and with the built-in defaults no hook has a visible
// effect.
#include "common/module_macros.h"
#include "common/modules.h"
#include "common/toolkit.h"
#include "common/py.h"
#include "common/calls.h"
#include "vexil/stub.h"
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
void start(py::object self) {
    py::object settings = fresh_settings();
    py::object testing = settings.attr("testing");
    py::object env = tk::module("tessaly.lib.environ").attr("env");

    if (tk::truthy(testing.attr("start_test_server")) && !tk::truthy(env.attr("sub_process"))) {
        // Loaded here only: an engine without the harness runs while the switch is off.
        py::object server_cls = tk::module("tessaly.lib.harness_server").attr("Server");
        tk::logger_named(py::str(kModuleName)).attr("debug")("Starting the test harness server");
        py::object server = server_cls(py::arg("project_root") = py::none(), py::arg("port") = testing.attr("test_server_port"),
                                       py::arg("timeout") = testing.attr("test_server_timeout"));
        tk::module(kModuleName).attr("harness_server") = server;
        server.attr("start")();
    }

    if (vexil::platform_info::is_darwin()) {
        env.attr("events_grace_period") = 1.3;
        env.attr("merge_events_period") = 0.8;
    }

    if (tk::truthy(testing.attr("attach_debugger"))) {
        py::object port = testing.attr("debugger_port");
        if (!tk::truthy(port)) tk::raise_py(PyExc_AssertionError, "attaching the debugger needs debugger_port");
        py::object logger = tk::logger_named(py::str(kModuleName));
        logger.attr("debug")(py::str("Setting trace for 127.0.0.1:") + py::str(port));
        vexil::pydevd::attach(py::str("127.0.0.1"), port);
    }

    // The usage-events clients made from now on are mocks that record every call and send
    // nothing (the service's client asks for `events_api` when it makes an EventsApi).
    py::object kind = settings.attr("test_kind");
    if (tk::truthy(kind) && !kind.equal(py::str("cluster"))) {
        py::object mock = tk::module("unittest.mock").attr("MagicMock");
        self.attr("run_id") = tk::module("uuid").attr("uuid4")();
        py::object events_api = mock();
        if (!tk::truthy(events_api)) tk::raise_py(PyExc_AssertionError, "the service's mock tests false");
        self.attr("user_client") = mock();
        events_api.attr("user").attr("return_value") = self.attr("user_client");
        self.attr("run_client") = mock();
        self.attr("user_client").attr("run").attr("return_value") = self.attr("run_client");
        self.attr("events_api") = events_api;
    }
}

void check_startup(py::object self) {
    if (tk::truthy(fresh_settings().attr("testing").attr("raise_startup_error"))) self.attr("raise_error")("Startup error");
}

// By name, not through misc.h: the probe's tests replace the helpers' module to see the wait.
void wait_seconds(py::object seconds) { tk::module("tessaly.vexil.utils.misc").attr("sleep_seconds")(seconds); }

void raise_error(py::object, py::object message) {
    wait_seconds(py::int_(3));
    PyErr_SetObject(PyExc_RuntimeError, message.ptr());
    throw py::error_already_set();
}

void on_reload(py::object self, py::object actions) {
    self.attr("last_reload_actions") = actions;
    self.attr("reload_count") = py::object(self.attr("reload_count")) + py::int_(1);
    if (tk::truthy(fresh_settings().attr("testing").attr("fail_reload"))) tk::raise_py(PyExc_RuntimeError, "Reload error");
    for (py::handle callback : py::list(self.attr("reload_callbacks"))) py::reinterpret_borrow<py::object>(callback)();
}

void tick(py::object self) { self.attr("tick_count") = py::object(self.attr("tick_count")) + py::int_(1); }

void record(py::object self, py::object name, py::object path) {
    py::object paths = self.attr("recorded_paths")[name];
    paths.attr("append")(path);
}

// At the end of the run: waits the harness's end delay, when it gives one.
void on_run_end(py::object) {
    py::object delay = fresh_settings().attr("testing").attr("end_delay");
    if (delay.is_none()) return;
    wait_seconds(delay);
}

// ---------------------------------------------------------------------------------------------
// IDE messages kept for the harness. Frame and thread ids are identities of this process: the
// copies carry small running numbers in their place, in the order each id is first met.

py::object new_path_lists() { return tk::module("collections").attr("defaultdict")(tk::builtin("list")); }

py::object allocator_next_id(py::object self) {
    py::object number = self.attr("counter");
    self.attr("counter") = number + py::int_(1);
    return number;
}

void allocator_post_init(py::object self) {
    self.attr("ids") = tk::module("collections").attr("defaultdict")(self.attr("next_id"));
    self.attr("lock") = tk::module("threading").attr("Lock")();
}

// Threads that record IDE messages at once each get their own numbers: the test for a key and
// the numbering of a new one are one step under the allocator's lock.
py::object allocator_lookup(py::object self, py::object key) {
    py::object number;
    tk::holding(self.attr("lock"), [&] { number = self.attr("ids")[key]; });
    return number;
}

// The probe exists only while a harness drives the engine (an ordinary run has the stub): it
// keeps every message it is given.
bool records_ide_messages(py::object) { return true; }

void record_ide_message_now(py::object self, py::object message) {
    py::object copy = tk::module("copy").attr("deepcopy")(message);    py::object frames = self.attr("frame_ids"), threads = self.attr("thread_ids");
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


void record_ide_message(py::object self, py::object message) {
    tk::holding(self.attr("lock"), [&] { record_ide_message_now(self, message); });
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
    allocator.field(tk::Field::with_default("lock", py::none()).no_init().no_repr().no_compare());
    allocator.post_init(&allocator_post_init);
    allocator.def("next_id", &allocator_next_id);
    allocator.def("lookup", &allocator_lookup, py::arg("key"));
    py::object allocator_cls = allocator.finish();

    tk::RecordBuilder probe(m, "TestProbe");
    probe.field(tk::Field::with_default("reload_count", py::int_(0)).no_init());
    probe.field(tk::Field::with_default("tick_count", py::int_(0)).no_init());
    probe.field(tk::Field::with_factory("reload_callbacks", tk::builtin("list")).no_init());
    probe.field(tk::Field::with_factory("recorded_paths", py::cpp_function(&new_path_lists, py::name("path_lists"))).no_init());
    probe.field(tk::Field::with_factory("ide_messages", tk::builtin("list")).no_init());
    for (const char* name : {"events_api", "user_client", "run_client", "run_id"})
        probe.field(tk::Field::with_default(name, py::none()).no_init());
    probe.field(tk::Field::with_factory("last_reload_actions", tk::builtin("list")).no_init());
    probe.field(tk::Field::with_factory("frame_ids", allocator_cls).no_init());
    probe.field(tk::Field::with_factory("thread_ids", allocator_cls).no_init());
    probe.field(tk::Field::with_default("logger", py::none()).no_init().no_repr().no_compare());
    probe.field(tk::Field::with_factory("lock", tk::module("threading").attr("Lock")).no_init().no_repr().no_compare());
    probe.post_init([](py::object self) { self.attr("logger") = tk::logger_named(py::str(kModuleName)); });
    probe.def("check_startup", &check_startup, "Fails the start of watching when the harness asks for it.");
    probe.def("raise_error", &raise_error, py::arg("message"), "Waits 3 seconds, then raises a RuntimeError.");
    probe.def("on_reload", &on_reload, py::arg("actions"), "Counts a reload; fails it or runs the callbacks.");
    probe.def("tick", &tick);
    probe.def("record", &record, py::arg("name"), py::arg("path"), "Keeps a path that a cache loaded.");
    probe.def("record_ide_message", &record_ide_message, py::arg("message"),
              "Keeps a copy of an IDE message for the harness, with frame and thread ids renumbered.");
    probe.def("records_ide_messages", &records_ide_messages, "Whether record_ide_message keeps what it is given now.");
    probe.def("check_import", &check_import, "Fails the package import when the harness asks for it.");
    probe.def("start", &start, "Starts the harness services that the settings ask for.");
    probe.def("on_run_end", &on_run_end, "Waits the harness's end delay, if any.");
    py::object cls = probe.finish();
    m.attr("harness_server") = py::none();
    // A real probe only while a harness drives the engine; an ordinary run's hooks do nothing.
    m.attr("test_probe") = tk::truthy(fresh_settings().attr("test_kind")) ? cls() : vexil::stub::stub_class()();

    py::list all;
    all.append("TestKind");
    all.append("test_probe");
    m.attr("__all__") = all;
}
