// The engine services of lower layers that the IDE link and the completion reach, in one place:
// through the services' public C++ headers (each module is imported on first use, so that the
// IDE modules load without pulling in the whole engine); by name only the settings (which the
// user's settings and tests replace) and the outside support package.
#pragma once

#include "common/py.h"
#include "common/toolkit.h"
#include "vexil/report_sanitizer.h"
#include "vexil/testing.h"
#include "vexil/path_map.h"
#include "vexil/core_access.h"
#include "vexil/constants.h"

namespace ide {
namespace py = pybind11;

inline py::object sanitizer() { return vexil::report_sanitizer::sanitizer(); }
inline py::object sanitize_path(py::handle path) { return vexil::report_sanitizer::sanitize_path(path); }
inline py::object sanitize_name(py::handle name) { return sanitizer().attr("sanitize_name")(name); }
inline py::object sanitize_dotted_name(py::handle name) { return sanitizer().attr("sanitize_dotted_name")(name); }

inline py::object env() { return tk::module("tessaly.lib.environ").attr("env"); }
inline py::object settings() { return tk::module("tessaly.vexil.settings").attr("get_settings")(); }
inline py::object constant(const char* name) { return vexil::constants::get(name); }
inline py::object messages() { return vexil::constants::messages(); }

inline py::object path_map() { return vexil::path_map::path_map(); }
inline py::object test_probe() { return vexil::testing::test_probe(); }
inline py::object core_accessor() { return vexil::core_access::core_accessor(); }

// A new dictionary holding the entries of `source` (a shallow copy).
inline py::dict copy_dict(py::handle source) {
    PyObject* copy = PyDict_Copy(source.ptr());
    if (!copy) throw py::error_already_set();
    return py::reinterpret_steal<py::dict>(copy);
}

// The operation `name` of the class after `cls` in the order of `self`'s class, as super() gives.
inline py::object next_in_order(py::handle cls, py::handle self, const char* name) {
    return tk::builtin("super")(cls, self).attr(name);
}

}  // namespace ide
