// The engine's one logging facility: levels, the per-module `Logger`, the `LogManager` that every
// record passes through, and the console and file formatters.
//
// Records go to one `EngineLogger` of the engine's private copy of the standard logging package
// (tessaly.vexil._stdlib.logging), so the user's own logging configuration never reaches them.
#include "common/calls.h"
#include "common/module_macros.h"
#include "common/modules.h"
#include "common/toolkit.h"
#include "common/py.h"
#include "vexil/_stdlib/_stdlib.h"
#include "vexil/constants.h"
#include "vexil/core_access.h"
#include "vexil/errors.h"
#include "vexil/logs_parts.h"
#include "vexil/report_sanitizer.h"
#include "vexil/testing.h"
#include "vexil/utils/misc.h"

#include <cstdio>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>

namespace py = pybind11;

namespace {

constexpr long kDebug = 10;
constexpr long kInfo = 20;
constexpr long kMsg = 25;
constexpr long kWarning = 30;
constexpr long kError = 40;
constexpr long kUserDebug = kError + 5;
constexpr long kCritical = 50;
constexpr long kSilent = kCritical + 10;  // console threshold that lets nothing through

constexpr std::string_view kCorePrefix = "tessaly.vexil.";

// State: immortal (tk::keep; set by each run of the body, the values of an earlier run stay
// alive, unused).
py::handle g_logging;       // the private logging package, imported by its first use
py::handle g_logger_cls;    // Logger
py::handle g_module_file;   // this module's own file name (findCaller skips its frames)
py::handle g_console_start, g_file_start;  // when the body ran: the formatters count from it
// The classes built on the private logging package (ConsoleFormatter, FileFormatter,
// EngineLogger), made by their first use; the module binds them by name then.
struct LoggingClasses {
    py::handle console_formatter, file_formatter, engine_logger, buffered_handler;
};
LoggingClasses g_classes;

// The logger name of the record being emitted in this thread. The engine logger is shared by
// every Logger; the name travels to the record through this slot and the logger's filter, so two
// threads logging at once cannot swap names.
thread_local PyObject* t_record_name = nullptr;
// Depth of emit-failure reports running in this thread (a failing report is not reported again).
thread_local int t_emit_failure_reports = 0;

// The interpreter's logging source under its private name. Importing it costs more than the
// rest of the start-up of this module: a run whose records all go nowhere never needs it.
py::module_ logging_pkg() {
    if (!g_logging) g_logging = tk::keep(tk::module("tessaly.vexil._stdlib.logging"));
    return py::reinterpret_borrow<py::module_>(g_logging);
}

py::object get_settings() { return tk::call_method(tk::module("tessaly.vexil.settings"), tk::name("get_settings")); }

long as_long(py::handle value) {
    long v = PyLong_AsLong(value.ptr());
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

// Whether the settings' test kind is one of the harness kinds named (by member name). The kind
// is text; it matches a member itself or the member's value.
bool test_kind_in(py::handle kind, std::initializer_list<std::pair<const char*, const char*>> members) {
    if (kind.is_none()) return false;
    py::object kinds;
    try {
        kinds = vexil::testing::test_kind();
    } catch (py::error_already_set&) {
        kinds = py::object();
    }
    for (const auto& [member, value] : members) {
        if (kinds) {
            py::object m = kinds.attr(member);
            if (kind.equal(m)) return true;
            if (py::hasattr(m, "value") && kind.equal(m.attr("value"))) return true;
        }
        if (kind.equal(py::str(value))) return true;
    }
    return false;
}

bool buffered_kind(py::handle kind) { return kind.is_none() || test_kind_in(kind, {{"cluster", "cluster"}}); }

// While alive, sys.exc_info() reports the given exception, as inside an `except` block.
using HandledException = tk::HandledError;

// A text of any object for a log record: str, else repr, else a fixed placeholder.
py::str safe_text(py::handle obj) {
    PyObject* s = PyObject_Str(obj.ptr());
    if (!s) {
        PyErr_Clear();
        s = PyObject_Repr(obj.ptr());
    }
    if (!s) {
        PyErr_Clear();
        return py::str("<unprintable>");
    }
    return py::reinterpret_steal<py::str>(s);
}

// A JSON-plain copy of a value: mappings and sequences copied, other values the writer cannot
// represent turned into their text. Deep or circular structures end in text.
py::object to_plain(py::handle obj, int depth) {
    if (obj.is_none() || PyBool_Check(obj.ptr()) || PyLong_Check(obj.ptr()) || PyFloat_Check(obj.ptr()) ||
        PyUnicode_Check(obj.ptr()))
        return py::reinterpret_borrow<py::object>(obj);
    if (depth > 40) return safe_text(obj);
    if (PyDict_Check(obj.ptr())) {
        py::dict out;
        for (auto item : py::reinterpret_borrow<py::dict>(obj)) {
            py::handle key = item.first;
            bool plain_key = key.is_none() || PyBool_Check(key.ptr()) || PyLong_Check(key.ptr()) ||
                             PyFloat_Check(key.ptr()) || PyUnicode_Check(key.ptr());
            out[plain_key ? py::reinterpret_borrow<py::object>(key) : py::object(safe_text(key))] =
                to_plain(item.second, depth + 1);
        }
        return out;
    }
    if (PyList_Check(obj.ptr()) || PyTuple_Check(obj.ptr())) {
        py::list out;
        for (auto item : obj) out.append(to_plain(item, depth + 1));
        return out;
    }
    return safe_text(obj);
}

// The text without its characters outside ASCII (encoded as ASCII ignoring errors, decoded).
py::str ascii_only(py::handle text) {
    if (PyUnicode_CheckExact(text.ptr()) && PyUnicode_IS_ASCII(text.ptr()))
        return py::reinterpret_borrow<py::str>(text);
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text.ptr());
    const int kind = PyUnicode_KIND(text.ptr());
    const void* data = PyUnicode_DATA(text.ptr());
    std::string kept;
    kept.reserve(static_cast<std::size_t>(length));
    for (Py_ssize_t i = 0; i < length; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c < 128) kept += static_cast<char>(c);
    }
    PyObject* out = PyUnicode_DecodeASCII(kept.data(), static_cast<Py_ssize_t>(kept.size()), nullptr);
    if (!out) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(out);
}

