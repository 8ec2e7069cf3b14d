// Errors of malformed reload-option comments. They are collected while a module's options are
// read and reported after the module has loaded; they never stop the module from loading.
#include "common/module_macros.h"
#include "common/toolkit.h"
#include "common/py.h"

namespace py = pybind11;

namespace {

// One error kind with the fields (line, name) and a message made from them.
void make_named_error(py::module_& m, py::object base, const char* cls_name, std::string format) {
    tk::RecordBuilder b(m, cls_name, py::make_tuple(base));
    b.field(tk::Field::required("line", tk::builtin("int")));
    b.field(tk::Field::required("name", tk::builtin("str")));
    b.def_property("message", [format](py::object self) {
        return py::str(format).attr("format")(py::arg("name") = py::str(self.attr("name")),
                                              py::arg("line") = py::str(self.attr("line")));
    });
    b.finish();
}

}  // namespace

TESSALY_MODULE(source_analysis_option_errors) {

    tk::RecordBuilder base(m, "OptionError", py::make_tuple(tk::builtin("Exception")));
    base.field(tk::Field::required("line", tk::builtin("int")));
    base.def_property("message", [](py::object self) -> py::object {
        tk::raise_py(PyExc_NotImplementedError, "message");
    });
    py::object option_error = base.finish();

    make_named_error(m, option_error, "UnknownOptionError", "Unknown option \"{name}\" (line: {line})");
    make_named_error(m, option_error, "UnclosedOptionGroupError", "Unclosed option group \"{name}\" (line: {line})");
    // A region's closing comment with no region open.
    make_named_error(m, option_error, "UnopenedOptionGroupError",
                     "Option group end without a begin \"{name}\" (line: {line})");

    m.attr("__all__") = py::make_tuple("OptionError", "UnknownOptionError", "UnclosedOptionGroupError",
                                       "UnopenedOptionGroupError");
}
