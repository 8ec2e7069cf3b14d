// Helpers over code objects and functions: the walk over nested code objects, the live
// functions that run a code object in a module, compiling and executing with the engine's
// stderr proxy (and, for execution, the debugger's tracing switched off), and readers of a
// code object's line table and of a nested code object by dotted path.
#include "common/module_macros.h"
#include "common/modules.h"
#include "common/toolkit.h"
#include "common/py.h"
#include "vexil/utils/misc.h"
#include "vexil/utils/debugger_tracing.h"

#include <marshal.h>
#include <memory>
#include <vector>

namespace py = pybind11;

namespace {

constexpr const char* kLineTableField = "co_linetable";

bool is_path(py::handle obj) {
    int r = PyObject_IsInstance(obj.ptr(), tk::module("pathlib").attr("PurePath").ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// Runs f with sys.stderr replaced by a new instance of the engine's stderr proxy. The stream
// that was in place is put back also when f raises, so that a failed compilation does not leave
// the proxy behind. (What the scope of utils.misc.stderr_proxy does, without making the scope;
// the interpreter's sys namespace is read and written directly, which is what setting the sys
// module's attribute does.)
template <class F>
py::object with_stderr_proxy(F&& f) {
    PyObject* found = PySys_GetObject("stderr");  // borrowed
    // No sys.stderr at all: the sys module's own error for the missing attribute.
    py::object kept = found ? py::reinterpret_borrow<py::object>(found) : tk::get_attr(tk::module("sys"), tk::name("stderr"));
    auto put = [](py::handle stream) {
        if (PySys_SetObject("stderr", stream.ptr()) < 0) throw py::error_already_set();
    };
    put(vexil::misc::new_stderr_proxy());
    py::object result;
    try {
        result = f();
    } catch (...) {
        put(kept);
        throw;
    }
    put(kept);
    return result;
}

// Depth first, each code object after the code objects nested in its constants.
py::object nested_code(py::object code) {
    struct Level {
        py::object code;
        py::tuple consts;
        size_t next = 0;
    };
    auto stack = std::make_shared<std::vector<Level>>();
    stack->push_back({code, code.attr("co_consts"), 0});
    return tk::make_lazy_iterator([stack]() -> std::optional<py::object> {
        while (!stack->empty()) {
            Level& top = stack->back();
            if (top.next < top.consts.size()) {
                py::object item = top.consts[top.next++];
                if (PyCode_Check(item.ptr())) {
                    py::tuple consts = item.attr("co_consts");
                    stack->push_back({item, consts, 0});
                }
                continue;
            }
            py::object done = top.code;
            stack->pop_back();
            return done;
        }
        return std::nullopt;
    });
}

py::set functions_using_code(py::object code, py::object globals) {
    py::set found;
    py::list referrers = vexil::misc::referrers_of(py::make_tuple(globals));
    for (py::handle ref : referrers) {
        if (!PyFunction_Check(ref.ptr())) continue;
        if (PyFunction_GET_CODE(ref.ptr()) != code.ptr()) continue;
        py::object ref_globals = py::getattr(ref, "__globals__", py::none());
        if (ref_globals.ptr() != globals.ptr()) continue;
        found.add(ref);
    }
    return found;
}

py::object compile_untraced(py::object source, py::object filename, py::object mode) {
    // A str is never a path object (a path class cannot derive from str).
    if (!PyUnicode_Check(filename.ptr()) && is_path(filename)) filename = py::str(filename);
    py::object compile = tk::builtin("compile");
    return with_stderr_proxy([&]() {
        // dont_inherit: the caller's future imports play no part in how the source compiles.
        return compile(source, filename, mode, 0, true);
    });
}

void exec_untraced(py::object source, py::object globals, py::object locals) {
    py::object exec = tk::module("builtins").attr("exec");
    with_stderr_proxy([&]() {
        vexil::debugger_tracing::untraced([&]() { exec(source, globals, locals); });
        return py::none();
    });
}

py::object byte_pairs(py::object data) {
    struct State {
        py::object data;
        Py_ssize_t index = 0;
        Py_ssize_t size = -1;  // taken at the first step
    };
    auto state = std::make_shared<State>();
    state->data = data;
    return tk::make_lazy_iterator([state]() -> std::optional<py::object> {
        if (state->size < 0) state->size = static_cast<Py_ssize_t>(py::len(state->data));
        if (state->index >= state->size) {
            state->data = py::object();
            return std::nullopt;
        }
        Py_ssize_t i = state->index;
        state->index += 2;
        py::object first = state->data[py::int_(i)];
        py::object second = state->data[py::int_(i + 1)];
        return py::object(py::make_tuple(first, second));
    });
}

py::object code_by_path(py::object code, const std::string& path) {
    py::object current = code;
    size_t start = 0;
    while (true) {
        size_t dot = path.find('.', start);
        std::string part = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        py::object next;
        py::tuple consts = current.attr("co_consts");
        for (py::handle item : consts) {
            if (PyCode_Check(item.ptr()) && py::str(item.attr("co_name")).cast<std::string>() == part) {
                next = py::reinterpret_borrow<py::object>(item);
                break;
            }
        }
        if (!next) tk::raise_py(PyExc_RuntimeError, "Cannot get code");
        current = next;
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return current;
}

}  // namespace

py::object vexil::code_utils::nested_code(py::object code) { return ::nested_code(std::move(code)); }
py::set vexil::code_utils::functions_using_code(py::object code, py::object globals) {
    return ::functions_using_code(std::move(code), std::move(globals));
}

// The typed description of a code object's fields, each optional. Nothing of the engine reads
// it, so it is made, with the typing import it needs, on first read.
static py::object make_code_fields() {
    py::module_ typing = tk::module("typing");
    py::module_ builtins = tk::module("builtins");
    py::object Tuple = typing.attr("Tuple");
    py::object Any = typing.attr("Any");
    py::object int_t = builtins.attr("int"), bytes_t = builtins.attr("bytes"), str_t = builtins.attr("str");
    py::object any_tuple = Tuple[py::make_tuple(Any, py::ellipsis())];
    py::object str_tuple = Tuple[py::make_tuple(str_t, py::ellipsis())];

    py::dict fields;
    for (const char* name : {"co_argcount", "co_posonlyargcount", "co_kwonlyargcount", "co_nlocals",
                             "co_stacksize", "co_flags", "co_firstlineno"})
        fields[name] = int_t;
    fields["co_code"] = bytes_t;
    fields["co_lnotab"] = bytes_t;
    fields["co_linetable"] = bytes_t;
    fields["co_consts"] = any_tuple;
    fields["co_names"] = str_tuple;
    fields["co_varnames"] = str_tuple;
    fields["co_filename"] = str_t;
    fields["co_name"] = str_t;
    fields["co_endlinetable"] = Any;
    fields["co_columntable"] = Any;
    fields["co_freevars"] = any_tuple;
    fields["co_cellvars"] = any_tuple;
    py::dict total;
    total["total"] = false;
    py::object code_fields = typing.attr("TypedDict")("CodeFields", fields, **total);
    code_fields.attr("__module__") = py::str("tessaly.vexil.utils.code_utils");
    return code_fields;
}

py::object vexil::code_utils::unmarshal(const char* data, Py_ssize_t size) {
    if (PySys_Audit("marshal.loads", "y#", data, size) < 0) throw py::error_already_set();
    PyObject* value = PyMarshal_ReadObjectFromString(data, size);
    if (!value) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(value);
}

TESSALY_MODULE(utils_code_utils) {
    tk::lazy_module_value(m, "CodeFields", py::cpp_function(&make_code_fields));
    m.attr("LINE_TABLE_FIELD") = kLineTableField;

    m.def("nested_code", &nested_code, py::arg("code"));
    m.def("functions_using_code", &functions_using_code, py::arg("code"), py::arg("globals"));
    m.def("compile_untraced", &compile_untraced, py::arg("source"), py::arg("filename"),
          py::arg("mode") = "exec");
    m.def("exec_untraced", &exec_untraced, py::arg("source"), py::arg("globals") = py::none(),
          py::arg("locals") = py::none());
    m.def("byte_pairs", &byte_pairs, py::arg("data"));
    m.def("line_table", [](py::object code) -> py::object { return code.attr(kLineTableField); }, py::arg("code"));
    m.def(
        "line_table_fields",
        [](py::object data) {
            py::dict record;
            record[kLineTableField] = data;
            return record;
        },
        py::arg("data"));
    m.def("code_by_path", &code_by_path, py::arg("code"), py::arg("path"));
}
