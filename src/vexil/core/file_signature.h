// What the core's file watching compares to tell whether a file changed between two looks at it:
// its size, modification and change times and identity, as the system reports them for the file
// a path leads to (links followed). A private header of the core package.
#pragma once

#include "common/py.h"

#include <sys/stat.h>

#include <string>

namespace vexil::core {

// The signature of the file at `path` (a path or its text) as a tuple, or None when there is no
// such file (or it cannot be looked at). Any write, truncation or replacement changes it; reading
// the file does not.
inline pybind11::object file_signature(pybind11::handle path) {
    PyObject* raw = nullptr;
    if (!PyUnicode_FSConverter(path.ptr(), &raw)) {
        PyErr_Clear();
        return pybind11::none();
    }
    pybind11::object name = pybind11::reinterpret_steal<pybind11::object>(raw);
    struct stat info {};
    if (::stat(PyBytes_AS_STRING(name.ptr()), &info) != 0) return pybind11::none();
    auto ns = [](const timespec& t) { return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec; };
    return pybind11::make_tuple(static_cast<long long>(info.st_size), ns(info.st_mtim), ns(info.st_ctim),
                                static_cast<unsigned long long>(info.st_ino),
                                static_cast<unsigned long long>(info.st_dev));
}

// The size of a signature's file.
inline long long signature_size(pybind11::handle signature) {
    return pybind11::reinterpret_borrow<pybind11::tuple>(signature)[0].cast<long long>();
}

}  // namespace vexil::core
