// The in-process runners of the run command: each executes the user's program as __main__
// (a file, a module run with -m, a program found on PATH) through the fast loader, inside the
// user-code guard of its file.
#include "common/py.h"
#include "common/toolkit.h"
#include "vexil/cli_parts.h"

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
    py::object sanitizer = tk::module("tessaly.vexil.report_sanitizer").attr("sanitizer");
    py::dict data;
    data["module"] = sanitizer.attr("sanitize_dotted_name")(self.attr("module_name"));
    data["path"] = sanitizer.attr("sanitize_path")(self.attr("path"));
    return data;
}

// Executes the runner's file as the module `name` through the fast loader, inside the user-code
// guard of the file.
void run_main(py::handle self, py::object name, bool as_main, py::object is_package) {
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
    self.attr("install_main")(module);
    tk::within(tk::module(kErrors).attr("user_code_guard")(path), [&] { return loader.attr("exec_module")(module); });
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

void file_run(py::object self) { run_main(self, py::str("__main__"), false, py::none()); }

// ---------------------------------------------------------------------------------------------
// ModuleMainRunner: `tessaly run -m module`

void module_post_init(py::object self) { path_then_arguments(self); }

void module_run(py::object self) {
    py::str file_name(path_of(self.attr("path")).attr("name"));
    bool package = file_name.equal(py::str("__init__.py")) || file_name.equal(py::str("__main__.py"));
    run_main(self, self.attr("module_name"), true, py::bool_(package));
}

// ---------------------------------------------------------------------------------------------
// PackageMainRunner: a program found on PATH

void package_post_init(py::object self) {
    cli_class("FileMainRunner").attr("__post_init__")(self);
    path_then_arguments(self);
}

}  // namespace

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
