// The one registry of the user modules that the fast loader handles: fast modules by path, the
// path of each module name, and the source model of each path.
#include "common/module_macros.h"
#include "common/paths.h"
#include "common/toolkit.h"
#include "common/py.h"
#include "fast/module_processor.h"
#include "fast/module_registry_parts.h"
#include "fast/source_analysis/source_analysis.h"

namespace py = pybind11;

namespace {

py::object sanitized_path(py::handle path) {
    return tk::module("tessaly.vexil.report_sanitizer").attr("sanitizer").attr("sanitize_path")(path);
}

// The analysis cache of the code compiled with frame contexts, kept as the registry's other
// caches are (the store its __init__ chose).
py::object make_debug_cache(py::object self) {
    return self.attr("_debug_store")(py::arg("root") = self.attr("core").attr("root"), py::arg("name") = "debug");
}

// The methods on the import road of every module, written against the C API: each runs once
// per module, between module bodies that evict its code, so its size is its cost.

// dict.get(name), for the registry's own tables (exact dicts, read as dict.get reads them).
py::object table_get(py::handle table, py::handle key) {
    if (!PyDict_CheckExact(table.ptr())) return tk::call_method(table, tk::name("get"), key);
    PyObject* found = PyDict_GetItemWithError(table.ptr(), key.ptr());
    if (found) return py::reinterpret_borrow<py::object>(found);
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::none();
}

py::object registry_create_module(py::object self, py::object path, py::object name) {
    py::object fast_type = fast::module_processor::fast_module_type();
    py::object fast_module = fast::module_processor::new_fast_module(fast_type, path, py::str(name));
    tk::set_path_item(tk::get_attr(self, tk::name("modules")), path, fast_module);
    if (PyObject_SetItem(tk::get_attr(self, tk::name("module_paths")).ptr(), name.ptr(), path.ptr()) < 0)
        throw py::error_already_set();
    return fast_module;
}

void registry_register(py::object self, py::object module_symbol) {
    py::object symbols = tk::get_attr(self, tk::name("module_symbols"));
    py::object previous = tk::get_path_item(symbols, tk::get_attr(module_symbol, tk::name("path")));
    if (!previous.is_none() && !previous.is(module_symbol)) fast::module_processor::model_replaced(previous);
    tk::set_path_item(symbols, tk::get_attr(module_symbol, tk::name("path")), module_symbol);
}

// The entry of `table` for the path the registry keeps for the module name (none when the
// name has no path, or a path that tests false).
py::object by_name(py::object self, py::object name, const char* table) {
    py::object path = table_get(tk::get_attr(self, tk::name("module_paths")), name);
    if (!tk::truthy(path)) return py::none();
    return tk::get_path_item(tk::get_attr(self, tk::name(table)), path);
}

// A loaded module whose file is now another one (a module made a package: `m.py` ->
// `m/__init__.py`): its fast module, its model and its name's path move to the new file. The
// model keeps the text it was made from: the reload of the new file compares the new text with
// it. The model is made whole first, while its text is still the one it holds (a stand-in, or a
// model from the cache, reads what it lacks from its file).
void registry_relocate(py::object self, py::object old_path, py::object new_path) {
    py::object modules = tk::get_attr(self, tk::name("modules")), models = tk::get_attr(self, tk::name("module_symbols"));
    py::object fast_module = tk::get_path_item(modules, old_path);
    if (fast_module.is_none()) tk::raise_py(PyExc_RuntimeError, "no module is loaded from the file");
    if (!tk::truthy(fast_module.attr(tk::name("analysed")))) fast_module.attr(tk::name("analyse"))();
    py::object model = tk::get_path_item(models, old_path);
    if (!model.is_none()) {
        model.attr(tk::name("source_lines"));  // a stand-in is made whole on this read
        model.attr(tk::name("path")) = new_path;
        models.attr(tk::name("pop"))(old_path, py::none());
        tk::set_path_item(models, new_path, model);
    }
    fast_module.attr(tk::name("path")) = new_path;
    modules.attr(tk::name("pop"))(old_path, py::none());
    tk::set_path_item(modules, new_path, fast_module);
    tk::get_attr(self, tk::name("module_paths"))[fast_module.attr(tk::name("fullname"))] = new_path;
}

py::object registry_module_by_name(py::object self, py::object name) { return by_name(self, name, "modules"); }

py::object registry_symbol_by_name(py::object self, py::object name) { return by_name(self, name, "module_symbols"); }

}  // namespace

