// Traceback helpers: the last entry of a traceback that ran in a given file, and the line of an
// entry.
#include "common/module_macros.h"
#include "common/toolkit.h"
#include "common/py.h"
#include "vexil/utils/misc.h"

namespace py = pybind11;

// The deepest entry of the traceback whose frame runs the file at `path`, or none.
py::object vexil::traceback_utils::last_tb_for_file(py::object tb, py::object path) {
    py::object path_type = tk::module("pathlib").attr("Path");
    py::object wanted = path_type(path).attr("absolute")();
    py::object found = py::none();
    for (py::object entry = tb; !entry.is_none(); entry = entry.attr("tb_next")) {
        py::object file = entry.attr("tb_frame").attr("f_code").attr("co_filename");
        if (path_type(file).attr("absolute")().equal(wanted)) found = entry;
    }
    return found;
}

TESSALY_MODULE(utils_traceback_utils) {
    m.attr("__all__") = py::list(py::make_tuple("last_tb_for_file"));

    m.def("last_tb_for_file", &vexil::traceback_utils::last_tb_for_file, py::arg("tb"), py::arg("path"));

    m.def(
        "tb_line",
        [](py::object tb) -> py::object {
            if (!py::bool_(tb)) return py::int_(-1);
            return tb.attr("tb_lineno");
        },
        py::arg("tb"));
}
