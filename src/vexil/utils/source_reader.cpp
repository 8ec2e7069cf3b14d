// Reads a source file into text exactly as the interpreter's source loader would before
// compiling it: bytes through the loader's data read, decoded by decode_source (a byte-order
// mark or coding declaration picks the encoding; every line ending becomes "\n").
#include "common/module_macros.h"
#include "common/toolkit.h"
#include "common/py.h"
#include "vexil/utils/misc.h"

namespace py = pybind11;

py::object vexil::source_reader::read_source(py::object path) {
    py::module_ external = tk::module("importlib._bootstrap_external");
    py::object loader = external.attr("SourceFileLoader")(py::str(""), path);
    py::object data = loader.attr("get_data")(path);
    return external.attr("decode_source")(data);
}

TESSALY_MODULE(utils_source_reader) {
    m.def("read_source", &vexil::source_reader::read_source, py::arg("path"));
    m.attr("__all__") = py::make_tuple("read_source");
}
