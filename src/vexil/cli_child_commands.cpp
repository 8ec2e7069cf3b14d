// The hidden commands that start the engine in processes the user did not start directly:
// `pydev_proxy` (the IDE starts the engine under its debugger: the debugger's command line is
// rewritten so that pydevd debugs the engine's run command with the user's target) and
// `spawn_process` (a child of the multiprocessing spawn method, started through the engine).
// A command line they cannot use ends with a one-line message and status 1.
#include "common/modules.h"
#include "common/py.h"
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
    pydevd.attr("main")();
    return true;
}

// ---------------------------------------------------------------------------------------------
// spawn_process <tracker fd (the parent's pid on Windows)> <pipe handle> <main script>

namespace {

py::object int_or_refuse(py::handle word) {
    try {
        return py::int_(py::reinterpret_borrow<py::object>(word));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
    }
    refuse("spawn_process needs numbers for the tracker descriptor and the pipe handle");
}

void spawn_runner_post_init(py::object self) { self.attr("argv") = self.attr("args"); }

// The child's program: the parent's main script once, as __mp_main__ through the fast loader
// (a user error in it is the user's, reported as under python), then the standard bootstrap.
void spawn_runner_run(py::object self) {
    py::module_ sys = tk::module("sys");
    py::list argv;
    argv.append(py::list(sys.attr("argv"))[0]);
    argv.append("--multiprocessing-fork");
    sys.attr("argv") = argv;
    tk::logger_named(py::str(kModule)).attr("info")(py::str("Spawning process"));
    py::object path = self.attr("path");
    py::str main_path = py::str(tk::module("os.path").attr("normpath")(path.attr("absolute")()));
    py::object module;
    py::object fast;
    tk::within(vexil::errors::reloader_guard(true), [&] {
        py::object core = vexil::core_access::core_accessor().attr("core");
        fast = core.attr("module_registry").attr("create_module")(path_of(main_path), py::str("__mp_main__"));
        fast.attr("process")();
        fast.attr("compile")();
        module = tk::module("types").attr("ModuleType")("__mp_main__");
        module.attr("__file__") = main_path;
        module.attr("__dict__")["__builtins__"] = tk::module("builtins");
        py::dict modules = sys.attr("modules");
        modules["__main__"] = module;
        modules["__mp_main__"] = module;
    });
    if (!module) return;
    tk::within(vexil::errors::user_code_guard(path), [&] { fast.attr("execute")(module); });
    tk::within(vexil::errors::reloader_guard(true), [&] { fast.attr("analyse")(); });
    py::object spawn_main = tk::module("multiprocessing.spawn").attr("spawn_main");
    py::object parent = self.attr("parent_pid_or_fd"), pipe = self.attr("pipe_handle");
    if (vexil::platform_info::is_windows()) spawn_main(pipe, parent, py::none());
    else spawn_main(pipe, py::none(), parent);
}

}  // namespace

py::object define_spawn_runner(py::module_& m) {
    tk::RecordBuilder b(m, "SpawnMainRunner", py::make_tuple(m.attr("MainRunner")));
    b.field(tk::Field::required("path"))
        .field(tk::Field::required("parent_pid_or_fd"))
        .field(tk::Field::required("pipe_handle"))
        .post_init(&spawn_runner_post_init)
        .def("run", &spawn_runner_run);
    return b.finish();
}

bool spawn_process_execute(py::object self) {
    py::list args = self.attr("args");
    if (py::len(args) < 3) refuse("spawn_process needs <tracker fd> <pipe handle> <main script>");
    py::object fd = int_or_refuse(args[0]), pipe = int_or_refuse(args[1]);
    py::object runner = cli_class("SpawnMainRunner")(self.attr("raw_args"), path_of(args[2]), fd, pipe);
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
