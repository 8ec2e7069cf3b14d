// The engine services that the IDE link and the completion reach, by the dotted names of their
// modules. They are looked up at the moment of use (each module is loaded once and stays), so
// that the IDE modules load without pulling in the whole engine.
#pragma once

#include "common/calls.h"
#include "common/toolkit.h"

namespace ide {
namespace py = pybind11;

inline py::module_ module_named(const char* dotted) { return tk::loaded_module(dotted); }

inline py::object logger_for(py::handle module) {
    return module_named("tessaly.vexil.logs").attr("log_manager").attr("get_logger")(module.attr("__name__"));
}
inline py::object sanitizer() { return module_named("tessaly.vexil.report_sanitizer").attr("sanitizer"); }
inline py::object sanitize_path(py::handle path) { return sanitizer().attr("sanitize_path")(path); }
inline py::object sanitize_name(py::handle name) { return sanitizer().attr("sanitize_name")(name); }
inline py::object sanitize_dotted_name(py::handle name) { return sanitizer().attr("sanitize_dotted_name")(name); }

inline py::object env() { return module_named("tessaly.lib.environ").attr("env"); }
inline py::object settings() { return module_named("tessaly.vexil.settings").attr("get_settings")(); }
inline py::object constants() { return module_named("tessaly.vexil.constants"); }
inline py::object messages() { return constants().attr("messages"); }

inline py::object threads() { return module_named("tessaly.vexil.utils.threads"); }
inline py::object misc() { return module_named("tessaly.vexil.utils.misc"); }
inline py::object platform_info() { return module_named("tessaly.vexil.utils.platform_info"); }
inline py::object iter_frames() { return module_named("tessaly.vexil.utils.frame_utils").attr("iter_frames"); }
inline py::object path_map() { return module_named("tessaly.vexil.path_map").attr("path_map"); }
inline py::object test_probe() { return module_named("tessaly.vexil.testing").attr("test_probe"); }
inline py::object core_accessor() { return module_named("tessaly.vexil.core_access").attr("core_accessor"); }

inline py::object builtin(const char* name) { return module_named("builtins").attr(name); }

// A new dictionary holding the entries of `source` (a shallow copy).
inline py::dict copy_dict(py::handle source) {
    PyObject* copy = PyDict_Copy(source.ptr());
    if (!copy) throw py::error_already_set();
    return py::reinterpret_steal<py::dict>(copy);
}

// The operation `name` of the class after `cls` in the order of `self`'s class, as super() gives.
inline py::object next_in_order(py::handle cls, py::handle self, const char* name) {
    return builtin("super")(cls, self).attr(name);
}

}  // namespace ide
