// The public C++ header of the path map (tessaly.vexil.path_map), for the modules of the core
// library above it: the one PathMap (path_map.path_map), made by the module's first body and
// kept for the process. The module is imported on first use.
#pragma once

#include <pybind11/pybind11.h>

namespace vexil::path_map {

pybind11::object path_map();

// path_map.get(path): the current text of the file; `path` a path or its text.
pybind11::object text_of(pybind11::handle path);

}  // namespace vexil::path_map
