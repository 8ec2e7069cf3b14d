// Facts of this build: the folder of the core package, the architecture and the interpreter
// version the libraries were built for.
#include "common/py.h"
#include "vexil/utils/misc_parts.h"

namespace py = pybind11;

namespace vexil::misc {

namespace {

py::object core_package_folder() {
    py::object file = tk::module("tessaly.vexil").attr("__file__");
    return tk::module("pathlib").attr("Path")(file).attr("parent");
}

py::str build_architecture() { return py::str("x64"); }

py::str build_python_version() { return py::str("3.11.9"); }

}  // namespace

void define_build_facts(py::module_& m) {
    m.def("core_package_folder", &core_package_folder);
    m.def("build_architecture", &build_architecture);
    m.def("build_python_version", &build_python_version);
}

}  // namespace vexil::misc
