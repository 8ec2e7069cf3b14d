// The hidden commands that start the engine in processes the user did not start directly:
// `pydev_proxy` (the IDE starts the engine under its debugger: the debugger's command line is
// rewritten so that pydevd debugs the engine's run command with the user's target) and
// `spawn_process` (a child of the multiprocessing spawn method, started through the engine).
// A command line they cannot use ends with a one-line message and status 1.
#include "common/modules.h"
#include "common/py.h"
#include "common/stack_budget.h"
#include "common/toolkit.h"
#include "vexil/cli_parts.h"
#include "vexil/core_access.h"
#include "vexil/errors.h"
#include "vexil/utils/misc.h"

#include <string>

namespace py = pybind11;

namespace cli {
namespace {

[[noreturn]] void refuse(const char* text) {
    print_error(py::str(text));
    tk::exit_with_code(1);
}

// The words pydevd is to see: the debugger's script (quoted, as the IDE passed it), "--module",
// the debugger's own options up to "--file", then the engine's run command with the target.
py::list proxy_argv(py::list args) {
    py::object file_flag = py::str("--file");
    Py_ssize_t n = py::len(args), at = -1;
    for (Py_ssize_t i = 0; i < n; ++i)
        if (py::object(args[i]).equal(file_flag)) {
            at = i;
            break;
        }
    if (at < 0) refuse("pydev_proxy needs the debugger's --file option and the program to run");
    if (at + 1 >= n) refuse("pydev_proxy needs the program to run after --file");
    py::list argv;
    argv.append(py::str("\"") + py::str(args[0]) + py::str("\""));
    argv.append("--module");
    for (Py_ssize_t i = 1; i <= at; ++i) argv.append(args[i]);
    argv.append("tessaly");
    argv.append("run");
    if (contains(args, "--module")) argv.append("-m");
    py::object target = args[at + 1];
    py::object stage = vexil::constants::get("current_stage");
    if (py::str(py::getattr(stage, "value", stage)).equal(py::str("local")))
        target = tk::module("re").attr("sub")("/tmp/.*?/body/", "/srv/", target);
    argv.append(target);
    for (Py_ssize_t i = at + 2; i < n; ++i) argv.append(args[i]);
    return argv;
}

}  // namespace

py::object pydev_proxy_argv(py::object args) { return proxy_argv(py::list(args)); }

bool pydev_proxy_execute(py::object self) {
    py::list args = self.attr("args");
    if (py::len(args) == 0) refuse("pydev_proxy needs the debugger's script and its options");
    py::list argv = proxy_argv(args);
    // The engine starts first here, so pydevd loads its Python tracer, which the bridge wraps.
    tk::module("os").attr("environ")["PYDEVD_USE_CYTHON"] = "NO";
    py::object pydevd = vexil::pydevd::import_pydevd();
    if (pydevd.is_none()) refuse("pydev_proxy: the debugger (pydevd) cannot be imported");
    // pydevd's run files the process's __main__ (here the engine's entry) as "pydevd"; the
    // debugged run's start puts pydevd back from this key.
    py::module_ sys = tk::module("sys");
    sys.attr("modules")[kPydevdModuleKey] = pydevd;
    sys.attr("argv") = argv;
    // The debugger is the program here; the debugged run's own start hides its start-up.
    vexil::misc::end_untraced_start_up();
    pydevd.attr("main")();
    return true;
}

// ---------------------------------------------------------------------------------------------
// spawn_process <tracker fd (the parent's pid on Windows)> <pipe handle> <main script>
// spawn_process <tracker fd> <pipe handle> -m <main module> [<its file>]    (a parent run with -m)

namespace {

py::object int_or_refuse(py::handle word) {
    try {
        return py::int_(py::reinterpret_borrow<py::object>(word));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
    }
    refuse("spawn_process needs numbers for the tracker descriptor and the pipe handle");
}

// The child reads its work from the pipe and reports its resources to the tracker: a descriptor
// this process was not given is refused before the main module runs (on Windows the two are
// the parent's process id and a handle in the parent, which only the bootstrap can check).
void refuse_unless_open(py::handle descriptor, const char* what) {
    if (vexil::platform_info::is_windows()) return;
    try {
        tk::module("os").attr("fstat")(descriptor);
        return;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError) && !e.matches(PyExc_OverflowError)) throw;
    }
    refuse(std::string(py::str("spawn_process: the {} {} is not an open descriptor of this process")
                           .format(py::str(what), descriptor)).c_str());
}

