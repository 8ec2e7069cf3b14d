// The command line: `start` and the module's public names. The classes and functions come from
// the module's parts (cli_parts.h).
#include "common/module_macros.h"
#include "common/modules.h"
#include "common/py.h"
#include "vexil/cli_parts.h"
#include "vexil/utils/misc.h"

namespace py = pybind11;

namespace {

// Ends the collector's pause of the engine's start-up where the run command did not end it
// (another command, an error before the program).
struct StartUpPause {
    StartUpPause() { vexil::misc::pause_collector_for_start_up(); }
    ~StartUpPause() { vexil::misc::resume_collector(); }
    StartUpPause(const StartUpPause&) = delete;
    StartUpPause& operator=(const StartUpPause&) = delete;
};

// start(argv): the entry of the `tessaly` command. The working folder goes first on sys.path, as
// for `python script.py`; the debugger is prepared before anything of the user's runs. The
// engine's start-up makes its objects with the collector paused: the run command freezes them
// just before the program runs, and the debugger sees none of it (vexil/utils/misc.h).
void start(py::object argv) {
    StartUpPause pause;
    vexil::misc::UntracedStartUp untraced;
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
    cli::define_spawn_runner(m);
    cli::define_launcher(m);
    cli::define_debugger_preparation(m);
    m.def("start", &start, py::arg("argv"));

    py::list all;
    for (const char* name : {"start", "CommandLine", "Command", "RunCommand", "HelpCommand", "PydevProxyCommand"})
        all.append(name);
    m.attr("__all__") = all;
}
