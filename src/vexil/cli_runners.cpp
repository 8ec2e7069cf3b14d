// The in-process runners of the run command: each executes the user's program as __main__
// (a file, a module run with -m, a program found on PATH) through the fast loader, inside the
// user-code guard of its file.
#include "common/py.h"
#include "common/stack_budget.h"
#include "common/toolkit.h"
#include "vexil/cli_parts.h"
#include "vexil/errors.h"
#include "vexil/report_sanitizer.h"
#include "vexil/path_map.h"
#include "vexil/utils/misc.h"

namespace py = pybind11;

namespace cli {

namespace {

// ---------------------------------------------------------------------------------------------
// MainRunner: the base

void main_post_init(py::object) {}

py::dict main_log_payload(py::object) { return py::dict(); }

// The runner's module becomes sys.modules["__main__"]; the engine's own __main__ is kept under
// "__qz_main__".
void main_install_main(py::object, py::object module) {
    py::dict modules = tk::module("sys").attr("modules");
    if (modules.contains("__main__")) modules["__qz_main__"] = modules["__main__"];
    modules["__main__"] = module;
}

void main_run(py::object) { tk::raise_py(PyExc_NotImplementedError, "MainRunner.run"); }

// The module and path of the program, sanitised for the log.
py::dict runner_log_payload(py::object self) {
    py::object sanitizer = vexil::report_sanitizer::sanitizer();
    py::dict data;
    data["module"] = sanitizer.attr("sanitize_dotted_name")(self.attr("module_name"));
    data["path"] = sanitizer.attr("sanitize_path")(self.attr("path"));
    return data;
}

// ---------------------------------------------------------------------------------------------
// What the interpreter gives a main module

// The sys.path entries of the launch: the working folder that `start` put first, and the entry
// that the interpreter made for the launcher itself (the console script's folder, or the working
// folder for `python -m tessaly`; none under -P). Both are replaced by the program's own entry
// when it runs. Handles to the list's own string objects, kept for the process: they are found
// again by identity, whatever else came into sys.path meanwhile.
struct LaunchPath {
    py::handle inserted;
    py::handle launcher;
};
LaunchPath g_launch_path;

// sys.path as the interpreter gives it to the program: `entry` (the script's folder, or the
// working folder for -m) where the launcher's entry was, and no working folder of the engine's.
void put_program_path_first(py::handle entry) {
    py::list path = tk::module("sys").attr("path");
    auto index_of = [&](py::handle item) -> py::ssize_t {
        if (!item) return -1;
        for (py::ssize_t i = 0; i < static_cast<py::ssize_t>(path.size()); ++i)
            if (path[i].ptr() == item.ptr()) return i;
        return -1;
    };
    py::ssize_t inserted = index_of(g_launch_path.inserted);
    if (inserted >= 0) path.attr("pop")(inserted);
    py::ssize_t launcher = index_of(g_launch_path.launcher);
    if (launcher >= 0) path[launcher] = entry;
    else if (!tk::truthy(tk::module("sys").attr("flags").attr("safe_path"))) path.insert(0, entry);
}

// The folder of a script, as the interpreter puts it on sys.path: that of the real file.
py::object script_folder(py::handle path) {
    py::module_ os_path = tk::module("os.path");
    return os_path.attr("dirname")(os_path.attr("realpath")(path));
}

// While alive, code that starts running on this thread finds no Python frame below its own:
// the program's module frame is the bottom of the stack, as under the interpreter, so
// inspect.stack(), traceback.print_stack() and f_back show no frame of the launcher or of the
// console script. The frames below stay intact and are linked again when the scope ends.
// The program gets the whole recursion budget too (the fast loader gives it again at the body of
// a watched main module, below which it runs a few calls of its own).
class StackBottom {
public:
    StackBottom()
        : state_(PyThreadState_Get()),
          saved_(state_->cframe->current_frame) {
        state_->cframe->current_frame = nullptr;
    }
    ~StackBottom() { state_->cframe->current_frame = saved_; }
    StackBottom(const StackBottom&) = delete;
    StackBottom& operator=(const StackBottom&) = delete;

private:
    PyThreadState* state_;
    struct _PyInterpreterFrame* saved_;
    tk::FreshRecursionBudget budget_;
};

// A SyntaxError of the main file's own text, raised by reading or compiling it before any of its
// code ran (no traceback), ends the process as the interpreter ends it: the error alone, without
// a traceback header, and status 1. Any other error goes on to the user-code guard.
template <typename Body>
py::object reporting_main_compile_errors(py::handle file, Body&& body) {
    try {
        return body();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_SyntaxError) || (e.trace() && !e.trace().is_none())) throw;
        py::object error = e.value();
        py::object filename = py::getattr(error, "filename", py::none());
        if (!filename.is_none() && !py::str(filename).equal(py::str(file))) throw;
        py::object lines = tk::module("traceback").attr("format_exception_only")(py::type::of(error), error);
        print_error(py::str("").attr("join")(lines).attr("rstrip")("\n"));
        tk::exit_with_code(1);
    }
}

