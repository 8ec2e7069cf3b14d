// The one module that knows pydevd's names. The debugger back end comes in more than one form
// (its methods' parameters, its file-name helpers, its breakpoint constructor and command text
// differ between releases); every engine module reaches pydevd through these functions, which
// look at the loaded pydevd once per debugger object and answer in the form it has.
//
// Nothing here imports pydevd into a process that has not loaded it: a run without a debugger
// loads none of its modules. A point that the loaded pydevd lacks is logged once at WARNING
// with the feature it turns off, and the caller skips that feature.
#include "common/calls.h"
#include "common/module_macros.h"
#include "common/modules.h"
#include "common/toolkit.h"
#include "common/py.h"
#include "vexil/utils/misc.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace py = pybind11;
namespace pd = vexil::pydevd;

namespace {

constexpr const char* kModuleName = "tessaly.vexil.utils.pydevd_adapter";
constexpr const char* kThreadId = "__pydevd_id__";
constexpr long kSuspendedState = 2;  // additional_info.pydev_state of a suspended thread
constexpr long kThreadSuspendCommand = 105;  // the debugger's command id of a suspension

// State: immortal (tk::keep). The form is worked out for one debugger object at a time; a new
// debugger object (a second settrace, a fork) is looked at anew. `g_form_of` keeps that object
// alive, which the debugger is anyway (pydevd keeps it for the process).
struct State {
    py::handle form_of;    // the debugger whose form `form` describes
    pd::Form form;
    py::handle warned;     // set of feature names already warned about
    py::handle getter;     // the debugger getter last seen on pydevd
    py::handle holder;     // its holder class when the getter is pydevd's own, else empty
};
State g;

// A module when the process has loaded it, else None. The interpreter's own module table (what
// sys.modules is) is read: the debugger is asked for on every call of an instrumented function.
py::object loaded(const char* name) {
    PyObject* found = PyDict_GetItemWithError(PyImport_GetModuleDict(), tk::name(name).ptr());
    if (!found && PyErr_Occurred()) throw py::error_already_set();
    return found ? py::reinterpret_borrow<py::object>(found) : py::object(py::none());
}

// A module of pydevd's bundle, imported when pydevd itself is loaded (its bundle then is too,
// or loads as pydevd would load it); None otherwise, or when the import fails.
py::object bundle_module(const char* name) {
    if (pd::pydevd_module().is_none()) return py::none();
    py::object m = loaded(name);
    if (!m.is_none()) return m;
    try {
        return tk::module(name);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        return py::none();
    }
}

// The names of a Python function's positional parameters, or an empty tuple for anything else.
py::tuple parameter_names(py::handle function) {
    py::object f = py::reinterpret_borrow<py::object>(function);
    if (py::hasattr(f, "__func__")) f = f.attr("__func__");
    if (!py::hasattr(f, "__code__")) return py::tuple();
    py::object code = f.attr("__code__");
    long count = code.attr("co_argcount").cast<long>();
    py::tuple names = code.attr("co_varnames");
    return names[py::slice(0, count, 1)];
}

bool has_parameter(py::handle function, const char* name) {
    for (py::handle p : parameter_names(function))
        if (tk::text_view(p) == name) return true;
    return false;
}

// The first positional parameter after self, or "".
std::string first_parameter(py::handle function) {
    py::tuple names = parameter_names(function);
    for (py::handle p : names) {
        std::string_view n = tk::text_view(p);
        if (n != "self") return std::string(n);
    }
    return {};
}

pd::Form examine(py::handle debugger) {
    pd::Form f;
    py::object factory = bundle_module("_pydevd_bundle.pydevd_net_command_factory_xml");
    if (!factory.is_none() && py::hasattr(factory, "NetCommandFactory")) {
        py::object stack = py::getattr(factory.attr("NetCommandFactory"), "make_thread_stack_str", py::none());
        if (!stack.is_none()) {
            f.stack_text = has_parameter(stack, "frames_list") ? pd::StackText::frames_list : pd::StackText::frame;
        }
    }
    py::object files = bundle_module("pydevd_file_utils");
    if (!files.is_none()) {
        if (py::hasattr(files, "map_file_to_client")) f.file_to_client = pd::FileToClient::map;
        else if (py::hasattr(files, "norm_file_to_client")) f.file_to_client = pd::FileToClient::norm;
    }
    py::object breakpoints = bundle_module("_pydevd_bundle.pydevd_breakpoints");
    if (!breakpoints.is_none() && py::hasattr(breakpoints, "LineBreakpoint")) {
        f.line_breakpoint = true;
        f.breakpoint_id_first = first_parameter(breakpoints.attr("LineBreakpoint").attr("__init__")) == "breakpoint_id";
    }
    py::object wait = py::getattr(debugger, "do_wait_suspend", py::none());
    f.wait_suspend_message = !wait.is_none() && has_parameter(wait, "send_suspend_message");
    if (py::hasattr(debugger, "_clear_skip_caches")) f.clear_skip_caches = "_clear_skip_caches";
    else if (py::hasattr(debugger, "clear_skip_caches")) f.clear_skip_caches = "clear_skip_caches";
    return f;
}

}  // namespace

