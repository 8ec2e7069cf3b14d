// Package root tessaly.vexil.source_analysis: the source side of a reload (the source model,
// reload options in comments, the change computation). The module system binds its modules
// (the rows below "source_analysis" in the module table); the package defines nothing itself.
// Its public C++ header (source_analysis.h) is defined here: the other subsystems reach the
// package's modules through it.
#include "common/module_macros.h"
#include "common/py.h"
#include "vexil/source_analysis/source_analysis.h"

namespace py = pybind11;

py::object vexil::source_analysis::source_symbols(const char* name) {
    return tk::module("tessaly.vexil.source_analysis.source_symbols").attr(name);
}
py::object vexil::source_analysis::changes(const char* name) {
    return tk::module("tessaly.vexil.source_analysis.changes").attr(name);
}
py::object vexil::source_analysis::options(const char* name) {
    return tk::module("tessaly.vexil.source_analysis.options").attr(name);
}

TESSALY_MODULE(source_analysis) {}
