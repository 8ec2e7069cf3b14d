// The methods a data class generates for itself (__init__, __repr__, __eq__), as C++ functions
// that follow the class's field table. The interpreter's data-class machinery writes them as
// Python source and compiles it for every class, which costs more than the rest of the class;
// these do the same work from a plan made once per class.
#pragma once

#include <pybind11/pybind11.h>

namespace tk {
namespace py = pybind11;

// Installs __init__ (when `init`), __repr__ (when `repr`) and __eq__ with the hash rule (when
// `eq`) on `cls`, a data class made with those three switched off, where the class body does not
// define them itself. `explicit_hash` tells whether the class body gave its own __hash__.
void install_record_methods(py::handle cls, bool init, bool repr, bool eq, bool explicit_hash);

}  // namespace tk