py::object pd::pydevd_module() { return loaded("pydevd"); }

// pydevd's getter is a Python function: each call of it is a call event for the debugger's own
// tracer, and the frame contexts ask for the debugger on every call of an instrumented function.
// When the getter is pydevd's own (it reads one attribute of a holder class in its globals),
// that attribute is read here instead; any other getter (a stand-in) is called.
py::object pd::global_debugger() {
    py::object pydevd = pydevd_module();
    if (pydevd.is_none()) return py::none();
    static const py::handle getter_name = tk::intern("get_global_debugger");
    py::object get;
    if (PyModule_CheckExact(pydevd.ptr())) {  // its namespace read at once, where the generic road asks its type first
        PyObject* found = PyDict_GetItemWithError(PyModule_GetDict(pydevd.ptr()), getter_name.ptr());
        if (!found && PyErr_Occurred()) throw py::error_already_set();
        get = found ? py::reinterpret_borrow<py::object>(found) : py::object(py::none());
    } else {
        get = tk::get_attr_or(pydevd.ptr(), getter_name, Py_None);
    }
    if (get.is_none()) return py::none();
    if (g.getter.ptr() != get.ptr()) {
        g.getter = tk::keep(get);
        g.holder = py::handle();
        py::object globals = py::getattr(get, "__globals__", py::none());
        if (PyDict_Check(globals.ptr())) {
            PyObject* holder = PyDict_GetItemString(globals.ptr(), "GlobalDebuggerHolder");
            if (holder && py::hasattr(holder, "global_dbg")) g.holder = tk::keep(py::reinterpret_borrow<py::object>(holder));
        }
    }
    static const py::handle holder_attribute = tk::intern("global_dbg");
    if (g.holder) return tk::get_attr(g.holder.ptr(), holder_attribute);
    return get();
}

const pd::Form& pd::form(py::handle debugger) {
    if (!g.form_of || g.form_of.ptr() != debugger.ptr()) {
        g.form = examine(debugger);
        g.form_of = tk::keep(py::reinterpret_borrow<py::object>(debugger));
    }
    return g.form;
}

bool pd::warn_missing(const char* feature, const char* point) {
    if (!g.warned) g.warned = tk::keep(py::set());
    py::set warned = py::reinterpret_borrow<py::set>(g.warned);
    py::str key(feature);
    if (warned.contains(key)) return false;
    warned.add(key);
    py::str text = py::str("The debugger has no {}: {} is off").format(point, feature);
    tk::logger_named(py::str(kModuleName)).attr("warning")(text);
    return true;
}

py::object pd::bundle(const char* name) { return bundle_module(name); }

py::object pd::breakpoint_table(py::handle debugger) {
    py::object table = py::getattr(debugger, "breakpoints", py::none());
    if (table.is_none()) return py::dict();
    return table;
}

