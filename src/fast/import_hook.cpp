// The import hook: the fast loader comes first for ".py" files in every path finder, and the
// builtin __import__ tells the Core's listener of every module that an import statement gives.
// A watched module goes through a fast module of the Core's registry; any other module loads
// the ordinary way.
#include "common/module_macros.h"
#include "common/modules.h"
#include "common/toolkit.h"
#include "common/py.h"

namespace py = pybind11;

namespace {

constexpr const char* kErrors = "tessaly.vexil.errors";
constexpr const char* kCorePackage = "tessaly.vexil";

// The core accessor, taken when this module is loaded: the hook asks it on every import, and
// importing it from inside the hook would come back to the hook.
py::handle g_accessor;

py::object core() { return g_accessor.attr("core"); }

void check_bool(py::handle value, const char* what) {
    if (!PyBool_Check(value.ptr())) tk::raise_py(PyExc_TypeError, std::string(what) + " must be a bool");
}

// A module run with -m sees __name__ as the interpreter gives it, the plain text "__main__" (its
// classes and functions then pickle by reference to the running main module); its dotted name
// stays with its spec and its fast module.
void rename_main(py::object module) { module.attr("__name__") = py::str("__main__"); }

}  // namespace

TESSALY_MODULE(import_hook) {
    tk::make_logger_now(m);
    if (!g_accessor) g_accessor = tk::keep(tk::module("tessaly.vexil.core_access").attr("core_accessor"));
    py::module_ builtins = tk::module("builtins");
    py::object saved_import = builtins.attr("__import__");
    m.attr("saved_import") = saved_import;
    py::object version = tk::module("sys").attr("version_info");
    m.attr("default_import_level") =
        py::int_(py::bool_(version < py::make_tuple(3, 3)) ? -1 : 0);
    py::list all;
    for (const char* name : {"FastSourceLoader", "FastLoaderMixin", "install_import_hook"}) all.append(name);
    m.attr("__all__") = all;
    py::object module = py::reinterpret_borrow<py::object>(m);

    // --- the loading road ----------------------------------------------------------------------
    tk::ClassBuilder mixin(m, "FastLoaderMixin");
    mixin.attr("is_main", py::bool_(false));
    mixin.def("__init__", [](py::object self, py::object is_main) {
        check_bool(is_main, "is_main");
        self.attr("is_main") = is_main;
    }, py::arg("is_main") = false);
    mixin.def("accepts", [](py::object self, py::object path) {
        if (py::str(path.attr("suffix")).equal(py::str(".pyc"))) return false;
        py::object running = core();
        if (!py::bool_(running)) return false;
        py::object watcher = running.attr("file_watcher");
        // Until the Core watches files, the fast road takes the program's main script only.
        if (watcher.is_none())
            return py::bool_(self.attr("is_main")).cast<bool>() ||
                   py::str(py::getattr(self, "name", py::str(""))).equal(py::str("__main__"));
        py::object watched = watcher.attr("is_watched")(path);
        check_bool(watched, "the watch test's result");
        return watched.cast<bool>();
    }, py::arg("path"));
    mixin.def("exec_module", [module](py::object self, py::object target) {
        py::object guard = tk::module(kErrors).attr("reloader_guard")(py::arg("critical") = true);
        tk::within(guard, [&]() -> py::object {
            py::object running = core();
            py::object raw = self.attr("path");
            if (PyBytes_Check(raw.ptr())) raw = raw.attr("decode")("utf-8");
            py::object path = tk::module("pathlib").attr("Path")(raw).attr("absolute")();
            bool is_main = py::bool_(self.attr("is_main")).cast<bool>();
            if (self.attr("accepts")(path).cast<bool>()) {
                running.attr("add_imported_module")(path);
                py::object registry = running.attr("module_registry");
                py::object registry_type = tk::module("tessaly.fast.module_registry").attr("FastModuleRegistry");
                if (!py::isinstance(registry, registry_type))
                    tk::raise_py(PyExc_TypeError, "the Core's module registry is no FastModuleRegistry");
                py::object name = target.attr("__name__");
                if (!PyUnicode_Check(name.ptr())) tk::raise_py(PyExc_TypeError, "module name must be a str");
                py::object fast_module = registry.attr("create_module")(path, name);
                fast_module.attr("process")();
                if (is_main) rename_main(target);
                fast_module.attr("compile")();
                fast_module.attr("execute")(target);
                fast_module.attr("analyse")();
                return py::none();
            }
            running.attr("note_import")();
            if (is_main) rename_main(target);
            py::object base_road = tk::module("builtins").attr("super")(module.attr("FastLoaderMixin"), self);
            auto ordinary = [&] {
                py::object user_guard = tk::module(kErrors).attr("user_code_guard")(path, py::arg("wrap") = false);
                return tk::within(user_guard, [&] {
                    return tk::call_parking(py::object(base_road.attr("exec_module")), target);
                });
            };
            py::object fast_debug = running.attr("fast_debug");
            if (fast_debug.is_none()) return ordinary();
            return tk::within(fast_debug.attr("trace_scope")(false), ordinary);
        });
    }, py::arg("module"));
    mixin.finish();

    py::object source_loader = tk::module("importlib.machinery").attr("SourceFileLoader");
    tk::ClassBuilder fast_loader(m, "FastSourceLoader", py::make_tuple(m.attr("FastLoaderMixin"), source_loader));
    fast_loader.def("__init__", [module, source_loader](py::object self, py::args args, py::kwargs kwargs) {
        py::object as_main = py::bool_(false);
        if (kwargs.contains("as_main")) as_main = kwargs.attr("pop")("as_main");
        check_bool(as_main, "as_main");
        source_loader.attr("__init__")(self, *args, **kwargs);
        module.attr("FastLoaderMixin").attr("__init__")(self, as_main);
    });
    fast_loader.def("get_source", [source_loader](py::object self, py::object fullname) {
        py::object source = source_loader.attr("get_source")(self, fullname);
        if (!source.is_none() && !PyUnicode_Check(source.ptr()))
            tk::raise_py(PyExc_TypeError, "get_source must give a str or None");
        return source;
    }, py::arg("fullname"));
    fast_loader.finish();

    // --- installing ----------------------------------------------------------------------------
    m.attr("import_hook_installed") = false;

    m.def("hooked_import", [saved_import](py::object name, py::object globals, py::object locals,
                                          py::object fromlist, py::object level) {
        // The import runs the imported module's body and waits for other threads' imports.
        py::object result = tk::call_parking(saved_import, name, globals, locals, fromlist, level);
        PyObject* own = PyObject_GetAttrString(result.ptr(), "__name__");
        if (!own) {
            PyErr_Clear();
            return result;
        }
        py::object own_name = py::reinterpret_steal<py::object>(own);
        static py::handle prefix = tk::keep(py::str(kCorePackage));
        if (PyUnicode_Check(own)) {
            Py_ssize_t engine = PyUnicode_Tailmatch(own, prefix.ptr(), 0, PY_SSIZE_T_MAX, -1);
            if (engine < 0) throw py::error_already_set();
            if (engine) return result;
        }
        py::object listener = core().attr("listener");
        if (!listener.is_none()) listener.attr("check_import")(result);
        return result;
    }, py::arg("name"), py::arg("globals") = py::none(), py::arg("locals") = py::none(),
       py::arg("fromlist") = py::tuple(), py::arg("level") = 0);

    m.def("install_import_hook", [module]() {
        py::module_ sys = tk::module("sys");
        tk::module("builtins").attr("__import__") = module.attr("hooked_import");
        if (py::bool_(module.attr("import_hook_installed"))) return;
        py::list hooks = sys.attr("path_hooks");
        py::ssize_t index = -1;
        for (py::ssize_t i = 0; i < static_cast<py::ssize_t>(hooks.size()); ++i) {
            py::object hook = hooks[i];
            py::object hook_name = py::getattr(hook, "__name__", py::str(""));
            if (py::str(hook_name).attr("__contains__")("FileFinder").cast<bool>()) {
                index = i;
                break;
            }
        }
        if (index < 0) {
            PyErr_SetNone(PyExc_StopIteration);
            throw py::error_already_set();
        }
        py::object wrapped = hooks[index];
        py::object loader_cls = module.attr("FastSourceLoader");
        py::cpp_function wrapper([wrapped, loader_cls](py::object path) {
            if (!PyUnicode_Check(path.ptr())) tk::raise_py(PyExc_TypeError, "str expected");
            py::object finder = wrapped(path);
            finder.attr("_loaders").attr("insert")(0, py::make_tuple(".py", loader_cls));
            return finder;
        }, py::name("finder_hook_wrapper"), py::arg("path"));
        hooks[index] = wrapper;
        sys.attr("path_importer_cache").attr("clear")();
        tk::module("importlib").attr("invalidate_caches")();
        module.attr("import_hook_installed") = true;
    });
}
