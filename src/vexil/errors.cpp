// The engine's error types, the guard scopes around every entry from outside, the reporter of
// the engine's own failures and the printer of a user's traceback without the engine's frames.
//
// Failure policy: an ordinary exception of the engine is logged and swallowed (reloader_guard,
// defensive_guard); an exception of user code is wrapped once in a UserCodeError (or marked with
// USER_ERROR_MARKER) and travels up to the user; a SystemExit of user code ends the process.
#include "common/calls.h"
#include "common/module_macros.h"
#include "common/toolkit.h"
#include "common/py.h"
#include "vexil/errors.h"
#include "vexil/utils/misc.h"
#include "vexil/constants.h"
#include "vexil/path_map.h"

#include <algorithm>
#include <climits>
#include <string>

namespace py = pybind11;

namespace {

constexpr const char* kMarker = "__qz_user_error__";
constexpr const char* kExtractName = "_extract_from_extended_frame_gen";
constexpr const char* kTracebackHeader = "Traceback (most recent call last):";

// State: immortal (tk::keep; set by each run of the body, the values of an earlier run stay
// alive, unused).
py::handle g_logger;            // this module's Logger
py::handle g_engine_error;      // EngineError
py::handle g_user_code_error;   // UserCodeError
py::handle g_user_code_guard;   // user_code_guard (class)
py::handle g_reloader_guard;    // reloader_guard (class)
py::handle g_defensive_guard;   // defensive_guard (class)
py::handle g_config_guard;      // config_code_guard (class)
py::handle g_cannot_reload;     // CannotReloadError
py::handle g_user_message;      // UserMessageError
py::handle g_user_frames;       // the user-frame extraction installed while printing

py::object logger() { return py::reinterpret_borrow<py::object>(g_logger); }
py::object get_settings() { return tk::module("tessaly.vexil.settings").attr(tk::name("get_settings"))(); }
bool is_subclass(py::handle type, PyObject* cls) {
    if (type.is_none()) return false;
    int r = PyObject_IsSubclass(type.ptr(), cls);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

bool has_marker(py::handle exc) { return !exc.is_none() && py::hasattr(exc, kMarker); }

// A constant of the shared constants module.
py::object constant(const char* name) { return vexil::constants::get(name); }

// A user message of the catalogue (a text, or an operation producing one).
py::object catalogue_text(const char* name) { return vexil::constants::message_text(name); }

void show_error_message(const char* name) {
    logger().attr(tk::name("message"))(catalogue_text(name), py::arg("error") = true);
}

// The user's SystemExit ends the process with the status the interpreter would give. On the main
// thread it goes on unchanged, so the interpreter ends the process as python does: the program's
// threads are waited for and its exit functions run. Elsewhere (a reload on an engine thread) it
// would end only that thread: the process ends at once.
[[noreturn]] void exit_for_system_exit(py::handle value) {
    // The interpreter's own test (a child forked from another thread has that one as its main).
    if (_PyOS_IsMainThread()) {
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr())), value.ptr());
        throw py::error_already_set();
    }
    int status = vexil::misc::exit_status(py::getattr(value, "code", py::none()), true);
    vexil::misc::exit_now(status);
    // Only a replaced os._exit returns.
    PyErr_SetObject(PyExc_SystemExit, py::int_(status).ptr());
    throw py::error_already_set();
}

// While alive, sys.exc_info() reports the given exception, as inside an `except` block.
using HandledException = tk::HandledError;

// Raises `exc` again as a bare `raise` would: with its own traceback, no new chaining.
[[noreturn]] void reraise(py::handle exc) {
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr()));
    PyObject* tb = PyException_GetTraceback(exc.ptr());  // new reference or null
    Py_INCREF(type);
    Py_INCREF(exc.ptr());
    PyErr_Restore(type, exc.ptr(), tb);
    throw py::error_already_set();
}

// ---------------------------------------------------------------------------------------------
// Reporting

