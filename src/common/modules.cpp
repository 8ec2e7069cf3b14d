#include "common/modules.h"

#include "common/calls.h"
#include "common/toolkit.h"

#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tk {

namespace {

// The finder and loader of one library's modules.
struct ModuleFinder {
    std::string package;  // "tessaly.vexil"
    std::string prefix;   // "tessaly.vexil."
    std::string folder;   // the package folder
    std::unordered_map<std::string, const ModuleRow*> rows;
    std::vector<std::pair<std::string, const ModuleRow*>> ordered;  // table order

    const ModuleRow* row_of(const std::string& fullname) const {
        if (fullname.size() <= prefix.size() || fullname.compare(0, prefix.size(), prefix) != 0)
            return nullptr;
        auto it = rows.find(fullname.substr(prefix.size()));
        return it == rows.end() ? nullptr : it->second;
    }

    std::string location(const ModuleRow& row) const {
        std::string rel = row.name;
        for (char& c : rel)
            if (c == '.') c = '/';
        return folder + "/" + rel + (row.package ? "/__init__.py" : ".py");
    }
};

// What every module of the engine has before its body runs: the engine's marker __TESSALY__
// and a logger named after the module, made on first use (a module-level __getattr__), so that
// a module of the lowest layers costs no import of the logging module and no module has to
// ask for its logger in its body.
// The finder of this library, made once by exec_package; lives as long as the process (the
// import system holds it on sys.meta_path, and a failed package import makes a new one).
ModuleFinder* g_finder = nullptr;

// The values made on first use (lazy_module_value, and lazy_module_attr's standard modules):
// "<module>.<attribute>" -> the factory (immortal). Made once, never freed; read under the
// interpreter lock.
std::unordered_map<std::string, py::handle>* g_lazy_values = nullptr;

// The value bound as `attribute` of the engine module `module_name` on first use, made now
// and bound on the module, or null (no Python error) when none is bound so. The factory runs
// Python code, where another thread may ask for the same name meanwhile: the value bound first
// is the one every reader gets (two classes of one name would fail each other's isinstance).
PyObject* make_lazy_value(PyObject* module_name, PyObject* attribute) {
    if (!g_lazy_values) return nullptr;
    const char* owner = PyUnicode_AsUTF8(module_name);
    const char* name = PyUnicode_AsUTF8(attribute);
    if (!owner || !name) {
        PyErr_Clear();
        return nullptr;
    }
    auto it = g_lazy_values->find(std::string(owner) + "." + name);
    if (it == g_lazy_values->end()) return nullptr;
    py::object value = py::reinterpret_steal<py::object>(PyObject_CallNoArgs(it->second.ptr()));
    if (!value) return nullptr;
    py::object module = py::reinterpret_steal<py::object>(PyImport_GetModule(module_name));
    if (module) {
        PyObject* bound = PyDict_GetItemWithError(PyModule_GetDict(module.ptr()), attribute);
        if (bound) return Py_NewRef(bound);
        if (PyErr_Occurred() || PyObject_SetAttr(module.ptr(), attribute, value.ptr()) < 0) return nullptr;
    } else if (PyErr_Occurred()) {
        return nullptr;
    }
    return value.release().ptr();
}

// The child module `attribute` of the package `package_name`, imported, or null (no Python
// error) when the table has no such row.
PyObject* import_child(PyObject* package_name, PyObject* attribute) {
    if (!g_finder) return nullptr;
    const char* package = PyUnicode_AsUTF8(package_name);
    const char* child = PyUnicode_AsUTF8(attribute);
    if (!package || !child) {
        PyErr_Clear();
        return nullptr;
    }
    std::string full = std::string(package) + "." + child;
    const ModuleRow* row = g_finder->row_of(full);
    if (!row) return nullptr;
    return PyImport_ImportModule(full.c_str());
}

}  // namespace

py::object logger_named(py::handle name) {
    return module("tessaly.vexil.logs").attr("log_manager").attr("get_logger")(name);
}