// What the JSON round trip below makes of plain data (dictionaries with text keys, lists, tuples,
// text, integers, finite floats, booleans, None), made directly: texts lose their non-ASCII
// characters, tuples become lists. Anything else gives nothing and takes the round trip.
std::optional<py::object> plain_data(py::handle value, int depth) {
    PyObject* v = value.ptr();
    if (depth > 100) return std::nullopt;
    if (v == Py_None || PyBool_Check(v) || PyLong_CheckExact(v)) return py::reinterpret_borrow<py::object>(value);
    if (PyFloat_CheckExact(v)) {
        if (!std::isfinite(PyFloat_AS_DOUBLE(v))) return std::nullopt;
        return py::reinterpret_borrow<py::object>(value);
    }
    if (PyUnicode_CheckExact(v)) {
        if (PyUnicode_IS_ASCII(v)) return py::reinterpret_borrow<py::object>(value);
        return py::object(ascii_only(value));
    }
    if (PyList_CheckExact(v) || PyTuple_CheckExact(v)) {
        py::list out;
        for (py::handle item : value) {
            std::optional<py::object> plain = plain_data(item, depth + 1);
            if (!plain) return std::nullopt;
            out.append(*plain);
        }
        return py::object(out);
    }
    if (PyDict_CheckExact(v)) {
        py::dict out;
        for (auto item : py::reinterpret_borrow<py::dict>(value)) {
            if (!PyUnicode_CheckExact(item.first.ptr())) return std::nullopt;
            std::optional<py::object> key = plain_data(item.first, depth + 1);
            std::optional<py::object> plain = plain_data(item.second, depth + 1);
            if (!plain) return std::nullopt;
            out[*key] = *plain;
        }
        return py::object(out);
    }
    return std::nullopt;
}

// The extra mapping as plain ASCII JSON data: written as JSON, non-ASCII dropped, read back.
// A value the writer cannot represent is written as its text instead of failing the call.
py::object plain_ascii(py::object extra) {
    // The usual records carry plain data: no JSON writer is loaded for them.
    if (std::optional<py::object> plain = plain_data(extra, 0)) return *plain;
    py::handle json = tk::module("json");
    py::object text;
    try {
        static py::handle as_text = tk::keep(py::cpp_function([](py::handle o) { return safe_text(o); }));
        text = json.attr("dumps")(extra, py::arg("ensure_ascii") = false, py::arg("default") = as_text);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError) && !e.matches(PyExc_RecursionError))
            throw;
        text = json.attr("dumps")(to_plain(extra, 0), py::arg("ensure_ascii") = false);
    }
    return json.attr("loads")(ascii_only(text));
}

// The Markdown call-stack report of a frame and its callers (the engine's own frames left out).
py::str call_stack_markdown(py::object frame) {
    py::object sanitizer = vexil::report_sanitizer::sanitizer();
    std::string text = "##### Call stack\n|Name|File|Line|\n|---|---|---|";
    for (auto f : vexil::frame_utils::iter_frames(frame)) {
        py::object code = f.attr("f_code");
        std::string name = py::str(sanitizer.attr("sanitize_name")(code.attr("co_name")));
        std::string path = py::str(sanitizer.attr("sanitize_path")(code.attr("co_filename")));
        std::string line = py::str(f.attr("f_lineno"));
        text += "\n|" + name + "|" + path + "|" + line + "|";
    }
    std::string out;
    out.reserve(text.size() + 16);
    for (char c : text) {
        if (c == '_') out += '\\';
        out += c;
    }
    return py::str(out);
}

// Sets the name of the records emitted in this thread for the life of the scope.
class RecordName {
public:
    explicit RecordName(py::handle name) : previous_(t_record_name) { t_record_name = name.ptr(); }
    ~RecordName() { t_record_name = previous_; }

private:
    PyObject* previous_;
};

// The extras of one record as the road hands them on: each the caller's non-empty value, or
// what the road made of it (a traceback, a call stack, the plain ASCII copy), or null for an
// empty one, which is made new where a record needs it.
struct Extras {
    py::object data, tags, markdown;

    bool empty() const { return !data && !tags && !markdown; }

    // The extra mapping of a record of the engine logger: all three keys, empty ones made new.
    py::dict mapping() const {
        py::dict extra;
        extra[tk::name("data")] = data ? data : py::dict();
        extra[tk::name("tags")] = tags ? tags : py::list();
        extra[tk::name("markdown")] = markdown ? markdown : py::list();
        return extra;
    }
};

py::handle unbuilt_name() {
    static py::handle name = tk::intern("_unbuilt");
    return name;
}