// Reports an engine failure. Returns true when the exception is the user's and must be raised
// again unchanged (nothing is logged then).
bool report(py::handle exc, bool critical) {
    if (tk::is_instance(exc, g_user_code_error) || has_marker(exc)) return true;
    HandledException handled(exc);
    py::object settings = get_settings();
    bool debug = tk::truthy(settings.attr(tk::name("debug"))) ||
                 tk::truthy(tk::module("tessaly.lib.environ").attr(tk::name("env")).attr(tk::name("debug")));
    if (debug)
        tk::within(vexil::misc::use_real_stderr(), [] { tk::module("traceback").attr(tk::name("print_exc"))(); });
    if (critical) {
        logger().attr(tk::name("critical"))("Critical reloader Error", py::arg("exc_info") = true);
        show_error_message("critical_reloader_error");
        tk::exit_with_code(1);
    }
    logger().attr(tk::name("error"))("Reloader Error", py::arg("exc_info") = true);
    show_error_message("reloader_error");
    return false;
}

void report_reloader_error(py::object exc, bool critical) {
    if (report(exc, critical)) {
        // Re-raise the exception being handled (the reported one when none is).
        PyObject* handled = PyErr_GetHandledException();
        if (handled && handled != Py_None) {
            py::object h = py::reinterpret_steal<py::object>(handled);
            reraise(h);
        }
        Py_XDECREF(handled);
        reraise(exc);
    }
}

// ---------------------------------------------------------------------------------------------
// User tracebacks

// The standard routine while it is replaced: the raw class attribute as the class held it, and
// how many printers currently rely on the replacement.
PyObject* g_saved_extract = nullptr;
bool g_saved_in_class = false;
int g_patch_depth = 0;

py::object stack_summary_cls() { return tk::module("traceback").attr(tk::name("StackSummary")); }

py::object saved_extract_bound() {
    py::object cls = stack_summary_cls();
    py::object raw = g_saved_in_class ? py::reinterpret_borrow<py::object>(g_saved_extract) : py::object();
    if (!raw) return cls.attr(kExtractName);
    if (py::hasattr(raw, "__get__")) return raw.attr(tk::name("__get__"))(py::none(), cls);
    return raw;
}

// Every frame of the user's code stays, in the order of the calls, as the interpreter prints
// them: a call chain that comes back into a file shows each visit, and a module frame at line
// 1 (the raise of an exception group, a one-line script) is the user's as well. What goes
// is the engine's own, the debugger's, injected code and the import system's frames, which
// the interpreter leaves out of an import's traceback too.
bool is_user_frame(py::handle fs) {
    py::object filename = fs.attr(tk::name("filename"));
    std::string file = vexil::misc::path_text(filename);
    if (vexil::misc::is_engine_file(file) || vexil::misc::is_pydev_file(file)) return false;
    // The injected lines stand past the end of their file, at the offset and beyond (a restart's
    // call of the new code is at the function's first line plus the offset); a line that far in
    // a file long enough to have it is the user's.
    py::object lineno = fs.attr(tk::name("lineno"));
    if (lineno.equal(constant("INJECTED_LINE_OFFSET"))) return false;
    if (PyLong_Check(lineno.ptr()) && lineno >= constant("INJECTED_LINE_OFFSET") &&
        !tk::truthy(fs.attr(tk::name("line"))))
        return false;
    if (py::object(fs.attr(tk::name("name"))).equal(py::str("_call_with_frames_removed"))) return false;
    return !filename.equal(py::str("<frozen importlib._bootstrap_external>")) &&
           !filename.equal(py::str("<frozen importlib._bootstrap>"));
}