namespace {

// module.__getattr__(name), with the module's dotted name as `self`: Python calls it only for
// names the module does not have. A plain C function: modules are asked for missing names all
// the time (hasattr), and the answer costs no C++ exception.
PyObject* module_getattr(PyObject* module_name, PyObject* attribute) {
    if (PyUnicode_Check(attribute) && PyUnicode_CompareWithASCIIString(attribute, "logger") == 0) {
        try {
            py::object logger = logger_named(module_name);
            PyObject* module = PyImport_GetModule(module_name);
            if (module) {
                int set = PyObject_SetAttr(module, attribute, logger.ptr());
                Py_DECREF(module);
                if (set < 0) return nullptr;
            } else if (PyErr_Occurred()) {
                return nullptr;
            }
            return logger.release().ptr();
        } catch (py::error_already_set& e) {
            e.restore();
            return nullptr;
        }
    }
    if (PyUnicode_Check(attribute)) {
        PyObject* child = import_child(module_name, attribute);
        if (child || PyErr_Occurred()) return child;
        PyObject* made = make_lazy_value(module_name, attribute);
        if (made || PyErr_Occurred()) return made;
    }
    PyErr_Format(PyExc_AttributeError, "module '%U' has no attribute '%U'", module_name, attribute);
    return nullptr;
}

PyMethodDef g_module_getattr = {"__getattr__", reinterpret_cast<PyCFunction>(&module_getattr), METH_O,
                                "The module's logger, made on first use, and a package's modules."};

void prepare_module(py::module_& module) {
    module.attr("__TESSALY__") = true;
    // The function holds the module's name, not the module: no cycle the collector cannot see.
    py::object name = module.attr("__name__");
    PyObject* getattr = PyCFunction_New(&g_module_getattr, name.ptr());
    if (!getattr) throw py::error_already_set();
    module.attr("__getattr__") = py::reinterpret_steal<py::object>(getattr);
}

// The finder on sys.meta_path: a plain type whose instances point to their ModuleFinder. It sits
// last, after the path finder: no other finder knows the library's names (its package folder
// holds the extension alone, so the path finder answers none of them), and an import of any
// other module, which the path finder answers, never reaches it, nor the import lock and loop
// the import system spends on every finder it asks. A name outside the library that does reach
// it (a module nobody has) is told apart by its prefix without a pybind11 call. A finder is
// never freed (g_finder points to the latest; one that a failed package import dropped from
// sys.meta_path costs its table).
struct FinderObject {
    PyObject_HEAD
    ModuleFinder* finder;
};

PyTypeObject* g_finder_type = nullptr;  // made once per library, immortal
// The import system's spec class, taken when the finder type is made. find_spec runs under the
// import system's global lock, so it must never import: a lookup of importlib.machinery there
// imports it again when the program has dropped it from sys.modules (as a fresh import of
// importlib does), and that waits for the module lock of `importlib` held by the thread doing
// the fresh import, which in turn waits for the global lock: both threads stop for good.
PyObject* g_spec_type = nullptr;  // for the process

ModuleFinder& finder_of(PyObject* self) { return *reinterpret_cast<FinderObject*>(self)->finder; }

[[noreturn]] void raise_arguments(const char* method) {
    raise_py(PyExc_TypeError, std::string(method) + "(): incompatible function arguments");
}

// The spec of an engine module, as the import system expects it of a finder.
py::object spec_of(PyObject* self, const std::string& fullname, const ModuleRow& row) {
    ModuleFinder& f = finder_of(self);
    py::object spec = py::handle(g_spec_type)(fullname, py::handle(self), py::arg("origin") = f.location(row),
                                          py::arg("is_package") = row.package);
    spec.attr("has_location") = true;
    if (row.package) {
        std::string loc = f.location(row);
        py::list locs;
        locs.append(loc.substr(0, loc.rfind('/')));
        spec.attr("submodule_search_locations") = locs;
    }
    return spec;
}

// find_spec(fullname, path=None, target=None): the module's name as a text (or bytes).
PyObject* finder_find_spec(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return c_entry([&]() -> PyObject* {
        static const char* const kNames[] = {"fullname", "path", "target"};
        PyObject* values[3] = {nullptr, nullptr, nullptr};
        if (nargs > 3) raise_arguments("find_spec");
        for (Py_ssize_t i = 0; i < nargs; ++i) values[i] = args[i];
        Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            int slot = -1;
            for (int i = 0; i < 3; ++i)
                if (PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(kwnames, k), kNames[i]) == 0) slot = i;
            if (slot < 0 || values[slot]) raise_arguments("find_spec");
            values[slot] = args[nargs + k];
        }
        PyObject* name = values[0];
        if (!name) raise_arguments("find_spec");
        const char* data = nullptr;
        Py_ssize_t size = 0;
        if (PyUnicode_Check(name)) {
            data = PyUnicode_AsUTF8AndSize(name, &size);
            if (!data) throw py::error_already_set();
        } else if (PyBytes_Check(name)) {
            data = PyBytes_AS_STRING(name);
            size = PyBytes_GET_SIZE(name);
        } else {
            raise_arguments("find_spec");
        }
        const ModuleFinder& f = finder_of(self);
        std::string_view text(data, static_cast<std::size_t>(size));
        if (text.size() <= f.prefix.size() || text.compare(0, f.prefix.size(), f.prefix) != 0) Py_RETURN_NONE;
        std::string fullname(text);
        const ModuleRow* row = f.row_of(fullname);
        if (!row) Py_RETURN_NONE;
        return spec_of(self, fullname, *row).release().ptr();
    });
}

