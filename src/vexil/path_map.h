// The public C++ header of the path map (tessaly.vexil.path_map), for the modules of the core
// library above it: the one PathMap (path_map.path_map), made by the module's first body and
// kept for the process. The module is imported on first use.
#pragma once

#include <pybind11/pybind11.h>

namespace vexil::path_map {

pybind11::object path_map();

// path_map.get(path): the current text of the file; `path` a path or its text.
pybind11::object text_of(pybind11::handle path);

// The text stored for the file (the IDE's, or one a reload holds), or none: the disk is not read.
pybind11::object stored_text(pybind11::handle path);

// Makes `text` the file's text for every reader until `release`: a reload reads its file several
// times, and each read must give the one complete text it was started for. A text the IDE sent
// for the file stays in force instead (false is returned, and nothing is held).
bool hold(pybind11::handle path, pybind11::handle text);

// Ends a hold of `text`; a text stored for the file since (the IDE's) is left alone.
void release(pybind11::handle path, pybind11::handle text);

}  // namespace vexil::path_map
