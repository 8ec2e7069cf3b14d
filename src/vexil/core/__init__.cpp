// The Core: the engine's central object. It is created once per process by the engine process,
// sets up the engine's services, installs itself on the injected-names holder and runs the
// user's program through its runner.
#include "common/module_macros.h"
#include "common/toolkit.h"
#include "common/py.h"
#include "vexil/utils/misc.h"

#include <string>

namespace py = pybind11;

namespace {

bool library_has(const char* dotted) {
    return !tk::module("importlib.util").attr("find_spec")(dotted).is_none();
}

}  // namespace

TESSALY_MODULE(core) {
    py::module_ logs = tk::module("tessaly.vexil.logs");
    py::module_ errors = tk::module("tessaly.vexil.errors");
    m.attr("log_manager") = logs.attr("log_manager");
    py::object logger = m.attr("logger");
    m.attr("CannotReloadError") = errors.attr("CannotReloadError");
    m.attr("import_hook") = tk::module("tessaly.fast.import_hook");
    m.attr("utils") = tk::module("tessaly.vexil.utils");
    // Loaded before the import hook exists: the hook asks it for the Core on every import.
    m.attr("core_accessor") = tk::module("tessaly.vexil.core_access").attr("core_accessor");
    py::object module = py::reinterpret_borrow<py::object>(m);

    tk::RecordBuilder core_b(m, "Core");
    tk::RecordOptions options;
    options.unsafe_hash = true;
    core_b.options(options);
    core_b.field(tk::Field::required("root")).field(tk::Field::required("target"));
    for (const char* name : {"patcher", "frame_contexts", "file_watcher", "index", "run_session",
                             "module_registry", "source_registry", "listener", "ide", "quick_config",
                             "fast_debug", "frame_manager", "debugger", "user_db", "import_watcher",
                             "events_api"})
        core_b.field(tk::Field::with_default(name, py::none()).no_init());

    // The user configuration is read once, when this module is imported.
    py::object config = py::none();
    if (library_has("tessaly.vexil.config"))
        config = tk::module("tessaly.vexil.config").attr("load_user_config")();
    core_b.attr("config", config);
    core_b.attr("options", py::none());

    core_b.post_init([module, logger](py::object self) {
        tk::module("tessaly.vexil.constants").attr("home_folder")().attr("mkdir")(py::arg("parents") = true,
                                                                           py::arg("exist_ok") = true);
        self.attr("install_signal_handlers")();
        self.attr("module_registry") = tk::module("tessaly.fast.module_registry").attr("FastModuleRegistry")(self);
        self.attr("source_registry") = tk::module("tessaly.vexil.symbols.module_symbol").attr("ModuleRegistry")(self);
        self.attr("index") = tk::module("tessaly.vexil.symbols.symbol_kinds").attr("SymbolKindRegistry")();
        self.attr("patcher") = tk::module("tessaly.vexil.core.patcher").attr("Patcher")(self);
        py::object ide_port = tk::module("tessaly.lib.environ").attr("env").attr("ide").attr("server_port");
        self.attr("ide") = tk::module("tessaly.vexil.ide").attr("IdeConnection")(py::arg("core") = self, py::arg("port") = ide_port);

        py::module_ names = tk::module("tessaly.vexil.injected_names");
        py::object holder = names.attr("injected_holder");
        py::object table = names.attr("InjectedNames");
        holder.attr("install")(table.attr("core"), self);

        py::object sanitizer = tk::module("tessaly.vexil.report_sanitizer").attr("sanitizer");
        py::dict data;
        data["root"] = sanitizer.attr("sanitize_path")(self.attr("root"));
        data["target"] = self.attr("target").attr("log_payload")();
        data["cwd"] = sanitizer.attr("sanitize_path")(tk::module("pathlib").attr("Path").attr("cwd")());
        logger.attr("info")("Created Core", data);

        holder.attr("install")(table.attr("stub"), tk::module("tessaly.vexil.stub").attr("Stub"));
        self.attr("ide").attr("start")();
    });

    // An applied action is shown to the user when the options ask for it.
    core_b.def("print_action", [](py::object self, py::object action) {
        py::object options = self.attr("options");
        if (options.is_none() || !tk::truthy(py::getattr(options, "print_actions", py::bool_(false)))) return;
        tk::module("tessaly.vexil.utils.terminal").attr("print_user")(py::str(action));
    }, py::arg("action"));

    core_b.def_classmethod("get", [](py::object) -> py::object {
        py::module_ names = tk::module("tessaly.vexil.injected_names");
        return py::getattr(names.attr("injected_holder"), names.attr("InjectedNames").attr("core"),
                           py::none());
    });
    core_b.def_classmethod("is_installed", [](py::object cls) {
        return py::bool_(cls.attr("get")()).cast<bool>();
    });

    core_b.def("install_signal_handlers", [logger](py::object self) {
        py::module_ signal = tk::module("signal");
        bool windows = tk::module("tessaly.vexil.utils.platform_info").attr("is_windows")().cast<bool>();
        std::vector<const char*> names = windows
            ? std::vector<const char*>{"SIGINT", "SIGTERM", "SIGABRT"}
            : std::vector<const char*>{"SIGINT", "SIGTERM", "SIGHUP", "SIGQUIT", "SIGABRT"};
        py::dict previous;
        for (const char* name : names) {
            py::object number = signal.attr(name);
            previous[number] = signal.attr("getsignal")(number);
        }
        py::object core = self;
        auto handler = [core, previous, logger](py::object number, py::object frame) {
            py::module_ signal = tk::module("signal");
            py::str name(signal.attr("Signals")(number).attr("name"));
            logger.attr("info")(py::str("Received signal ") + name);
            core.attr("debugger_threads")();
            py::object before = previous.attr("get")(number);
            if (!before.is_none() && PyCallable_Check(before.ptr())) {
                before(number, frame);
                return;
            }
            // The signal's own default action (ending the process, for these signals) still
            // happens once the signal has been logged.
            if (!before.is_none() && before.equal(signal.attr("SIG_DFL"))) {
                vexil::misc::flush_standard_streams();
                signal.attr("signal")(number, signal.attr("SIG_DFL"));
                tk::module("os").attr("kill")(tk::module("os").attr("getpid")(), number);
            }
        };
        py::cpp_function fn(handler, py::name("signal_handler"));
        for (const char* name : names) signal.attr("signal")(signal.attr(name), fn);
    });

    core_b.def("debugger_threads", [](py::object self) {
        py::object debugger = self.attr("debugger");
        if (!debugger.is_none()) debugger.attr("clear_threads")();
    });
    core_b.def("note_import", [](py::object self) {
        py::object watcher = self.attr("import_watcher");
        if (!watcher.is_none()) watcher.attr("mark_import")();
    });
    core_b.def("add_imported_module", [](py::object self, py::object path) {
        py::object watcher = self.attr("import_watcher");
        if (!watcher.is_none()) watcher.attr("add_module")(path);
    });

    core_b.def("run_start_hook", [](py::object self) {
        py::object config = py::type::of(self).attr("config");
        if (config.is_none()) return;
        tk::within(tk::module("tessaly.vexil.errors").attr("config_code_guard")(py::arg("critical") = true), [&] {
            return config.attr("on_start")(tk::module("sys").attr("argv"));
        });
    });
    core_b.def("start_watching", [](py::object self) {
        py::object probe = tk::module("tessaly.vexil.testing").attr("test_probe");
        if (py::hasattr(probe, "check_startup")) probe.attr("check_startup")();
        py::object watcher = self.attr("file_watcher");
        if (!watcher.is_none()) watcher.attr("start")();
    });
    core_b.def("start", [](py::object self) {
        self.attr("start_watching")();
        self.attr("run")();
    });
    core_b.def("run", [module](py::object self) {
        module.attr("import_hook").attr("install_import_hook")();
        py::object platform = tk::module("tessaly.vexil.utils.platform_info");
        if (py::hasattr(platform, "uses_forward_slash")) platform.attr("uses_forward_slash")();
        py::object user_error = tk::module("tessaly.vexil.errors").attr("UserCodeError");
        auto finish = [&] {
            py::object watcher = self.attr("import_watcher");
            if (!watcher.is_none()) watcher.attr("stop")();
            tk::module("tessaly.vexil.testing").attr("test_probe").attr("on_run_end")();
        };
        try {
            self.attr("target").attr("run")();
        } catch (py::error_already_set& e) {
            if (e.matches(user_error)) {
                bool interrupted = py::isinstance(e.value().attr("exception"),
                                                  py::handle(PyExc_KeyboardInterrupt));
                // exit_with_code flushes what the program wrote before the process ends.
                tk::module("tessaly.vexil.utils.misc").attr("exit_with_code")(interrupted ? 130 : 1);
                throw;
            }
            finish();
            throw;
        }
        finish();
    });

    core_b.finish();

    py::list all;
    all.append("Core");
    m.attr("__all__") = all;
}