TESSALY_MODULE(module_registry) {

    tk::ClassBuilder registry(m, "FastModuleRegistry");
    registry.def("__init__", [](py::object self, py::object core) {
        self.attr("core") = core;
        // The analysis caches: kept on disk, or (while fast debug is on) not kept at all.
        py::object fast_debug = core.attr("fast_debug");
        bool enabled = false;
        if (!fast_debug.is_none()) {
            py::object flag = fast_debug.attr("enabled");
            if (!PyBool_Check(flag.ptr()))
                tk::raise_py(PyExc_TypeError, "bool object expected; got " +
                                                  std::string(Py_TYPE(flag.ptr())->tp_name));
            enabled = flag.ptr() == Py_True;
        }
        py::module_ symbols = tk::module("tessaly.vexil.source_analysis.source_symbols");
        py::object source_store = symbols.attr(enabled ? "SourceModuleLookup" : "SourceModuleCache");
        py::object code_store = symbols.attr(enabled ? "CachedCodeLookup" : "CachedCodeCache");
        py::object root = core.attr("root");
        self.attr("source_cache") = source_store(py::arg("root") = root, py::arg("name") = "sources");
        self.attr("run_cache") = code_store(py::arg("root") = root, py::arg("name") = "run");
        // The code of modules compiled with frame contexts: its store is made when first used.
        self.attr("_debug_store") = code_store;
        self.attr("module_paths") = py::dict();
        self.attr("modules") = py::dict();
        self.attr("module_symbols") = py::dict();
    }, py::arg("core"));
    registry.def("create_module", &registry_create_module, py::arg("path"), py::arg("fullname"));
    registry.def("get_module", [](py::object self, py::object path) {
        py::object found = tk::get_path_item(self.attr(tk::name("modules")), path);
        if (found.is_none())
            tk::raise_py(PyExc_RuntimeError,
                         "Could not get src for path " + py::str(sanitized_path(path)).cast<std::string>());
        return found;
    }, py::arg("path"));
    registry.def("get_module_by_name", &registry_module_by_name, py::arg("name"));
    registry.def("get_main_module", [](py::object self) {
        return self.attr(tk::name("get_module_by_name"))("__main__");
    });
    registry.def("register", &registry_register, py::arg("module_symbol"));
    registry.def("relocate", &registry_relocate, py::arg("old_path"), py::arg("new_path"));
    registry.def("get_module_symbol", [](py::object self, py::object path) {
        py::object found = tk::get_path_item(self.attr(tk::name("module_symbols")), path);
        if (!py::bool_(found))
            tk::raise_py(PyExc_RuntimeError, "Could not get module symbol for path " +
                                                 py::str(sanitized_path(path)).cast<std::string>());
        return found;
    }, py::arg("path"));
    registry.def("get_module_symbol_by_name", &registry_symbol_by_name, py::arg("name"));
    registry.def("__getitem__", [](py::object self, py::object path) {
        return self.attr("module_symbols")[path];
    });
    registry.def("clear", [](py::object self) { self.attr("modules").attr("clear")(); });
    // The model of the module that the longest leading part of the trace names.
    registry.def("find_module_symbol", [](py::object self, py::object trace) -> py::object {
        py::object current = trace[py::slice(0, std::nullopt, std::nullopt)];
        py::object drop_last = py::slice(std::nullopt, -1, std::nullopt);
        while (py::bool_(current)) {
            py::object found = self.attr("get_module_symbol_by_name")(py::str(current));
            if (py::bool_(found)) return found;
            current = current[drop_last];
        }
        return py::none();
    }, py::arg("trace"));
    registry.ns()["module_for_trace"] = registry.ns()["find_module_symbol"];
    registry.ns()["module_symbol_by_name"] = registry.ns()["get_module_symbol_by_name"];
    registry.ns()["module_by_name"] = registry.ns()["get_module_by_name"];
    // The modules whose star imports read the module model, with the statement of each.
    registry.def("dependents", &module_registry::dependents, py::arg("symbol"));
    // The import statements of every module that copied the variable of the trace; with
    // `every_kind`, those that copied the name whatever it held (a function, a class, ...).
    registry.def("dependencies", &module_registry::dependencies, py::arg("trace"), py::arg("every_kind") = false);
    // The collectors and the fast module check for this class; they sit below and take it
    // from here rather than naming this module.
    py::object cls = registry.finish();
    // Made once, when first read (functools' cached property, held in the instance's dict).
    py::object debug_cache = tk::module("functools").attr("cached_property")(py::cpp_function(&make_debug_cache, py::name("debug_cache")));
    cls.attr("debug_cache") = debug_cache;
    debug_cache.attr("__set_name__")(cls, "debug_cache");
    fast::source_analysis::set_registry_type(cls);
}
