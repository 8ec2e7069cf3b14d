// The fast module: the fast library's record of one user module that the engine loads itself.
// It reads and parses the module's source, compiles it and executes it in the module's
// namespace.
#include "common/module_macros.h"
#include "common/toolkit.h"
#include "fast/loader/scope.h"

namespace py = pybind11;
using loader::mod;
using loader::within;

namespace {

constexpr const char* kErrors = "tessaly.vexil.errors";

// The file's text, decoded as Python source (coding declaration honoured, line ends made
// "\n"); a missing file reads as empty.
py::object read_text(py::handle path) {
    py::str text_path(path);
    if (!py::bool_(mod("os.path").attr("exists")(text_path))) return py::str("");
    py::object loader = mod("importlib.machinery").attr("SourceFileLoader")("", text_path);
    py::object data = loader.attr("get_data")(text_path);
    return mod("importlib.util").attr("decode_source")(data);
}

py::object debug_log(py::handle module) { return module.attr("logger").attr("debug"); }

}  // namespace

TESSALY_MODULE(loader_module_processor) {
    m.attr("__TESSALY__") = true;
    m.attr("logger") =
        mod("tessaly.vexil.logs").attr("log_manager").attr("get_logger")(m.attr("__name__"));
    py::object module = py::reinterpret_borrow<py::object>(m);

    py::object ModuleExecError = tk::make_exception(m, "ModuleExecError", PyExc_Exception);
    tk::make_exception(m, "ModuleProcessError", PyExc_Exception);

    m.def("return_from_module", [ModuleExecError](py::args, py::kwargs) {
        tk::raise_py(ModuleExecError, "");
    });
    py::module_ names = mod("tessaly.vexil.injected_names");
    names.attr("injected_holder").attr("install")(names.attr("InjectedNames").attr("return_from_module"),
                                                  m.attr("return_from_module"));

    tk::ClassBuilder fast(m, "FastModule");
    fast.def("__init__", [](py::object self, py::object path, py::str fullname) {
        self.attr("path") = path;
        self.attr("fullname") = fullname;
        py::object registry =
            mod("tessaly.vexil.core_access").attr("core_accessor").attr("core").attr("module_registry");
        py::object registry_type = mod("tessaly.fast.module_registry").attr("FastModuleRegistry");
        if (!py::isinstance(registry, registry_type))
            tk::raise_py(PyExc_TypeError, "the Core's module registry is no FastModuleRegistry");
        self.attr("registry") = registry;
        self.attr("lock") = mod("threading").attr("RLock")();
        self.attr("tree") = py::none();
        self.attr("analysed") = false;
        self.attr("analysing") = false;
        self.attr("option_errors") = py::list();
        py::list parts = fullname.attr("split")(".");
        self.attr("name") = parts[py::int_(-1)];
    }, py::arg("path"), py::arg("fullname"));

    fast.def("process", [](py::object self) { self.attr("load")(); });

    fast.def("load", [module](py::object self) {
        py::object path = self.attr("path");
        py::object sanitizer = mod("tessaly.vexil.report_sanitizer").attr("sanitizer");
        debug_log(module)(py::str("Loading source \"") + py::str(sanitizer.attr("sanitize_path")(path)) +
                          py::str("\""));
        py::object text = read_text(path);
        py::object lock = self.attr("lock");
        py::object tree;
        within(lock, [&] {
            return within(mod(kErrors).attr("user_code_guard")(path), [&] {
                tree = mod("builtins").attr("compile")(text, py::str(path), "exec",
                                                       mod("ast").attr("PyCF_ONLY_AST"), true);
                return py::none();
            });
        });
        self.attr("tree") = tree;
    });

    fast.def("analyse", [](py::object self, bool save) {
        self.attr("analysed") = true;
        self.attr("analysing") = false;
    }, py::arg("save") = true);

    fast.def("compile", [module](py::object self, bool save) {
        py::object path = self.attr("path");
        debug_log(module)(py::str("Compiling \"") + py::str(path) + py::str("\""));
        if (self.attr("tree").is_none()) self.attr("load")();
        py::object tree = self.attr("tree");
        if (!py::bool_(tree)) tk::raise_py(PyExc_AssertionError, "no syntax tree to compile");
        within(mod(kErrors).attr("user_code_guard")(path), [&] {
            // The module's own future imports count, not those of whoever runs the engine.
            self.attr("code") = mod("builtins").attr("compile")(tree, py::str(path), "exec", 0, true);
            return py::none();
        });
    }, py::arg("save") = true);

    fast.def("execute", [module](py::object self, py::object target) {
        py::object sanitizer = mod("tessaly.vexil.report_sanitizer").attr("sanitizer");
        debug_log(module)(py::str("Executing module ") +
                          py::str(sanitizer.attr("sanitize_dotted_name")(self.attr("fullname"))));
        py::object code = self.attr("code");
        py::object guard = mod(kErrors).attr("user_code_guard")(self.attr("path"), py::arg("wrap") = false);
        within(guard, [&] {
            return loader::run_user_code([&] {
                return mod("builtins").attr("exec")(code, target.attr("__dict__"));
            });
        });
    }, py::arg("module"));

    auto equal = [](py::object self, py::object other) {
        if (!py::isinstance(other, py::type::of(self)) &&
            !py::isinstance(other, mod("tessaly.fast.module_processor").attr("FastModule")))
            return false;
        return self.attr("fullname").equal(other.attr("fullname"));
    };
    fast.def("__eq__", equal);
    fast.def("__ne__", [equal](py::object self, py::object other) { return !equal(self, other); });
    fast.def("__repr__", [](py::object self) { return py::str(self.attr("fullname")); });
    fast.attr("__hash__", py::none());
    fast.finish();

    py::list all;
    for (const char* name : {"FastModule", "ModuleExecError", "ModuleProcessError", "return_from_module"})
        all.append(name);
    m.attr("__all__") = all;
}
