// The Core: the engine's central object. One exists per process, created by the engine process
// just before the user's program runs. Its construction creates the engine's services in a fixed
// order (the kind index and the patcher, which only a reload needs, when first read), installs
// the signal handlers and the fork hook, starts the IDE connection and the import watcher, and
// installs the Core on the injected-names holder; `start` watches files and
// runs the program as __main__. The file-change callbacks and the reload road are in
// reload_road.cpp.
//
// Lifetime: the Core holds the engine's one reference to each service, and the Core itself is
// held by the holder `__qz__` for the rest of the process; nothing is freed.
#include "common/module_macros.h"
#include "common/modules.h"
#include "common/py.h"
#include "common/toolkit.h"
#include "common/untraced.h"
#include "vexil/core/core.h"
#include "vexil/core/reload_road.h"
#include "vexil/core/interrupt_note.h"
#include "vexil/core/signal_end.h"
#include "vexil/utils/misc.h"
#include "vexil/__version__.h"
#include "vexil/errors.h"
#include "vexil/report_sanitizer.h"
#include "vexil/constants.h"
#include "vexil/testing.h"
#include "vexil/core_access.h"
#include "vexil/stub.h"
#include "vexil/injected_names.h"
#include "vexil/support/support.h"
#include "vexil/symbols/symbols.h"
#include "vexil/source_analysis/source_analysis.h"
#include "vexil/public.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include <string>
#include <string_view>
#include <vector>

namespace py = pybind11;

namespace {

py::object env() { return tk::module("tessaly.lib.environ").attr("env"); }
py::object settings() { return tk::module("tessaly.vexil.settings").attr("get_settings")(); }
py::object stub() { return vexil::stub::stub_class()(); }
py::object logger() { return tk::module("tessaly.vexil.core").attr("logger"); }

// Whether a module of this library's package is one of this build: the rows of the library's
// table are all its modules, so one that is none of them is absent without a search of the
// import system for it (each failed search costs a walk of the package folder and an error).
// A module put in sys.modules under that name counts, as an import would find it there.
bool in_this_build(const char* dotted) {
    static const std::string prefix = "tessaly.vexil.";
    std::string name = dotted;
    if (name.compare(0, prefix.size(), prefix) != 0) return true;  // not this library's: ask the import
    if (py::reinterpret_steal<py::object>(PyImport_GetModule(py::str(dotted).ptr()))) return true;
    if (PyErr_Occurred()) throw py::error_already_set();
    const tk::ModuleRow* rows = tk::library_rows();
    for (std::size_t i = 0; i < tk::library_row_count(); ++i)
        if (name.compare(prefix.size(), std::string::npos, rows[i].name) == 0) return true;
    return false;
}

// A class of a service package, or none when this build has no such package.
py::object service_class(const char* module, const char* name) {
    if (!in_this_build(module)) return py::none();
    py::object found = tk::optional_module(module);
    return found.is_none() ? found : py::getattr(found, name, py::none());
}

// ---------------------------------------------------------------------------------------------
// Construction

// The debugger of a run under the developer's stub-debugger switch: a debugger without
// breakpoints, stepping or suspensions. It counts as enabled only when this build has the frame
// machinery (the frame update planner, the frame manager and the frame injector): the engine
// then instruments user code as under a real debugger; without it, the run goes on as without a
// debugger.
py::object stub_debugger(bool enabled) {
    py::object debugger = stub();
    auto set = [&](const char* name, py::handle value) {
        if (PyObject_GenericSetAttr(debugger.ptr(), py::str(name).ptr(), value.ptr()) < 0) throw py::error_already_set();
    };
    set("enabled", py::bool_(enabled));
    py::object never = py::cpp_function([](py::object, py::object, py::object, py::object) { return false; },
                                        py::name("breakpoints_in_file"), py::arg("file"), py::arg("first_line"),
                                        py::arg("last_line"), py::arg("func_name"));
    set("breakpoints_in_file", never);
    // The frame guard asks no breakpoint of a debugger that says it holds none.
    set("holds_no_breakpoints", py::bool_(true));
    set("suspended_frames", py::dict());
    return debugger;
}

bool stub_debugger_asked() {
    py::object stub_switch = settings().attr("stub_debugger");
    return !stub_switch.is_none() && tk::truthy(stub_switch);
}

bool frame_machinery_present() {
    if (service_class("tessaly.vexil.frames.frame_update_planner", "FrameUpdatePlanner").is_none()) return false;
    if (service_class("tessaly.vexil.frames.frame_manager", "FrameManager").is_none()) return false;
    return !tk::optional_module("tessaly.fast.frame_injector").is_none();
}

void set_up_frame_contexts(py::object self) {
    py::object planner = service_class("tessaly.vexil.frames.frame_update_planner", "FrameUpdatePlanner");
    py::object frame_manager = self.attr("frame_manager");
    // no debugger drives the process: user code runs without frame contexts
    if (!(self.attr("debugger").attr("enabled").ptr() == Py_True)) return;
    if (planner.is_none() || frame_manager.is_none()) return;
    self.attr("frame_contexts") = planner(self, py::arg("frame_manager") = frame_manager,
                                          py::arg("debugger") = self.attr("debugger"));
}

void set_up_import_watcher(py::object self) {
    py::object switch_value = settings().attr("import_watcher");
    if ((PyBool_Check(switch_value.ptr()) && switch_value.ptr() == Py_False) || tk::truthy(env().attr("sub_process"))) {
        self.attr("import_watcher") = stub();
        return;
    }
    self.attr("import_watcher") = tk::module("tessaly.vexil.core.import_watcher")
                                      .attr("ImportWatcher")(py::arg("ide") = self.attr("ide"),
                                                             py::arg("report") = self.attr("report_watched_files"),
                                                             py::arg("root") = self.attr("root"),
                                                             py::arg("prepare") = self.attr("prepare_reloads"));
}

// The product home folder, made with its parents. A home that cannot hold it (a service account,
// HOME=/nonexistent, a read-only home) is no reason to stop the user's program: the engine then
// works without its on-disk cache for this run and says so once.
void make_home_folder(py::object e) {
    py::object home = vexil::constants::home_folder();
    try {
        home.attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_OSError)) throw;
        e.attr("cache") = false;
        py::object sanitized = vexil::report_sanitizer::sanitize_path(home);
        logger().attr("info")(py::str("Home folder \"{}\" cannot be made ({}): working without the on-disk cache")
                                  .format(sanitized, error.value().attr("strerror")));
    }
}

