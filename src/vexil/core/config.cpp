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

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <set>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

py::object logger() { return tk::module("tessaly.vexil.core.config").attr("logger"); }

py::object messages() { return vexil::constants::messages(); }

// The configuration file's text as it was when it was judged fit to run, or why it is not run.
// It is read from the one opened file that was judged (not looked up again by its path, nor
// taken from a compiled copy beside it that anyone who can write the folder could have made).
// Opening never waits: a named pipe in its place is not a file.
struct ConfigSource {
    std::optional<std::string> text;
    std::string refusal;  // set when it is not run
};

ConfigSource read_config_source(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());  // a file that fails to run
        throw py::error_already_set();
    }
    struct stat st {};
    ConfigSource source;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        source.refusal = "it is not a regular file";
    } else if (st.st_uid != ::geteuid() && st.st_uid != 0) {
        source.refusal = "it belongs to another user (uid " + std::to_string(st.st_uid) + ")";
    } else if (st.st_mode & S_IWOTH) {
        source.refusal = "any user can write to it";
    } else {
        std::optional<vexil::misc::FileBytes> bytes =
            vexil::misc::read_open_file(fd, static_cast<std::size_t>(st.st_size), true);
        if (bytes) source.text = std::string(bytes->view());
        else source.refusal = std::string("it cannot be read: ") + std::strerror(errno);
    }
    ::close(fd);
    return source;
}

// The file run as a new module, as the utilities' module loader makes one (spec, file; its name
// is the file's own, the file being in the working folder, the root), from the text that was
// judged.
py::object run_config_module(py::object path, const std::string& text) {
    py::object name = path.attr("stem");
    py::object loader = tk::module("importlib.machinery").attr("SourceFileLoader")(name, py::str(path));
    py::module_ util = tk::module("importlib.util");
    py::object module = util.attr("module_from_spec")(util.attr("spec_from_loader")(name, loader));
    py::object code = loader.attr("source_to_code")(py::bytes(text), py::str(path));
    tk::builtin("exec")(code, module.attr("__dict__"));
    return module;
}

// What a field of the configuration must hold: its name, the words that say so, and the test.
struct FieldRule {
    const char* name;
    const char* expected;
    bool (*fits)(py::handle);
};

bool is_path_like(py::handle value) {
    return PyUnicode_Check(value.ptr()) || py::hasattr(value, "__fspath__");
}

bool is_list_of_paths(py::handle value) {
    if (!PyList_Check(value.ptr()) && !PyTuple_Check(value.ptr())) return false;
    for (py::handle item : value)
        if (!is_path_like(item)) return false;
    return true;
}

bool is_list_of_texts(py::handle value) {
    if (!PyList_Check(value.ptr()) && !PyTuple_Check(value.ptr())) return false;
    for (py::handle item : value)
        if (!PyUnicode_Check(item.ptr())) return false;
    return true;
}

bool is_flag_or_none(py::handle value) { return value.is_none() || PyBool_Check(value.ptr()); }

bool is_callable(py::handle value) { return PyCallable_Check(value.ptr()) != 0; }

const FieldRule kFieldRules[] = {
    {"watched_paths", "a list of paths", &is_list_of_paths},
    {"ignored_paths", "a list of paths", &is_list_of_paths},
    {"watched_extensions", "a list of texts", &is_list_of_texts},
    {"verbose", "True, False or None", &is_flag_or_none},
    {"on_start", "a method", &is_callable},
    {"before_reload", "a method", &is_callable},
    {"after_reload", "a method", &is_callable},
};

// A value as the message shows it: its type and a short repr.
py::str shown(py::handle value) {
    py::str text = py::repr(value);
    if (py::len(text) > 60) text = py::str(text[py::slice(0, 57, 1)]) + py::str("...");
    return py::str("{} ({})").format(py::type::of(value).attr("__name__"), text);
}

void report_wrong(py::object what, py::object expected, py::object got) {
    logger().attr("message")(messages().attr("config_wrong")(what, expected, got), py::arg("error") = true);
}

