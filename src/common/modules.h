// Modules created inside a library.
//
// Each library is the body of one package (tessaly.vexil, tessaly.fast). Its modules have no
// files: a finder on sys.meta_path, made from the library's module table, creates each module
// on first import, registers it in sys.modules under its full dotted name, sets __file__ inside
// the package folder and runs the module's C++ body.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <string>

namespace tk {
namespace py = pybind11;

using ModuleBody = void (*)(py::module_&);

// One row of a library's module table.
struct ModuleRow {
    const char* name;    // dotted name below the package: "logs", "utils.terminal"
    const char* source;  // where its code lives, relative to src/: "vexil/logging/logs.cpp"
    ModuleBody body;     // runs once, when the module is first imported
    bool package;        // a sub-package (its submodules are rows of their own)
};

// The multi-phase entry of a library's package. `package_body` runs after the finder for the
// table is installed. On failure everything the attempt registered is removed again (the
// finder and every module of the package put into sys.modules), so that a later import runs
// the body anew.
int exec_package(PyObject* package, const ModuleRow* rows, std::size_t count, ModuleBody package_body);

// The rows of the library being built (src/module_table.h).
const ModuleRow* library_rows();
std::size_t library_row_count();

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
