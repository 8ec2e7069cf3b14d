// The engine services that the IDE link and the completion reach, by the dotted names of their
// modules (all of lower layers). They are looked up at the moment of use (each module is loaded
// once and stays), so that the IDE modules load without pulling in the whole engine.
#pragma once

#include "common/py.h"
#include "common/toolkit.h"
#include "vexil/report_sanitizer.h"

namespace ide {
namespace py = pybind11;

inline py::object sanitizer() { return vexil::report_sanitizer::sanitizer(); }
inline py::object sanitize_path(py::handle path) { return sanitizer().attr("sanitize_path")(path); }
inline py::object sanitize_name(py::handle name) { return sanitizer().attr("sanitize_name")(name); }
inline py::object sanitize_dotted_name(py::handle name) { return sanitizer().attr("sanitize_dotted_name")(name); }

inline py::object env() { return tk::module("tessaly.lib.environ").attr("env"); }
inline py::object settings() { return tk::module("tessaly.vexil.settings").attr("get_settings")(); }
inline py::object constants() { return tk::module("tessaly.vexil.constants"); }
inline py::object messages() { return constants().attr("messages"); }

inline py::object threads() { return tk::module("tessaly.vexil.utils.threads"); }
inline py::object misc() { return tk::module("tessaly.vexil.utils.misc"); }
inline py::object platform_info() { return tk::module("tessaly.vexil.utils.platform_info"); }
inline py::object iter_frames() { return tk::module("tessaly.vexil.utils.frame_utils").attr("iter_frames"); }
inline py::object path_map() { return tk::module("tessaly.vexil.path_map").attr("path_map"); }
inline py::object test_probe() { return tk::module("tessaly.vexil.testing").attr("test_probe"); }
inline py::object core_accessor() { return tk::module("tessaly.vexil.core_access").attr("core_accessor"); }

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
