// The parts of tessaly.vexil.frames.fast_debug: the module body (fast_debug.cpp) binds what
// the body rewrite (fast_debug_rewrite.cpp) defines.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace fast_debug {
namespace py = pybind11;

// The statement templates, class attributes made when first read (a run that rewrites nothing
// never parses them): "enable_trace_stmt", "disable_trace_stmt", "pass_stmt", "exit_switch_stmt".
constexpr const char* kTemplates[] = {"enable_trace_stmt", "disable_trace_stmt", "pass_stmt", "exit_switch_stmt"};
py::object make_template(const std::string& which);

// The rewrite of one node's statement lists (FastDebug.rewrite_body).
py::object rewrite_body(py::object self, py::object node, py::object line, py::object tracing_on);
// The module and function operations the frame injector calls, and the whole tree at once for
// the loader's own road.
py::object instrument_fast_file(py::object self, py::object module_tree, py::object file);
py::object instrument_fast_function(py::object self, py::object func_node, py::object file);
void instrument_tree(py::object self, py::object tree, py::object file);

// Hands an event to the sender thread (fast_debug.cpp).
void add_pending_event(py::object self, py::object event);

}  // namespace fast_debug
