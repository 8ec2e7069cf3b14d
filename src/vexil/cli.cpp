// The command line: `start`, the command framework (help, run and the hidden commands), the
// launcher of the run command, the in-process runners that execute the user's program as
// __main__, the engine process that creates the Core, and the debugger preparation at start.
#include "common/module_macros.h"
#include "common/modules.h"
#include "common/toolkit.h"
#include "common/py.h"


#include <string>

namespace py = pybind11;

namespace {

constexpr const char* kTerminal = "tessaly.vexil.utils.terminal";
constexpr const char* kMisc = "tessaly.vexil.utils.misc";
constexpr const char* kErrors = "tessaly.vexil.errors";
constexpr const char* kConstants = "tessaly.vexil.constants";
constexpr const char* kPydevdModuleKey = "pydevd_qz";

void print_line(py::object text) { tk::builtin("print")(text); }

void print_error(py::object text) { tk::module(kTerminal).attr("print_error")(text); }

// Ends the process through the engine's one exit road. Should that road come back (it is
// replaced in a test), the interpreter's own exit is raised instead.
bool starts_with(const py::handle& word, const char* prefix) {
    return py::str(word).attr("startswith")(prefix).cast<bool>();
}

bool contains(const py::handle& seq, const char* item) {
    return py::bool_(seq.attr("__contains__")(py::str(item)));
}

py::object path_of(py::handle text) { return tk::module("pathlib").attr("Path")(text); }

py::object message_text(const char* name) {
    return tk::module(kConstants).attr("messages").attr(name);
}

// Splits the words after the command word: leading dash words are flags, the first other word
// and everything after it are arguments.
void split_words(py::object self) {
    py::list flags = self.attr("flags");
    py::list args = self.attr("args");
    bool positional = false;
    for (py::handle word : py::iter(self.attr("raw_args"))) {
        if (!positional && !starts_with(word, "-")) positional = true;
        (positional ? args : flags).append(word);
    }
}

// The standard streams of a run with -u: text goes straight to the descriptor, as the
// interpreter's own unbuffered mode has it. The previous stream objects stay alive (other code
// may hold them) and keep the descriptors open.
void unbuffer_standard_streams() {
    py::module_ sys = tk::module("sys");
    py::object wrapper = tk::module("io").attr("TextIOWrapper");
    for (const char* name : {"stdout", "stderr"}) {
        py::object stream = sys.attr(name);
        if (stream.is_none() || !py::hasattr(stream, "buffer")) continue;
        py::object buffer = stream.attr("buffer");
        if (!py::hasattr(buffer, "raw")) continue;
        stream.attr("flush")();
        py::dict kw;
        kw["encoding"] = stream.attr("encoding");
        kw["errors"] = stream.attr("errors");
        kw["line_buffering"] = false;
        kw["write_through"] = true;
        sys.attr(name) = wrapper(buffer.attr("raw"), **kw);
    }
}

// ---------------------------------------------------------------------------------------------
// Debugger preparation

bool debugger_loaded() {
    py::dict modules = tk::module("sys").attr("modules");
    return modules.contains("pydevd") || modules.contains("_pydev_bundle.pydev_monkey") ||
           modules.contains("debugpy");
}

// Runs `body`; an ImportError ends it quietly.
template <class F>
void ignoring_import_error(F&& body) {
    try {
        body();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
    }
}

void patch_pydev_monkey() {
    if (!debugger_loaded()) return;
    ignoring_import_error([] {
        py::object monkey = tk::module("_pydev_bundle.pydev_monkey");
        tk::module("os").attr("environ")["PYDEVD_USE_CYTHON"] = "NO";
        monkey.attr("log_error_once") =
            py::cpp_function([](py::object) {}, py::name("log_error_once"), py::arg("message"));
    });
}

void patch_pydevd_tracing() {
    if (!debugger_loaded()) return;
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
        pydb.attr("set_trace_for_frame_and_parents") =
            tk::method("safe_set_trace_for_frame_and_parents", safe_set_trace);
        regular.attr("fix_top_level_trace_and_get_trace_func") = py::cpp_function(
            safe_fix_top, py::name("safe_fix_top_level_trace_and_get_trace_func"));
    });
}

