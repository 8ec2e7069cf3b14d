// The texts of source files that the IDE sent, keyed by absolute path: the one place where the
// engine asks for the current text of a file.
#include "common/module_macros.h"
#include "common/toolkit.h"
#include "common/py.h"
#include "vexil/path_map.h"
#include "vexil/utils/misc.h"

namespace py = pybind11;

namespace {

constexpr const char* kModuleName = "tessaly.vexil.path_map";

// The one PathMap: made by the first run of the body, immortal (a body that runs again binds
// the same one).
py::handle g_path_map;

}  // namespace

py::object vexil::path_map::path_map() { return tk::module_state(g_path_map, kModuleName); }

py::object vexil::path_map::text_of(py::handle path) { return path_map().attr("get")(path); }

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
            py::object text = vexil::source_reader::read_source(path);
            py::object texts = self.attr("texts");
            py::object key = path.attr("absolute")();
            return texts.contains(key) ? py::object(texts[key]) : text;
        },
        py::arg("path"));
    py::object cls = path_map.finish();
    if (!g_path_map) g_path_map = tk::keep(cls());
    m.attr("path_map") = g_path_map;
}