// The services that only a reload needs, made when first read: the kind index (its making
// loads every kind of runtime symbol) and the patcher. Each is a cached property of the class
// (made once, under its lock, and then held in the instance's own dict like any field); the
// record's __init__ put the field's default there, which post_init takes away again.
py::object make_index(py::object) { return vexil::symbols::symbol_kind_registry_class()(); }
py::object make_patcher(py::object self) { return tk::module("tessaly.vexil.core.patcher").attr("Patcher")(self); }

// What only a reload uses, made before the first one (the import watcher calls this once the
// program's imports are quiet and it idles): the services made on first use, the modules the
// reload road and its reports load when they first run, so that the first save after a start
// costs what a later one does.
void prepare_reloads(py::object self) {
    for (const char* service : {"index", "patcher"}) tk::get_attr(self, tk::name(service));  // made as they are read
    vexil::symbols::load_reload_modules();
    vexil::source_analysis::changes("ChangeCollector");
    vexil::public_types::public_class("Module");
    tk::module("tessaly.vexil.utils.debugger_tracing");
}

struct FirstUse {
    const char* name;
    py::object (*make)(py::object);
};
constexpr FirstUse kMadeOnFirstUse[] = {{"index", &make_index}, {"patcher", &make_patcher}};

void make_on_first_use(py::object cls) {
    py::object cached = tk::module("functools").attr("cached_property");
    for (const FirstUse& service : kMadeOnFirstUse) {
        py::object slot = cached(py::cpp_function(service.make, py::name(service.name)));
        cls.attr(service.name) = slot;
        slot.attr("__set_name__")(cls, service.name);
    }
}

void leave_to_first_use(py::object self) {
    PyObject* d = PyObject_GenericGetDict(self.ptr(), nullptr);
    if (!d) throw py::error_already_set();
    py::dict own = py::reinterpret_steal<py::dict>(d);
    for (const FirstUse& service : kMadeOnFirstUse) {
        py::str name(service.name);
        if (own.contains(name) && own[name].is_none()) PyDict_DelItem(own.ptr(), name.ptr());
    }
}