void patch_debugger() {
    py::module_ sys = tk::module("sys");
    py::dict modules = sys.attr("modules");
    if (modules.contains(kPydevdModuleKey)) modules["pydevd"] = modules[kPydevdModuleKey];
    if (modules.contains("debugpy")) {
        py::object bundled = tk::module("debugpy._vendored");
        tk::module("debugpy._vendored.pydevd");
        py::object folder = py::object(path_of(bundled.attr("__file__")).attr("parent")) / py::str("pydevd");
        sys.attr("path").attr("insert")(0, py::str(folder));
    }
    patch_pydev_monkey();
    patch_pydevd_tracing();
    if (!debugger_loaded()) return;
    ignoring_import_error([&] { modules[kPydevdModuleKey] = tk::module("pydevd"); });
}

}  // namespace

TESSALY_MODULE(cli) {
    tk::make_logger_now(m);
    py::object module = py::reinterpret_borrow<py::object>(m);
    m.attr("pydevd_module_key") = kPydevdModuleKey;

    py::object list_type = tk::builtin("list");
    py::object not_implemented = py::reinterpret_borrow<py::object>(Py_NotImplemented);

    // --- Command -------------------------------------------------------------------------------
    tk::RecordBuilder command_b(m, "Command");
    command_b.field(tk::Field::required("command_line"))
        .field(tk::Field::required("raw_args"))
        .field(tk::Field::with_factory("flags", list_type).no_init())
        .field(tk::Field::with_factory("args", list_type).no_init())
        .attr("name", not_implemented)
        .attr("alias", py::none())
        .attr("second_alias", py::none())
        .attr("help", not_implemented)
        .attr("n_args", py::int_(0))
        .attr("allowed_flags", py::list())
        .attr("hidden", py::bool_(false))
        .attr("examples", py::none())
        .attr("examples_title", py::str("Example usage:"))
        .post_init([](py::object self) { split_words(self); })
        .def_classmethod("wrong_count_text", [](py::object, py::object n) {
            return py::str("Expected exactly {} arguments").format(n);
        })
        .def_classmethod("unexpected_flag_text", [](py::object, py::object flag) {
            return py::str("Unexpected flag \"{}\"").format(flag);
        })
        .def("check_argument_count", [](py::object self) {
            py::object n = self.attr("n_args");
            if (n.is_none()) return true;
            if (!n.equal(py::int_(py::len(self.attr("args"))))) {
                print_error(self.attr("wrong_count_text")(n));
                return false;
            }
            return true;
        })
        .def("check_flags", [](py::object self) {
            py::object allowed = self.attr("allowed_flags");
            if (allowed.is_none()) return true;
            bool ok = true;
            for (py::handle flag : py::iter(self.attr("flags"))) {
                if (!py::bool_(allowed.attr("__contains__")(flag))) {
                    print_error(self.attr("unexpected_flag_text")(flag));
                    ok = false;
                }
            }
            return ok;
        })
        .def("check_arguments", [](py::object self) {
            bool count_ok = self.attr("check_argument_count")().cast<bool>();
            bool flags_ok = self.attr("check_flags")().cast<bool>();
            if (count_ok && flags_ok) return;
            self.attr("print_examples")();
            tk::exit_with_code(1);
        })
        .def("print_examples", [](py::object self) {
            py::object examples = self.attr("examples");
            if (examples.is_none() || py::len(examples) == 0) return;
            print_line(self.attr("examples_title"));
            for (py::handle example : py::iter(examples))
                print_line(py::str("  tessaly ") + py::str(example));
        })
        .def("handle_help_flag", [](py::object self) {
            py::object raw = self.attr("raw_args");
            if (py::len(raw) == 0 || !py::object(raw[py::int_(0)]).equal(py::str("-h"))) return false;
            print_line(self.attr("help"));
            self.attr("print_examples")();
            return true;
        })
        .def("execute", [](py::object) { return true; });
    py::object Command = command_b.finish();

    // --- help ----------------------------------------------------------------------------------
    tk::RecordBuilder help_b(m, "HelpCommand", py::make_tuple(Command));
    help_b.attr("name", py::str("help"))
        .attr("alias", py::str("-h"))
        .attr("second_alias", py::str("--help"))
        .attr("help", py::str("Shows this help"))
        .attr("n_args", py::int_(0))
        .attr("allowed_flags", py::list())
        .attr("info_title", py::str("INFO"))
        .attr("commands_title", py::str("COMMANDS"))
        .def("execute", [Command](py::object self) {
            if (!Command.attr("execute")(self).cast<bool>()) return false;
            py::module_ terminal = tk::module(kTerminal);
            py::object colored = terminal.attr("colored");
            py::object accent = terminal.attr("ACCENT_COLOR");
            py::object cyan = py::make_tuple(0, 225, 225);
            py::object version = tk::module("tessaly.vexil.__version__").attr("version");
            print_line(colored(self.attr("info_title"), cyan));
            print_line(colored(py::str("  version     "), accent) + py::str(" ") + py::str(version) +
                       py::str("\n"));
            print_line(colored(self.attr("commands_title"), cyan));
            for (py::handle cls : py::iter(self.attr("command_line").attr("commands"))) {
                if (py::bool_(cls.attr("hidden"))) continue;
                py::str label = py::str("  ") + py::str(cls.attr("name"));
                if (!cls.attr("alias").is_none()) label = label + py::str("/") + py::str(cls.attr("alias"));
                py::object padded = colored(label, accent).attr("ljust")(35);
                print_line(padded + py::str(" ") + py::str(cls.attr("help")));
                py::object examples = cls.attr("examples");
                if (examples.is_none() || py::len(examples) == 0) continue;
                print_line(py::str("   examples:"));
                for (py::handle example : py::iter(examples))
                    print_line(py::str(std::string(15, ' ')) + py::str("tessaly ") + py::str(example));
            }
            return true;
        });
    py::object HelpCommand = help_b.finish();

    // --- run -----------------------------------------------------------------------------------
    tk::RecordBuilder run_b(m, "RunCommand", py::make_tuple(Command));
    run_b.attr("name", py::str("run"))
        .attr("help", py::str("Runs a python file. Add -m to run a module."))
        .attr("n_args", py::none())
        .attr("allowed_flags", [] {
            py::list l;
            l.append("-m");
            l.append("-u");
            return l;
        }())
        .attr("examples", [] {
            py::list l;
            l.append("run my_script.py");
            l.append("run -m my_module");
            return l;
        }())
        .post_init([](py::object self) { self.attr("split_arguments")(); })
        .def("split_arguments", [](py::object self) { split_words(self); })
        .def_classmethod("file_missing_text", [](py::object, py::object path) {
            return py::str("File \"{}\" does not exist").format(path);
        })
        .def_classmethod("module_missing_text", [](py::object, py::object name) {
            return py::str("Module \"{}\" not found").format(name);
        })
        .def("check_file", [](py::object self) {
            py::object target = self.attr("args")[py::int_(0)];
            py::object path = path_of(target);
            if (py::bool_(path.attr("exists")())) return true;
            // A target that is no Python file here may be a program on PATH; the launcher
            // looks for it there and reports what it cannot find.
            if (!py::bool_(py::str(target).attr("endswith")(".py"))) return true;
            print_error(self.attr("file_missing_text")(path));
            return false;
        })
        .def("check_module", [](py::object self) {
            py::object target = self.attr("args")[py::int_(0)];
            py::object spec = py::none();
            try {
                spec = tk::module("importlib.util").attr("find_spec")(target);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_ModuleNotFoundError)) throw;
            }
            if (!spec.is_none()) return true;
            print_error(self.attr("module_missing_text")(target));
            return false;
        })
        .def("check_arguments", [Command](py::object self) {
            Command.attr("check_arguments")(self);
            if (py::len(self.attr("args")) == 0) {
                print_error(py::str("Expected a file to run, or -m and a module"));
                self.attr("print_examples")();
                tk::exit_with_code(1);
            }
            bool ok = contains(self.attr("flags"), "-m") ? self.attr("check_module")().cast<bool>()
                                                         : self.attr("check_file")().cast<bool>();
            if (!ok) tk::exit_with_code(1);
        })
        .def("execute", [Command, module](py::object self) {
            if (!Command.attr("execute")(self).cast<bool>()) return false;
            py::object launcher = module.attr("Launcher")(self);
            launcher.attr("prepare")();
            launcher.attr("start")();
            return true;
        });
    py::object RunCommand = run_b.finish();

    // --- hidden commands -----------------------------------------------------------------------
    tk::RecordBuilder proxy_b(m, "PydevProxyCommand", py::make_tuple(Command));
    proxy_b.attr("name", py::str("pydev_proxy"))
        .attr("help", py::str("Pydev proxy"))
        .attr("n_args", py::none())
        .attr("allowed_flags", py::none())
        .attr("hidden", py::bool_(true))
        .post_init([](py::object self) { split_words(self); })
        .def("execute", [](py::object) -> bool {
            tk::raise_py(PyExc_NotImplementedError, "pydev_proxy is not available in this build");
        });
    py::object PydevProxyCommand = proxy_b.finish();

    tk::RecordBuilder spawn_b(m, "SpawnProcessCommand", py::make_tuple(Command));
    spawn_b.attr("name", py::str("spawn_process"))
        .attr("help", py::str("Spawn Process"))
        .attr("n_args", py::none())
        .attr("hidden", py::bool_(true))
        .def("execute", [](py::object) -> bool {
            tk::raise_py(PyExc_NotImplementedError, "spawn_process is not available in this build");
        });
    py::object SpawnProcessCommand = spawn_b.finish();

    // --- command line --------------------------------------------------------------------------
    tk::RecordBuilder line_b(m, "CommandLine");
    py::list commands;
    for (py::object cls : {HelpCommand, RunCommand, PydevProxyCommand, SpawnProcessCommand})
        commands.append(cls);
    line_b.attr("commands", commands)
        .post_init([](py::object) {})
        .def_classmethod("invalid_command_text", [](py::object, py::object word) {
            return py::str("Invalid command ") + py::str(word);
        })
        .def_classmethod("no_command_text", [](py::object) { return py::str("No command provided"); })
        .def("parse", [](py::object self, py::object argv) -> py::object {
            if (py::len(argv) < 2) {
                print_error(self.attr("no_command_text")());
                tk::exit_with_code(1);
            }
            py::object word = argv[py::int_(1)];
            for (py::handle cls : py::iter(self.attr("commands"))) {
                bool match = false;
                for (const char* key : {"name", "alias", "second_alias"}) {
                    py::object value = cls.attr(key);
                    if (!value.is_none() && word.equal(value)) match = true;
                }
                if (match) {
                    py::object rest = argv[py::slice(2, py::len(argv), 1)];
                    return cls(self, tk::builtin("list")(rest));
                }
            }
            print_error(self.attr("invalid_command_text")(word));
            tk::exit_with_code(1);
        })
        .def("run", [](py::object self, py::object argv) -> py::object {
            py::object command = self.attr("parse")(argv);
            if (command.is_none()) return py::none();
            if (command.attr("handle_help_flag")().cast<bool>()) return command;
            command.attr("check_arguments")();
            command.attr("execute")();
            return command;
        });
    py::object CommandLine = line_b.finish();

    // --- runners -------------------------------------------------------------------------------
    tk::RecordBuilder main_b(m, "MainRunner");
    main_b.field(tk::Field::required("args"))
        .field(tk::Field::with_default("argv", py::none()).no_init())
        .post_init([](py::object) {})
        .def("log_payload", [](py::object) { return py::dict(); })
        .def("install_main", [](py::object, py::object module) {
            py::dict modules = tk::module("sys").attr("modules");
            if (modules.contains("__main__")) modules["__qz_main__"] = modules["__main__"];
            modules["__main__"] = module;
        })
        .def("run", [](py::object) {
            tk::raise_py(PyExc_NotImplementedError, "MainRunner.run");
        });
    py::object MainRunner = main_b.finish();

    auto payload = [](py::object self) {
        py::object sanitizer = tk::module("tessaly.vexil.report_sanitizer").attr("sanitizer");
        py::dict data;
        data["module"] = sanitizer.attr("sanitize_dotted_name")(self.attr("module_name"));
        data["path"] = sanitizer.attr("sanitize_path")(self.attr("path"));
        return data;
    };

    // Executes the runner's file as the module `name` through the fast loader, inside the
    // user-code guard of the file.
    auto run_main = [](py::object self, py::object name, bool as_main, py::object is_package) {
        py::object path = self.attr("path");
        py::str path_text(path);
        py::module_ util = tk::module("importlib.util");
        py::object loader_cls = tk::module("tessaly.fast.import_hook").attr("FastSourceLoader");
        py::dict loader_kw;
        if (as_main) loader_kw["as_main"] = true;
        py::object loader = loader_cls(name, path_text, **loader_kw);
        py::dict spec_kw;
        spec_kw["origin"] = path_text;
        if (!is_package.is_none()) spec_kw["is_package"] = is_package;
        py::object spec = util.attr("spec_from_loader")(name, loader, **spec_kw);
        if (spec.is_none()) tk::raise_py(PyExc_AssertionError, "no module spec for the main module");
        py::object module = util.attr("module_from_spec")(spec);
        // The interpreter gives a main script its absolute path as __file__; a spec made from a
        // loader and an origin sets none.
        module.attr("__file__") = py::str(path_of(path).attr("absolute")());
        // A script run as a file has no spec under the interpreter (multiprocessing's children
        // then re-create __main__ from __file__).
        if (!as_main) module.attr("__spec__") = py::none();
        self.attr("install_main")(module);
        tk::within(tk::module(kErrors).attr("user_code_guard")(path), [&] {
            return loader.attr("exec_module")(module);
        });
    };

    tk::RecordBuilder file_b(m, "FileMainRunner", py::make_tuple(MainRunner));
    file_b.field(tk::Field::required("path"))
        .field(tk::Field::with_default("module_name", py::str("__main__")))
        .post_init([](py::object self) { self.attr("argv") = self.attr("args"); })
        .def("log_payload", payload)
        .def("run", [run_main](py::object self) {
            run_main(self, py::str("__main__"), false, py::none());
        });
    py::object FileMainRunner = file_b.finish();

    auto path_then_arguments = [](py::object self) {
        py::list argv;
        argv.append(py::str(self.attr("path")));
        py::object args = self.attr("args");
        for (py::handle item : args[py::slice(1, py::len(args), 1)]) argv.append(item);
        self.attr("argv") = argv;
    };

    tk::RecordBuilder module_b(m, "ModuleMainRunner", py::make_tuple(MainRunner));
    module_b.field(tk::Field::required("path"))
        .field(tk::Field::required("module_name"))
        .post_init(path_then_arguments)
        .def("log_payload", payload)
        .def("run", [run_main](py::object self) {
            py::str file_name(path_of(self.attr("path")).attr("name"));
            bool package = file_name.equal(py::str("__init__.py")) || file_name.equal(py::str("__main__.py"));
            run_main(self, self.attr("module_name"), true, py::bool_(package));
        });
    py::object ModuleMainRunner = module_b.finish();

    tk::RecordBuilder package_b(m, "PackageMainRunner", py::make_tuple(FileMainRunner));
    package_b.post_init([FileMainRunner, path_then_arguments](py::object self) {
        FileMainRunner.attr("__post_init__")(self);
        path_then_arguments(self);
    });
    py::object PackageMainRunner = package_b.finish();

    // --- engine process ------------------------------------------------------------------------
    tk::RecordBuilder starter_b(m, "ProcessStarter");
    starter_b.field(tk::Field::required("command"))
        .def("start_process", [](py::object) -> py::object {
            tk::raise_py(PyExc_NotImplementedError, "ProcessStarter.start_process");
        });
    py::object ProcessStarter = starter_b.finish();

    tk::RecordBuilder engine_b(m, "EngineProcess");
    engine_b.field(tk::Field::required("runner"))
        .field(tk::Field::with_default("core", py::none()).no_init())
        .post_init([](py::object self) {
            py::object runner = self.attr("runner");
            tk::module("sys").attr("argv") = runner.attr("argv");
            py::object env = tk::module("tessaly.lib.environ").attr("env");
            if (!py::bool_(env.attr("sub_process")))
                tk::module("tessaly.vexil.testing").attr("test_probe").attr("start")();
            py::object root = path_of(py::str(".")).attr("absolute")();
            self.attr("core") = tk::module("tessaly.vexil.core").attr("Core")(root, runner);
        })
        .def("start", [](py::object self) {
            py::object core = self.attr("core");
            core.attr("run_start_hook")();
            core.attr("start")();
        });
    py::object EngineProcess = engine_b.finish();

    // --- launcher ------------------------------------------------------------------------------
    tk::RecordBuilder launcher_b(m, "Launcher", py::make_tuple(ProcessStarter));
    launcher_b.field(tk::Field::with_default("runner", py::none()).no_init())
        .def("prepare", [](py::object self) {
            try {
                self.attr("parse_target")();
            } catch (py::error_already_set& e) {
                if (!e.matches(tk::module(kErrors).attr("UserMessageError"))) throw;
                print_error(e.value().attr("message"));
                tk::exit_with_code(1);
            }
        })
        .def("parse_target", [module](py::object self) {
            py::object command = self.attr("command");
            py::object flags = command.attr("flags");
            py::object args = command.attr("args");
            py::object target = args[py::int_(0)];
            if (contains(flags, "-u")) {
                tk::module("os").attr("environ")["PYTHONBUFFERED"] = "1";
                unbuffer_standard_streams();
            }
            if (contains(flags, "-m")) {
                self.attr("runner") = self.attr("module_runner")(args, target);
                return;
            }
            py::str text(target);
            if (py::bool_(text.attr("endswith")(".py"))) {
                self.attr("runner") = module.attr("FileMainRunner")(args, path_of(target));
                return;
            }
            // A program file here runs as it is; any other name is looked up on PATH.
            py::object here = path_of(target);
            if (!py::bool_(text.attr("endswith")(".exe")) && py::bool_(here.attr("is_file")())) {
                self.attr("runner") = module.attr("FileMainRunner")(args, here);
                return;
            }
            py::object runner = self.attr("find_on_path")(args, target);
            if (runner.is_none()) {
                print_error(message_text("run_target_not_found"));
                tk::exit_with_code(1);
            }
            self.attr("runner") = runner;
        })
        .def("module_runner", [module](py::object self, py::object args, py::object name) {
            py::object spec = tk::module("importlib.util").attr("find_spec")(name);
            if (spec.is_none()) tk::raise_py(PyExc_AssertionError, "no module spec for the target");
            py::object origin = spec.attr("origin");
            py::object file;
            if (!origin.is_none() && !origin.equal(py::str("namespace"))) {
                file = path_of(origin);
            } else {
                py::list folders = tk::builtin("list")(spec.attr("submodule_search_locations"));
                file = path_of(folders[0]) / py::str("__init__.py");
            }
            if (py::str(file.attr("name")).equal(py::str("__init__.py"))) {
                py::object main_file = py::object(file.attr("parent")) / py::str("__main__.py");
                if (py::bool_(main_file.attr("exists")())) file = main_file;
            }
            // A namespace package has no file of its own to run.
            if (!py::bool_(file.attr("exists")()))
                tk::raise_instance(tk::module(kErrors).attr("UserMessageError")(
                    py::str("Module \"{}\" is a namespace package without __main__.py").format(name)));
            py::dict kw;
            kw["module_name"] = name;
            kw["args"] = args;
            kw["path"] = file;
            return module.attr("ModuleMainRunner")(**kw);
        })
        .def("find_on_path", [module](py::object self, py::object args, py::object name) -> py::object {
            if (py::bool_(py::str(name).attr("endswith")(".exe")))
                tk::raise_instance(tk::module(kErrors).attr("UserMessageError")(message_text("run_target_exe")));
            py::object separator = tk::module("tessaly.vexil.utils.platform_info").attr("PATH_LIST_SEPARATOR");
            py::object value = tk::module("os").attr("environ").attr("get")("PATH");
            if (value.is_none()) return py::none();
            for (py::handle entry : value.attr("split")(separator)) {
                py::object candidate = path_of(entry) / name;
                if (py::bool_(candidate.attr("exists")()))
                    return module.attr("PackageMainRunner")(args, candidate);
            }
            return py::none();
        })
        .def("start", [module](py::object self) {
            tk::within(tk::module(kErrors).attr("reloader_guard")(py::arg("critical") = true), [&] {
                py::object process = module.attr("EngineProcess")(self.attr("runner"));
                process.attr("start")();
                return py::none();
            });
        });
    launcher_b.finish();

    // --- module-level operations ---------------------------------------------------------------
    m.def("patch_pydev_monkey", &patch_pydev_monkey);
    m.def("patch_pydevd_tracing", &patch_pydevd_tracing);
    m.def("patch_debugger", &patch_debugger);
    m.def("start", [module, CommandLine](py::object argv) {
        tk::module("sys").attr("path").attr("insert")(0, tk::module("os").attr("getcwd")());
        module.attr("patch_debugger")();
        CommandLine().attr("run")(argv);
    }, py::arg("argv"));

    py::list all;
    for (const char* name : {"start", "CommandLine", "Command", "RunCommand", "HelpCommand", "PydevProxyCommand"})
        all.append(name);
    m.attr("__all__") = all;
}
