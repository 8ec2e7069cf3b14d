// The telemetry events and the runs that receive them, and the one session worker that sends
// them (a part of tessaly.vexil.telemetry.run_session).
//
// A producer hands an event to `add_event` of the tracker's current run, in its own thread;
// `add_event` never raises into it and never waits: the offline run appends to a bounded list
// (the oldest event dropped and counted when it is full), the online run puts the event in the
// session worker's bounded queue. Both run entirely under the interpreter lock, which serves as
// the offline list's mutex: an append and the replay's reads of the list never interleave.
//
// What leaves in a log record: the engine's own message text (its paths already sanitized by the
// producer, and passed through the path sanitizer once more), plain values of its data, data
// texts only under the keys whose values the engine sanitizes, tags, and the engine's call-stack
// tables; tracebacks, other texts and other Markdown (which can hold exception messages, object
// representations and breakpoint texts) are dropped.
#include "common/calls.h"
#include "common/toolkit.h"
#include "common/py.h"
#include "vexil/constants.h"
#include "vexil/errors.h"
#include "vexil/report_sanitizer.h"
#include "vexil/utils/misc.h"
#include "vexil/telemetry/run_session_parts.h"

#include <unistd.h>

#include <string>
#include <string_view>

namespace py = pybind11;

namespace {

constexpr long kMaxOfflineEvents = 1000;
constexpr long kMaxPendingJobs = 256;

py::object logger() { return vexil::run_session::own().attr("logger"); }
py::object settings() { return tk::module("tessaly.vexil.settings").attr("get_settings")(); }

// ---------------------------------------------------------------------------------------------
// The session worker. State: immortal (the queue and the thread are kept for the process).

struct Worker {
    py::handle queue;   // _queue.SimpleQueue of (job, argument)
    bool started = false;
    long pid = 0;       // the process the thread runs in: a forked child starts its own
    long pending = 0;   // jobs put and not yet taken (changed under the interpreter lock)
    long dropped = 0;
};
Worker g_worker;

void print_dropped(py::error_already_set& e) {
    if (!tk::truthy(py::getattr(settings(), "debug", py::none()))) return;
    tk::attach_traceback(e);
    vexil::errors::print_user_traceback(e.value());
}

void worker_loop() {
    py::object queue = py::reinterpret_borrow<py::object>(g_worker.queue);
    py::object get = queue.attr("get");
    for (;;) {
        py::tuple item = get();  // waits with the interpreter lock released (the C queue)
        --g_worker.pending;
        vexil::run_session::run_guarded(item[0], item[1]);
    }
}

void start_worker() {
    g_worker.started = true;
    g_worker.pid = static_cast<long>(::getpid());
    py::object thread = tk::module("threading").attr("Thread")(
        py::arg("target") = py::cpp_function(&worker_loop, py::name("session_worker")),
        py::arg("name") = py::str("{}-session").format(vexil::constants::get("PRODUCT_NAME")),
        py::arg("daemon") = true);
    vexil::threads::hide(thread);
    thread.attr("start")();
}

// ---------------------------------------------------------------------------------------------
// Events

// An event keeps the moment it was made as seconds since the epoch; its `timestamp`, the
// time-zone-aware UTC date-time, is made when it is read (on the session worker): the datetime
// module stays out of the start path, where the first log batches are made.
py::object epoch_seconds() { return tk::module("time").attr("time")(); }

py::object timestamp(py::object self) {
    py::module_ datetime = tk::module("datetime");
    return datetime.attr("datetime").attr("fromtimestamp")(self.attr("created"), datetime.attr("timezone").attr("utc"));
}

py::object make_event(py::module_& m, const char* name, py::tuple bases, std::initializer_list<const char*> fields) {
    tk::RecordBuilder b(m, name, bases);
    for (const char* field : fields) b.field(tk::Field::required(field));
    return b.finish();
}

// ---------------------------------------------------------------------------------------------
// Log records as the service gets them

bool plain_value(py::handle v) {
    return v.is_none() || PyBool_Check(v.ptr()) || PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr());
}

bool sanitized_key(std::string_view key) {
    for (std::string_view k : {"path", "module", "actions", "root", "cwd", "file", "files", "count", "name", "type"})
        if (key == k) return true;
    return false;
}