// "Created Core", with the sanitized paths of the run: built only when the record would reach a
// handler (the sanitizer and its word list load with the first record that needs them).
void log_created(py::object self) {
    py::object log = logger();
    py::object enabled = py::getattr(log, "is_enabled_for", py::none());
    if (!enabled.is_none() && !tk::truthy(enabled(20))) return;  // 20: the info level
    py::object sanitizer = vexil::report_sanitizer::sanitizer();
    py::dict data;
    data["root"] = sanitizer.attr("sanitize_path")(self.attr("root"));
    data["target"] = self.attr("target").attr("log_payload")();
    data["cwd"] = sanitizer.attr("sanitize_path")(tk::module("pathlib").attr("Path").attr("cwd")());
    log.attr("info")("Created Core", data);
}

// The spawn children's finder sits first on sys.meta_path, where every import of the program
// asks it. Its front answers every other name in C, so that the program's trace and profile
// functions see no frame of the engine's at its imports, and runs the finder for the one name as
// an engine step. The front holds nothing: the finder's class holds the front, and a reference
// from the front to the finder's module would close a cycle through C++, which the collector
// cannot see and so never collects (at exit that module keeps multiprocessing's modules, and
// through the current process a spawn child's main namespace, past the collection that
// finalises them under python).
py::object spawn_finder_front() {
    auto front = [](py::handle name, py::handle path, py::handle target) -> py::object {
        if (!PyUnicode_Check(name.ptr()) || tk::text_view(name) != "multiprocessing.spawn") return py::none();
        // Under the import system's global lock: the module install ran in, as sys.modules holds it.
        py::object children = tk::module_if_loaded("tessaly.lib.spawn_children");
        if (children.is_none()) return py::none();
        tk::EngineSteps steps;
        return children.attr("find_spawn_spec")(name, path, target);
    };
    return py::cpp_function(std::move(front), py::name("find_spec"), py::arg("name"), py::arg("path") = py::none(),
                            py::arg("target") = py::none());
}

void core_post_init(py::object self) {
    py::object e = env();
    make_home_folder(e);
    self.attr("quick_config") = tk::module("tessaly.vexil.core.quick_config").attr("QuickConfigHub")();
    if (!vexil::platform_info::is_windows()) {
        tk::module("tessaly.fast.fork_hook").attr("install_fork_hook")(self);
        // Children of the spawn method start through the engine (the outer package's share).
        py::module_ children = tk::module("tessaly.lib.spawn_children");
        children.attr("install")(spawn_finder_front());
    }
    if (tk::truthy(e.attr("debug"))) self.attr("log_environment")();

    py::object events_api = service_class("tessaly.vexil.telemetry", "EventsApi");
    self.attr("events_api") = events_api.is_none() ? stub() : events_api(vexil::constants::get("ACCOUNT_SERVICE_URL"));
    py::object bridge = service_class("tessaly.vexil.debugger", "DebuggerBridge");
    self.attr("debugger") = bridge.is_none() ? stub() : bridge(self);
    if (stub_debugger_asked()) self.attr("debugger") = stub_debugger(frame_machinery_present());
    // From its module, not the IDE package: the package's other modules load only when used.
    py::object ide = service_class("tessaly.vexil.ide.connection", "IdeConnection");
    self.attr("ide") = ide.is_none() ? stub()
                                     : ide(py::arg("core") = self, py::arg("port") = e.attr("ide").attr("server_port"));
    py::object user_db = service_class("tessaly.vexil.telemetry", "UserDb");
    self.attr("user_db") = user_db.is_none() ? stub() : user_db();
    py::object tracker = service_class("tessaly.vexil.telemetry", "RunTracker");
    self.attr("run_session") = tracker.is_none() ? stub()
                                                 : tracker(py::arg("events_api") = self.attr("events_api"),
                                                           py::arg("user_db") = self.attr("user_db"), py::arg("core") = self);
    py::object fast_debug = service_class("tessaly.vexil.frames.fast_debug", "FastDebug");
    if (!fast_debug.is_none()) self.attr("fast_debug") = fast_debug(self.attr("debugger"), self.attr("ide"));

    self.attr("install_signal_handlers")();
    self.attr("module_registry") = tk::module("tessaly.fast.module_registry").attr("FastModuleRegistry")(self);
    self.attr("source_registry") = vexil::symbols::module_registry_class()(self);
    self.attr("create_file_watcher")();
    self.attr("listener") = tk::module("tessaly.lib.listener").attr("CoreListener")(self);
    leave_to_first_use(self);

    py::object frame_manager = service_class("tessaly.vexil.frames.frame_manager", "FrameManager");
    if (!frame_manager.is_none())
        self.attr("frame_manager") = frame_manager(py::arg("debugger") = self.attr("debugger"),
                                                   py::arg("ide") = self.attr("ide"), py::arg("core") = self);
    set_up_frame_contexts(self);
    set_up_import_watcher(self);

    self.attr("ide").attr("start")();
    self.attr("import_watcher").attr("start")();

    py::object holder = vexil::injected_names::holder();
    py::object table = vexil::injected_names::names();
    holder.attr("install")(table.attr("core"), self);

    log_created(self);

    self.attr("quick_config").attr("handle_start")();
    py::object fd = self.attr("fast_debug");
    if (!fd.is_none()) fd.attr("on_reload")();
    holder.attr("install")(table.attr("stub"), vexil::stub::stub_class());
}

