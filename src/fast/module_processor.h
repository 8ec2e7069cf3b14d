// The fast module's steps as the import hook's road runs them (tessaly.fast.module_processor,
// for the import hook in the same library). Each step is the call `fast_module.<step>()` (execute
// with the module object), made as the class's own C++ function when the fast module reads that
// name as the class's own method: its type finds the method the module body made, its attribute
// lookup is the generic one and its dict holds nothing of that name. Any other fast module is
// called through the attribute, as Python code would.
#pragma once

#include <pybind11/pybind11.h>

namespace fast::module_processor {

void road_process(pybind11::handle fast_module);
void road_compile(pybind11::handle fast_module);
void road_execute(pybind11::handle fast_module, pybind11::handle target);
void road_analyse(pybind11::handle fast_module);

// The module's FastModule, as it reads now: the module "tessaly.fast.module_processor" is
// imported by that name when its body has not run yet (the registry may ask first).
pybind11::object fast_module_type();

// type(path, fullname) for the registry's create_module (`fullname` a str). For the class itself,
// called as a plain type calls it (object's __new__, the class's own __init__), the instance is
// made and its own __init__ run as C++, without the call through the type and pybind11's
// dispatcher; any other type is called.
pybind11::object new_fast_module(pybind11::handle type, pybind11::handle path, pybind11::handle fullname);

// The text a stand-in model still waiting to be made full will be built from (the text its
// module executed), or a null object for any other model: a full one, one this thread is making
// full, one another thread has begun to make full (reading it waits for that build).
pybind11::object waiting_text(pybind11::handle model);

// The registry is replacing `previous` (a module's model) with another: a model hidden from the
// collector while current is given back to it, to be let go as every replaced model is.
void model_replaced(pybind11::handle previous);

// Whether the fast-debug service (the Core's, or None) puts a tracing scope around a module's
// loading: one that has trace_scope, unless it says its scope would switch nothing now (no
// debugger is loaded).
bool needs_trace_scope(pybind11::handle fast_debug);

}  // namespace fast::module_processor
