// The parts of tessaly.vexil.utils.misc. misc.cpp is the module body; it calls the define_
// functions below, each adding one topic's names to the module:
//   misc_exit.cpp             ending the process (exit_with_code, exit_with_error) and sleeping
//   misc_stderr_proxy.cpp     StderrProxy, the stand-in error stream
//   misc_scoped.cpp           scoped replacements: the error stream, warnings.warn, any attribute
//   misc_module_names.cpp     ModuleName, module names of paths, loading a module from a file
//   misc_checks.cpp           small tests and parsers (parse_bool, is_uuid4, is_function, ...)
//   misc_stopwatch.cpp        Stopwatch
//   misc_attributes.cpp       sync_attributes
//   misc_build.cpp            facts of this build (the core package's folder, architecture)
//   misc_heap.cpp             the start-up objects frozen while the program runs (thaw_heap),
//                             and the switch and count of the engine's own heap walk
//                             (misc_heap_walk.cpp)
//   misc_hold.cpp             the switch and figures of the hold of the program's threads while
//                             a reload applies (misc_thread_hold.cpp)
// misc_paths.cpp holds the C++ side that other modules use through misc.h.
#pragma once

#include <pybind11/pybind11.h>

namespace vexil::misc {

void define_exit(pybind11::module_& m);
// Binds StderrProxy, a class made on its first read.
void define_stderr_proxy(pybind11::module_& m);
void define_scoped_replacements(pybind11::module_& m);
void define_module_names(pybind11::module_& m);
void define_checks(pybind11::module_& m);
void define_stopwatch(pybind11::module_& m);
void define_attributes(pybind11::module_& m);
void define_build_facts(pybind11::module_& m);
void define_heap(pybind11::module_& m);
void define_thread_hold(pybind11::module_& m);

}  // namespace vexil::misc
