// A module made a package while the program runs: `m.py` becomes `m/__init__.py` (its parts
// in files beside the new `__init__.py`). The running module becomes that package, so that its
// submodules import and the new `__init__.py` reloads into it (package_split.cpp). And back:
// the package's folder gives way to `m.py` again.
#pragma once

#include <pybind11/pybind11.h>

namespace core {

// Whether `path`, a Python file that no loaded module came from, is the `__init__.py` of a
// folder named as a loaded module's file beside it (python imports the package before the
// file). Then the module's records move to the new file and the module takes the package's
// attributes (`__path__`, `__file__`, its spec and loader), and true is returned: the caller
// reloads the new file into the module.
bool take_as_package(pybind11::object core, pybind11::object path);

// Whether `path`, a Python file that no loaded module came from, is `m.py` for a loaded package
// `m` whose `__init__.py` is gone. Then the package's records move to the file and it takes a
// plain module's attributes (no `__path__`), and true is returned: the caller reloads the file
// into it. Its loaded submodules leave `sys.modules`.
bool take_as_module(pybind11::object core, pybind11::object path);

}  // namespace core
