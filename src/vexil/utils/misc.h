// C++ side of the general helpers (module utils.misc) that other modules of the core library use
// on hot paths: the path tests that recognise the engine's and the debugger's files.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

namespace vexil::misc {

// The text of a path object or a string (os.fspath, then str).
std::string path_text(pybind11::handle path);

// True when the file lies inside the engine's own package folders (the product package, the
// core package and the fast package). Pseudo-file names such as "<string>" are never inside.
bool is_engine_file(std::string_view file);

// True when one whole component of the path is "pydev" or "pydevd".
bool is_pydev_file(std::string_view file);

// The last component of a path as pathlib gives it (trailing separators ignored).
std::string_view last_component(std::string_view file);

}  // namespace vexil::misc
