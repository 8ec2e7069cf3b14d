// Modules created inside a library.
//
// Each library is the body of one package (tessaly.vexil, tessaly.fast). Its modules have no
// files: a finder at the end of sys.meta_path, made from the library's module table, creates each module
// on first import, registers it in sys.modules under its full dotted name, sets __file__ inside
// the package folder and runs the module's C++ body.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <string>
#include <vector>

namespace tk {
namespace py = pybind11;

using ModuleBody = void (*)(py::module_&);

// One row of a library's module table.
struct ModuleRow {
    const char* name;    // dotted name below the package: "logs", "utils.terminal"
    const char* source;  // where its code lives, relative to src/: "vexil/logs.cpp"
    ModuleBody body;     // runs once, when the module is first imported
    bool package;        // a sub-package (its submodules are rows of their own)
};

// The multi-phase entry of a library's package. `package_body` runs after the finder for the
// table is installed. On failure everything the attempt registered is removed again (the
// finder and every module of the package put into sys.modules), so that a later import runs
// the body anew.
int exec_package(PyObject* package, const ModuleRow* rows, std::size_t count, ModuleBody package_body);

// The import system's spec class (ModuleSpec), held since the library loaded. A finder, a path
// hook and the loader a path finder makes run under the import system's global lock, where a
// module lookup that imports can wait for good (see the library's own finder): they take what
// they need from handles like this one, made before the program runs.
py::handle spec_class();

// The rows of the library being built (src/module_table.h).
const ModuleRow* library_rows();
std::size_t library_row_count();

// Every module of a library (and the package itself) gets, before its body runs: the engine's
// marker __TESSALY__ (a module marked plain below drops it) and a module-level __getattr__ that
// makes the module's logger (logs.log_manager.get_logger(__name__)) on first use and, for a
// package, imports a child module of the table when it is first asked for by attribute.

// A logger named `name`, asked of the logging layer now (logs.log_manager.get_logger), for code
// that must log through whatever logging is in place at the time of the call. Modules reach
// loggers only through the module system (this and their `logger` attribute), never by naming
// the logging module: logging sits above the helpers that it uses itself.
py::object logger_named(py::handle name);

// Makes the module's logger now rather than at first use. For modules whose first log may come
// while the import hook runs: the logging module is then imported before the hook exists.
inline void make_logger_now(py::module_& module) { py::object logger = module.attr("logger"); }

// A module that user code sees as a plain Python module: it carries no engine marker.
inline void mark_plain(py::module_& module) {
    if (py::hasattr(module, "__TESSALY__")) py::delattr(module, "__TESSALY__");
}

// Binds the standard module `module_name` as the attribute `attribute` of `module` when the
// attribute is first asked for (the module-level __getattr__ imports it then): a module that
// offers a standard module by name costs its import only once someone uses it.
void lazy_module_attr(py::module_& module, const char* attribute, const char* module_name);

// Binds factory() as the attribute `attribute` of `module` when the attribute is first asked for
// (the module-level __getattr__ calls it then, once): for a value whose making imports what a
// run may never need. The factory is kept for the life of the process.
void lazy_module_value(py::module_& module, const char* attribute, py::object factory);

// A package body that wants all its modules loaded with it: imports every child row of the
// table, in table order, and binds each by name. A failing child fails the package's import.
void import_children(py::module_& package);

// A package whose modules give it names it holds none of until one is first asked of it (an
// attribute, `from ... import`, `__all__`, a star import): then it binds, once, the public names
// of `children` (each a dotted module name; one this build lacks is left out), in order, with
// their `__all__` joined as the package's. The package's modules themselves stay reachable as
// before. Importing the package imports none of them, so that any of its modules can be
// imported first without meeting a half-made package.
void bind_names_on_first_use(py::module_& package, const std::vector<const char*>& children);

// A package whose modules load when first used: a module asked for by name loads alone, and the
// first name the package does not hold (a star import's `__all__`, a name no module gives) loads
// and binds all of them, as import_children does.
void import_children_on_first_use(py::module_& package);

// Bind `from module import *` semantics: copy the public names (__all__, or names without a
// leading underscore) of `source` into `target`.
void star_import(py::module_& target, const char* source_dotted);

}  // namespace tk

// Declares a library's multi-phase module entry PyInit_<name>.
#define TESSALY_PACKAGE_ENTRY(NAME, EXEC)                                                       \
    static PyModuleDef_Slot NAME##_slots[] = {{Py_mod_exec, reinterpret_cast<void*>(EXEC)},   \
                                              {0, nullptr}};                                  \
    static PyModuleDef NAME##_def = {PyModuleDef_HEAD_INIT, #NAME, nullptr, 0, nullptr,       \
                                     NAME##_slots, nullptr, nullptr, nullptr};                \
    extern "C" __attribute__((visibility("default"))) PyObject* PyInit_##NAME() {             \
        return PyModuleDef_Init(&NAME##_def);                                                 \
    }