// The file watcher hands each change to one of the Core's four callbacks, and the modified
// Python files of one change together to a fifth; each is looked up on the Core when its change
// comes. Its event producer is not started here (start_watching).
void create_file_watcher(py::object self) {
    auto reaction = [self](const char* name) {
        std::string method(name);
        return py::cpp_function([self, method](py::object path) { self.attr(method.c_str())(path); },
                                py::name(name), py::arg("path"));
    };
    py::object callbacks = tk::module("tessaly.vexil.core.watcher").attr("WatcherCallbacks")(
        py::arg("python_modified") = reaction("on_python_file_modified"),
        py::arg("other_modified") = reaction("on_other_file_modified"),
        py::arg("not_loaded_modified") = reaction("on_not_imported_file_modified"),
        py::arg("deleted") = reaction("on_file_deleted"),
        py::arg("python_group_modified") = py::cpp_function(
            [self](py::object paths) { self.attr("on_python_files_modified")(paths); }, py::name("python_group_modified"),
            py::arg("paths")));
    self.attr("file_watcher") = tk::module("tessaly.vexil.core.file_watch")
                                    .attr("EventProducer")
                                    .attr("create")(py::arg("core") = self, py::arg("callbacks") = callbacks);
}

// ---------------------------------------------------------------------------------------------
// Signals

// The forking thread's signal mask before the fork, while the fork holds the engine's signals back
// (per thread: each forking thread keeps its own; the child's one thread inherits it).
thread_local sigset_t g_mask_before_fork;

// What the engine does with each ending signal it takes, before the signal acts.
void note_signal(py::handle core, py::handle name) {
    logger().attr("info")(py::str("Received signal ") + py::str(name));
    core.attr("debugger_threads")();
}

// The note of an interrupt that python's own handler takes (interrupt_note.cpp).
void note_interrupt(void* core) { note_signal(static_cast<PyObject*>(core), py::str("SIGINT")); }

