// The parts of the file watcher module (tessaly.vexil.core.watcher) and what they share:
//   watcher.cpp         the module body: watched paths, the filters, the handling of a change
//   watcher_order.cpp   the order in which the loaded modules changed together are reloaded
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <vector>

namespace core_watcher {
namespace py = pybind11;

// A loaded module whose file changed: the path its module was registered under and its dotted
// name.
struct ChangedModule {
    py::object path;
    py::object fullname;
};

// The order in which to reload the modules (indices into `changed`): a module whose text on disk
// imports another of them comes after it, so that a name the other file adds is there when the
// importer's new text runs. Otherwise (and where the imports form a cycle) the given order stays.
std::vector<std::size_t> import_order(const std::vector<ChangedModule>& changed);

}  // namespace core_watcher