void spawn_runner_post_init(py::object self) { self.attr("argv") = self.attr("args"); }

// The parent's main module in the child: a new module "__mp_main__" made from the main file's
// fast module (in sys.modules as "__main__" and "__mp_main__"). A script's module has only its
// path; a module the parent ran with -m gets what the interpreter's module runner gives it
// (its spec, loader and package), so that relative imports work and the standard bootstrap sees
// by the spec's name that it is loaded already.
struct ChildMain {
    py::object fast;
    py::object module;
};

ChildMain make_child_main(py::handle registry, py::object path_text, py::object spec) {
    ChildMain out;
    out.fast = registry.attr("create_module")(path_of(path_text), py::str("__mp_main__"));
    out.fast.attr("process")();
    out.fast.attr("compile")();
    out.module = tk::module("types").attr("ModuleType")("__mp_main__");
    out.module.attr("__file__") = path_text;
    if (!spec.is_none()) {
        out.module.attr("__spec__") = spec;
        out.module.attr("__loader__") = spec.attr("loader");
        out.module.attr("__package__") = spec.attr("parent");
        out.module.attr("__cached__") = spec.attr("cached");
    }
    out.module.attr("__dict__")["__builtins__"] = tk::module("builtins");
    py::dict modules = tk::module("sys").attr("modules");
    modules["__main__"] = out.module;
    modules["__mp_main__"] = out.module;
    return out;
}

// The standard bootstrap runs no main module for a parent's main module named "__main__" (a
// package run with -m): nor does the child here.
bool runs_no_main(py::handle module_name) {
    std::string name = py::str(module_name);
    const std::string tail = ".__main__";
    return name == "__main__" || (name.size() > tail.size() && name.compare(name.size() - tail.size(), tail.size(), tail) == 0);
}

// The interpreter starts a spawned child with a command (`-c`) whose module frame calls
// spawn_main: spawn_main runs at depth 2, and the bootstrap runs the parent's main script below
// _main, prepare, _fixup_main_from_path and the three calls of runpy's run_path: its body at
// depth 10. The child's program recurses as deep as there when the engine's own levels below
// those points (its launcher, command line and runner) are not counted.
constexpr int kSpawnMainDepth = 2;
constexpr int kMainBodyDepth = 10;
// From the runner to the main body: the fast module's execute method, the frame-removal call,
// exec, the body.
constexpr int kCallsToMainBody = 4;