py::object scrub_value(py::handle value, bool texts_allowed, int depth) {
    if (plain_value(value)) return py::reinterpret_borrow<py::object>(value);
    if (PyUnicode_Check(value.ptr())) return texts_allowed ? py::reinterpret_borrow<py::object>(value) : py::object(py::str("<text>"));
    if (depth < 4 && (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr()))) {
        py::list out;
        for (py::handle item : value) out.append(scrub_value(item, texts_allowed, depth + 1));
        return out;
    }
    if (depth < 4 && PyDict_Check(value.ptr())) {
        py::dict out;
        for (auto item : py::reinterpret_borrow<py::dict>(value)) {
            if (!PyUnicode_Check(item.first.ptr())) continue;
            out[item.first] = scrub_value(item.second, texts_allowed && sanitized_key(tk::text_view(item.first)), depth + 1);
        }
        return out;
    }
    return py::str("<value>");
}

py::dict scrub_data(py::handle data) {
    py::dict out;
    if (!PyDict_Check(data.ptr())) return out;
    for (auto item : py::reinterpret_borrow<py::dict>(data)) {
        if (!PyUnicode_Check(item.first.ptr())) continue;
        std::string_view key = tk::text_view(item.first);
        if (key == "traceback") continue;
        out[item.first] = scrub_value(item.second, sanitized_key(key), 0);
    }
    return out;
}

py::list scrub_markdown(py::handle markdown) {
    py::list out;
    if (!PyList_Check(markdown.ptr())) return out;
    for (py::handle part : markdown)
        if (PyUnicode_Check(part.ptr()) && tk::text_view(part).rfind("##### Call stack\n", 0) == 0) out.append(part);
    return out;
}

py::list texts_only(py::handle values) {
    py::list out;
    if (!PyList_Check(values.ptr()) && !PyTuple_Check(values.ptr())) return out;
    for (py::handle v : values)
        if (PyUnicode_Check(v.ptr())) out.append(v);
    return out;
}

py::object attr_or(py::handle record, const char* name, py::object fallback) { return py::getattr(record, name, fallback); }

py::dict log_payload(py::handle record, std::size_t prefix) {
    py::module_ datetime = tk::module("datetime");
    std::string pathname = py::str(attr_or(record, "pathname", py::str("")));
    std::string file = pathname.size() > prefix ? pathname.substr(prefix) : pathname;
    py::object msg = attr_or(record, "msg", py::str(""));
    py::dict p;
    p["datetime"] = datetime.attr("datetime").attr("fromtimestamp")(record.attr("created"), datetime.attr("timezone").attr("utc"));
    p["level"] = record.attr("levelno");
    p["name"] = record.attr("name");
    p["tags"] = texts_only(attr_or(record, "tags", py::list()));
    p["msg"] = vexil::report_sanitizer::sanitizer().attr("sanitize_path_text")(py::str(msg));
    p["file"] = vexil::report_sanitizer::sanitize_path(py::str(file));
    p["data"] = scrub_data(attr_or(record, "data", py::dict()));
    p["markdown"] = scrub_markdown(attr_or(record, "markdown", py::list()));
    p["line"] = record.attr("lineno");
    return p;
}

// ---------------------------------------------------------------------------------------------
// Senders of the online run (on the session worker)

void log_record_event(py::object self, py::object event) {
    std::string folder = py::str(tk::module("os.path").attr("dirname")(tk::module("tessaly.vexil").attr("__file__")));
    std::size_t prefix = folder.size() + 1;
    py::list payloads;
    for (py::handle record : event.attr("records")) payloads.append(log_payload(record, prefix));
    self.attr("run_client").attr("log")(payloads);
}

void reload_event(py::object self, py::object event) {
    py::dict record;
    if (!tk::truthy(settings().attr("testing").attr("empty_reload_event"))) {
        record["datetime"] = event.attr("timestamp");
        record["actions"] = event.attr("actions");
        record["path"] = event.attr("path");
        record["module"] = event.attr("module");
    }
    self.attr("run_client").attr("reload")(record);
}

py::dict error_record(py::object event) {
    py::dict record;
    record["datetime"] = event.attr("timestamp");
    record["path"] = py::str(event.attr("path"));
    record["module"] = event.attr("module");
    record["line"] = event.attr("line");
    return record;
}

void user_error_event(py::object self, py::object event) { self.attr("run_client").attr("user_error")(error_record(event)); }

void frame_error_event(py::object self, py::object event) {
    py::dict record = error_record(event);
    record["fullname"] = event.attr("fullname");
    self.attr("run_client").attr("frame_error")(record);
}