namespace {

std::uint64_t version_of(PyObject* dict) { return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag; }

// The global debugger's breakpoint table as last found, with the namespaces it was found through:
// sys.modules (pydevd's module), pydevd's namespace (its getter), the holder class's namespace
// (the debugger) and the debugger's own (its table). A dictionary's version tag changes with
// every change of its entries, so while the four tags are those seen then, the same look-ups
// would find the same table: it is taken as it is. Made once, never destroyed (it holds objects).
struct TableMemo {
    bool valid = false;
    std::uint64_t modules = 0, names = 0, holder = 0, own = 0;
    py::object pydevd, holder_class, debugger, table;  // kept: the addresses below stay theirs
    PyObject* own_dict = nullptr;                       // the debugger's instance dictionary
};

TableMemo& table_memo() {
    static TableMemo* memo = new TableMemo();
    return *memo;
}

const py::handle& table_name() {
    static const py::handle name = tk::intern("breakpoints");
    return name;
}

bool memo_holds(const TableMemo& m) {
    if (!m.valid || version_of(PyImport_GetModuleDict()) != m.modules) return false;
    if (version_of(PyModule_GetDict(m.pydevd.ptr())) != m.names) return false;
    if (version_of(reinterpret_cast<PyTypeObject*>(m.holder_class.ptr())->tp_dict) != m.holder) return false;
    PyObject** slot = _PyObject_GetDictPtr(m.debugger.ptr());
    return slot && *slot == m.own_dict && version_of(m.own_dict) == m.own;
}

// Whether each step of the look-up reads a namespace whose version tag tells its changes: pydevd
// a plain module whose getter is its own over the holder class, the debugger read from that
// class's own namespace, the table from the debugger's instance dictionary (no class attribute
// of that name, a property say, in between).
void remember(TableMemo& m, const py::object& debugger, const py::object& table) {
    m.valid = false;
    static const py::handle getter_name = tk::intern("get_global_debugger"), holder_attribute = tk::intern("global_dbg");
    py::object pydevd = loaded("pydevd");
    if (!PyModule_CheckExact(pydevd.ptr()) || !g.holder || !PyType_Check(g.holder.ptr())) return;
    if (PyDict_GetItemWithError(PyModule_GetDict(pydevd.ptr()), getter_name.ptr()) != g.getter.ptr()) return;
    PyObject* holder_dict = reinterpret_cast<PyTypeObject*>(g.holder.ptr())->tp_dict;
    if (!holder_dict || PyDict_GetItemWithError(holder_dict, holder_attribute.ptr()) != debugger.ptr()) return;
    if (_PyType_Lookup(Py_TYPE(debugger.ptr()), table_name().ptr())) return;
    PyObject** slot = _PyObject_GetDictPtr(debugger.ptr());
    if (!slot || !*slot || PyDict_GetItemWithError(*slot, table_name().ptr()) != table.ptr()) return;
    if (PyErr_Occurred()) throw py::error_already_set();
    m.pydevd = pydevd;
    m.holder_class = py::reinterpret_borrow<py::object>(g.holder);
    m.debugger = debugger;
    m.table = table;
    m.own_dict = *slot;
    m.modules = version_of(PyImport_GetModuleDict());
    m.names = version_of(PyModule_GetDict(pydevd.ptr()));
    m.holder = version_of(holder_dict);
    m.own = version_of(*slot);
    m.valid = true;
}

}  // namespace

py::object pd::global_breakpoint_table() {
    TableMemo& m = table_memo();
    if (memo_holds(m)) return m.table;
    py::object debugger = global_debugger();
    if (debugger.is_none()) {
        m.valid = false;
        return py::none();
    }
    py::object table = tk::get_attr_or(debugger.ptr(), table_name(), Py_None);
    remember(m, debugger, table);
    if (PyErr_Occurred()) throw py::error_already_set();
    return table;
}

bool pd::line_breakpoint_in(py::handle debugger, py::handle file, long first, long last, py::handle func_name) {
    return line_breakpoint_in_table(tk::get_attr_or(debugger.ptr(), table_name(), Py_None), file, first, last, func_name);
}