// A limit counts the user's frames, as the interpreter's own report counts what is left of a
// traceback once the import system's frames are gone: the first `limit` of them, or for a
// negative one the last. Every frame is extracted first (with no limit of its own, the standard
// routine would read sys.tracebacklimit, whatever the program put there).
py::object user_frames(py::object frame_gen, py::object limit, py::object lookup_lines, py::object capture_locals) {
    py::object summary = saved_extract_bound()(py::arg("frame_gen") = frame_gen,
                                               py::arg("limit") = tk::module("sys").attr(tk::name("maxsize")),
                                               py::arg("lookup_lines") = lookup_lines,
                                               py::arg("capture_locals") = capture_locals);
    py::list kept;
    for (auto fs : summary)
        if (is_user_frame(fs)) kept.append(fs);
    Py_ssize_t begin = 0, end = static_cast<Py_ssize_t>(kept.size());
    if (!limit.is_none()) {
        Py_ssize_t n = limit.cast<Py_ssize_t>();
        if (n >= 0) end = std::min(end, n);
        else begin = std::max<Py_ssize_t>(0, end + n);
    }
    py::object result = stack_summary_cls()();
    for (Py_ssize_t i = begin; i < end; ++i) result.attr(tk::name("append"))(kept[i]);
    return result;
}

// Installs the user-frame extraction on StackSummary for the life of the scope and puts back
// exactly what the class held before (also when formatting fails). Printers running at once in
// several threads share one installation.
class UserFramesPatch {
public:
    UserFramesPatch() {
        py::object cls = stack_summary_cls();
        if (g_patch_depth == 0) {
            PyObject* dict = reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dict;
            PyObject* raw = PyDict_GetItemString(dict, kExtractName);  // borrowed
            Py_XINCREF(raw);
            g_saved_extract = raw;
            g_saved_in_class = raw != nullptr;
            py::setattr(cls, kExtractName, g_user_frames);
        }
        ++g_patch_depth;
    }
    ~UserFramesPatch() {
        if (--g_patch_depth > 0) return;
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        PyObject* cls = stack_summary_cls().release().ptr();
        if (g_saved_in_class) {
            if (PyObject_SetAttrString(cls, kExtractName, g_saved_extract) < 0) PyErr_Clear();
        } else if (PyObject_DelAttrString(cls, kExtractName) < 0) {
            PyErr_Clear();
        }
        Py_DECREF(cls);
        Py_XDECREF(g_saved_extract);
        g_saved_extract = nullptr;
        g_saved_in_class = false;
        PyErr_Restore(type, value, tb);
    }
    UserFramesPatch(const UserFramesPatch&) = delete;
    UserFramesPatch& operator=(const UserFramesPatch&) = delete;
};

// The limit of the interpreter's own report, as the traceback module takes it: sys.tracebacklimit
// when it is a whole number (a bool is one), which keeps the last that many entries of each
// traceback (a negative limit here), and none at all for zero or less; anything else, or a
// number too large, limits nothing.
py::object interpreter_traceback_limit() {
    py::object limit = py::getattr(tk::module("sys"), "tracebacklimit", py::none());
    if (!PyLong_Check(limit.ptr())) return py::none();
    int overflow = 0;
    long n = PyLong_AsLongAndOverflow(limit.ptr(), &overflow);
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow > 0) return py::none();
    return py::int_(overflow < 0 || n <= 0 ? 0 : -n);
}

// The exception's report as the interpreter formats it, without the engine's frames; it ends
// with its line end.
py::str traceback_text(py::object exc) {
    // Kept a text: a file name that is not UTF-8 (surrogate escapes) is written as the
    // interpreter writes it to standard error.
    py::str text;
    py::object limit = interpreter_traceback_limit();
    {
        UserFramesPatch patch;
        py::object trace = py::getattr(exc, "__traceback__", py::none());
        py::object lines = tk::module("traceback").attr(tk::name("format_exception"))(py::type::of(exc), exc, trace,
                                                                                     py::arg("limit") = limit);
        text = py::str("").attr(tk::name("join"))(lines);
    }
    // A program that asked for no traceback entries gets none, nor their header.
    bool no_entries = !limit.is_none() && limit.cast<long>() == 0;
    if (!no_entries && !text.contains(py::str(kTracebackHeader)))
        text = py::str(std::string(kTracebackHeader) + "\n") + text;
    return text;
}

