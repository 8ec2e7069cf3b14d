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

// The spec of the module's new file, with a loader of the module's own loader's class (the
// engine's loader where it loaded the module), else the one the interpreter picks for the file.
// `folder` is None for a plain module.
py::object module_spec(py::handle module, py::handle name, py::handle file, py::handle folder) {
    py::object util = tk::module("importlib.util");
    py::object locations = py::none();
    if (!folder.is_none()) locations = py::make_tuple(folder);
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

// The module takes the attributes of the one the interpreter would import from `path`: a
// package's where `folder` is its folder, else a plain module's (no `__path__`, its parent's
// package).
void take_file(py::handle module, py::handle name, py::handle path, py::handle folder) {
    py::str file(tk::path_text(path));
    py::object location = folder.is_none() ? py::object(py::none()) : py::object(py::str(tk::path_text(folder)));
    py::object spec = module_spec(module, name, file, location);
    module.attr("__spec__") = spec;
    module.attr("__loader__") = spec.attr("loader");
    module.attr("__file__") = file;
    if (!location.is_none()) {
        py::list search;
        search.append(location);
        module.attr("__path__") = search;
        module.attr("__package__") = name;
    } else {
        if (py::hasattr(module, "__path__")) py::delattr(module, "__path__");
        module.attr("__package__") = py::str(name).attr("rpartition")(".")[py::int_(0)];
    }
    py::object cached = py::none();
    try {
        cached = spec.attr("cached");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    module.attr("__cached__") = cached;
}

}  // namespace

namespace {

// The running module loaded from `old_path`, not the main one, where `path`'s records may take
// it: None otherwise. `package` tells which the running module must be now.
py::object loaded_from(py::object core, py::object old_path, bool package) {
    py::object registry = py::getattr(core, "module_registry", py::none());
    if (registry.is_none()) return py::none();
    py::object fast_module = tk::get_path_item(registry.attr("modules"), old_path);
    if (fast_module.is_none()) return py::none();
    py::object fullname = fast_module.attr("fullname");
    if (fullname.equal(py::str("__main__"))) return py::none();
    py::object module = tk::module("sys").attr("modules").attr("get")(fullname);
    if (module.is_none() || py::hasattr(module, "__path__") != package) return py::none();
    py::object file = py::getattr(module, "__file__", py::none());
    if (file.is_none() || !tk::absolute_path(file).equal(old_path)) return py::none();
    return module;
}

void move_records(py::object core, py::handle module, py::object old_path, py::object path) {
    py::object fullname = module.attr("__name__");
    core.attr("module_registry").attr("relocate")(old_path, path);
    py::object symbols = py::getattr(core, "source_registry", py::none());
    if (!symbols.is_none()) symbols.attr("relocate")(old_path, path, fullname);
}

// The package's submodules leave `sys.modules` and the package's attributes: a plain module has
// none (python finds no `m.part` now, a file left in the old folder too); the program's own
// references keep them.
void drop_submodules(py::handle package) {
    py::object modules = tk::module("sys").attr("modules");
    std::string prefix = py::str(package.attr("__name__")).cast<std::string>() + ".";
    for (py::handle item : py::list(modules.attr("items")())) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        std::string name = py::str(pair[0]).cast<std::string>();
        if (name.rfind(prefix, 0) != 0) continue;
        modules.attr("pop")(pair[0], py::none());
        std::string child = name.substr(prefix.size());
        if (child.find('.') == std::string::npos && py::getattr(package, child.c_str(), py::none()).ptr() == pair[1].ptr())
            py::delattr(package, child.c_str());
    }
}

}  // namespace

bool take_as_package(py::object core, py::object path) {
    path = tk::absolute_path(tk::path_text(path));
    if (!py::str(path.attr("name")).equal(py::str("__init__.py"))) return false;
    py::object folder = path.attr("parent");
    py::object old_path = folder.attr("with_suffix")(".py");
    py::object module = loaded_from(core, old_path, false);
    if (module.is_none()) return false;
    move_records(core, module, old_path, path);
    take_file(module, module.attr("__name__"), path, folder);
    return true;
}

bool take_as_module(py::object core, py::object path) {
    path = tk::absolute_path(tk::path_text(path));
    if (!py::str(path.attr("suffix")).equal(py::str(".py")) || !tk::truthy(path.attr("is_file")())) return false;
    py::object old_path = path.attr("with_suffix")("") / py::str("__init__.py");
    if (tk::truthy(old_path.attr("exists")())) return false;  // the package is still what python imports
    py::object module = loaded_from(core, old_path, true);
    if (module.is_none()) return false;
    move_records(core, module, old_path, path);
    take_file(module, module.attr("__name__"), path, py::none());
    drop_submodules(module);
    return true;
}

}  // namespace core