bool pd::line_breakpoint_in_table(py::handle table_found, py::handle file, long first, long last, py::handle func_name) {
    static const py::handle func_attribute = tk::intern("func_name");
    if (table_found.is_none()) return false;
    py::object table = py::reinterpret_borrow<py::object>(table_found);
    if (!PyDict_Check(table.ptr())) table = py::dict(table);
    PyObject* lines = PyDict_GetItemWithError(table.ptr(), file.ptr());
    if (!lines) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
    }
    if (!PyDict_Check(lines)) return false;
    py::object by_line = py::reinterpret_borrow<py::object>(lines);  // kept while its entries are read
    PyObject *line, *bp;
    Py_ssize_t at = 0;
    while (PyDict_Next(by_line.ptr(), &at, &line, &bp)) {
        long n = PyLong_AsLong(line);
        if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (n < first || n > last) continue;
        py::object name = tk::get_attr_or(bp, func_attribute, Py_None);
        int same = PyObject_RichCompareBool(name.ptr(), func_name.ptr(), Py_EQ);
        if (same < 0) throw py::error_already_set();
        if (same) return true;
    }
    return false;
}

bool pd::breakpoints_by_id(py::handle debugger) {
    return tk::truthy(py::getattr(debugger, "_set_breakpoints_with_id", py::bool_(false)));
}

void pd::send_command(py::handle debugger, long cmd_id, long seq, py::handle text) {
    py::object module = bundle_module("_pydevd_bundle.pydevd_process_net_command");
    if (module.is_none()) tk::raise_py(PyExc_RuntimeError, "the debugger's command processor cannot be loaded");
    module.attr("process_net_command")(py::arg("py_db") = debugger, py::arg("cmd_id") = cmd_id,
                                       py::arg("seq") = seq, py::arg("text") = text);
}

py::object pd::encode_field(py::handle value) {
    if (value.is_none()) return py::str("None");
    py::str text = py::str(value);
    std::string out;
    for (char c : std::string(text)) {
        if (c == '\n') out += "@_@NEW_LINE_CHAR@_@";
        else if (c == '\t') out += "@_@TAB_CHAR@_@";
        else if (c == '\r') return py::none();  // no escape exists for it: the caller refuses the value
        else out += c;
    }
    return py::str(out);
}

py::object pd::file_to_client(py::handle debugger, py::handle path) {
    const Form& f = form(debugger);
    py::object files = bundle_module("pydevd_file_utils");
    switch (f.file_to_client) {
        case FileToClient::map: return py::tuple(files.attr("map_file_to_client")(path))[0];
        case FileToClient::norm: return files.attr("norm_file_to_client")(path);
        case FileToClient::none: break;
    }
    warn_missing("mapping of file names to the IDE's", "map_file_to_client or norm_file_to_client");
    return py::reinterpret_borrow<py::object>(path);
}

void pd::clear_skip_caches(py::handle debugger) {
    const Form& f = form(debugger);
    if (!f.clear_skip_caches) {
        warn_missing("clearing the debugger's skip caches", "_clear_skip_caches");
        return;
    }
    py::reinterpret_borrow<py::object>(debugger).attr(f.clear_skip_caches)();
}

namespace {
// The tracer pydevd made for a thread at its first traced call (its additional info's
// thread_tracer), or None while the thread has none of this debugger's.
py::object own_thread_tracer(py::handle debugger, py::handle thread) {
    py::object info = py::getattr(thread, "additional_info", py::none());
    if (info.is_none()) return py::none();
    py::object tracer = py::getattr(info, "thread_tracer", py::none());
    if (tracer.is_none()) return tracer;
    py::object args = py::getattr(tracer, "_args", py::none());
    if (!PyTuple_Check(args.ptr()) || PyTuple_GET_SIZE(args.ptr()) == 0) {
        pd::warn_missing("tracing a frame with its thread's own tracer", "ThreadTracer._args");
        return py::none();
    }
    if (PyTuple_GET_ITEM(args.ptr(), 0) != debugger.ptr()) return py::none();
    return tracer;
}
}  // namespace