void extension_use_event(py::object self, py::object event) {
    py::dict record;
    record["run"] = tk::module("uuid").attr("UUID")(self.attr("uuid"));
    record["name"] = event.attr("extension").attr("name");
    self.attr("run_client").attr("extension_use")(record);
}

// The sender of an event's exact class (no match by base class), or none.
const char* sender_of(py::handle event) {
    py::module_ m = vexil::run_session::own();
    py::handle cls = reinterpret_cast<PyObject*>(Py_TYPE(event.ptr()));
    for (auto [name, sender] : {std::pair<const char*, const char*>{"LogTelemetry", "log_record_event"},
                                {"ReloadTelemetry", "reload_event"},
                                {"UserErrorTelemetry", "user_error_event"},
                                {"FrameErrorTelemetry", "frame_error_event"},
                                {"ExtensionUseTelemetry", "extension_use_event"}})
        if (cls.is(m.attr(name))) return sender;
    return nullptr;
}

// The job of the session worker for one event of the online run.
void send_event(py::object run, py::object event) {
    const char* sender = sender_of(event);
    if (sender) run.attr(sender)(event);
}

py::handle send_job() {
    static py::handle job = tk::keep(py::cpp_function(&send_event, py::name("send_event")));
    return job;
}

// ---------------------------------------------------------------------------------------------
// Runs

void run_base_add_event(py::object, py::object) { tk::raise_py(PyExc_NotImplementedError, ""); }

void online_post_init(py::object self) {
    logger().attr("info")("Creating Internet Run");
    py::object tracker = self.attr("run_session");
    self.attr("run_client") = self.attr("events_api").attr("user")(tracker.attr("user_uuid")).attr("run")(self.attr("uuid"));
    py::object message = self.attr("message");
    if (!PyUnicode_Check(message.ptr()) || py::len(message) == 0) return;
    logger().attr("info")(py::str("Printing msg: ") + py::str(message));
    vexil::terminal::print_user(py::str("\n") + py::str(message));
}

