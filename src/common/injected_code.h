// Settling the code that the loader compiles from a module it rewrote (the never-run super()
// block and the instance tracking written into its methods), so that the program sees what the
// original text gives: no line event, line number or class-creation step of the written
// statements' own.
#pragma once

#include <Python.h>

namespace tk::injected_code {

// The line the written statements that run are given in a syntax tree: the compiler keeps it
// (a statement without a line takes its neighbour's), and `settle` turns it into no location.
// No code unit of a function has line 0 otherwise.
constexpr int kUnlocatedLine = 0;

enum Settle : unsigned {
    // The code units of functions at kUnlocatedLine get no location.
    kUnlocate = 1,
    // A class body hands its __class__ cell to the class's creation (`__classcell__`) only where
    // some function of the class uses the cell itself, as the original text's class body does:
    // a cell that only the written super() block asked for stays out of the namespace the
    // metaclass sees (it stays empty; a reload that needs it fills it).
    kClassCells = 2,
};

// Settles `code` and every code object among its constants, in place. The code objects must be
// fresh from the compiler or from the code cache, not yet run.
void settle(PyObject* code, unsigned what);

// Gives the function's __class__ cell the class when the cell is empty.
void fill_class_cell(PyObject* function, PyObject* cls);

// Gives the empty __class__ cells of the methods of the classes a module's body made (those in
// its namespace, and the classes nested in them) their class, as the class's creation gives the
// cell of a class that uses it: the cell reads as python's would (inspect.getclosurevars, a
// debugger's view of the closure). A function is a method of the class whose qualified name
// leads its own; the namespace and the classes' dictionaries are read directly, so no code of
// the program runs.
void fill_class_cells(PyObject* namespace_dict, PyObject* module_name);

// Whether the function's own code uses its __class__ cell: zero-argument super() (a `super`
// name), the name __class__, or a nested function or comprehension that does.
bool uses_class_cell(PyObject* code);

}  // namespace tk::injected_code