PyObject* finder_create_module(PyObject*, PyObject*) { Py_RETURN_NONE; }

PyObject* finder_exec_module(PyObject* self, PyObject* target) {
    return c_entry([&]() -> PyObject* {
        if (!PyModule_Check(target)) raise_arguments("exec_module");
        py::module_ module = py::reinterpret_borrow<py::module_>(target);
        std::string name = module.attr("__name__").cast<std::string>();
        const ModuleRow* row = finder_of(self).row_of(name);
        if (!row) raise_py(PyExc_ImportError, "no engine module named " + name);
        prepare_module(module);
        try {
            row->body(module);
        } catch (py::builtin_exception& e) {
            e.set_error();  // a body's ValueError, TypeError, ... keep their types
            return nullptr;
        }
        Py_RETURN_NONE;
    });
}

PyObject* finder_invalidate_caches(PyObject*, PyObject*) { Py_RETURN_NONE; }

PyMethodDef g_finder_methods[] = {
    {"find_spec", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&finder_find_spec)), METH_FASTCALL | METH_KEYWORDS,
     "find_spec(self, fullname, path=None, target=None)"},
    {"create_module", &finder_create_module, METH_O, "create_module(self, spec)"},
    {"exec_module", &finder_exec_module, METH_O, "exec_module(self, module)"},
    {"invalidate_caches", &finder_invalidate_caches, METH_NOARGS, "invalidate_caches(self)"},
    {nullptr, nullptr, 0, nullptr},
};

// The type is named as the library's own class would be ("tessaly.vexil._ModuleFinder"), and is
// bound nowhere: its instances are what sys.meta_path shows.
void register_finder_type(py::module_& library) {
    if (g_finder_type) return;
    g_spec_type = keep(module("importlib.machinery").attr("ModuleSpec")).ptr();
    auto* name = new std::string(library.attr("__name__").cast<std::string>() + "._ModuleFinder");  // for the process
    auto* type = new PyTypeObject{PyVarObject_HEAD_INIT(nullptr, 0)};  // for the process
    type->tp_name = name->c_str();
    type->tp_basicsize = sizeof(FinderObject);
    type->tp_flags = Py_TPFLAGS_DEFAULT;
    type->tp_methods = g_finder_methods;
    type->tp_doc = "The finder and loader of the library's modules.";
    if (PyType_Ready(type) < 0) throw py::error_already_set();
    // An instance finds __module__ through its type as an instance of a class statement's class
    // does (a static type's __module__ comes from its name alone, which no instance sees).
    if (PyDict_SetItemString(type->tp_dict, "__module__", library.attr("__name__").ptr()) < 0) throw py::error_already_set();
    PyType_Modified(type);
    g_finder_type = type;
}

