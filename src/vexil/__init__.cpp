// The package body of tessaly.vexil: the library's only export is its module entry.
#include "common/modules.h"
#include "common/py.h"

namespace py = pybind11;

namespace {

void package_body(py::module_& pkg) {
    // The test probe's import check runs before anything else of the package is imported.
    py::object probe = tk::module("tessaly.vexil.testing").attr("test_probe");
    probe.attr("check_import")();
    tk::star_import(pkg, "tessaly.vexil.cli");
}

int exec_vexil(PyObject* module) {
    return tk::exec_package(module, tk::library_rows(), tk::library_row_count(), &package_body);
}

}  // namespace

TESSALY_PACKAGE_ENTRY(vexil, exec_vexil)