void print_engine_traceback(py::object exc) {
    // While a reload holds the program's threads, the report waits for the end of the hold: its
    // formatting reads the source files, which lets the interpreter lock go.
    if (vexil::misc::hold_is_open()) {
        py::object later = py::cpp_function([exc] { print_engine_traceback(exc); });
        if (vexil::misc::hold_defer(later.ptr())) return;
    }
    // The error print adds the line end that the formatted report already has.
    py::str text = traceback_text(exc);
    vexil::terminal::print_error(text.attr(tk::name("removesuffix"))(py::str("\n")));
}

// The interpreter writes an uncaught exception to the sys.stderr of the moment: a program that
// put its own stream there (a buffer, a log file) finds the report in it, and none is written
// when it is None. The stream of the engine's error prints gets the engine's error print.
void print_default_user_traceback(py::object exc) {
    py::object stream = py::getattr(tk::module("sys"), "stderr", py::none());
    if (stream.is_none()) return;
    if (stream.is(vexil::terminal::error_stream())) {
        print_engine_traceback(exc);
        return;
    }
    if (vexil::misc::hold_is_open()) {
        py::object later = py::cpp_function([exc] { print_default_user_traceback(exc); });
        if (vexil::misc::hold_defer(later.ptr())) return;
    }
    py::str text = traceback_text(exc);  // reads the source files: before the gate
    vexil::misc::OutputGateScope gate;
    stream.attr(tk::name("write"))(text);
    if (py::hasattr(stream, "flush")) stream.attr(tk::name("flush"))();
}

// A hook that the user's program put in sys.excepthook reports the user's uncaught exception,
// as under the interpreter; the engine's own printing is the default. A hook that fails is
// reported the way the interpreter reports it, followed by the original exception.
void print_user_traceback(py::object exc) {
    py::module_ sys = tk::module("sys");
    // As the interpreter says of a hook deleted from sys.
    if (!py::hasattr(sys, "excepthook")) vexil::terminal::print_error(py::str("sys.excepthook is missing"));
    py::object hook = py::getattr(sys, "excepthook", py::none());
    py::object standard = py::getattr(sys, "__excepthook__", py::none());
    if (hook.is_none() || hook.is(standard)) {
        print_default_user_traceback(exc);
        return;
    }
    try {
        hook(py::type::of(exc), exc, py::getattr(exc, "__traceback__", py::none()));
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_SystemExit)) throw;
        // The hook's error is reported as the interpreter sees it: with the hook's own frames,
        // and not as raised while handling the exception that the hook was given.
        py::object failure = e.value();
        if (!e.trace().is_none() && py::getattr(failure, "__traceback__", py::none()).is_none())
            PyException_SetTraceback(failure.ptr(), e.trace().ptr());
        if (py::getattr(failure, "__context__", py::none()).is(exc)) PyException_SetContext(failure.ptr(), nullptr);
        vexil::terminal::print_error(py::str("Error in sys.excepthook:"));
        print_engine_traceback(failure);
        vexil::terminal::print_error(py::str("\nOriginal exception was:"));
        print_engine_traceback(exc);
    }
}

// ---------------------------------------------------------------------------------------------
// UserCodeError

// The exception's text as the interpreter's report words it: a __str__ that fails is the user's
// fault to be shown, not the engine's.
py::str exception_text(py::handle exception) {
    try {
        return py::str(exception);
    } catch (py::error_already_set&) {
        return py::str("<exception str() failed>");
    }
}

// The interpreter fills a SyntaxError's `text` from the file on disk, whatever text it compiled.
// A file whose text the IDE sent (or a reload holds) was compiled from that text: its line is
// shown instead, the line the error's offset counts in.
void show_compiled_line(py::handle exception) {
    py::object file = py::getattr(exception, "filename", py::none());
    py::object lineno = py::getattr(exception, "lineno", py::none());
    if (!PyUnicode_Check(file.ptr()) || !PyLong_Check(lineno.ptr())) return;
    py::object text = vexil::path_map::stored_text(file);
    if (!PyUnicode_Check(text.ptr())) return;
    py::list lines = text.attr("splitlines")(true);
    long line = PyLong_AsLong(lineno.ptr());
    if (line == -1 && PyErr_Occurred()) PyErr_Clear();
    if (line < 1 || line > static_cast<long>(py::len(lines))) return;
    exception.attr("text") = lines[static_cast<std::size_t>(line - 1)];
}

