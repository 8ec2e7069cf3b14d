// The public C++ header of the source model (tessaly.vexil.source_analysis), for the modules of
// the core library above it: its classes by name, read from their modules at the time of the
// call (each module is imported on first use).
#pragma once

#include <pybind11/pybind11.h>

namespace vexil::source_analysis {

pybind11::object source_symbols(const char* name);  // source_symbols.<name>: SourceModule, SourceClass, ...
pybind11::object changes(const char* name);         // changes.<name>: ChangeCollector, ...
pybind11::object options(const char* name);         // options.<name>: BeforeReloadOption, ...

}  // namespace vexil::source_analysis
