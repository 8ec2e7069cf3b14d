// The package body of tessaly.vexil: the library's only export is its module entry.
#include "common/modules.h"
#include "common/py.h"
#include "vexil/utils/misc.h"
#include "vexil/errors.h"
#include "vexil/testing.h"

namespace py = pybind11;

namespace {

// The reloader guard of the errors module, for the helpers' engine threads: wired here, at the
// top of the layers, so that the threads module below need not know the errors module above it.
py::object reloader_guard() { return vexil::errors::reloader_guard(); }

void package_body(py::module_& pkg) {
    // The library's own imports are the engine's start-up too (vexil/utils/misc.h).
    vexil::misc::UntracedStartUp untraced;
    vexil::threads::set_target_guard(py::cpp_function(&reloader_guard, py::name("reloader_guard")));
    // The test probe's import check runs before anything else of the package is imported.
    py::object probe = vexil::testing::test_probe();
    probe.attr("check_import")();
    tk::star_import(pkg, "tessaly.vexil.cli");
}

int exec_vexil(PyObject* module) {
    return tk::exec_package(module, tk::library_rows(), tk::library_row_count(), &package_body);
}

}  // namespace

TESSALY_PACKAGE_ENTRY(vexil, exec_vexil)
