// The launcher of the run command (it picks the runner for the target and starts the engine
// process) and the engine process, which creates the Core around the runner.
#include "common/py.h"
#include "common/toolkit.h"
#include "vexil/cli_parts.h"
#include "vexil/errors.h"
#include "vexil/testing.h"
#include "vexil/utils/misc.h"
#include "vexil/core/core.h"

#include <utility>

namespace py = pybind11;

namespace cli {

namespace {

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
// ProcessStarter and EngineProcess

py::object starter_start_process(py::object) {
    tk::raise_py(PyExc_NotImplementedError, "ProcessStarter.start_process");
}

// The engine process of a runner: sys.argv becomes the program's, the test probe starts (in the
// first process of a run only), and the Core is made for the working folder. From here on the
// program does not see the engine's threads.
void engine_post_init(py::object self) {
    vexil::threads::hide_engine_threads();
    py::object runner = self.attr("runner");
    tk::module("sys").attr("argv") = runner.attr("argv");
    py::object env = tk::module("tessaly.lib.environ").attr("env");
    if (!tk::truthy(env.attr("sub_process"))) vexil::testing::test_probe().attr("start")();
    py::object root = path_of(py::str(".")).attr("absolute")();
    self.attr("core") = vexil::core::core_class()(root, runner);
}

void engine_start(py::object self) {
    py::object core = self.attr("core");
    core.attr("run_start_hook")();
    core.attr("start")();
}

// ---------------------------------------------------------------------------------------------
// Launcher

void launcher_prepare(py::object self) {
    try {
        self.attr("parse_target")();
    } catch (py::error_already_set& e) {
        if (!e.matches(vexil::errors::user_message_error())) throw;
        print_error(e.value().attr("message"));
        tk::exit_with_code(1);
    }
}

// The runner for the run command's target: a module with -m, a .py file, a program file here,
// else a program on PATH.
void launcher_parse_target(py::object self) {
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
    if (tk::truthy(text.attr("endswith")(".py"))) {
        self.attr("runner") = cli_class("FileMainRunner")(args, path_of(target));
        return;
    }
    // A program file here runs as it is, a folder or zip archive here as python runs one; any
    // other name is looked up on PATH.
    py::object here = path_of(target);
    if (!tk::truthy(text.attr("endswith")(".exe")) && tk::truthy(here.attr("exists")())) {
        self.attr("runner") = cli_class("FileMainRunner")(args, here);
        return;
    }
    py::object runner = self.attr("find_on_path")(args, target);
    if (runner.is_none()) {
        print_error(message_text("run_target_not_found"));
        tk::exit_with_code(1);
    }
    self.attr("runner") = runner;
}

// The module that -m runs, found as the interpreter finds it: a package runs its __main__
// submodule, and a package without one cannot run, with the interpreter's words. Gives the
// module's name and its file.
std::pair<py::object, py::object> main_module_of(py::object name) {
    drop_working_folder_under_safe_path();
    // Finding the module imports its packages: the program's code runs from here on, so its
    // objects are not to be frozen with the engine's.
    vexil::misc::freeze_start_up_heap();
    py::object finder = tk::module("importlib.util").attr("find_spec");
    auto find_spec = [&finder](py::object target) {
        vexil::misc::StartUpProgramCode program;
        return finder(target);
    };
    py::object spec = find_spec(name);
    if (spec.is_none()) tk::raise_py(PyExc_AssertionError, "no module spec for the target");
    if (!spec.attr("submodule_search_locations").is_none()) {
        py::object main_name = py::str("{}.__main__").format(name);
        py::object main_spec = py::none();
        try {
            main_spec = find_spec(main_name);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ImportError)) throw;
        }
        if (main_spec.is_none() || main_spec.attr("origin").is_none())
            tk::raise_instance(vexil::errors::user_message_error()(
                py::str("No module named {}; {!r} is a package and cannot be directly executed").format(main_name, name)));
        return {main_name, path_of(main_spec.attr("origin"))};
    }
    return {name, path_of(spec.attr("origin"))};
}

py::object launcher_module_runner(py::object self, py::object args, py::object name) {
    auto [module_name, file] = main_module_of(name);
    py::dict kw;
    kw["module_name"] = module_name;
    kw["args"] = args;
    kw["path"] = file;
    return cli_class("ModuleMainRunner")(**kw);
}

py::object launcher_find_on_path(py::object self, py::object args, py::object name) {
    if (tk::truthy(py::str(name).attr("endswith")(".exe")))
        tk::raise_instance(vexil::errors::user_message_error()(message_text("run_target_exe")));
    py::object separator = vexil::platform_info::fact("PATH_LIST_SEPARATOR");
    py::object value = tk::module("os").attr("environ").attr("get")("PATH");
    if (value.is_none()) return py::none();
    for (py::handle entry : value.attr("split")(separator)) {
        py::object candidate = path_of(entry) / name;
        if (tk::truthy(candidate.attr("exists")())) return cli_class("PackageMainRunner")(args, candidate);
    }
    return py::none();
}

void launcher_start(py::object self) {
    tk::within(vexil::errors::reloader_guard(true), [&] {
        py::object process = cli_class("EngineProcess")(self.attr("runner"));
        process.attr("start")();
    });
}

}  // namespace

void define_launcher(py::module_& m) {
    tk::RecordBuilder starter_b(m, "ProcessStarter");
    starter_b.field(tk::Field::required("command")).def("start_process", &starter_start_process);
    py::object process_starter = starter_b.finish();

    tk::RecordBuilder engine_b(m, "EngineProcess");
    engine_b.field(tk::Field::required("runner"))
        .field(tk::Field::with_default("core", py::none()).no_init())
        .post_init(&engine_post_init)
        .def("start", &engine_start);
    engine_b.finish();

    tk::RecordBuilder launcher_b(m, "Launcher", py::make_tuple(process_starter));
    launcher_b.field(tk::Field::with_default("runner", py::none()).no_init())
        .def("prepare", &launcher_prepare)
        .def("parse_target", &launcher_parse_target)
        .def("module_runner", &launcher_module_runner)
        .def("find_on_path", &launcher_find_on_path)
        .def("start", &launcher_start);
    launcher_b.finish();
}

}  // namespace cli