// The handlers are read and set through the interpreter's own signal module (_signal), which the
// interpreter loads at its start: the standard signal module on top of it only turns numbers and
// handlers into enumerations, and loading it (with its enumerations) would cost every start.
// Numbers and the default and ignore handlers compare equal either way.
//
// A signal ignored when the engine starts (a shell's background job has SIGINT and SIGQUIT
// ignored, nohup SIGHUP) is left ignored, as python leaves it: a handler in its place would only
// log it, and a program the user's program executes would inherit the default action in place of
// the ignored disposition, which the kernel keeps across exec and a caught signal loses.
void install_signal_handlers(py::object self) {
    py::module_ signal = tk::module("_signal");
    bool windows = vexil::platform_info::is_windows();
    std::vector<const char*> ending = windows ? std::vector<const char*>{"SIGINT", "SIGTERM", "SIGABRT"}
                                              : std::vector<const char*>{"SIGINT", "SIGTERM", "SIGHUP", "SIGQUIT", "SIGABRT"};
    py::object ignored = signal.attr("SIG_IGN");
    std::vector<const char*> names;
    py::dict previous;
    // The name of each handled number, as the standard module's enumeration names it.
    py::dict names_of;
    for (const char* name : ending) {
        py::object before = signal.attr("getsignal")(signal.attr(name));
        if (before.equal(ignored)) continue;
        names.push_back(name);
        previous[signal.attr(name)] = before;
        names_of[signal.attr(name)] = py::str(name);
    }
    py::object core = self;
    auto handler = [core, previous, names_of](py::object number, py::object frame) {
        py::module_ signal = tk::module("_signal");
        core::default_end_begun(number.cast<int>());
        note_signal(core, names_of[number]);
        py::object before = previous.attr("get")(number);
        if (!before.is_none() && PyCallable_Check(before.ptr())) {
            before(number, frame);
            return;
        }
        // The disposition in force before the engine: the default action (ending the process,
        // for these signals) still happens once the signal is logged. (A disposition that is
        // none was set outside Python: the signal is logged and nothing more.)
        if (!before.is_none() && before.equal(signal.attr("SIG_DFL"))) {
            vexil::misc::flush_standard_streams();
            signal.attr("signal")(number, signal.attr("SIG_DFL"));
            tk::module("os").attr("kill")(tk::module("os").attr("getpid")(), number);
        }
    };
    py::cpp_function fn(handler, py::name("signal_handler"));
    py::object default_action = signal.attr("SIG_DFL");
    for (const char* name : names) {
        // Python's own interrupt handler stays, so that the program sees it (asyncio's runner
        // puts its own in place of that one only); the engine notes the signal beside it. The
        // Core lives as long as the process: the note keeps a reference to it for good.
        if (std::string_view(name) == "SIGINT" &&
            py::object(previous[signal.attr(name)]).is(signal.attr("default_int_handler"))) {
            core::note_interrupts(&note_interrupt, py::object(self).release().ptr());
            continue;
        }
        signal.attr("signal")(signal.attr(name), fn);
        // The handler runs only when the main thread is back in the interpreter: a signal whose
        // action was the default still ends the process when the handler cannot take it in time.
        if (py::object(previous[signal.attr(name)]).equal(default_action)) core::guarantee_default_end(signal.attr(name).cast<int>());
    }
    // A forked child gets back the dispositions the engine replaced. A handler written in
    // Python runs only once the main thread is back in the interpreter, and a signal that comes
    // just before a blocking C wait begins is seen only when the wait ends: a pool worker waiting
    // for work would outlive the SIGTERM that ends it under python. The forking thread holds
    // these signals back from just before the fork until the child has its dispositions back (and
    // in the parent until the fork is done): a signal sent to the child at once, before its
    // dispositions are restored, waits and then acts as under python instead of reaching the
    // engine's handler, which the restore would leave it for good.
    sigset_t held;
    sigemptyset(&held);
    for (const char* name : names) sigaddset(&held, signal.attr(name).cast<int>());
    auto hold = [held]() { pthread_sigmask(SIG_BLOCK, &held, &g_mask_before_fork); };
    auto release = []() { pthread_sigmask(SIG_SETMASK, &g_mask_before_fork, nullptr); };
    auto restore = [engine_handler = py::object(fn), saved = previous]() {
        py::module_ signals = tk::module("_signal");
        core::stop_noting_interrupts();
        try {
            for (auto item : saved) {
                py::object current = signals.attr("getsignal")(item.first);
                if (current.is(engine_handler) && !item.second.is_none())
                    signals.attr("signal")(item.first, item.second);
            }
        } catch (...) {
            pthread_sigmask(SIG_SETMASK, &g_mask_before_fork, nullptr);
            throw;
        }
        pthread_sigmask(SIG_SETMASK, &g_mask_before_fork, nullptr);
    };
    tk::module("os").attr("register_at_fork")(
        py::arg("before") = py::cpp_function(hold, py::name("hold_signals")),
        py::arg("after_in_parent") = py::cpp_function(release, py::name("release_signals")),
        py::arg("after_in_child") = py::cpp_function(restore, py::name("restore_signal_handlers")));
}

// ---------------------------------------------------------------------------------------------
// Reports

void log_environment(py::object self) {
    py::object log = logger();
    log.attr("user_debug")(py::str("Python version: ") + py::str(vexil::kBuildPythonVersion));
    py::module_ platform = tk::module("platform");
    py::dict machine;
    py::object os_type = service_class("tessaly.vexil.telemetry", "current_os_type");
    machine["type"] = os_type.is_none() ? py::object(platform.attr("system")()) : py::object(os_type().attr("value"));
    machine["version"] = platform.attr("version")();
    machine["release"] = platform.attr("release")();
    machine["architecture"] = py::str(" ").attr("join")(platform.attr("architecture")());
    log.attr("user_debug")("Machine: ", machine);
    // Only the product's own settings, and of those not the three that hold the user's paths.
    py::dict variables;
    for (auto item : py::dict(env().attr("get_env_vars")())) {
        std::string name = py::str(item.first);
        if (name == "QZ_EXTRAWATCHEDFILES" || name == "TESSALYIGNORE" || name == "TESSALYPATH") continue;
        if (name.rfind("QZ_", 0) != 0 && name.rfind("TESSALY", 0) != 0) continue;
        variables[item.first] = item.second;
    }
    log.attr("user_debug")("Env:", variables);
}

