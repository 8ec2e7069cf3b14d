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
#include "vexil/errors.h"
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
    py::handle console_formatter, file_formatter, engine_logger;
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

py::str ascii_only(py::handle text) {
    py::object encoded = text.attr("encode")("ascii", "ignore");
    return encoded.attr("decode")("ascii");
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

py::handle unbuilt_name() {
    static py::handle name = tk::intern("_unbuilt");
    return name;
}

// What a manager made without its logger and handlers will make them from (manager_construct):
// (the console's stream, the level); none once they are made.
py::object unbuilt_plan(py::handle manager) {
    PyObject* dict = PyObject_GenericGetDict(manager.ptr(), nullptr);
    if (!dict) {
        PyErr_Clear();
        return py::object();
    }
    py::object hold = py::reinterpret_steal<py::object>(dict);
    PyObject* found = PyDict_GetItemWithError(dict, unbuilt_name().ptr());
    if (!found && PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(found);
}

bool unbuilt(py::handle manager) { return static_cast<bool>(unbuilt_plan(manager)); }

// Emits through the engine logger inside the defensive guard. A manager whose logger is not
// built yet has no handler that would take the record (manager_construct): nothing to do.
void emit(py::handle manager, py::handle name, long level, py::handle msg, py::handle extra) {
    if (unbuilt(manager)) return;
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

void deliver(py::handle self, py::handle name, long level, py::handle ascii_msg, py::handle extra_out,
             py::handle settings);

void manager_log(py::handle self, py::handle name, py::handle level_obj, py::handle msg, py::object data,
                 py::object markdown, bool exc_info, py::object frame, py::object tags) {
    long level = as_long(level_obj);
    if (level < as_long(self.attr("level"))) return;
    if (data.is_none() || !tk::truthy(data)) data = py::dict();
    if (markdown.is_none() || !tk::truthy(markdown)) markdown = py::list();
    if (tags.is_none() || !tk::truthy(tags)) tags = py::list();

    if (exc_info) {
        py::object text = tk::module("traceback").attr("format_exc")();
        text = text.attr("replace")("\"", "'");
        py::object sanitizer = vexil::report_sanitizer::sanitizer();
        data[py::str("traceback")] = sanitizer.attr("sanitize_path_text")(text);
    }
    if (!frame.is_none()) {
        if (!PyList_Check(markdown.ptr())) markdown = py::list(markdown);
        markdown.attr("append")(call_stack_markdown(frame));
    }

    py::str text = PyUnicode_Check(msg.ptr()) ? py::reinterpret_borrow<py::str>(msg) : safe_text(msg);
    py::str ascii_msg = ascii_only(text);

    py::dict extra;
    extra["data"] = data;
    extra["tags"] = tags;
    extra["markdown"] = markdown;
    py::object settings = get_settings();
    py::object extra_out = extra;
    // Empty extras come back from the JSON round trip as they went in: skip it for them.
    bool all_empty = py::len(data) == 0 && py::len(tags) == 0 && py::len(markdown) == 0;
    if (!all_empty && !test_kind_in(settings.attr("test_kind"), {{"unit", "unit"}, {"integration", "integr"}}))
        extra_out = plain_ascii(extra);

    // While the program's threads are held for a reload, the record waits for the end of the
    // hold: its handlers write files, which lets the interpreter lock go.
    py::object manager = py::reinterpret_borrow<py::object>(self);
    py::object record_name = py::reinterpret_borrow<py::object>(name);
    py::object later = py::cpp_function([manager, record_name, level, ascii_msg, extra_out, settings] {
        deliver(manager, record_name, level, ascii_msg, extra_out, settings);
    });
    if (!vexil::misc::hold_defer(later.ptr())) deliver(self, name, level, ascii_msg, extra_out, settings);
}

// Hands a record to the handlers, starts the hand-over thread where it is wanted, and flushes the
// log file.
void deliver(py::handle self, py::handle name, long level, py::handle ascii_msg, py::handle extra_out,
             py::handle settings) {
    emit(self, name, level, ascii_msg, extra_out);

    // The timed hand-over of buffered records to the run session: one "internal" thread at a
    // time runs the manager's flush loop (which comes with the buffered routing).
    if (self.attr("flush_thread").is_none() && py::hasattr(self, "flush_loop") &&
        buffered_kind(settings.attr("test_kind"))) {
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
    py::object console = logging.attr("StreamHandler")(plan[0]);
    console.attr("setFormatter")(logs.attr("ConsoleFormatter")());
    logger.attr("addHandler")(console);
    logger.attr("setLevel")(plan[1]);
    console.attr("setLevel")(kSilent);

    for (auto [name, value] : {std::pair<const char*, py::handle>{"logger", logger}, {"console_handler", console}}) {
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
    bool buffered = buffered_kind(settings.attr("test_kind")) && !py::getattr(logs, "BufferedHandler", py::none()).is_none();
    bool user_debug = tk::truthy(tk::module("tessaly.lib.environ").attr("env").attr("debug"));
    py::object log_file = settings.attr("log_file");
    std::string path_text = log_file.is_none() ? "" : std::string(py::str(tk::module("os").attr("fspath")(log_file)));
    bool to_file = !path_text.empty() && path_text != ".";
    bool verbose = tk::truthy(settings.attr("log").attr("verbose"));
    py::int_ level(tk::truthy(settings.attr("log").attr("debug")) ? kDebug : kInfo);
    if (!buffered && !user_debug && !to_file && !verbose) {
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
            std::string text = py::str(sio.attr("getvalue")());
            if (!text.empty() && text.back() == '\n') text.pop_back();
            sio.attr("close")();
            sinfo = py::str(text);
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
}

py::object logging_class_named(const std::string& name) {
    make_logging_classes();
    py::handle cls = name == "ConsoleFormatter" ? g_classes.console_formatter
                     : name == "FileFormatter"  ? g_classes.file_formatter
                                                : g_classes.engine_logger;
    return py::reinterpret_borrow<py::object>(cls);
}

// ---------------------------------------------------------------------------------------------
// Logger operations

// Whether a record of `level` would reach a handler: at or above the manager's level, with the
// manager's logger and handlers made (a manager without them drops every record: emit). A caller
// whose record costs work to build (sanitized paths) asks first.
bool logger_enabled_for(py::handle self, long level) {
    py::object manager = self.attr("manager");
    return level >= as_long(manager.attr("level")) && !unbuilt(manager);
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
    py::object manager = self.attr("manager");
    manager_log(manager, self.attr("name"), py::int_(level), msg, std::move(data), std::move(markdown), exc_info,
                std::move(frame), std::move(tags));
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
    for (const char* name : {"ConsoleFormatter", "FileFormatter", "EngineLogger"})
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
            if (error)
                vexil::terminal::print_error(msg);
            else
                tk::module("builtins").attr("print")(msg);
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
    py::object manager_cls = manager.finish();
    add_made_field<kLoggerField>(manager_cls);
    add_made_field<kConsoleField>(manager_cls);
    add_made_field<kBufferedField>(manager_cls);
    add_made_field<kFileField>(manager_cls);

    m.attr("log_manager") = manager_cls();
}
