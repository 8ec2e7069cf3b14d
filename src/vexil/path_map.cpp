// The texts of source files that the IDE sent, keyed by absolute path: the one place where the
// engine asks for the current text of a file.
#include "common/module_macros.h"
#include "common/toolkit.h"
#include "common/py.h"

namespace py = pybind11;

TESSALY_MODULE(path_map) {
    py::module_ builtins = tk::module("builtins");

    tk::RecordBuilder path_map(m, "PathMap");
    path_map.field(tk::Field::with_factory("texts", builtins.attr("dict"), builtins.attr("dict")).no_init());
    path_map.def(
        "set",
        [](py::object self, py::object path, py::object value) {
            self.attr("texts")[path.attr("absolute")()] = value;
        },
        py::arg("path"), py::arg("value"));
    path_map.def(
        "get",
        [](py::object self, py::object path) -> py::object {
            if (!py::bool_(path.attr("exists")())) return py::str("");
            // The disk is read even when a text is stored, so that its errors reach the caller.
            py::object text = tk::module("tessaly.vexil.utils.source_reader").attr("read_source")(path);
            py::object texts = self.attr("texts");
            py::object key = path.attr("absolute")();
            return texts.contains(key) ? py::object(texts[key]) : text;
        },
        py::arg("path"));
    py::object cls = path_map.finish();
    m.attr("path_map") = cls();
}
