// Declaring and defining the C++ body of one module of a library's module table.
#pragma once
#include <pybind11/pybind11.h>

// In a module's .cpp:   TESSALY_MODULE(utils_terminal) { m.def(...); }
// The module object is `m` (a pybind11::module_&).
#define TESSALY_MODULE(IDENT) void tessaly_module_##IDENT(pybind11::module_& m)
#define TESSALY_MODULE_DECL(IDENT) void tessaly_module_##IDENT(pybind11::module_& m);