// The entry `name` of the manager's own dictionary, read past its attribute hooks (which would
// build the logger); a null object when there is none.
py::object own_entry(py::handle manager, py::handle name) {
    PyObject* dict = PyObject_GenericGetDict(manager.ptr(), nullptr);
    if (!dict) {
        PyErr_Clear();
        return py::object();
    }
    py::object hold = py::reinterpret_steal<py::object>(dict);
    PyObject* found = PyDict_GetItemWithError(dict, name.ptr());
    if (!found && PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(found);
}

// What a manager made without its logger and handlers will make them from (manager_construct):
// (the console's stream, the level); none once they are made.
py::object unbuilt_plan(py::handle manager) { return own_entry(manager, unbuilt_name()); }

bool unbuilt(py::handle manager) { return static_cast<bool>(unbuilt_plan(manager)); }

constexpr long kCapacityStep = 5;

long setting_or(py::handle record, const char* name, long fallback) {
    py::object value = py::getattr(record, name, py::none());
    return value.is_none() ? fallback : as_long(value);
}

// The sink: a batch of records to the current run of the Core's run session, as a log event.
void hand_to_run_session(py::handle records) {
    py::object core = vexil::core_access::core_accessor().attr("core");
    py::object session = core.attr("run_session");
    py::object event_class = py::getattr(session, "log_event_class", py::none());
    if (event_class.is_none()) return;  // a build without the run session
    session.attr("run").attr("add_event")(event_class(records));
}

// The hand-over of a buffer (the BufferedHandler, or the light buffer of a manager whose logger
// is not made: each has `buffer`, `capacity`, `lock` and `sink`); nothing is handed over until a
// Core is installed (the first hand-over after that takes every record kept so far). A failing
// sink drops its batch, logging goes on.
void hand_over(py::handle self) {
    if (!tk::truthy(vexil::core_access::core_accessor().attr("is_ready")())) return;
    tk::holding(self.attr("lock"), [&] {
        long capacity = as_long(self.attr("capacity"));
        long limit = setting_or(get_settings().attr("log"), "max_capacity", 50);
        if (capacity < limit) self.attr("capacity") = capacity + kCapacityStep;
        // The records are taken without running Python code between the copy and the removal
        // (which also lets the light buffer's appends go without the lock): a collection that
        // the copy's allocation starts may run finalizers that let other threads append, and
        // only the records counted before it are copied and removed.
        py::list buffer = self.attr("buffer");
        Py_ssize_t count = PyList_GET_SIZE(buffer.ptr());
        py::list records = py::reinterpret_steal<py::list>(PyList_GetSlice(buffer.ptr(), 0, count));
        if (!records) throw py::error_already_set();
        if (PyList_SetSlice(buffer.ptr(), 0, count, nullptr) < 0) throw py::error_already_set();
        if (count == 0) return;
        try {
            self.attr("sink")(records);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
    });
}

// ---------------------------------------------------------------------------------------------
// The light buffer: while a manager's logger is not made (every record would go only to the run
// session), its records are kept as plain record objects with the attributes that the run
// session reads, and handed over as the BufferedHandler would; the logging package is then not
// loaded at all. Reading the manager's logger or handlers makes them, and the BufferedHandler
// takes over the records kept so far (build_late).

py::handle light_name() {
    static py::handle name = tk::intern("_light_buffer");
    return name;
}

py::object light_buffer(py::handle manager) { return own_entry(manager, light_name()); }

py::object make_light_buffer() {
    py::object state = tk::module("types").attr("SimpleNamespace")();
    state.attr("buffer") = py::list();
    state.attr("capacity") = setting_or(get_settings().attr("log"), "initial_capacity", 5);
    state.attr("lock") = tk::module("threading").attr("RLock")();
    state.attr("sink") = py::cpp_function(&hand_to_run_session, py::name("log_sink"), py::arg("records"));
    return state;
}

// A record kept by the light buffer: appended without its lock, since the append runs no Python
// code and the hand-over takes the records in one step that runs none either (hand_over); a
// hand-over that the record calls for takes the lock, so that batches reach the run session in
// the order they were taken.
void light_emit(py::handle light, py::handle name, long level, py::handle msg, const Extras& extras) {
    py::object record = py::reinterpret_steal<py::object>(vexil::logs_parts::make_kept_record(
        name.ptr(), level, msg.ptr(), extras.data.ptr(), extras.tags.ptr(), extras.markdown.ptr()));
    if (!record) throw py::error_already_set();
    py::object buffer = tk::get_attr(light, tk::name("buffer"));
    if (PyList_Append(buffer.ptr(), record.ptr()) < 0) throw py::error_already_set();
    if (level >= kWarning || PyList_GET_SIZE(buffer.ptr()) >= as_long(tk::get_attr(light, tk::name("capacity"))))
        hand_over(light);
}

// Whether the manager keeps records for the run session (its light buffer, or a BufferedHandler
// among the handlers it made), read without making anything.
bool buffers(py::handle manager) {
    if (light_buffer(manager)) return true;
    if (unbuilt(manager)) return false;
    PyObject* dict = PyObject_GenericGetDict(manager.ptr(), nullptr);
    if (!dict) throw py::error_already_set();
    py::object hold = py::reinterpret_steal<py::object>(dict);
    PyObject* handler = PyDict_GetItemString(dict, "buffered_handler");
    return handler && handler != Py_None;
}

// Emits through the engine logger inside the defensive guard. A manager whose logger is not
// built yet has no handler that would take the record (manager_construct): nothing to do.
void emit(py::handle manager, py::handle name, long level, py::handle msg, const Extras& extras) {
    if (unbuilt(manager)) {
        if (py::object light = light_buffer(manager)) light_emit(light, name, level, msg, extras);
        return;
    }
    py::dict extra = extras.mapping();
    py::object logger = manager.attr("logger");
    py::object guard = vexil::errors::defensive_guard();
    py::object exit = guard.attr("__exit__");
    guard.attr("__enter__")();
    try {
        RecordName scope(name);
        // Every thread logs, the engine's daemon threads among them, and the handlers run
        // Python code, write files and take locks: the interpreter may end a daemon thread in
        // there at shutdown, which must not unwind the C++ frames around the call.
        py::object log = logger.attr("log");
        py::tuple args = py::make_tuple(py::int_(level), msg);
        py::dict kwargs;
        kwargs["extra"] = extra;
        py::object result = py::reinterpret_steal<py::object>(tk::call_parking(log.ptr(), args.ptr(), kwargs.ptr()));
        if (!result) throw py::error_already_set();
    } catch (py::error_already_set& e) {
        // A failure while an earlier failure of this thread is being reported is dropped: the
        // report would fail the same way.
        if (t_emit_failure_reports > 0) return;
        ++t_emit_failure_reports;
        bool suppressed = false;
        try {
            tk::attach_traceback(e);
            HandledException handled(e.value());
            suppressed = tk::truthy(exit(e.type(), e.value(), e.trace() ? e.trace() : py::none()));
        } catch (...) {
            --t_emit_failure_reports;
            throw;
        }
        --t_emit_failure_reports;
        if (!suppressed) throw;
        return;
    }
    exit(py::none(), py::none(), py::none());
}

// ---------------------------------------------------------------------------------------------
// LogManager

void deliver(py::handle self, py::handle name, long level, py::handle ascii_msg, const Extras& extras);

// The extras made plain and ASCII (plain_ascii): each one copied directly when it holds plain
// data, else the whole mapping takes the JSON round trip.
Extras plain_extras(Extras extras) {
    Extras out;
    for (auto [from, to] : {std::pair{&extras.data, &out.data}, {&extras.tags, &out.tags},
                            {&extras.markdown, &out.markdown}}) {
        if (!*from) continue;
        std::optional<py::object> plain = plain_data(*from, 1);
        if (!plain) {
            py::object all = plain_ascii(extras.mapping());
            return Extras{all[tk::name("data")], all[tk::name("tags")], all[tk::name("markdown")]};
        }
        *to = std::move(*plain);
    }
    return out;
}

// Whether the caller gave a value of an extra: neither none nor empty.
bool given(py::handle value) { return !value.is_none() && tk::truthy(value); }

void manager_log(py::handle self, py::handle name, py::handle level_obj, py::handle msg, py::object data,
                 py::object markdown, bool exc_info, py::object frame, py::object tags) {
    long level = as_long(level_obj);
    if (level < as_long(tk::get_attr(self, tk::name("level")))) return;
    Extras extras;
    if (given(data)) extras.data = std::move(data);
    if (given(markdown)) extras.markdown = std::move(markdown);
    if (given(tags)) extras.tags = std::move(tags);

    if (exc_info) {
        if (!extras.data) extras.data = py::dict();
        py::object text = tk::module("traceback").attr("format_exc")();
        text = text.attr("replace")("\"", "'");
        py::object sanitizer = vexil::report_sanitizer::sanitizer();
        extras.data[py::str("traceback")] = sanitizer.attr("sanitize_path_text")(text);
    }
    if (!frame.is_none()) {
        if (!extras.markdown)
            extras.markdown = py::list();
        else if (!PyList_Check(extras.markdown.ptr()))
            extras.markdown = py::list(extras.markdown);
        extras.markdown.attr("append")(call_stack_markdown(frame));
    }

    py::str text = PyUnicode_Check(msg.ptr()) ? py::reinterpret_borrow<py::str>(msg) : safe_text(msg);
    py::str ascii_msg = ascii_only(text);

    // Empty extras come back from the JSON round trip as they went in: skip it for them.
    if (!extras.empty() && !test_kind_in(tk::get_attr(get_settings(), tk::name("test_kind")),
                                         {{"unit", "unit"}, {"integration", "integr"}}))
        extras = plain_extras(std::move(extras));

    // While the program's threads are held for a reload, the record waits for the end of the
    // hold: its handlers write files, which lets the interpreter lock go.
    if (vexil::misc::hold_is_open()) {
        py::object manager = py::reinterpret_borrow<py::object>(self);
        py::object record_name = py::reinterpret_borrow<py::object>(name);
        py::object later = py::cpp_function([manager, record_name, level, ascii_msg, extras] {
            deliver(manager, record_name, level, ascii_msg, extras);
        });
        // Records above INFO may reach the terminal (messages, warnings, errors).
        if (vexil::misc::hold_defer(later.ptr(), level > 20)) return;
    }
    deliver(self, name, level, ascii_msg, extras);
}

// Hands a record to the handlers, starts the hand-over thread where it is wanted, and flushes the
// log file.
void deliver(py::handle self, py::handle name, long level, py::handle ascii_msg, const Extras& extras) {
    emit(self, name, level, ascii_msg, extras);

    // The timed hand-over of buffered records to the run session: one "internal" thread at a
    // time runs the manager's flush loop (which comes with the buffered routing).
    if (tk::get_attr(self, tk::name("flush_thread")).is_none() && py::hasattr(self, "flush_loop") && buffers(self)) {
        py::object thread = vexil::threads::managed_thread()(py::arg("target") = self.attr("flush_loop"),
                                                       py::arg("name") = "internal");
        self.attr("flush_thread") = thread;
        thread.attr("start")();
    }

    if (unbuilt(self)) return;  // no file handler
    py::object file_handler = self.attr("file_handler");
    if (!file_handler.is_none()) file_handler.attr("flush")();
}

void manager_set_level(py::handle self, py::handle level) {
    self.attr("level") = level;
    self.attr("logger").attr("setLevel")(level);
    py::object console = self.attr("console_handler");
    if (!console.is_none()) {
        bool verbose = tk::truthy(get_settings().attr("log").attr("verbose"));
        if (verbose)
            console.attr("setLevel")(level);
        else
            console.attr("setLevel")(kSilent);
    }
}

void manager_flush(py::handle self) {
    if (py::object plan = unbuilt_plan(self)) {
        // What the console handler's flush would do: its stream is the one it would be made on.
        py::object stream = py::reinterpret_borrow<py::tuple>(plan)[0];
        if (py::object light = light_buffer(self)) hand_over(light);
        if (tk::truthy(stream) && py::hasattr(stream, "flush")) stream.attr("flush")();
        return;
    }
    py::object buffered = self.attr("buffered_handler");
    if (!buffered.is_none()) buffered.attr("flush")();
    py::object console = self.attr("console_handler");
    if (!console.is_none()) console.attr("flush")();
}

py::object manager_get_logger(py::handle self, py::object name) {
    py::object short_name = name;
    if (PyUnicode_Check(name.ptr())) {
        std::string text = name.cast<std::string>();
        if (text.size() > kCorePrefix.size() && text.compare(0, kCorePrefix.size(), kCorePrefix) == 0)
            short_name = py::str(text.substr(kCorePrefix.size()));
    }
    return py::reinterpret_borrow<py::object>(g_logger_cls)(short_name, self);
}

// The place where the buffered hand-over of records to the run session plugs in: the module's
// `BufferedHandler` class, once it has one, makes the handler that is stored and added to the
// engine logger.
py::object make_buffered_handler(py::module_& logs) {
    py::object cls = py::getattr(logs, "BufferedHandler", py::none());
    return cls.is_none() ? cls : cls();
}

void add_level_names(py::handle logging) {
    logging.attr("addLevelName")(kMsg, "MSG");
    logging.attr("addLevelName")(kUserDebug, "USER_DEBUG");
}

py::object make_engine_logger(py::module_& logs) {
    py::object logger = logs.attr("EngineLogger")();
    logger.attr("propagate") = false;
    logger.attr("addFilter")(py::cpp_function(
        [](py::handle record) {
            if (t_record_name) record.attr("name") = py::handle(t_record_name);
            return true;
        },
        py::name("record_name_filter")));
    return logger;
}

// The logger and handlers of a manager made without them: as manager_construct would have made
// them then, from what it saw (the console's stream, the level). A field assigned since keeps
// the value it was given, as if it had been assigned after they were made. The plan goes last:
// until then another thread (the calls below may let one run) drops its records, as the silent
// console would, or makes the objects too, and the first to store them wins.
void build_late(py::handle self) {
    py::tuple plan = py::reinterpret_borrow<py::tuple>(unbuilt_plan(self));
    py::object dict = py::reinterpret_steal<py::object>(PyObject_GenericGetDict(self.ptr(), nullptr));
    if (!dict) throw py::error_already_set();

    py::module_ logging = logging_pkg();
    py::module_ logs = tk::module("tessaly.vexil.logs");
    py::object logger = make_engine_logger(logs);
    // The light buffer's records, list and lock become the BufferedHandler's own: a record that
    // a thread adds to the light buffer meanwhile lands in the handler's buffer all the same.
    py::object buffered = py::none();
    if (py::object light = light_buffer(self)) {
        buffered = logs.attr("BufferedHandler")();
        buffered.attr("lock") = light.attr("lock");
        buffered.attr("buffer") = light.attr("buffer");
        buffered.attr("capacity") = light.attr("capacity");
        logger.attr("addHandler")(buffered);
    }
    py::object console = logging.attr("StreamHandler")(plan[0]);
    console.attr("setFormatter")(logs.attr("ConsoleFormatter")());
    logger.attr("addHandler")(console);
    logger.attr("setLevel")(plan[1]);
    console.attr("setLevel")(kSilent);

    for (auto [name, value] : {std::pair<const char*, py::handle>{"logger", logger}, {"console_handler", console},
                               {"buffered_handler", buffered}}) {
        if (value.is_none()) continue;
        PyObject* now = PyDict_GetItemString(dict.ptr(), name);
        if ((!now || now == Py_None) && PyDict_SetItemString(dict.ptr(), name, value.ptr()) < 0)
            throw py::error_already_set();
    }
    if (PyDict_DelItem(dict.ptr(), unbuilt_name().ptr()) < 0) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
        PyErr_Clear();  // another thread finished first
    }
}

// A field of LogManager whose value the manager may make later: read, it is made first.
template <const char* Name>
py::object made_field_get(py::handle self) {
    if (unbuilt(self)) build_late(self);
    PyObject* dict = PyObject_GenericGetDict(self.ptr(), nullptr);
    if (!dict) throw py::error_already_set();
    py::object hold = py::reinterpret_steal<py::object>(dict);
    PyObject* value = PyDict_GetItemString(dict, Name);
    if (!value) tk::raise_py(PyExc_AttributeError, std::string("'LogManager' object has no attribute '") + Name + "'");
    return py::reinterpret_borrow<py::object>(value);
}

template <const char* Name>
void made_field_set(py::handle self, py::object value) {
    PyObject* dict = PyObject_GenericGetDict(self.ptr(), nullptr);
    if (!dict) throw py::error_already_set();
    py::object hold = py::reinterpret_steal<py::object>(dict);
    if (PyDict_SetItemString(dict, Name, value.ptr()) < 0) throw py::error_already_set();
}

constexpr char kLoggerField[] = "logger";
constexpr char kConsoleField[] = "console_handler";
constexpr char kBufferedField[] = "buffered_handler";
constexpr char kFileField[] = "file_handler";

template <const char* Name>
void add_made_field(py::handle cls) {
    py::object property = tk::builtin("property")(py::cpp_function(&made_field_get<Name>),
                                                  py::cpp_function(&made_field_set<Name>));
    py::setattr(cls, Name, property);
}

void manager_construct(py::handle self) {
    py::object settings = get_settings();

    self.attr("buffered_handler") = py::none();
    self.attr("console_handler") = py::none();
    self.attr("file_handler") = py::none();
    self.attr("flush_thread") = py::none();
    self.attr("level") = kDebug;

    py::module_ logs = tk::module("tessaly.vexil.logs");
    // Whether any handler would take a record below the console's silent level: the buffered
    // hand-over, the user-debug stream, a log file, a verbose console. Without one every record
    // goes nowhere, and the logger and its handlers (and the logging package) are made only when
    // first asked for.
    // Records are kept for the run session only where it can send them one day: no harness kind
    // that forbids it, and a usage-events service configured.
    bool buffered = buffered_kind(settings.attr("test_kind")) && vexil::constants::usage_service_configured();
    bool user_debug = tk::truthy(tk::module("tessaly.lib.environ").attr("env").attr("debug"));
    py::object log_file = settings.attr("log_file");
    std::string path_text = log_file.is_none() ? "" : tk::fs_string(py::str(tk::module("os").attr("fspath")(log_file)));
    bool to_file = !path_text.empty() && path_text != ".";
    bool verbose = tk::truthy(settings.attr("log").attr("verbose"));
    py::int_ level(tk::truthy(settings.attr("log").attr("debug")) ? kDebug : kInfo);
    if (!user_debug && !to_file && !verbose) {
        if (buffered) tk::set_attr(self, light_name(), make_light_buffer());
        tk::set_attr(self, unbuilt_name(), py::make_tuple(tk::module("sys").attr("stderr"), level));
        self.attr("level") = level;
        return;
    }

    py::module_ logging = logging_pkg();
    py::object logger = make_engine_logger(logs);
    self.attr("logger") = logger;

    if (buffered) {
        py::object handler = make_buffered_handler(logs);
        if (!handler.is_none()) {
            self.attr("buffered_handler") = handler;
            logger.attr("addHandler")(handler);
        }
    }

    py::object console = logging.attr("StreamHandler")();
    console.attr("setFormatter")(logs.attr("ConsoleFormatter")());
    self.attr("console_handler") = console;
    logger.attr("addHandler")(console);

    if (user_debug) {
        py::object handler = logging.attr("StreamHandler")(tk::module("sys").attr("stderr"));
        handler.attr("setLevel")(kUserDebug);
        handler.attr("setFormatter")(logs.attr("FileFormatter")());
        logger.attr("addHandler")(handler);
    }

    if (to_file) {
        py::object file = logging.attr("FileHandler")(log_file);
        file.attr("setFormatter")(logs.attr("FileFormatter")());
        self.attr("file_handler") = file;
        logger.attr("addHandler")(file);
    }

    manager_set_level(self, level);
}

// ---------------------------------------------------------------------------------------------
// EngineLogger

py::object find_caller(py::handle self, py::object stack_info, py::args, py::kwargs) {
    py::module_ logging = logging_pkg();
    py::object f = logging.attr("currentframe")();
    if (!f.is_none()) f = f.attr("f_back");
    py::object start = f;
    py::handle own_file = g_module_file;
    while (!f.is_none() && py::object(f.attr("f_code").attr("co_filename")).equal(own_file)) f = f.attr("f_back");
    if (f.is_none()) f = start;
    py::object normcase = tk::module("os.path").attr("normcase");
    py::object srcfile = logging.attr("_srcfile");
    while (!f.is_none() && py::hasattr(f, "f_code")) {
        py::object code = f.attr("f_code");
        py::object filename = code.attr("co_filename");
        if (normcase(filename).equal(srcfile)) {
            f = f.attr("f_back");
            continue;
        }
        py::object sinfo = py::none();
        if (tk::truthy(stack_info)) {
            py::object sio = tk::module("io").attr("StringIO")();
            sio.attr("write")("Stack (most recent call last):\n");
            tk::module("traceback").attr("print_stack")(f, py::arg("file") = sio);
            py::str text(sio.attr("getvalue")());  // kept a text: its file names may not be UTF-8
            if (tk::truthy(text.attr("endswith")("\n"))) text = text[py::slice(0, -1, 1)];
            sio.attr("close")();
            sinfo = text;
        }
        return py::make_tuple(filename, f.attr("f_lineno"), code.attr("co_name"), sinfo);
    }
    return py::make_tuple("(unknown file)", 0, "(unknown function)", py::none());
}

// ---------------------------------------------------------------------------------------------
// Formatters

std::string elapsed_text(py::handle self) {
    double start = self.attr("start_time").cast<double>();
    double now = tk::module("time").attr("time")().cast<double>();
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.4f", now - start);
    return buf;
}

std::string data_block(py::handle record) {
    if (!py::hasattr(record, "data")) return "";
    py::object data = record.attr("data");
    if (!tk::truthy(data)) return "";
    return "\n" + py::str(tk::module("pprint").attr("pformat")(data)).cast<std::string>();
}

py::str console_format_message(py::handle self, py::handle record) {
    py::object message = logging_pkg().attr("Formatter").attr("formatMessage")(self, record);
    std::string out = "[";
    out += py::str(record.attr("levelname")).cast<std::string>();
    out += "][";
    out += py::str(record.attr("name")).cast<std::string>();
    out += "]";
    if (py::hasattr(record, "tags")) {
        out += "[";
        bool first = true;
        for (auto tag : record.attr("tags")) {
            if (!first) out += "|";
            first = false;
            out += safe_text(tag).cast<std::string>();
        }
        out += "]";
    }
    out += ":(" + elapsed_text(self) + ")";
    out += py::str(message).cast<std::string>();
    out += data_block(record);
    return py::str(out);
}

py::str file_format_message(py::handle self, py::handle record) {
    py::object message = logging_pkg().attr("Formatter").attr("formatMessage")(self, record);
    std::string out = "(" + elapsed_text(self) + ") ";
    out += py::str(message).cast<std::string>();
    out += data_block(record);
    return py::str(out);
}

// ---------------------------------------------------------------------------------------------
// The buffered hand-over of records to the run session.
//
// One lock guards the buffer: the handler's own re-entrant lock, which the standard `handle`
// holds while it appends a record (and, when the buffer should be flushed, while it hands over),
// and which every other hand-over (the timed one, LogManager.flush) takes too. A record appended
// while another thread takes the buffer is so neither lost nor handed over twice, and each
// thread's records reach the run session in its order. (The light buffer, which shares its list
// and lock with this handler once the handler is made, appends without the lock: light_emit.)
// The run session's add_event takes no lock of its own (it only appends or enqueues), so no pair
// of locks is ever taken in two orders.

// What the standard BufferingHandler gives (buffer, capacity, emit, close), on the plain Handler:
// logging.handlers would load sockets, pickling and queues into every run.
void buffered_init(py::handle self) {
    py::object log_settings = get_settings().attr("log");
    logging_pkg().attr("Handler").attr("__init__")(self);
    self.attr("capacity") = setting_or(log_settings, "initial_capacity", 5);
    self.attr("buffer") = py::list();
    self.attr("flush_level") = kWarning;
    self.attr("sink") = py::cpp_function(&hand_to_run_session, py::name("log_sink"), py::arg("records"));
}

bool buffered_should_flush(py::handle self, py::handle record) {
    return static_cast<long>(py::len(self.attr("buffer"))) >= as_long(self.attr("capacity")) ||
           as_long(record.attr("levelno")) >= as_long(self.attr("flush_level"));
}

void buffered_emit(py::handle self, py::handle record) {
    self.attr("buffer").attr("append")(record);
    if (tk::truthy(self.attr("shouldFlush")(record))) self.attr("flush")();
}

void buffered_close(py::handle self) {
    try {
        self.attr("flush")();
    } catch (...) {
        logging_pkg().attr("Handler").attr("close")(self);
        throw;
    }
    logging_pkg().attr("Handler").attr("close")(self);
}

void buffered_flush(py::handle self) { hand_over(self); }

// The body of the "internal" thread: one timed hand-over, then the thread slot is cleared, also
// when the hand-over failed, so that the next record starts the next timed hand-over.
void manager_flush_loop(py::handle self) {
    try {
        py::object interval = get_settings().attr("log").attr("flush_interval");
        vexil::misc::sleep_seconds(interval.is_none() ? py::object(py::int_(30)) : interval);
        self.attr("flush")();
    } catch (...) {
        self.attr("flush_thread") = py::none();
        throw;
    }
    self.attr("flush_thread") = py::none();
}

// ---------------------------------------------------------------------------------------------
// The classes built on the logging package: made together, by the first use of one of them.

void make_logging_classes() {
    if (g_classes.engine_logger) return;
    py::module_ logging = logging_pkg();
    if (g_classes.engine_logger) return;  // made by another thread while this one imported
    py::module_ m = tk::module("tessaly.vexil.logs");

    tk::ClassBuilder console(m, "ConsoleFormatter", py::make_tuple(logging.attr("Formatter")));
    console.doc("Console lines: level, logger name, tags, seconds since load, message, data.");
    console.attr("start_time", py::reinterpret_borrow<py::object>(g_console_start));
    console.def("formatMessage", &console_format_message, py::arg("record"));
    g_classes.console_formatter = tk::keep(console.finish());

    tk::ClassBuilder file(m, "FileFormatter", py::make_tuple(logging.attr("Formatter")));
    file.doc("Log-file lines: seconds since load, message, data.");
    file.attr("start_time", py::reinterpret_borrow<py::object>(g_file_start));
    file.def("formatMessage", &file_format_message, py::arg("record"));
    g_classes.file_formatter = tk::keep(file.finish());

    tk::ClassBuilder engine_logger(m, "EngineLogger", py::make_tuple(logging.attr("Logger")));
    engine_logger.doc("The one logger object of the engine; it belongs to no logger hierarchy.");
    engine_logger.def("__init__", [](py::handle self) {
        logging_pkg().attr("Logger").attr("__init__")(self, "tessaly");
    });
    engine_logger.def("findCaller", &find_caller, py::arg("stack_info") = false);
    g_classes.engine_logger = tk::keep(engine_logger.finish());

    tk::ClassBuilder buffered(m, "BufferedHandler", py::make_tuple(logging.attr("Handler")));
    buffered.doc("Keeps the engine's records and hands them to the run session in batches.");
    buffered.def("__init__", &buffered_init);
    buffered.def("emit", &buffered_emit, py::arg("record"));
    buffered.def("close", &buffered_close);
    buffered.def("shouldFlush", &buffered_should_flush, py::arg("record"));
    buffered.def("flush", &buffered_flush);
    g_classes.buffered_handler = tk::keep(buffered.finish());
}

py::object logging_class_named(const std::string& name) {
    make_logging_classes();
    py::handle cls = name == "ConsoleFormatter" ? g_classes.console_formatter
                     : name == "FileFormatter"  ? g_classes.file_formatter
                     : name == "BufferedHandler" ? g_classes.buffered_handler
                                                : g_classes.engine_logger;
    return py::reinterpret_borrow<py::object>(cls);
}

// ---------------------------------------------------------------------------------------------
// Logger operations

// Whether a record of `level` would reach a handler: at or above the manager's level, with the
// manager's logger and handlers made or its light buffer (a manager with neither drops every
// record: emit). A caller
// whose record costs work to build (sanitized paths) asks first.
bool logger_enabled_for(py::handle self, long level) {
    py::object manager = self.attr("manager");
    return level >= as_long(manager.attr("level")) && (!unbuilt(manager) || light_buffer(manager));
}

// Whether a debug record would pass now: the manager's level lets it through (set from the
// debug-logging switch when the manager was made) and the switch is on now. Logger.debug tests
// this, and a caller whose debug message costs work to build (sanitized paths) asks it first.
// Asked on hot roads (every module the fast loader takes): the names are interned once.
bool logger_debug_on(py::handle self) {
    if (as_long(tk::get_attr(tk::get_attr(self, tk::name("manager")), tk::name("level"))) > kDebug) return false;
    return tk::truthy(tk::get_attr(tk::get_attr(get_settings(), tk::name("log")), tk::name("debug")));
}

void logger_forward(py::handle self, long level, py::handle msg, py::object data, py::object markdown,
                    bool exc_info, py::object frame, py::object tags) {
    py::object manager = tk::get_attr(self, tk::name("manager"));
    manager_log(manager, tk::get_attr(self, tk::name("name")), py::int_(level), msg, std::move(data),
                std::move(markdown), exc_info, std::move(frame), std::move(tags));
}

}  // namespace

