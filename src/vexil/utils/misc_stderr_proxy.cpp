// StderrProxy: a text stream that stands in for sys.stderr while engine code runs user-facing
// steps (compiling, for one). It writes to, flushes and describes the interpreter's original
// error stream (sys.__stderr__) as that is at each call, and reads nothing.
#include "common/modules.h"
#include "common/py.h"
#include "common/toolkit.h"
#include "vexil/utils/misc_parts.h"

namespace py = pybind11;

namespace vexil::misc {

namespace {

py::object real_stderr() { return tk::module("sys").attr("__stderr__"); }

py::object empty_text(py::object) { return py::str(""); }
py::object std_name(py::object) { return py::str("std"); }
void nothing(py::object) {}
bool no(py::object) { return false; }
bool yes(py::object) { return true; }
int zero(py::object) { return 0; }
py::object none_of(py::object) { return py::none(); }
py::object read(py::object, py::object) { return py::str(""); }
py::object readlines(py::object, py::object) { return py::list(); }
int seek(py::object, py::object, py::object) { return 0; }
int truncate(py::object, py::object) { return 0; }
py::object exit_scope(py::object, py::args, py::kwargs) { return py::none(); }

py::object fileno(py::object) { return real_stderr().attr("fileno")(); }
void flush(py::object) { real_stderr().attr("flush")(); }
py::object write(py::object, py::object s) { return real_stderr().attr("write")(s); }
void writelines(py::object self, py::object lines) {
    for (auto line : lines) self.attr("write")(line);
}
py::object buffer(py::object) { return real_stderr().attr("buffer"); }
py::object encoding(py::object) { return real_stderr().attr("encoding"); }
py::object line_buffering(py::object) { return py::bool_(real_stderr().attr("line_buffering")); }
py::object newlines(py::object) { return real_stderr().attr("newlines"); }

// The class derives from typing.TextIO, so it is made, with the typing import, when first read:
// a run that never hands a user-facing step the proxy never loads typing.
py::object make_stderr_proxy() {
    py::module_ m = tk::module("tessaly.vexil.utils.misc");
    tk::ClassBuilder proxy(m, "StderrProxy", py::make_tuple(tk::module("typing").attr("TextIO")));
    proxy.def_property("mode", &empty_text);
    proxy.def_property("name", &std_name);
    proxy.def("close", &nothing);
    proxy.def_property("closed", &no);
    proxy.def("fileno", &fileno);
    proxy.def("flush", &flush);
    proxy.def("isatty", &no);
    proxy.def("read", &read, py::arg("n") = -1);
    proxy.def("readable", &no);
    proxy.def("readline", &read, py::arg("limit") = -1);
    proxy.def("readlines", &readlines, py::arg("hint") = -1);
    proxy.def("seek", &seek, py::arg("offset"), py::arg("whence") = 0);
    proxy.def("seekable", &no);
    proxy.def("tell", &zero);
    proxy.def("truncate", &truncate, py::arg("size") = py::none());
    proxy.def("writable", &yes);
    proxy.def("writelines", &writelines, py::arg("lines"));
    proxy.def("__enter__", &none_of);
    proxy.def("__exit__", &exit_scope);
    proxy.def("__iter__", &none_of);
    proxy.def("__next__", &none_of);
    proxy.def("write", &write, py::arg("s"));
    proxy.def_property("buffer", &buffer);
    proxy.def_property("encoding", &encoding);
    proxy.def_property("line_buffering", &line_buffering);
    proxy.def_property("errors", &none_of);
    proxy.def_property("newlines", &newlines);
    return proxy.finish();
}

}  // namespace

void define_stderr_proxy(py::module_& m) {
    tk::lazy_module_value(m, "StderrProxy", py::cpp_function(&make_stderr_proxy));
}

}  // namespace vexil::misc
