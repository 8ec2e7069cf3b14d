// The public C++ header of the injected names (tessaly.vexil.injected_names), for the modules of
// the core library above it: the process's one holder (builtins.__qz__) and the table of the
// names it holds. The module is imported on first use.
#pragma once

#include <pybind11/pybind11.h>

namespace vexil::injected_names {

pybind11::object holder();  // injected_names.injected_holder
pybind11::object names();   // injected_names.InjectedNames

// The builtins that the option regions of a rewritten module's text become, calls that do
// nothing: installed by this module's body, as the engine starts.
inline constexpr const char* kOptionGroupStart = "__qz_option_group_start__";
inline constexpr const char* kOptionGroupEnd = "__qz_option_group_end__";
pybind11::object option_group_marker(const char* name);  // builtins.<name>, this module's body run first

}  // namespace vexil::injected_names