void report_watched_files(py::object self, py::object count) {
    logger().attr("info")(py::str("Watching ") + py::str(count) + py::str(" files"));
    py::object watcher = self.attr("file_watcher");
    if (watcher.is_none() || !tk::truthy(watcher)) return;
    if (tk::truthy(env().attr("print_logo")) && py::hasattr(watcher, "print_watched_files"))
        watcher.attr("print_watched_files")(count);
    if (!count.equal(py::int_(0))) return;
    logger().attr("warning")("No watched files");
    logger().attr("message")(vexil::constants::messages().attr("no_files_watched"),
                             py::arg("error") = true);
}

bool has_run(py::object cls) {
    py::object core = cls.attr("get")();
    if (core.is_none() || !tk::truthy(core)) return false;
    py::object session = core.attr("run_session");
    if (session.is_none() || !tk::truthy(session)) return false;
    py::object run = py::getattr(session, "run", py::none());
    return !run.is_none() && tk::truthy(run);
}

// ---------------------------------------------------------------------------------------------
// Start, run, stop

void run_start_hook(py::object self) {
    py::object config = self.attr("options").attr("config");
    vexil::misc::StartUpProgramCode program;
    tk::within(vexil::errors::config_code_guard(true),
               [&] { config.attr("on_start")(tk::module("sys").attr("argv")); });
}

void start_watching(py::object self) {
    py::object probe = vexil::testing::test_probe();
    if (py::hasattr(probe, "check_startup")) probe.attr("check_startup")();
    py::object watcher = self.attr("file_watcher");
    if (watcher.is_none()) return;
    // A producer that can start while the program runs does so: the program's start does not
    // wait for the observer, and the observer's start waits for the imports under way.
    if (py::hasattr(watcher, "start_in_background")) {
        py::object imports = self.attr("import_watcher");
        if (py::hasattr(watcher, "import_clock") && py::hasattr(imports, "last_import"))
            watcher.attr("import_clock") = py::cpp_function([imports]() { return imports.attr("last_import"); },
                                                            py::name("import_clock"));
        watcher.attr("start_in_background")();
    }
    else
        watcher.attr("start")();
}

// At the interpreter's exit, once the program's threads and its own exit functions are done: no
// more reloads, and the engine lets go of the program's modules. Under python only sys.modules
// holds a module, so a cycle its namespace holds is collected, and finalised, while the streams
// are still open; a module kept by the engine would be finalised only after they are gone.
void release_program(py::object self) {
    tk::within(vexil::errors::defensive_guard(), [&] {
        py::object watcher = self.attr("file_watcher");
        if (!watcher.is_none() && py::hasattr(watcher, "stop")) watcher.attr("stop")();
        py::object symbols = self.attr("source_registry");
        if (!symbols.is_none()) symbols.attr("clear")();
    });
}

// Set when the program was interrupted: the process's last act is then to end itself by SIGINT.
bool g_end_by_sigint = false;

// Run by the C library's exit, after the interpreter has shut down and flushed its streams, as
// python ends after an unhandled KeyboardInterrupt: by SIGINT with its default action, which a
// shell and a parent process read as a Ctrl-C (bash stops a loop running the program). Should
// the signal not end the process, the exit status stays 130.
void end_by_sigint() {
    if (!g_end_by_sigint) return;
    ::signal(SIGINT, SIG_DFL);
    ::kill(::getpid(), SIGINT);
}

// The program ended with an exception of its own, already printed. The process ends as python
// ends it then, through the interpreter's own shutdown: the program's other threads are waited
// for, its exit functions and finalisers run, and the status is 1, or for an interrupt SIGINT
// itself once the interpreter is done.
[[noreturn]] void end_after_user_error(bool interrupted) {
    logger().attr("info")(py::str("Exiting with code {}").format(interrupted ? 130 : 1));
    if (interrupted && !g_end_by_sigint) {
        g_end_by_sigint = true;
        std::atexit(&end_by_sigint);
    }
    PyErr_SetObject(PyExc_SystemExit, py::int_(interrupted ? 130 : 1).ptr());
    throw py::error_already_set();
}

