// The public C++ header of the report sanitizer (tessaly.vexil.report_sanitizer), for the
// modules of the core library above it: the engine's one Sanitizer (report_sanitizer.sanitizer,
// made by the module's first body and kept for the process; the module is imported on first use).
#pragma once

#include <pybind11/pybind11.h>

namespace vexil::report_sanitizer {

pybind11::object sanitizer();

// sanitizer.sanitize_path(path): the path with its names replaced by pseudonyms while
// sanitizing is on, else its text.
pybind11::object sanitize_path(pybind11::handle path);
// sanitizer.sanitize_dotted_name(name): each part of a dotted name as its pseudonym.
pybind11::object sanitize_dotted_name(pybind11::handle name);

}  // namespace vexil::report_sanitizer