// The body of a script file, followed by the interpreter's flush of the standard streams
// however it ends: a file that takes both streams holds what the program wrote before the report
// of its error, as under python.
template <typename Body>
py::object flushed_after_script(bool script, Body&& body) {
    if (!script) return body();
    py::object result;
    try {
        result = body();
    } catch (py::error_already_set&) {
        vexil::misc::flush_after_script();
        throw;
    }
    vexil::misc::flush_after_script();
    return result;
}

// The code of an unwatched main module, run in its namespace under the name "__main__", as the
// interpreter's runpy runs it (the module keeps its spec, whose name is the dotted one).
py::object run_unwatched(py::handle loader, py::handle module, py::handle spec_name) {
    py::object code = loader.attr("get_code")(spec_name);
    module.attr("__name__") = py::str("__main__");
    return tk::builtin("exec")(code, module.attr("__dict__"));
}

// What the interpreter knows of the program's main module before it runs it.
struct MainModule {
    py::object path;       // its file
    py::object spec_name;  // its name for the import system: "__main__", or the dotted name of -m
    bool script;           // a script file: no spec, no package
    // The program's sys.path entry; none: the script's folder, or the working folder for -m.
    py::object path_entry = py::none();
    // The loader that found it in a folder or zip archive, which runs it when it is not watched
    // (a zip archive's __main__ is no file the source loader could read); none: the source loader.
    py::object archive_loader = py::none();
};

// Executes the main module, through the fast loader, inside the user-code guard of its file. The
// program sees __name__ "__main__" whatever its spec's name.
void run_main(py::handle self, const MainModule& main) {
    // From here on objects are the program's: the engine's are set aside from the collector.
    vexil::misc::freeze_start_up_heap();
    const py::object& spec_name = main.spec_name;
    const bool script = main.script;
    py::object path = main.path;
    // The loader and the spec name the file by its absolute path, as the interpreter's loader of
    // a main module names it (a script's path joined to the working folder as the engine holds it).
    py::str path_text(tk::module("os.path").attr("join")(tk::module("os").attr("getcwd")(), path));
    // importlib.util's spec helpers are these modules' own: the import system loads them with
    // the interpreter, importlib.util only when asked for.
    py::module_ bootstrap = tk::module("_frozen_importlib");
    py::module_ external = tk::module("_frozen_importlib_external");
    py::object loader_cls = tk::module("tessaly.fast.import_hook").attr("FastSourceLoader");
    // as_main named even when false: a fast loader made with the finder's two arguments alone
    // is the interpreter's source loader for a file the engine does not watch, and the decision
    // below asks the fast loader.
    py::object loader = loader_cls(spec_name, path_text, py::arg("as_main") = !script);
    // A file outside the watched ones (a module of the standard library or of an installed
    // package run with -m) runs as the interpreter runs it: the interpreter's source loader is
    // its loader, and its code runs under the name "__main__" (that loader refuses to execute a
    // module whose name is not its own). A module inside a zip archive is no file to watch.
    bool in_file = main.archive_loader.is_none() || tk::truthy(tk::module("os.path").attr("isfile")(path_text));
    bool watched = in_file && tk::truthy(loader.attr("accepts")(path_of(path_text).attr("absolute")()));
    // A module found as byte code alone (a ".pyc" with no source beside it) is never watched.
    bool sourceless = tk::truthy(path_text.attr("endswith")(".pyc"));
    if (!watched)
        loader = !main.archive_loader.is_none()
                     ? main.archive_loader
                     : external.attr(sourceless ? "SourcelessFileLoader" : "SourceFileLoader")(spec_name, path_text);
    // A spec with a location, as the import system makes for a source file: the module gets its
    // __file__ and __cached__ from it.
    py::object spec = external.attr("spec_from_file_location")(spec_name, path_text, py::arg("loader") = loader);
    if (spec.is_none()) tk::raise_py(PyExc_AssertionError, "no module spec for the main module");
    py::object module = bootstrap.attr("module_from_spec")(spec);
    // The interpreter joins a relative script path to the working folder as typed ("./app.py"
    // stays in it), without normalising it.
    py::object typed = path_text;
    py::object argv = self.attr("argv");
    if (script && py::len(argv) > 0 && path_of(argv[py::int_(0)]).equal(path_of(path))) typed = argv[py::int_(0)];
    py::object absolute = tk::module("os.path").attr("join")(tk::module("os").attr("getcwd")(), typed);
    // What the interpreter gives a main module: its absolute path as __file__, the builtins
    // module itself (exec would put the builtins' dict there), and for a script no spec and no
    // package, so that multiprocessing re-imports it in a child from its path; a module run with
    // -m keeps its spec, by which a child re-imports it.
    module.attr("__file__") = absolute;
    module.attr("__dict__")["__builtins__"] = tk::module("builtins");
    // The interpreter's own __main__, in which it runs a script or -m, holds an empty
    // __annotations__ from its start: a program may read it with no annotation of its own.
    module.attr("__dict__")["__annotations__"] = py::dict();
    if (script) {
        module.attr("__spec__") = py::none();
        module.attr("__package__") = py::none();
        module.attr("__cached__") = py::none();
    }
    if (!main.path_entry.is_none()) put_program_path_first(main.path_entry);
    else put_program_path_first(script ? script_folder(absolute) : tk::module("os").attr("getcwd")());
    auto body = [&] {
        py::object source = script ? script_source(absolute) : py::none();
        if (!script && !sourceless && in_file) check_module_source(absolute);
        bool code_only = !source.is_none() && !py::isinstance<py::str>(source);
        if (py::isinstance<py::str>(source))
            vexil::path_map::path_map().attr("set")(path_of(path), source);
        self.attr("install_main")(module);
        StackBottom bottom;
        vexil::misc::end_untraced_start_up();
        // A file whose bytes no import could read runs as the interpreter compiled it, outside
        // the fast loader (it cannot be reloaded).
        if (code_only) return tk::builtin("exec")(source, module.attr("__dict__"));
        if (!watched) return run_unwatched(loader, module, spec_name);
        return loader.attr("exec_module")(module);
    };
    tk::within(vexil::errors::user_code_guard(path), [&] {
        return reporting_main_compile_errors(absolute, [&] { return flushed_after_script(script, body); });
    });
}

