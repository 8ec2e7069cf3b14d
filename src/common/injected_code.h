// Settling the code that the loader compiles from a module it rewrote (the instance tracking
// written into its methods), so that the program sees what the original text gives: no line
// event or line number of the written statements' own.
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
};

// Settles `code` and every code object among its constants, in place. The code objects must be
// fresh from the compiler or from the code cache, not yet run.
void settle(PyObject* code, unsigned what);

}  // namespace tk::injected_code
