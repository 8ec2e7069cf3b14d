// What the core's file watching compares to tell whether a file changed between two looks at it:
// its size, modification and change times and identity, as the system reports them for the file
// a path leads to (links followed). A private header of the core package.
#pragma once

#include "common/paths.h"
#include "common/py.h"

#include <string>

namespace vexil::core {

// The signature of the file at `path` (a path or its text) as a tuple, or None when there is no
// such file (or it cannot be looked at): the toolkit's, which the loader's code cache shares.
inline pybind11::object file_signature(pybind11::handle path) { return tk::file_signature(path); }

// The size of a signature's file.
inline long long signature_size(pybind11::handle signature) {
    return pybind11::reinterpret_borrow<pybind11::tuple>(signature)[0].cast<long long>();
}

// Whether two signatures name the same text: the same file, size and modification time. They may
// differ in the change time alone, which a change of the file's mode, owner or links moves too.
inline bool same_text_signature(pybind11::handle a, pybind11::handle b) {
    if (!PyTuple_Check(a.ptr()) || !PyTuple_Check(b.ptr())) return false;
    pybind11::tuple x = pybind11::reinterpret_borrow<pybind11::tuple>(a);
    pybind11::tuple y = pybind11::reinterpret_borrow<pybind11::tuple>(b);
    if (x.size() != 5 || y.size() != 5) return false;
    for (size_t i : {0, 1, 3, 4})
        if (!x[i].equal(y[i])) return false;
    return true;
}

}  // namespace vexil::core
