// The package body of tessaly.fast (the zephel library): the library's only export is its
// module entry. The package body itself starts nothing.
#include "common/modules.h"
#include "common/toolkit.h"
#include "fast/module_table.h"

namespace py = pybind11;

namespace {

void package_body(py::module_&) {}

int exec_fast(PyObject* module) {
    return tk::exec_package(module, zephel::module_rows(), zephel::module_count(), &package_body);
}

}  // namespace

TESSALY_PACKAGE_ENTRY(fast, exec_fast)
