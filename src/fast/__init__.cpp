// The package body of tessaly.fast (the fast library): the library's only export is its
// module entry. The package body itself starts nothing.
#include "common/modules.h"

namespace py = pybind11;

namespace {

void package_body(py::module_&) {}

int exec_fast(PyObject* module) {
    return tk::exec_package(module, tk::library_rows(), tk::library_row_count(), &package_body);
}

}  // namespace

TESSALY_PACKAGE_ENTRY(fast, exec_fast)