void run(py::object self) {
    // Registered first, it runs after every exit function the program registers.
    tk::module("atexit").attr("register")(py::cpp_function([self]() { release_program(self); },
                                                           py::name("release_program")));
    tk::module("tessaly.fast.import_hook").attr("install_import_hook")();
    vexil::platform_info::uses_forward_slash();
    // The engine's prints go between the program's lines, also those it writes in pieces.
    py::module_ sys = tk::module("sys");
    for (const char* name : {"__stdout__", "__stderr__"})
        vexil::misc::track_program_lines(py::getattr(sys, name, py::none()).ptr());
    py::object user_error = vexil::errors::user_code_error();
    auto finish = [&] {
        self.attr("import_watcher").attr("stop")();
        vexil::testing::test_probe().attr("on_run_end")();
    };
    try {
        self.attr("target").attr("run")();
    } catch (py::error_already_set& e) {
        if (e.matches(user_error)) {
            bool interrupted = tk::is_instance(e.value().attr("exception"), PyExc_KeyboardInterrupt);
            finish();
            end_after_user_error(interrupted);
        }
        finish();
        throw;
    }
    finish();
}

}  // namespace

py::object vexil::core::core_class() { return tk::module("tessaly.vexil.core").attr("Core"); }

TESSALY_MODULE(core) {
    py::module_ logs = tk::module("tessaly.vexil.logs");
    m.attr("log_manager") = logs.attr("log_manager");
    m.attr("CannotReloadError") = vexil::errors::cannot_reload_error();
    // Loaded before the import hook exists: the hook asks it for the Core on every import.
    m.attr("core_accessor") = vexil::core_access::core_accessor();
    m.attr("import_hook") = tk::module("tessaly.fast.import_hook");
    m.attr("utils") = tk::module("tessaly.vexil.utils");

    tk::RecordBuilder b(m, "Core");
    tk::RecordOptions options;
    options.unsafe_hash = true;
    b.options(options);
    b.field(tk::Field::required("root")).field(tk::Field::required("target"));
    for (const char* name : {"patcher", "frame_contexts", "file_watcher", "index", "run_session", "module_registry",
                             "source_registry", "listener", "ide", "quick_config", "fast_debug", "frame_manager",
                             "debugger", "user_db", "import_watcher", "events_api"})
        b.field(tk::Field::with_default(name, py::none()).no_init());

    // The user configuration is read once, when this module is imported.
    py::module_ config = tk::module("tessaly.vexil.core.config");
    py::object user_config = config.attr("load_user_config")();
    b.attr("config", user_config);
    b.attr("options", config.attr("CoreOptions")(user_config));

    b.post_init(&core_post_init);
    b.def_classmethod("get", [](py::object) -> py::object {
        return py::getattr(vexil::injected_names::holder(), vexil::injected_names::names().attr("core"), py::none());
    });
    b.def_classmethod("is_installed", [](py::object cls) { return tk::truthy(cls.attr("get")()); });
    b.def_classmethod("has_run", &has_run);
    b.def_classmethod("wait_for_run", [](py::object cls) {
        return vexil::support::poll_until(cls.attr("has_run"), 0.1, 5.0, false);
    });
    b.def("create_file_watcher", &create_file_watcher);
    b.def("install_signal_handlers", &install_signal_handlers);
    b.def("debugger_threads", [](py::object self) { self.attr("debugger").attr("clear_threads")(); });
    b.def("log_environment", &log_environment);
    b.def("report_watched_files", &report_watched_files, py::arg("count"));
    b.def("prepare_reloads", &prepare_reloads);
    // Both on the import road of every module: names interned once.
    b.def("note_import", [](py::object self) { tk::call_method(tk::get_attr(self, tk::name("import_watcher")), tk::name("mark_import")); });
    b.def("add_imported_module", [](py::object self, py::object module) {
        tk::call_method(tk::get_attr(self, tk::name("import_watcher")), tk::name("add_module"), module);
    }, py::arg("module"));
    b.def("run_start_hook", &run_start_hook);
    b.def("start_watching", &start_watching);
    b.def("start", [](py::object self) {
        self.attr("start_watching")();
        self.attr("run")();
    });
    b.def("run", &run);
    core::add_reload_road(b);
    make_on_first_use(b.finish());

    py::list all;
    all.append("Core");
    m.attr("__all__") = all;
}
