// pathlib's paths as the engine's import road makes and reads them, without pathlib's Python
// code where the result is known to be the same.
//
// CPython 3.11's pathlib keeps a path's parsed form and its text, hash and parts in slots it
// fills lazily (each first read raises and catches an AttributeError). For an absolute text
// this layer makes the very object pathlib.Path(text).absolute() would make (a PosixPath with
// the same drive, root and interned parts) and fills those slots with the values pathlib would
// compute. Whatever does not fit (another interpreter's pathlib, a replaced pathlib.Path, a
// relative or "//" text, a text that is no exact str) goes through pathlib itself. Header of
// src/common/paths.cpp; each library keeps its own copy of the state.
#pragma once

#include "common/py.h"

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

namespace tk {
namespace py = pybind11;

// pathlib.Path(raw).absolute(), for any argument pathlib takes.
py::object absolute_path(py::handle raw);

// The text an exact PosixPath of the checked classes holds cached (what its str() and
// os.fspath() give), borrowed; null for any other object and when no text is cached.
PyObject* cached_path_text(py::handle path);

// str(path): the cached text above, else str().
py::object path_text(py::handle path);

// hash(path): the hash an exact PosixPath of the checked classes holds cached, else hash().
Py_hash_t path_hash(py::handle path);

// dict[path] = value; an exact dict hashes the path as above.
void set_path_item(py::handle dict, py::handle path, py::handle value);

// dict.get(path): an exact dict hashes the path as above.
py::object get_path_item(py::handle dict, py::handle path);

// set.add(path) for an exact set, hashed as above; whether the set took it as a new member.
bool add_path(py::handle set, py::handle path);

// The signature of the file `path` leads to (a path or its text; links followed): (size,
// modification time, change time, inode, device), the times in nanoseconds. Any write,
// truncation or replacement changes it; reading the file does not. None when there is no such
// file (or it cannot be looked at).
py::object file_signature(py::handle path);

// Whether a signature taken now tells every later change of its file: the file was last written
// and last changed at least two seconds before now, so that a later write lands on a later time
// even where the file system keeps coarse times or its clock runs a little apart. A signature
// taken within that time may be shared by a text written after it.
bool signature_settled(py::handle signature);

// Whether the path text (absolute, normal) names the folder text or lies below it: "/a/b" lies
// in "/a" and "/a/b", not in "/a/bc".
inline bool path_lies_in(std::string_view path, std::string_view folder) {
    if (!path.starts_with(folder)) return false;
    return path.size() == folder.size() || (!folder.empty() && folder.back() == '/') || path[folder.size()] == '/';
}

// Whether the path (a path or its text) lies in one of the folders (paths or texts).
inline bool path_lies_in_any(py::handle path, py::handle folders) {
    std::string text = fs_string(py::str(path));
    for (py::handle folder : folders)
        if (path_lies_in(text, fs_string(py::str(folder)))) return true;
    return false;
}

}  // namespace tk