py::object make_finder(ModuleFinder* f) {
    FinderObject* obj = PyObject_New(FinderObject, g_finder_type);
    if (!obj) throw py::error_already_set();
    obj->finder = f;
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(obj));
}

// Once per library, whatever runs the package body again (see tk::forget_module_memos).
void register_memo_release() {
    static bool registered = false;
    if (registered) return;
    module("atexit").attr("register")(py::cpp_function(&forget_module_memos, py::name("forget_module_memos")));
    registered = true;
}

}  // namespace

py::handle spec_class() { return g_spec_type; }

void lazy_module_attr(py::module_& module, const char* attribute, const char* module_name) {
    lazy_module_value(module, attribute,
                      py::cpp_function([name = std::string(module_name)]() -> py::object { return tk::module(name.c_str()); },
                                       py::name(attribute)));
}

void lazy_module_value(py::module_& module, const char* attribute, py::object factory) {
    if (!g_lazy_values) g_lazy_values = new std::unordered_map<std::string, py::handle>();
    std::string owner = py::str(module.attr("__name__"));
    (*g_lazy_values)[owner + "." + attribute] = keep(std::move(factory));
}

void import_children(py::module_& package) {
    if (!g_finder) raise_py(PyExc_ImportError, "the library's modules are not set up");
    std::string package_name = package.attr("__name__").cast<std::string>();
    std::string prefix = package_name.substr(g_finder->prefix.size()) + ".";
    for (const auto& [name, row] : g_finder->ordered) {
        if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
        if (name.find('.', prefix.size()) != std::string::npos) continue;
        package.attr(name.substr(prefix.size()).c_str()) = module((g_finder->prefix + name).c_str());
    }
}

void star_import(py::module_& target, const char* source_dotted) {
    py::module_ source = module(source_dotted);
    py::object names;
    if (py::hasattr(source, "__all__")) {
        names = source.attr("__all__");
    } else {
        py::list pub;
        for (auto key : source.attr("__dict__").attr("keys")()) {
            std::string k = py::str(key);
            if (!k.empty() && k[0] != '_') pub.append(key);
        }
        names = pub;
    }
    for (auto name : names) target.attr(name) = source.attr(name);
}

int exec_package(PyObject* package, const ModuleRow* rows, std::size_t count, ModuleBody package_body) {
    py::object sys;
    py::object finder;
    std::string prefix;
    try {
        // Before any daemon thread of this library's code can be ended by a forced unwind.
        prime_unwinder();
        py::detail::get_internals();
        py::module_ pkg = py::reinterpret_borrow<py::module_>(package);
        register_toolkit(pkg);
        register_finder_type(pkg);
        auto* f = new ModuleFinder();
        g_finder = f;
        f->package = pkg.attr("__name__").cast<std::string>();
        f->prefix = f->package + ".";
        prefix = f->prefix;
        f->folder = py::str(pkg.attr("__path__")[py::int_(0)]).cast<std::string>();
        for (std::size_t i = 0; i < count; ++i) {
            f->rows.emplace(rows[i].name, &rows[i]);
            f->ordered.emplace_back(rows[i].name, &rows[i]);
        }
        finder = make_finder(f);
        sys = module("sys");
        sys.attr("meta_path").attr("append")(finder);
        prepare_module(pkg);
        register_memo_release();
        package_body(pkg);
        return 0;
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_ImportError, e.what());
    }
    // Undo what this attempt registered; the import system removes the package itself.
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    try {
        if (sys && finder) {
            py::list meta = sys.attr("meta_path");
            if (meta.contains(finder)) meta.attr("remove")(finder);
            py::dict modules = sys.attr("modules");
            py::list doomed;
            for (auto item : modules) {
                std::string key = py::str(item.first);
                if (key.compare(0, prefix.size(), prefix) == 0) doomed.append(item.first);
            }
            for (auto key : doomed) modules.attr("pop")(key, py::none());
        }
    } catch (py::error_already_set&) {
        PyErr_Clear();
    }
    PyErr_Restore(type, value, tb);
    return -1;
}

}  // namespace tk