// Never raises into the producer: an event of a class without a sender is logged and dropped.
void online_add_event(py::object self, py::object event) {
    try {
        if (!sender_of(event)) {
            logger().attr("warning")(py::str("Unknown event type ") + py::str(py::type::of(event)));
            return;
        }
        vexil::run_session::submit(send_job(), py::make_tuple(self, event));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
}

void offline_post_init(py::object self) {
    logger().attr("info")("Creating NoInternetRun");
    self.attr("events") = tk::module("collections").attr("deque")(py::arg("maxlen") = kMaxOfflineEvents);
}

// Appends; once the tracker's replay has handed the kept events to the online run, a late
// event (from a producer that took the offline run before the switch) goes there directly.
void offline_add_event(py::object self, py::object event) {
    try {
        if (tk::truthy(self.attr("replayed"))) {
            self.attr("run_session").attr("online_run").attr("add_event")(event);
            return;
        }
        py::object events = self.attr("events");
        if (py::len(events) >= static_cast<std::size_t>(kMaxOfflineEvents))
            self.attr("dropped_events") = py::object(self.attr("dropped_events")) + py::int_(1);
        events.attr("append")(event);
        self.attr("added_events") = py::object(self.attr("added_events")) + py::int_(1);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
}

// Hands every kept event, oldest first, to the online run, then makes it the tracker's run:
// events added meanwhile are handed on too, and none added after the switch can overtake a kept
// one. The list is not emptied. Each event is counted by its number among all added, so the
// oldest that the full list dropped meanwhile are passed over.
void offline_replay(py::object self, py::object online) {
    long done = 0;
    for (;;) {
        py::object events = self.attr("events");
        long added = self.attr("added_events").cast<long>();
        if (done >= added) {
            // No Python code runs from the test to here: no event slips between.
            self.attr("replayed") = true;
            self.attr("run_session").attr("online_run") = online;
            return;
        }
        long first = added - static_cast<long>(py::len(events));
        if (done < first) done = first;
        py::object event = events[py::int_(done - first)];
        ++done;
        online.attr("add_event")(event);
    }
}

}  // namespace

bool vexil::run_session::submit(py::handle job, py::handle argument) {
    if (g_worker.started && g_worker.pid != static_cast<long>(::getpid())) {
        // A forked child: the worker and what it had pending stayed in the parent.
        g_worker = Worker{};
    }
    if (!g_worker.queue) g_worker.queue = tk::keep(tk::module("_queue").attr("SimpleQueue")());
    if (g_worker.pending >= kMaxPendingJobs) {
        ++g_worker.dropped;
        return false;
    }
    ++g_worker.pending;
    py::reinterpret_borrow<py::object>(g_worker.queue).attr("put")(py::make_tuple(job, argument));
    if (!g_worker.started) start_worker();
    return true;
}

void vexil::run_session::run_guarded(py::handle job, py::handle argument) {
    try {
        py::reinterpret_borrow<py::object>(job)(*py::reinterpret_borrow<py::tuple>(argument));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        print_dropped(e);
    }
}

long vexil::run_session::dropped_jobs() { return g_worker.dropped; }

void vexil::run_session::define_runs(py::module_& m) {
    tk::RecordBuilder timed(m, "TimedRecord");
    timed.doc("The base of every event: when its producer made it, in UTC.");
    timed.field(tk::Field::with_factory("created", py::cpp_function(&epoch_seconds, py::name("epoch_seconds"))).no_init());
    timed.def_property("timestamp", &timestamp);
    py::object timed_cls = timed.finish();
    make_event(m, "LogTelemetry", py::make_tuple(timed_cls), {"records"});
    py::object path_cls = make_event(m, "PathTelemetry", py::make_tuple(timed_cls), {"path", "module"});
    make_event(m, "ReloadTelemetry", py::make_tuple(path_cls), {"actions"});
    py::object file_error_cls = make_event(m, "FileErrorTelemetry", py::make_tuple(path_cls), {"line"});
    make_event(m, "UserErrorTelemetry", py::make_tuple(file_error_cls), {});
    make_event(m, "FrameErrorTelemetry", py::make_tuple(file_error_cls), {"fullname"});
    make_event(m, "ExtensionUseTelemetry", py::make_tuple(timed_cls), {"extension"});

    tk::RecordBuilder holder(m, "ApiHolder");
    holder.field(tk::Field::required("events_api"));
    holder.attr("name", py::str(""));
    py::object holder_cls = holder.finish();

    tk::RecordBuilder base(m, "RunBase", py::make_tuple(holder_cls));
    base.doc("A run: it receives the run's telemetry events.");
    base.field(tk::Field::required("uuid"));
    base.field(tk::Field::required("message"));
    base.field(tk::Field::required("run_session"));
    base.attr("name", py::str("run"));
    base.def("add_event", &run_base_add_event, py::arg("event"));
    py::object base_cls = base.finish();

    tk::RecordBuilder online(m, "OnlineRun", py::make_tuple(base_cls));
    online.doc("The run registered with the service: each event is sent by the session worker.");
    online.field(tk::Field::with_default("run_client", py::none()).no_init());
    online.post_init(&online_post_init);
    online.def("add_event", &online_add_event, py::arg("event"));
    online.def("__bool__", [](py::object) { return true; });
    online.def("log_record_event", &log_record_event, py::arg("event"));
    online.def("reload_event", &reload_event, py::arg("event"));
    online.def("user_error_event", &user_error_event, py::arg("event"));
    online.def("frame_error_event", &frame_error_event, py::arg("event"));
    online.def("extension_use_event", &extension_use_event, py::arg("event"));
    online.finish();

    // Built with the events client and the tracker only: its own id and message are fixed.
    tk::RecordBuilder offline(m, "OfflineRun", py::make_tuple(base_cls));
    offline.doc("The run before (or without) registration: it keeps the latest events in memory.");
    offline.field(tk::Field::with_default("uuid", py::str("<no_uuid>")).no_init());
    offline.field(tk::Field::with_default("message", py::none()).no_init());
    offline.field(tk::Field::with_default("events", py::none()).no_init());
    offline.field(tk::Field::with_default("dropped_events", py::int_(0)).no_init());
    offline.field(tk::Field::with_default("added_events", py::int_(0)).no_init().no_repr());
    offline.field(tk::Field::with_default("replayed", py::bool_(false)).no_init().no_repr());
    offline.attr("name", py::str("run"));
    offline.post_init(&offline_post_init);
    offline.def("add_event", &offline_add_event, py::arg("event"));
    offline.def("replay", &offline_replay, py::arg("online"));
    offline.def("__bool__", [](py::object) { return false; });
    offline.finish();
}