// The child's program: the parent's main script (or main module) once, as __mp_main__ through
// the fast loader (a user error in it is the user's, reported as under python), then the
// standard bootstrap.
void spawn_runner_run(py::object self) {
    py::module_ sys = tk::module("sys");
    py::list argv;
    argv.append(py::list(sys.attr("argv"))[0]);
    argv.append("--multiprocessing-fork");
    sys.attr("argv") = argv;
    tk::logger_named(py::str(kModule)).attr("info")(py::str("Spawning process"));
    // The program's code runs from here on (finding its main module imports its packages): the
    // collector that `start` paused runs again, as in any process of the program, and the
    // engine's objects made so far are set aside from it.
    vexil::misc::freeze_start_up_heap();
    py::object module_name = self.attr("module_name");
    if (module_name.is_none() || !runs_no_main(module_name)) {
        py::object spec = py::none();
        py::str main_path;
        if (module_name.is_none()) {
            main_path = py::str(tk::module("os.path").attr("normpath")(self.attr("path").attr("absolute")()));
        } else {
            // Found as the interpreter's module runner finds it: its packages are imported (the
            // user's code, through the engine's import hook, so they reload too). The parent's
            // sys.path comes later, with the preparation data: the folder that holds the module's
            // top package (from the file the parent named) is searched last until then.
            py::object file = self.attr("path");
            if (!file.is_none()) {
                py::object root = file.attr("absolute")();
                for (long dots = py::len(py::str(module_name).attr("split")(".")); dots > 0; --dots) root = root.attr("parent");
                sys.attr("path").attr("append")(py::str(root));
            }
            vexil::misc::StartUpProgramCode program;
            tk::within(vexil::errors::user_code_guard(path_of(tk::module("os").attr("getcwd")())), [&] {
                spec = tk::module("importlib.util").attr("find_spec")(module_name);
                if (spec.is_none() || spec.attr("origin").is_none())
                    tk::raise_py(PyExc_ImportError, std::string(py::str("No module named {!r}").format(module_name)).c_str());
            });
            main_path = py::str(spec.attr("origin"));
            self.attr("path") = path_of(main_path);
        }
        ChildMain main;
        tk::within(vexil::errors::reloader_guard(true), [&] {
            main = make_child_main(vexil::core_access::core_accessor().attr("core").attr("module_registry"), main_path, spec);
        });
        if (!main.module) return;
        vexil::misc::end_untraced_start_up();
        tk::within(vexil::errors::user_code_guard(self.attr("path")), [&] {
            // A fresh budget less the levels the interpreter has below: those count already.
            tk::FreshRecursionBudget bottom(kCallsToMainBody - kMainBodyDepth);
            main.fast.attr("execute")(main.module);
        });
        tk::within(vexil::errors::reloader_guard(true), [&] { main.fast.attr("analyse")(); });
    }
    // The child's work is the program's code (also with no main module run first).
    vexil::misc::end_untraced_start_up();
    py::object spawn_main = tk::module("multiprocessing.spawn").attr("spawn_main");
    py::object parent = self.attr("parent_pid_or_fd"), pipe = self.attr("pipe_handle");
    tk::FreshRecursionBudget bottom(1 - kSpawnMainDepth);  // the call of spawn_main is its own level
    if (vexil::platform_info::is_windows()) spawn_main(pipe, parent, py::none());
    else spawn_main(pipe, py::none(), parent);
}

}  // namespace

py::object define_spawn_runner(py::module_& m) {
    tk::RecordBuilder b(m, "SpawnMainRunner", py::make_tuple(m.attr("MainRunner")));
    b.field(tk::Field::required("path"))
        .field(tk::Field::required("parent_pid_or_fd"))
        .field(tk::Field::required("pipe_handle"))
        .field(tk::Field::with_default("module_name", py::none()))
        .post_init(&spawn_runner_post_init)
        .def("run", &spawn_runner_run);
    return b.finish();
}

bool spawn_process_execute(py::object self) {
    py::list args = self.attr("args");
    if (py::len(args) < 3) refuse("spawn_process needs <tracker fd> <pipe handle> <main script>");
    py::object fd = int_or_refuse(args[0]), pipe = int_or_refuse(args[1]);
    refuse_unless_open(fd, "tracker descriptor");
    refuse_unless_open(pipe, "pipe handle");
    py::object path = py::none(), module_name = py::none();
    if (py::str(args[2]).equal(py::str("-m"))) {
        if (py::len(args) < 4) refuse("spawn_process -m needs the name of the main module");
        module_name = args[3];
        if (py::len(args) > 4) path = path_of(args[4]);
    } else {
        path = path_of(args[2]);
    }
    py::object runner = cli_class("SpawnMainRunner")(self.attr("raw_args"), path, fd, pipe, module_name);
    tk::within(vexil::errors::reloader_guard(true), [&] {
        py::object env = tk::module("tessaly.lib.environ").attr("env");
        env.attr("verbose") = py::bool_(false);
        env.attr("print_logo") = py::bool_(false);
        env.attr("save_to_os_environ")();
        py::object process = cli_class("EngineProcess")(runner);
        process.attr("start")();
    });
    return true;
}

}  // namespace cli