TESSALY_MODULE(logs) {
    g_module_file = tk::keep(m.attr("__file__"));
    m.attr("USER_DEBUG_LEVEL") = kUserDebug;

    py::object time = tk::module("time").attr("time");
    g_console_start = tk::keep(time());
    g_file_start = tk::keep(time());
    // The engine's level names, in the logging package whoever loads it.
    vexil::stdlib::when_loaded("logging", py::cpp_function(&add_level_names, py::arg("logging")));
    for (const char* name : {"ConsoleFormatter", "FileFormatter", "EngineLogger", "BufferedHandler"})
        tk::lazy_module_value(m, name, py::cpp_function(&logging_class_named, py::arg("name") = py::str(name)));

    // Logger: one per module of the engine.
    tk::RecordBuilder logger(m, "Logger");
    logger.field(tk::Field::required("name", py::type::of(py::str(""))));
    logger.field(tk::Field::required("manager"));
    logger.def(
        "debug",
        [](py::handle self, py::handle msg, py::object data, py::object markdown, py::object tags) {
            if (!logger_debug_on(self)) return;
            manager_log(self.attr("manager"), self.attr("name"), py::int_(kDebug), msg, std::move(data), std::move(markdown),
                        false, py::none(), std::move(tags));
        },
        py::arg("msg"), py::arg("data") = py::none(), py::arg("markdown") = py::none(), py::arg("tags") = py::none());
    auto simple = [](long level) {
        return [level](py::handle self, py::handle msg, py::object data, py::object markdown, py::object tags) {
            logger_forward(self, level, msg, std::move(data), std::move(markdown), false, py::none(), std::move(tags));
        };
    };
    logger.def("user_debug", simple(kUserDebug), py::arg("msg"), py::arg("data") = py::none(),
               py::arg("markdown") = py::none(), py::arg("tags") = py::none());
    logger.def("info", simple(kInfo), py::arg("msg"), py::arg("data") = py::none(),
               py::arg("markdown") = py::none(), py::arg("tags") = py::none());
    logger.def(
        "message",
        [](py::handle self, py::handle msg, py::object data, py::object markdown, bool error, py::object tags) {
            if (error) {
                vexil::terminal::print_error(msg);
            } else {
                vexil::misc::OutputGateScope gate;  // between the program's lines
                tk::module("builtins").attr("print")(msg);
            }
            logger_forward(self, kMsg, msg, std::move(data), std::move(markdown), false, py::none(), std::move(tags));
        },
        py::arg("msg"), py::arg("data") = py::none(), py::arg("markdown") = py::none(), py::arg("error") = false,
        py::arg("tags") = py::none());
    auto reporting = [](long level) {
        return [level](py::handle self, py::handle msg, py::object data, py::object markdown, bool exc_info,
                       py::object frame, py::object tags) {
            logger_forward(self, level, msg, std::move(data), std::move(markdown), exc_info, std::move(frame),
                           std::move(tags));
        };
    };
    for (auto [name, level] : {std::pair<const char*, long>{"warning", kWarning}, {"error", kError},
                               {"critical", kCritical}})
        logger.def(name, reporting(level), py::arg("msg"), py::arg("data") = py::none(),
                   py::arg("markdown") = py::none(), py::arg("exc_info") = false, py::arg("frame") = py::none(),
                   py::arg("tags") = py::none());
    logger.def("flush", [](py::handle self) { manager_flush(self.attr("manager")); });
    logger.def("is_enabled_for", &logger_enabled_for, py::arg("level"));
    logger.def("debug_on", &logger_debug_on);
    g_logger_cls = tk::keep(logger.finish());

    // LogManager: the one road of every record.
    tk::RecordBuilder manager(m, "LogManager");
    manager.field(tk::Field::with_default("buffered_handler", py::none()));
    manager.field(tk::Field::with_default("console_handler", py::none()));
    manager.field(tk::Field::with_default("file_handler", py::none()));
    manager.field(tk::Field::with_default("flush_thread", py::none()));
    manager.field(tk::Field::with_default("level", py::int_(kDebug), py::type::of(py::int_(0))));
    manager.field(tk::Field::with_default("logger", py::none()));
    manager.post_init([](py::handle self) { manager_construct(self); });
    manager.def("get_logger", &manager_get_logger, py::arg("name"));
    manager.def(
        "log",
        [](py::handle self, py::handle name, py::handle level, py::handle msg, py::object data, py::object markdown,
           bool exc_info, py::object frame, py::object tags) {
            manager_log(self, name, level, msg, std::move(data), std::move(markdown), exc_info, std::move(frame),
                        std::move(tags));
        },
        py::arg("name"), py::arg("level"), py::arg("msg"), py::arg("data") = py::none(),
        py::arg("markdown") = py::none(), py::arg("exc_info") = false, py::arg("frame") = py::none(),
        py::arg("tags") = py::none());
    manager.def("set_level", &manager_set_level, py::arg("level"));
    manager.def("flush", &manager_flush);
    manager.def("flush_loop", &manager_flush_loop);
    py::object manager_cls = manager.finish();
    add_made_field<kLoggerField>(manager_cls);
    add_made_field<kConsoleField>(manager_cls);
    add_made_field<kBufferedField>(manager_cls);
    add_made_field<kFileField>(manager_cls);

    m.attr("log_manager") = manager_cls();
}
