// A module made a package while the program runs (package_split.h). What the engine keeps of the
// module by its file (the fast module and its model, the module symbol's entry) moves to the new
// `__init__.py`; the model stays the one of the old file's text, so the reload of the new file
// compares with what runs, and the module object stays: every reference the program holds to it
// and to what it defines is the package's.
#include "vexil/core/package_split.h"

#include "common/paths.h"
#include "common/py.h"
#include "common/toolkit.h"

namespace py = pybind11;

namespace core {
namespace {

// The loader of the package's `__init__.py`: of the module's own loader's class (the engine's
// loader where it loaded the module), else the one the interpreter picks for the file.
py::object package_spec(py::handle module, py::handle name, py::handle file, py::handle folder) {
    py::object util = tk::module("importlib.util");
    py::list locations;
    locations.append(folder);
    py::object loader = py::none();
    py::object old_loader = py::getattr(module, "__loader__", py::none());
    if (!old_loader.is_none()) {
        try {
            loader = py::type::of(old_loader)(name, file);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            loader = py::none();
        }
    }
    return util.attr("spec_from_file_location")(name, file, py::arg("loader") = loader,
                                                py::arg("submodule_search_locations") = locations);
}

void make_package(py::handle module, py::handle name, py::handle path, py::handle folder) {
    py::str file(tk::path_text(path)), location(tk::path_text(folder));
    py::object spec = package_spec(module, name, file, location);
    py::list search;
    search.append(location);
    module.attr("__spec__") = spec;
    module.attr("__loader__") = spec.attr("loader");
    module.attr("__file__") = file;
    module.attr("__path__") = search;
    module.attr("__package__") = name;
    py::object cached = py::none();
    try {
        cached = spec.attr("cached");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    module.attr("__cached__") = cached;
}

}  // namespace

bool take_as_package(py::object core, py::object path) {
    path = tk::absolute_path(tk::path_text(path));
    if (!py::str(path.attr("name")).equal(py::str("__init__.py"))) return false;
    py::object registry = py::getattr(core, "module_registry", py::none());
    if (registry.is_none()) return false;
    py::object folder = path.attr("parent");
    py::object old_path = folder.attr("with_suffix")(".py");
    py::object fast_module = tk::get_path_item(registry.attr("modules"), old_path);
    if (fast_module.is_none()) return false;
    py::object fullname = fast_module.attr("fullname");
    if (fullname.equal(py::str("__main__"))) return false;
    py::object module = tk::module("sys").attr("modules").attr("get")(fullname);
    if (module.is_none() || py::hasattr(module, "__path__")) return false;
    py::object file = py::getattr(module, "__file__", py::none());
    if (file.is_none() || !tk::absolute_path(file).equal(old_path)) return false;
    registry.attr("relocate")(old_path, path);
    py::object symbols = py::getattr(core, "source_registry", py::none());
    if (!symbols.is_none()) symbols.attr("relocate")(old_path, path, fullname);
    make_package(module, fullname, path, folder);
    return true;
}

}  // namespace core
