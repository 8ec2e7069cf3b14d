// The user configuration: the project's "tessaly_config.py" defines a class `Config` derived
// from `BaseConfig` (watched and ignored paths, watched extensions, verbosity, and the hooks
// called at start and around every reload); without the file a plain `BaseConfig` is used.
// `CoreOptions` holds the configuration for the Core with the print flag of reload output.
#include "common/module_macros.h"
#include "common/py.h"
#include "common/toolkit.h"
#include "vexil/errors.h"
#include "vexil/constants.h"
#include "vexil/utils/misc.h"

namespace py = pybind11;

namespace {

// The second value unless it is none, else the first: a configuration's own choice wins over
// the environment's.
py::object pick(py::object, py::object first, py::object second) { return second.is_none() ? first : second; }

void options_post_init(py::object self) {
    py::object env_verbose = tk::module("tessaly.lib.environ").attr("env").attr("verbose");
    py::object chosen = self.attr("pick")(env_verbose, self.attr("config").attr("verbose"));
    self.attr("print_actions") = py::bool_(tk::truthy(chosen));
}

// The project's Config instance, or a plain BaseConfig when the project has no configuration
// file. A file that fails to load, lacks `Config` or whose `Config()` raises ends the process
// through the configuration guard (its traceback printed first).
py::object load_user_config(py::object base_config) {
    py::object path = vexil::constants::get("PROJECT_CONFIG_PATH");
    if (!tk::truthy(path.attr("exists")())) return base_config();
    py::object config = py::none();
    py::object guard = vexil::errors::config_code_guard(true);
    tk::within(guard, [&] {
        py::object module =
            vexil::misc::load_module_from_file(path, tk::module("pathlib").attr("Path")("."), py::none());
        config = module.attr("Config")();
    });
    return config.is_none() ? base_config() : config;
}

}  // namespace

TESSALY_MODULE(core_config) {
    // The annotations are the interpreter's own generic forms (list[Path], bool | None), which
    // typing reads as it reads List[Path] and Optional[bool]: loading the configuration's base
    // does not import typing.
    py::object path_type = tk::module("pathlib").attr("Path");
    py::object list_t = tk::builtin("list");

    tk::ClassBuilder base(m, "BaseConfig");
    base.doc("Base of the project configuration class `Config` in tessaly_config.py.");
    py::dict annotations;
    annotations["watched_paths"] = list_t[path_type];
    annotations["ignored_paths"] = list_t[path_type];
    annotations["watched_extensions"] = list_t[tk::builtin("str")];
    annotations["verbose"] = tk::builtin("bool") | py::none().get_type();
    base.attr("__annotations__", annotations);
    // Shared by every instance until a Config assigns its own.
    base.attr("watched_paths", py::list());
    base.attr("ignored_paths", py::list());
    base.attr("watched_extensions", py::list());
    base.attr("verbose", py::none());
    base.def("on_start", [](py::object, py::object) {}, py::arg("argv"));
    base.def("before_reload", [](py::object, py::object) {}, py::arg("path"));
    base.def("after_reload", [](py::object, py::object, py::object) {}, py::arg("path"), py::arg("actions"));
    py::object BaseConfig = base.finish();

    tk::RecordBuilder options(m, "CoreOptions");
    options.field(tk::Field::required("config", BaseConfig));
    options.field(tk::Field::with_default("print_actions", py::bool_(false), tk::builtin("bool")).no_init());
    options.def("pick", &pick, py::arg("first"), py::arg("second"));
    options.post_init(&options_post_init);
    options.finish();

    m.def("load_user_config", [BaseConfig]() { return load_user_config(BaseConfig); });

    py::list all;
    for (const char* name : {"BaseConfig", "CoreOptions", "load_user_config"}) all.append(name);
    m.attr("__all__") = all;
}