void user_code_error_post_init(py::handle self) {
    self.attr(tk::name("line")) = -1;
    py::object exception = self.attr(tk::name("exception"));
    if (tk::is_instance(exception, PyExc_SyntaxError)) {
        show_compiled_line(exception);
        py::object lineno = py::getattr(exception, "lineno", py::none());
        if (!lineno.is_none() && tk::truthy(lineno)) self.attr(tk::name("line")) = lineno;
    } else if (!self.attr(tk::name("traceback")).is_none()) {
        py::object entry = vexil::traceback_utils::last_tb_for_file(self.attr(tk::name("traceback")), self.attr(tk::name("path")));
        self.attr(tk::name("traceback")) = entry;
        if (!entry.is_none()) self.attr(tk::name("line")) = entry.attr(tk::name("tb_lineno"));
    }
    // Joined as texts: a message may hold any text, a file name that is not UTF-8 among them.
    py::str name(py::type::of(exception).attr(tk::name("__name__")));
    self.attr(tk::name("message")) = name + py::str(": ") + exception_text(exception);
}

// ---------------------------------------------------------------------------------------------
// Guards

py::object no_enter(py::handle) { return py::none(); }

bool reloader_guard_exit(py::handle self, py::handle type, py::handle value, py::handle trace) {
    if (!is_subclass(type, PyExc_Exception)) return false;
    py::object on_error = self.attr(tk::name("on_error"));
    if (!on_error.is_none()) on_error(1);
    HandledException handled(value);
    if (report(value, tk::truthy(self.attr(tk::name("critical"))))) return false;
    return true;
}

bool defensive_guard_exit(py::handle self, py::handle type, py::handle value, py::handle trace) {
    if (!is_subclass(type, PyExc_Exception)) return false;
    py::object settings = get_settings();
    if (tk::truthy(settings.attr(tk::name("debug"))) || !settings.attr(tk::name("test_kind")).is_none()) return false;
    if (tk::truthy(self.attr(tk::name("log_error")))) {
        HandledException handled(value);
        logger().attr(tk::name("error"))("Error in defensive code", py::arg("exc_info") = true);
    }
    return true;
}

// A fault of the engine's own code around the program's (before its code began or after it
// ended): an error of a kind that tells a fault in code, which no frame of the program saw. The
// engine raises some errors there on purpose, as python would for the program's input (its
// file's text or bytes, its configuration, a module it names): those are of the kinds that
// tell bad input (ValueError, OSError, AttributeError, ImportError, SyntaxError) and stay the
// user's. Printed as the user's, a fault would be a traceback with no frames.
bool raised_by_the_engine(py::handle type, py::handle trace) {
    bool fault = is_subclass(type, PyExc_TypeError) || is_subclass(type, PyExc_NameError) ||
                 is_subclass(type, PyExc_AssertionError) || is_subclass(type, PyExc_SystemError) ||
                 is_subclass(type, PyExc_LookupError) ||
                 (is_subclass(type, PyExc_RuntimeError) && !is_subclass(type, PyExc_RecursionError));
    if (!fault) return false;
    if (trace.is_none()) return true;
    py::object frames = stack_summary_cls().attr(tk::name("extract"))(
        tk::module("traceback").attr(tk::name("walk_tb"))(trace), py::arg("lookup_lines") = false);
    for (auto fs : frames)
        if (is_user_frame(fs)) return false;
    return true;
}