// pydevd's own walk (set_trace_for_frame_and_parents) gives each frame the debugger's global
// dispatch, which at the frame's next event looks for the thread's entry frame; under the engine
// that search ends at the start's bottom frame, and pydevd makes and keeps a new top-level
// tracer for it every time. The thread's own tracer is what that dispatch hands the frame in the
// end, so frames get it directly; the global dispatch is used only until the thread has one
// (its first traced event makes it, once per thread). The walk passes over the debugger's own
// files as pydevd's does.
void pd::trace_frame_and_callers(py::handle debugger, py::handle frame, py::handle thread) {
    py::object dbg = py::reinterpret_borrow<py::object>(debugger);
    py::object tracer = own_thread_tracer(debugger, thread);
    if (tracer.is_none()) {
        dbg.attr("set_trace_for_frame_and_parents")(frame);
        return;
    }
    py::object file_type = dbg.attr("get_file_type");
    py::str f_trace("f_trace");
    try {
        for (py::object f = py::reinterpret_borrow<py::object>(frame); !f.is_none(); f = f.attr("f_back")) {
            if (!file_type(f).is_none()) continue;
            if (f.attr(f_trace).ptr() != tracer.ptr()) f.attr(f_trace) = tracer;
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_RuntimeError)) throw;  // pydevd's walk refuses frames the engine made, as below
    }
}

// set_suspend, then the wait: the thread stops at `frame` as at a breakpoint's line, and the IDE
// is told (a release whose wait has no switch for the message always sends it).
void pd::stop_at_line(py::handle debugger, py::handle thread, py::handle frame, long stop_reason) {
    py::object dbg = py::reinterpret_borrow<py::object>(debugger);
    dbg.attr("set_suspend")(thread, stop_reason);
    py::object wait = dbg.attr("do_wait_suspend");
    py::tuple args = py::make_tuple(thread, frame, py::str("line"), py::none());
    py::dict kwargs;
    if (form(debugger).wait_suspend_message) kwargs["send_suspend_message"] = true;
    py::object done = py::reinterpret_steal<py::object>(tk::call_parking(wait.ptr(), args.ptr(), kwargs.ptr()));
    if (!done) throw py::error_already_set();
}

// The frames of the thread's current suspension are the ones pydevd tracked for it when it
// stopped; the message is the one that stop made, sent now.
bool pd::announce_suspension(py::handle debugger, py::handle thread) {
    py::object id = thread_id(thread);
    if (id.is_none() || !is_suspended(thread)) return false;
    py::object dbg = py::reinterpret_borrow<py::object>(debugger);
    py::object tracker = dbg.attr("suspended_frames_manager").attr("get_frame_tracker")(id);
    if (tracker.is_none() || tracker.attr("get_frames_list")(id).is_none()) return false;
    py::object reason = py::getattr(thread, "stop_reason", py::int_(kThreadSuspendCommand));
    dbg.attr("writer").attr("add_command")(
        tracker.attr("create_thread_suspend_command")(id, reason, py::none(), py::str("trace")));
    return true;
}

// The skip caches are keyed by a code object, a (first line, name, file) triple, or a pair of
// either with a line or a tag; an entry belongs to the file whose name its code or triple holds.
namespace {
bool key_of_file(py::handle key, const py::object& file) {
    if (py::hasattr(key, "co_filename")) return py::object(key.attr("co_filename")).equal(file);
    if (!PyTuple_Check(key.ptr())) return false;
    py::tuple t = py::reinterpret_borrow<py::tuple>(key);
    if (t.size() == 3 && PyUnicode_Check(t[2].ptr())) return py::object(t[2]).equal(file);
    if (t.size() == 2) return key_of_file(t[0], file);
    return false;
}

void forget_in(py::handle cache, const py::object& file) {
    if (!PyDict_Check(cache.ptr())) return;
    py::dict d = py::reinterpret_borrow<py::dict>(cache);
    py::list doomed;
    for (auto item : py::list(d.attr("keys")()))
        if (key_of_file(item, file)) doomed.append(item);
    for (py::handle key : doomed)
        if (PyDict_DelItem(d.ptr(), key.ptr()) != 0) PyErr_Clear();  // taken meanwhile by pydevd's own thread
}

// One of pydevd's skip caches (None when pydevd is not loaded or has no such cache): pydevd's
// module re-exports the tracer's own dictionaries.
py::object skip_cache(const char* cache) {
    py::object pydevd = pd::pydevd_module();
    if (pydevd.is_none()) return py::none();
    py::object c = py::getattr(pydevd, cache, py::none());
    if (c.is_none()) {
        py::object regular = bundle_module("_pydevd_bundle.pydevd_trace_dispatch_regular");
        if (!regular.is_none()) c = py::getattr(regular, cache, py::none());
    }
    return c;
}

py::object required_bundle(const char* name) {
    py::object m = bundle_module(name);
    if (m.is_none()) tk::raise_py(PyExc_ImportError, "the debugger (pydevd) is not loaded");
    return m;
}
}  // namespace