// The configuration with every field of the wrong kind reported and put back to the base's
// default (on the instance); a configuration whose class is no BaseConfig is reported and
// replaced by a plain BaseConfig. The fields are read here, inside the configuration guard: a
// property that raises is an error of the configuration code.
py::object checked_config(py::object config, py::object base_config) {
    for (const FieldRule& rule : kFieldRules) {
        py::object value = config.attr(rule.name);
        if (rule.fits(value)) continue;
        report_wrong(py::str("Config.") + py::str(rule.name), py::str(rule.expected), shown(value));
        py::object fallback = base_config.attr(rule.name);
        try {
            // A list of the base's own would be shared with every instance: a new empty one.
            config.attr(rule.name) = PyList_Check(fallback.ptr()) ? py::list() : fallback;
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            return base_config();  // a field that cannot be set: the whole configuration's defaults
        }
    }
    return config;
}

// The project's Config instance, or a plain BaseConfig when the project has no configuration
// file, or one that is not run (another user's, or one anyone may write: a line says why). A
// file that fails to run, lacks `Config` or whose `Config()` raises ends the process through
// the configuration guard (its traceback printed first). A `Config` that is no BaseConfig class,
// or fields of the wrong kind, are reported and the defaults used for them.
py::object load_user_config(py::object base_config) {
    py::object path = vexil::constants::get("PROJECT_CONFIG_PATH");
    if (!tk::truthy(path.attr("exists")())) return base_config();
    py::object config = py::none();
    py::object guard = vexil::errors::config_code_guard(true);
    vexil::misc::StartUpProgramCode program;
    tk::within(guard, [&] {
        ConfigSource source = read_config_source(tk::fs_string(py::str(path)));
        if (!source.text) {
            logger().attr("message")(messages().attr("config_not_run")(path, py::str(source.refusal)), py::arg("error") = true);
            return;
        }
        py::object module = run_config_module(path, *source.text);
        py::object cls = module.attr("Config");
        if (!PyType_Check(cls.ptr()) || !tk::is_subclass(cls, base_config)) {
            report_wrong(py::str("Config"), py::str("a class derived from BaseConfig (from tessaly.vexil.core.config import BaseConfig)"),
                         shown(cls));
            return;
        }
        config = checked_config(cls(), base_config);
    });
    return config.is_none() ? base_config() : config;
}

// How long a configuration hook around a reload is waited for: as long as a before-reload
// function of the source's option comments is. Past it the reload goes on, and the hook's
// thread ends when the hook returns.
constexpr double kHookBound = 5.0;

// The hooks that ran past the bound, each told to the user once (for the process).
std::set<std::string> g_told_overrun;

// Calls the configuration's hook `name` with `args` inside the configuration guard (an error of
// the hook is printed and the engine goes on), on a thread of its own that is waited for at most
// kHookBound seconds.
void run_config_hook(py::object config, py::str name, py::args args) {
    py::object hook = config.attr(name);
    py::cpp_function body([hook, args]() {
        tk::within(vexil::errors::config_code_guard(false), [&] {
            py::object result = py::reinterpret_steal<py::object>(tk::call_parking(hook.ptr(), args.ptr()));
            if (!result) throw py::error_already_set();
        });
    }, py::name("config_hook"));
    std::string hook_name = name.cast<std::string>();
    std::string thread_name = hook_name + "-hook";  // "before-reload-hook", as the option comments' are
    std::replace(thread_name.begin(), thread_name.end(), '_', '-');
    py::object thread = tk::module("threading").attr("Thread")(py::arg("target") = body,
                                                              py::arg("name") = py::str(thread_name),
                                                              py::arg("daemon") = true);
    vexil::threads::leave_out_of_leak_checks(thread);
    thread.attr("start")();
    tk::call_parking(thread.attr("join"), py::float_(kHookBound));
    if (!tk::truthy(thread.attr("is_alive")())) return;
    logger().attr("info")(py::str("Configuration hook {} still running after {} seconds, not waiting for it")
                              .format(name, py::float_(kHookBound)));
    if (!g_told_overrun.insert(hook_name).second) return;
    logger().attr("message")(messages().attr("config_hook_overrun")(py::str("Config.") + name, py::float_(kHookBound)),
                             py::arg("error") = true);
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
    m.def("run_config_hook", &run_config_hook, py::arg("config"), py::arg("name"));

    py::list all;
    for (const char* name : {"BaseConfig", "CoreOptions", "load_user_config"}) all.append(name);
    m.attr("__all__") = all;
}
