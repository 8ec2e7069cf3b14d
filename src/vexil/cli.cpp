// The command line: `start` and the module's public names. The classes and functions come from
// the module's parts (cli_parts.h).
#include "common/module_macros.h"
#include "common/modules.h"
#include "common/py.h"
#include "vexil/cli_parts.h"

namespace py = pybind11;

namespace {

// start(argv): the entry of the `tessaly` command. The working folder goes first on sys.path, as
// for `python script.py`; the debugger is prepared before anything of the user's runs.
void start(py::object argv) {
    cli::put_working_folder_first();
    cli::cli_class("patch_debugger")();
    cli::cli_class("CommandLine")().attr("run")(argv);
}

}  // namespace

TESSALY_MODULE(cli) {
    tk::make_logger_now(m);
    m.attr("pydevd_module_key") = cli::kPydevdModuleKey;

    cli::define_commands(m);
    cli::define_runners(m);
    cli::define_launcher(m);
    cli::define_debugger_preparation(m);
    m.def("start", &start, py::arg("argv"));

    py::list all;
    for (const char* name : {"start", "CommandLine", "Command", "RunCommand", "HelpCommand", "PydevProxyCommand"})
        all.append(name);
    m.attr("__all__") = all;
}
