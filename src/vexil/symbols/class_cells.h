// The closure a live function needs for new code whose free variables differ from the ones its
// code has now. A method compiles as its text does, so it has a __class__ cell only where its text
// uses super() or __class__; a reload that gives it a body using them builds the closure here, by
// name, and the function object (and every reference the program holds to it) runs the new code.
#pragma once

#include <pybind11/pybind11.h>

namespace vexil::symbols {
namespace py = pybind11;

// The __class__ cell of the class's methods: the one a function of the class's own dictionary
// already holds for it (python's methods share one cell, the class body's), else a new cell
// holding the class. The dictionary is read directly: no code of the program runs.
py::object class_cell_of(py::handle cls);

// Gives `fn`, a function just made for the class (a method added by a save), the class's shared
// __class__ cell in place of its own where the class's other methods hold one.
void share_class_cell(py::handle fn, py::handle cls);

// The cell `fn`'s closure holds for the free variable `name`, or none.
py::object cell_named(py::handle fn, const char* name);

// The closure that `code` needs as `fn`'s code, where the two differ in __class__ alone: for each
// free variable the cell that fn's closure holds for the same name, and for __class__, when fn
// has none, `class_cell` (a cell, or none when no class is known). None where another name came
// or went, or __class__ has no cell.
py::object closure_by_name(py::handle fn, py::handle code, py::handle class_cell);

// The class whose own dictionary holds `fn` (itself, or as a static or class method's function,
// or a property's accessor), found among the referrers; none when no class holds it.
py::object owner_class_of(py::handle fn);

// Gives `fn` the new code. Where its free variables differ from fn's, the closure is built by
// name first (`class_cell` for a new __class__), and a 1-tuple of the closure fn had (None for
// none) is returned, for `give_code_back`; none when the closure was kept as it was. Throws
// (fn unchanged) where the code cannot run as fn: a free variable with no cell.
py::object give_code(py::handle fn, py::handle code, py::handle class_cell);

// Puts back what give_code changed: the old code, with the old closure (from what give_code
// returned, unless none) in the same step.
void give_code_back(py::handle fn, py::handle code, py::handle old_closure);

// Whether the two code objects have the same free variables, in the same order.
bool same_free_variables(py::handle a, py::handle b);

}  // namespace vexil::symbols