// sys.argv of a runner whose first argument names the program: the program's path, then the
// arguments after it.
void path_then_arguments(py::handle self) {
    py::list argv;
    argv.append(py::str(self.attr("path")));
    py::object args = self.attr("args");
    for (py::handle item : args[py::slice(1, py::len(args), 1)]) argv.append(item);
    self.attr("argv") = argv;
}

// ---------------------------------------------------------------------------------------------
// FileMainRunner: `tessaly run file.py`

void file_post_init(py::object self) { self.attr("argv") = self.attr("args"); }

// A folder, or a zip archive (python's own test: its zip importer takes it), named as the
// program. Only a name without ".py" is read for a zip archive, so a script costs one stat.
bool is_archive(py::handle path) {
    py::object file = path_of(path);
    if (tk::truthy(file.attr("is_dir")())) return true;
    if (tk::truthy(py::str(path).attr("endswith")(".py")) || !tk::truthy(file.attr("is_file")())) return false;
    try {
        tk::module("zipimport").attr("zipimporter")(py::str(path));
        return true;
    } catch (py::error_already_set& e) {
        if (!e.matches(tk::module("zipimport").attr("ZipImportError"))) throw;
        return false;
    }
}

// A folder or zip archive runs as python runs it: the archive, as typed and joined to the working
// folder, is the first sys.path entry, and the program is the __main__ module that the import
// system finds there (its spec named "__main__", no package).
void run_archive(py::object self) {
    std::string typed = py::str(py::object(self.attr("argv"))[py::int_(0)]);
    py::object cwd = tk::module("os").attr("getcwd")();
    // The interpreter's absolute path of "." is the working folder itself.
    py::object entry = typed == "." ? cwd : tk::module("os.path").attr("join")(cwd, typed);
    py::list search;
    search.append(entry);
    py::object spec = tk::module("_frozen_importlib_external").attr("PathFinder").attr("find_spec")("__main__", search);
    if (spec.is_none() || spec.attr("origin").is_none() || spec.attr("loader").is_none()) {
        print_error(py::str("can't find '__main__' module in {!r}").format(entry));
        tk::exit_with_code(1);
    }
    run_main(self, {spec.attr("origin"), py::str("__main__"), false, entry, spec.attr("loader")});
}

void file_run(py::object self) {
    py::object path = self.attr("path");
    if (is_archive(path)) return run_archive(self);
    run_main(self, {path, py::str("__main__"), true});
}

// ---------------------------------------------------------------------------------------------
// ModuleMainRunner: `tessaly run -m module`

void module_post_init(py::object self) { path_then_arguments(self); }

