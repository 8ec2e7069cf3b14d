// The hidden commands that start the engine in processes the user did not start directly:
// `pydev_proxy` (the IDE starts the engine under its debugger: the debugger's command line is
// rewritten so that pydevd debugs the engine's run command with the user's target) and
// `spawn_process` (a child of the multiprocessing spawn method, started through the engine).
// A command line they cannot use ends with a one-line message and status 1.
#include "common/py.h"
#include "common/toolkit.h"
#include "vexil/cli_parts.h"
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

}  // namespace cli
