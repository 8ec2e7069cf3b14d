// Small tests and parsers: parse_bool, is_uuid4, has_static_attr, the engine and debugger path
// tests, is_dunder_name, is_function, is_method; whether the line profiler runs.
#include "vexil/utils/misc.h"

#include "common/py.h"
#include "common/toolkit.h"
#include "vexil/utils/misc_parts.h"

#include <string>

namespace py = pybind11;

namespace vexil::misc {

namespace {

// The kinds is_function and is_method accept; immortal, made by the first run of the body.
py::handle g_function_kinds;
py::handle g_method_kinds;

bool parse_bool(py::object text) {
    if (py::isinstance<py::str>(text)) {
        std::string t = text.cast<std::string>();
        if (t == "True") return true;
        if (t == "False") return false;
    }
    tk::raise_py(PyExc_RuntimeError, "Wrong bool value \"" + py::str(text).cast<std::string>() + "\"");
}

bool is_uuid4(py::object value) {
    if (value.is_none() || !tk::truthy(value)) return false;
    py::object uuid_cls = tk::module("uuid").attr("UUID");
    try {
        py::object parsed = uuid_cls(value, py::arg("version") = 4);
        return py::str(parsed).equal(value);
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_ValueError)) return false;
        throw;
    }
}

bool has_static_attr(py::object target, py::object name) {
    try {
        tk::module("inspect").attr("getattr_static")(target, name);
        return true;
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_AttributeError)) return false;
        throw;
    }
}

bool is_engine_path(py::object path) { return is_engine_file(path_text(path)); }

bool is_pydev_path(py::object path) { return is_pydev_file(path_text(path)); }

bool is_dunder_name(py::str name) {
    return tk::truthy(name.attr("startswith")("__")) && tk::truthy(name.attr("endswith")("__"));
}

bool is_function(py::handle obj) { return tk::is_instance(obj, g_function_kinds); }

bool is_method(py::handle obj) { return tk::is_instance(obj, g_method_kinds); }

}  // namespace

bool profiling_enabled() {
    try {
        return tk::truthy(tk::module("tessaly.lib.environ").attr("env").attr("profiling").attr("enabled"));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError) && !e.matches(PyExc_AttributeError)) throw;
        return false;
    }
}

bool pydevd_breakpoint_in(py::handle file, py::handle first_line, py::handle last_line, py::handle func_name) {
    long first = py::cast<long>(first_line), last = py::cast<long>(last_line);
    py::object key = vexil::platform_info::is_windows() ? py::object(file.attr("lower")())
                                                        : py::reinterpret_borrow<py::object>(file);
    return vexil::pydevd::line_breakpoint_in_table(vexil::pydevd::global_breakpoint_table(), key, first, last, func_name);
}

void define_checks(py::module_& m) {
    if (!g_function_kinds) {
        py::module_ types = tk::module("types");
        g_function_kinds = tk::keep(py::make_tuple(types.attr("FunctionType"), types.attr("BuiltinFunctionType")));
        g_method_kinds = tk::keep(py::make_tuple(types.attr("MethodType"), types.attr("BuiltinMethodType"),
                                                 types.attr("MethodDescriptorType"), types.attr("MethodWrapperType"),
                                                 types.attr("ClassMethodDescriptorType"), tk::builtin("classmethod")));
    }
    m.def("parse_bool", &parse_bool, py::arg("text"));
    m.def("is_uuid4", &is_uuid4, py::arg("value"));
    m.def("has_static_attr", &has_static_attr, py::arg("target"), py::arg("name"));
    m.def("is_engine_path", &is_engine_path, py::arg("path"));
    m.def("is_pydev_path", &is_pydev_path, py::arg("path"));
    m.def("is_dunder_name", &is_dunder_name, py::arg("name"));
    m.def("is_function", &is_function, py::arg("obj"));
    m.def("is_method", &is_method, py::arg("obj"));
}

}  // namespace vexil::misc