// A pytest run (`-m pytest`) loads its test modules through the pytest-aware loader in place of
// pytest's own import hook: watched test modules go through the engine (and reload), with
// pytest's assertion rewriting kept; pytest makes its hook from the module's class when it
// configures itself, after this.
void use_pytest_aware_loader(py::handle module_name) {
    std::string name = py::str(module_name);
    if (name != "pytest" && name.rfind("pytest.", 0) != 0) return;
    py::object loader = tk::module("tessaly.fast.pytest_support.assertion_loader").attr("PytestAssertionLoader");
    tk::module("_pytest.assertion.rewrite").attr("AssertionRewritingHook") = loader;
}

// A frozen module of the interpreter (site, __hello__) has no file to load: it runs as python's
// module runner runs it, its code from its own loader in a module named "__main__" that keeps its
// spec, with the spec's origin as __file__. It is never watched.
void run_frozen(py::object self) {
    vexil::misc::freeze_start_up_heap();
    py::object spec = tk::module("importlib.util").attr("find_spec")(self.attr("module_name"));
    if (spec.is_none()) tk::raise_py(PyExc_AssertionError, "no module spec for the frozen main module");
    py::object module = tk::module("_frozen_importlib").attr("module_from_spec")(spec);
    module.attr("__name__") = py::str("__main__");
    module.attr("__file__") = spec.attr("origin");
    module.attr("__cached__") = py::none();
    module.attr("__dict__")["__builtins__"] = tk::module("builtins");
    put_program_path_first(tk::module("os").attr("getcwd")());
    py::object code = spec.attr("loader").attr("get_code")(spec.attr("name"));
    tk::within(vexil::errors::user_code_guard(self.attr("path")), [&] {
        self.attr("install_main")(module);
        StackBottom bottom;
        vexil::misc::end_untraced_start_up();
        return tk::builtin("exec")(code, module.attr("__dict__"));
    });
}

void module_run(py::object self) {
    if (tk::truthy(tk::module("_imp").attr("is_frozen")(self.attr("module_name")))) return run_frozen(self);
    use_pytest_aware_loader(self.attr("module_name"));
    run_main(self, {self.attr("path"), self.attr("module_name"), false});
}

// ---------------------------------------------------------------------------------------------
// PackageMainRunner: a program found on PATH

void package_post_init(py::object self) {
    cli_class("FileMainRunner").attr("__post_init__")(self);
    path_then_arguments(self);
}

}  // namespace

void put_working_folder_first() {
    py::module_ sys = tk::module("sys");
    py::list path = sys.attr("path");
    bool launcher_entry = path.size() > 0 && !tk::truthy(sys.attr("flags").attr("safe_path"));
    g_launch_path.launcher = launcher_entry ? tk::keep(py::object(path[0])) : py::handle();
    py::object folder = tk::module("os").attr("getcwd")();
    path.insert(0, folder);
    g_launch_path.inserted = tk::keep(folder);
}

void drop_working_folder_under_safe_path() {
    py::module_ sys = tk::module("sys");
    if (!g_launch_path.inserted || !tk::truthy(sys.attr("flags").attr("safe_path"))) return;
    py::list path = sys.attr("path");
    for (py::ssize_t i = 0; i < static_cast<py::ssize_t>(path.size()); ++i)
        if (path[i].ptr() == g_launch_path.inserted.ptr()) {
            path.attr("pop")(i);
            break;
        }
    g_launch_path.inserted = py::handle();
}

void define_runners(py::module_& m) {
    tk::RecordBuilder main_b(m, "MainRunner");
    main_b.field(tk::Field::required("args"))
        .field(tk::Field::with_default("argv", py::none()).no_init())
        .post_init(&main_post_init)
        .def("log_payload", &main_log_payload)
        .def("install_main", &main_install_main)
        .def("run", &main_run);
    py::object main_runner = main_b.finish();

    tk::RecordBuilder file_b(m, "FileMainRunner", py::make_tuple(main_runner));
    file_b.field(tk::Field::required("path"))
        .field(tk::Field::with_default("module_name", py::str("__main__")))
        .post_init(&file_post_init)
        .def("log_payload", &runner_log_payload)
        .def("run", &file_run);
    py::object file_runner = file_b.finish();

    tk::RecordBuilder module_b(m, "ModuleMainRunner", py::make_tuple(main_runner));
    module_b.field(tk::Field::required("path"))
        .field(tk::Field::required("module_name"))
        .post_init(&module_post_init)
        .def("log_payload", &runner_log_payload)
        .def("run", &module_run);
    module_b.finish();

    tk::RecordBuilder package_b(m, "PackageMainRunner", py::make_tuple(file_runner));
    package_b.post_init(&package_post_init);
    package_b.finish();
}

}  // namespace cli
