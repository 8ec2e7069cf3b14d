// The public names of the IDE packages, bound when first asked for (ide/__init__.cpp).
#pragma once

#include <pybind11/pybind11.h>

#include <vector>

namespace ide {

// Gives `package` the public names of `children` (each a dotted module name; one this build
// lacks is left out), in order, with their `__all__` joined as the package's, when a name the
// package does not hold is first asked of it (an attribute, `from ... import`, `__all__`). The
// package's modules themselves stay reachable as before. Importing the package imports none of
// them, so that any of its modules can be imported first without meeting a half-made package.
void bind_names_on_first_use(pybind11::module_& package, const std::vector<const char*>& children);

}  // namespace ide