void pd::forget_file_caches(py::handle file) {
    for (const char* cache : {"global_cache_frame_skips", "global_cache_skips"}) {
        py::object c = skip_cache(cache);
        if (!c.is_none()) forget_in(c, py::reinterpret_borrow<py::object>(file));
    }
}

void pd::dont_trace(py::handle base_names) {
    py::object table = required_bundle("_pydevd_bundle.pydevd_dont_trace_files").attr("DONT_TRACE");
    for (py::handle name : base_names) table[name] = py::int_(2);
}

void pd::mark_has_breakpoints(py::handle first_line, py::handle name, py::handle file, py::handle code) {
    py::object cache = skip_cache("global_cache_frame_skips");
    if (cache.is_none()) {
        if (pydevd_module().is_none()) tk::raise_py(PyExc_ImportError, "the debugger (pydevd) is not loaded");
        warn_missing("marking a restarted frame's breakpoints", "global_cache_frame_skips");
        return;
    }
    cache[py::make_tuple(first_line, name, file)] = py::int_(1);
    if (!code.is_none()) cache[code] = py::int_(1);
}

py::object pd::attach(py::handle host, py::handle port) {
    py::object pydevd = tk::module("pydevd");
    pydevd.attr("settrace")(py::arg("host") = host, py::arg("port") = port, py::arg("suspend") = false);
    py::object debugger = pydevd.attr("get_global_debugger")();
    debugger.attr("prepare_to_run")();
    debugger.attr("_set_breakpoints_with_id") = false;
    return debugger;
}

bool pd::uses_compiled_tracer() {
    py::object pydevd = pydevd_module();
    return !pydevd.is_none() && tk::truthy(py::getattr(pydevd, "USING_CYTHON", py::bool_(false)));
}

py::object pd::thread_id(py::handle thread) { return py::getattr(thread, kThreadId, py::none()); }

bool pd::is_suspended(py::handle thread) {
    py::object info = py::getattr(thread, "additional_info", py::none());
    if (info.is_none()) return false;
    return py::object(info.attr("pydev_state")).equal(py::int_(kSuspendedState));  // a record without a state is pydevd's fault
}

py::object pd::tracing_holder() {
    py::object tracing = loaded("pydevd_tracing");
    if (tracing.is_none() || !py::hasattr(tracing, "TracingFunctionHolder")) return py::object();
    return tracing.attr("TracingFunctionHolder");
}

py::object pd::thread_trace_function(py::handle debugger) {
    if (debugger.is_none()) return py::none();
    py::object get = py::getattr(debugger, "get_thread_local_trace_func", py::none());
    if (get.is_none()) {
        warn_missing("tracing of threads other than the first in fast debug", "get_thread_local_trace_func");
        return py::none();
    }
    return get();
}