bool user_code_guard_exit(py::handle self, py::handle type, py::handle value, py::handle trace) {
    if (type.is_none()) return false;
    if (is_subclass(type, PyExc_SystemExit)) exit_for_system_exit(value);
    if (tk::is_instance(value, g_user_code_error) || tk::is_instance(value, g_engine_error)) return false;
    // Passed on unchanged, as an EngineError is: the reloader guard around reports it as the
    // engine's.
    if (tk::truthy(self.attr(tk::name("wrap"))) && raised_by_the_engine(type, trace)) return false;
    if (!tk::truthy(self.attr(tk::name("wrap")))) {
        if (PyObject_SetAttrString(value.ptr(), kMarker, Py_True) < 0) PyErr_Clear();
        return false;
    }
    // Entered from C++ the exception may not be the handled one: make it so for the report and
    // for the chaining of the new exception.
    HandledException handled(value);
    py::object error = py::reinterpret_borrow<py::object>(g_user_code_error)(
        py::arg("exception") = value, py::arg("path") = self.attr(tk::name("path")),
        py::arg("traceback") = trace.is_none() ? py::object(py::none()) : py::reinterpret_borrow<py::object>(trace));
    logger().attr(tk::name("info"))("User Error");
    print_user_traceback(py::reinterpret_borrow<py::object>(value));
    // Raised while the user's exception is being handled, so it becomes the new one's context.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

// The user's configuration failed: tell the user; end the process when that is critical.
bool config_failed(py::handle self) {
    show_error_message("config_code_error");
    if (tk::truthy(self.attr(tk::name("critical")))) tk::exit_with_code(1);
    return true;
}

void config_code_guard_enter(py::handle self) {
    py::object path = constant("PROJECT_CONFIG_PATH");
    py::object inner = py::reinterpret_borrow<py::object>(g_user_code_guard)(path, true);
    self.attr(tk::name("_inner")) = inner;
    inner.attr(tk::name("__enter__"))();
}

bool config_code_guard_exit(py::handle self, py::handle type, py::handle value, py::handle trace) {
    py::object inner = self.attr(tk::name("_inner"));
    try {
        if (tk::truthy(inner.attr(tk::name("__exit__"))(type, value, trace))) return true;
    } catch (py::error_already_set& e) {
        if (tk::is_instance(e.value(), g_user_code_error)) return config_failed(self);
        throw;
    }
    if (!type.is_none() && tk::is_instance(value, g_user_code_error)) return config_failed(self);
    return false;
}

constexpr const char* kModuleName = "tessaly.vexil.errors";

}  // namespace

namespace vexil::errors {

py::object user_code_guard(py::handle path, bool wrap) {
    return tk::module_state(g_user_code_guard, kModuleName)(path, wrap);
}
py::object reloader_guard(bool critical) { return tk::module_state(g_reloader_guard, kModuleName)(critical); }
py::object defensive_guard() { return tk::module_state(g_defensive_guard, kModuleName)(); }
py::object config_code_guard(bool critical) { return tk::module_state(g_config_guard, kModuleName)(critical); }
py::object user_code_error() { return tk::module_state(g_user_code_error, kModuleName); }
py::object cannot_reload_error() { return tk::module_state(g_cannot_reload, kModuleName); }
py::object user_message_error() { return tk::module_state(g_user_message, kModuleName); }

void report_reloader_error(py::handle exception) {
    tk::module_state(g_logger, kModuleName);
    ::report_reloader_error(py::reinterpret_borrow<py::object>(exception), false);
}

void print_user_traceback(py::handle exception) {
    tk::module_state(g_user_frames, kModuleName);
    ::print_user_traceback(py::reinterpret_borrow<py::object>(exception));
}

}  // namespace vexil::errors