py::object pd::make_line_breakpoint(py::handle debugger, py::handle breakpoint_id, py::handle line, py::handle condition,
                                    py::handle func_name, py::handle expression, py::handle suspend_policy,
                                    py::handle hit_condition, py::handle is_logpoint) {
    const Form& f = form(debugger);
    if (!f.line_breakpoint) tk::raise_py(PyExc_RuntimeError, "the debugger has no LineBreakpoint");
    py::object cls = bundle_module("_pydevd_bundle.pydevd_breakpoints").attr("LineBreakpoint");
    if (f.breakpoint_id_first)
        return cls(breakpoint_id, line, condition, func_name, expression, suspend_policy,
                   py::arg("hit_condition") = hit_condition, py::arg("is_logpoint") = is_logpoint);
    return cls(line, condition, func_name, expression, suspend_policy, py::arg("hit_condition") = hit_condition,
               py::arg("is_logpoint") = is_logpoint);
}

// The start-up preparation (the command line runs it before the program, when pydevd or its
// monkey-patching module is loaded): an ImportError ends a step quietly, since the bundle's
// layout differs between versions.
namespace {
template <class F>
void ignoring_import_error(F&& body) {
    try {
        body();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
    }
}

void ignore_message(py::object) {}
}  // namespace

py::object pd::import_pydevd() {
    py::object out = py::none();
    ignoring_import_error([&] { out = tk::module("pydevd"); });
    return out;
}

// The compiled speed-ups ignore patches made from Python: they are turned off before pydevd
// loads them, and the monkey module's once-only error log is silenced.
void pd::prepare_monkey() {
    ignoring_import_error([] {
        py::object monkey = tk::module("_pydev_bundle.pydev_monkey");
        tk::module("os").attr("environ")["PYDEVD_USE_CYTHON"] = "NO";
        monkey.attr("log_error_once") = py::cpp_function(&ignore_message, py::name("log_error_once"), py::arg("message"));
    });
}

// Two tracing entry points raise RuntimeError for frames the engine made; the wrappers (each
// owning the original it wraps) swallow that one error.
void pd::guard_tracing_entry_points() {
    ignoring_import_error([] {
        py::object pydevd = tk::module("pydevd");
        py::object regular = tk::module("_pydevd_bundle.pydevd_trace_dispatch_regular");
        py::object pydb = pydevd.attr("PyDB");
        py::object set_trace = pydb.attr("set_trace_for_frame_and_parents");
        py::object fix_top = regular.attr("fix_top_level_trace_and_get_trace_func");

        auto safe_set_trace = [set_trace](py::object self, py::args args, py::kwargs kwargs) {
            try {
                set_trace(self, *args, **kwargs);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_RuntimeError)) throw;
            }
        };
        auto safe_fix_top = [fix_top](py::args args, py::kwargs kwargs) -> py::object {
            try {
                return fix_top(*args, **kwargs);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_RuntimeError)) throw;
                return py::make_tuple(py::none(), py::none());
            }
        };
        pydb.attr("set_trace_for_frame_and_parents") = tk::method("safe_set_trace_for_frame_and_parents", safe_set_trace);
        regular.attr("fix_top_level_trace_and_get_trace_func") =
            py::cpp_function(safe_fix_top, py::name("safe_fix_top_level_trace_and_get_trace_func"));
    });
}

TESSALY_MODULE(utils_pydevd_adapter) {
    m.def("global_debugger", &pd::global_debugger);
    m.def("breakpoints_by_id", [](py::object debugger) { return pd::breakpoints_by_id(debugger); }, py::arg("debugger"));
    m.def("forget_file_caches", [](py::object file) { pd::forget_file_caches(file); }, py::arg("file"));
    m.def("form", [](py::object debugger) {
        const pd::Form& f = pd::form(debugger);
        py::dict d;
        d["stack_text"] = f.stack_text == pd::StackText::frames_list ? "frames_list"
                          : f.stack_text == pd::StackText::frame     ? "frame"
                                                                     : "none";
        d["file_to_client"] = f.file_to_client == pd::FileToClient::map ? "map"
                              : f.file_to_client == pd::FileToClient::norm ? "norm"
                                                                           : "none";
        d["breakpoint_id_first"] = f.breakpoint_id_first;
        d["wait_suspend_message"] = f.wait_suspend_message;
        d["clear_skip_caches"] = f.clear_skip_caches ? py::object(py::str(f.clear_skip_caches)) : py::object(py::none());
        return d;
    }, py::arg("debugger"));
}