TESSALY_MODULE(errors) {
    g_logger = tk::keep(m.attr(tk::name("logger")));

    py::object engine_error = tk::make_exception(m, "EngineError", PyExc_Exception);
    g_engine_error = tk::keep(engine_error);

    tk::RecordBuilder cannot_reload(m, "CannotReloadError", py::make_tuple(engine_error));
    cannot_reload.field(tk::Field::required("reason", py::type::of(py::str(""))));
    g_cannot_reload = tk::keep(cannot_reload.finish());

    tk::RecordBuilder captured(m, "CapturedError", py::make_tuple(py::handle(PyExc_Exception)));
    captured.field(tk::Field::required("exception", py::reinterpret_borrow<py::object>(PyExc_BaseException)));
    captured.finish();

    tk::RecordBuilder user_code(m, "UserCodeError", py::make_tuple(py::handle(PyExc_BaseException)));
    user_code.field(tk::Field::required("exception", py::reinterpret_borrow<py::object>(PyExc_BaseException)));
    user_code.field(tk::Field::required("path"));
    user_code.field(tk::Field::with_default("traceback", py::none()));
    user_code.field(tk::Field::with_default("line", py::int_(-1), py::type::of(py::int_(0))).no_init());
    user_code.field(tk::Field::with_default("message", py::str(""), py::type::of(py::str(""))).no_init());
    user_code.post_init(&user_code_error_post_init);
    g_user_code_error = tk::keep(user_code.finish());

    tk::RecordBuilder user_message(m, "UserMessageError", py::make_tuple(py::handle(PyExc_Exception)));
    user_message.field(tk::Field::required("message", py::type::of(py::str(""))));
    g_user_message = tk::keep(user_message.finish());

    m.attr(tk::name("USER_ERROR_MARKER")) = py::str(kMarker);

    tk::ClassBuilder reloader(m, "reloader_guard");
    reloader.doc("Logs and swallows an ordinary exception of the engine; critical ones end the process.");
    reloader.def(
        "__init__",
        [](py::handle self, py::object critical, py::object on_error) {
            self.attr(tk::name("critical")) = critical;
            self.attr(tk::name("on_error")) = on_error;
        },
        py::arg("critical") = false, py::arg("on_error") = py::none());
    reloader.def("__enter__", &no_enter);
    reloader.def("__exit__", &reloader_guard_exit);
    g_reloader_guard = tk::keep(reloader.finish());

    tk::ClassBuilder defensive(m, "defensive_guard");
    defensive.doc("Logs and swallows an ordinary exception, except in debug and test runs.");
    defensive.def(
        "__init__", [](py::handle self, py::object log_error) { self.attr(tk::name("log_error")) = log_error; },
        py::arg("log_error") = true);
    defensive.def("__enter__", &no_enter);
    defensive.def("__exit__", &defensive_guard_exit);
    g_defensive_guard = tk::keep(defensive.finish());

    tk::ClassBuilder user_guard(m, "user_code_guard");
    user_guard.doc("Wraps an exception of user code in a UserCodeError, or marks it; SystemExit ends the process.");
    user_guard.def(
        "__init__",
        [](py::handle self, py::object path, py::object wrap) {
            self.attr(tk::name("path")) = path;
            self.attr(tk::name("wrap")) = wrap;
        },
        py::arg("path"), py::arg("wrap") = true);
    user_guard.def("__enter__", &no_enter);
    user_guard.def("__exit__", &user_code_guard_exit);
    g_user_code_guard = tk::keep(user_guard.finish());

    tk::ClassBuilder config_guard(m, "config_code_guard");
    config_guard.doc("Runs the user's configuration code; a failure is shown and, when critical, ends the process.");
    config_guard.def(
        "__init__", [](py::handle self, py::object critical) { self.attr(tk::name("critical")) = critical; },
        py::arg("critical"));
    config_guard.def("__enter__", [](py::handle self) {
        config_code_guard_enter(self);
        return py::none();
    });
    config_guard.def("__exit__", &config_code_guard_exit);
    g_config_guard = tk::keep(config_guard.finish());

    m.def("report_reloader_error", &report_reloader_error, py::arg("exception"), py::arg("critical") = false);
    m.def("print_user_traceback", &print_user_traceback, py::arg("exception"));

    g_user_frames = tk::keep(py::cpp_function(&user_frames, py::name(kExtractName), py::arg("frame_gen"),
                                              py::arg("limit") = py::none(), py::arg("lookup_lines") = true,
                                              py::arg("capture_locals") = false));

    py::list all;
    for (const char* name : {"CannotReloadError", "UserMessageError", "reloader_guard", "UserCodeError",
                             "user_code_guard", "defensive_guard"})
        all.append(name);
    m.attr(tk::name("__all__")) = all;
}
