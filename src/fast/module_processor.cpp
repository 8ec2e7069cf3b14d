// The fast module: the fast library's record of one user module that the engine loads itself.
// It reads and parses the module's source, compiles it and executes it in the module's
// namespace.
#include "common/module_macros.h"
#include "common/modules.h"
#include "common/toolkit.h"
#include "common/py.h"

#include <cstdio>

namespace py = pybind11;

namespace {

constexpr const char* kErrors = "tessaly.vexil.errors";

// The file's text, decoded as Python source (coding declaration honoured, line ends made
// "\n"); a missing file reads as empty.
py::object read_text(py::handle path) {
    py::str text_path(path);
    if (!py::bool_(tk::module("os.path").attr("exists")(text_path))) return py::str("");
    py::object loader = tk::module("importlib.machinery").attr("SourceFileLoader")("", text_path);
    py::object data = loader.attr("get_data")(text_path);
    return tk::module("importlib.util").attr("decode_source")(data);
}

py::object debug_log(py::handle module) { return module.attr("logger").attr("debug"); }

}  // namespace

TESSALY_MODULE(module_processor) {
    tk::make_logger_now(m);
    py::object module = py::reinterpret_borrow<py::object>(m);

    py::object ModuleExecError = tk::make_exception(m, "ModuleExecError", PyExc_Exception);
    tk::make_exception(m, "ModuleProcessError", PyExc_Exception);

    m.def("return_from_module", [ModuleExecError](py::args, py::kwargs) {
        tk::raise_py(ModuleExecError, "");
    });
    py::module_ names = tk::module("tessaly.vexil.injected_names");
    names.attr("injected_holder").attr("install")(names.attr("InjectedNames").attr("return_from_module"),
                                                  m.attr("return_from_module"));

    tk::ClassBuilder fast(m, "FastModule");
    fast.def("__init__", [](py::object self, py::object path, py::str fullname) {
        self.attr("path") = path;
        self.attr("fullname") = fullname;
        py::object registry =
            tk::module("tessaly.vexil.core_access").attr("core_accessor").attr("core").attr("module_registry");
        py::object registry_type = tk::module("tessaly.fast.module_registry").attr("FastModuleRegistry");
        if (!py::isinstance(registry, registry_type))
            tk::raise_py(PyExc_TypeError, "the Core's module registry is no FastModuleRegistry");
        self.attr("registry") = registry;
        self.attr("lock") = tk::module("threading").attr("RLock")();
        self.attr("tree") = py::none();
        self.attr("analysed") = false;
        self.attr("analysing") = false;
        self.attr("option_errors") = py::list();
        py::list parts = fullname.attr("split")(".");
        self.attr("name") = parts[py::int_(-1)];
    }, py::arg("path"), py::arg("fullname"));

    fast.def("process", [](py::object self) {
        py::object cached = self.attr("load_from_cache")();
        if (py::bool_(cached)) {
            // A cached model carries neither lines nor its registry.
            self.attr("source_module") = cached;
            self.attr("register")();
            py::object text = tk::module("tessaly.vexil.path_map").attr("path_map").attr("get")(self.attr("path"));
            cached.attr("source_lines")(text.attr("splitlines")(true));
            cached.attr("registry") = self.attr("registry");
            self.attr("analysed") = true;
            return;
        }
        self.attr("load")();
    });

    // Reads, parses and models the file: the option regions become marker statements before the
    // parse, the option comments are collected, the symbol tree is built, and the option errors
    // are reported (never raised).
    fast.def("load", [module](py::object self) {
        py::object path = self.attr("path");
        py::object sanitizer = tk::module("tessaly.vexil.report_sanitizer").attr("sanitizer");
        debug_log(module)(py::str("Loading source \"") + py::str(sanitizer.attr("sanitize_path")(path)) +
                          py::str("\""));
        py::object raw = tk::module("tessaly.vexil.path_map").attr("path_map").attr("get")(path);
        if (!py::isinstance<py::str>(raw)) tk::raise_py(PyExc_TypeError, "the source text of a module must be text");
        py::module_ options = tk::module("tessaly.vexil.source_analysis.options");
        py::object text = options.attr("preprocess_option_comments")(raw);
        if (!py::isinstance<py::str>(text)) tk::raise_py(PyExc_TypeError, "rewritten source must be text");
        py::object lock = self.attr("lock");
        py::object tree;
        tk::within(lock, [&] {
            return tk::within(tk::module(kErrors).attr("user_code_guard")(path), [&] {
                tree = tk::module("tessaly.vexil.utils.ast_utils").attr("parse_source")(text, py::str(path));
                return py::none();
            });
        });
        py::list lines = text.attr("splitlines")(true);
        py::module_ symbols = tk::module("tessaly.vexil.source_analysis.source_symbols");
        py::module_ traces = tk::module("tessaly.fast.source_analysis.symbol_trace");
        py::object key_type = traces.attr("SymbolKey");
        py::list keys;
        for (py::handle part : self.attr("fullname").attr("split")(".")) keys.append(key_type(part));
        py::object registry = self.attr("registry");
        py::object model = symbols.attr("SourceModule")(
            py::arg("trace") = traces.attr("SymbolTrace")(py::tuple(keys)), py::arg("registry") = registry,
            py::arg("path") = path, py::arg("key") = key_type(self.attr("name")),
            py::arg("source_node") = symbols.attr("ModuleNode")(py::arg("node") = tree, py::arg("lines") = lines),
            py::arg("source_text") = raw);
        self.attr("source_module") = model;
        self.attr("tree") = tree;
        self.attr("link_to_parent")();
        self.attr("register")();
        debug_log(module)("Collecting Options");
        py::object visitor = options.attr("OptionGroupVisitor")(lines);
        visitor.attr("start")(tree);
        model.attr("option_groups") = visitor.attr("option_groups");
        tk::module("tessaly.fast.source_analysis.symbol_collector").attr("SymbolCollector")(model, registry).attr("start")(tree);
        self.attr("option_errors").attr("extend")(visitor.attr("option_errors"));
        self.attr("report_option_errors")();
    });

    fast.def("report_option_errors", [module](py::object self) {
        py::list errors = self.attr("option_errors");
        if (py::len(errors) == 0) return;
        py::object print_error = tk::module("tessaly.vexil.utils.terminal").attr("print_error");
        py::object messages = tk::module("tessaly.vexil.constants").attr("messages");
        py::object sanitizer = tk::module("tessaly.vexil.report_sanitizer").attr("sanitizer");
        py::object info = module.attr("logger").attr("info");
        py::object path = self.attr("path");
        print_error(messages.attr("option_errors")(path));
        info(messages.attr("option_errors")(sanitizer.attr("sanitize_path")(path)));
        for (py::handle error : errors) {
            py::object message = error.attr("message");
            info(message);
            print_error(message);
        }
        print_error("");
    });

    fast.def("register", [](py::object self) { self.attr("registry").attr("register")(self.attr("source_module")); });

    // The module becomes an import child of its package's source model.
    fast.def("link_to_parent", [](py::object self) {
        py::module_ misc = tk::module("tessaly.vexil.utils.misc");
        py::list parts = misc.attr("split_dotted_name")(self.attr("fullname"));
        if (py::len(parts) < 2) return;
        py::object package = misc.attr("join_dotted_name")(parts[py::slice(0, py::len(parts) - 1, 1)]);
        py::object registry = self.attr("registry");
        py::object parent = registry.attr("get_module_symbol_by_name")(package);
        if (!py::bool_(parent)) return;
        py::module_ ast = tk::module("ast");
        py::object node = ast.attr("fix_missing_locations")(ast.attr("Pass")());
        py::object import_kind = tk::module("tessaly.vexil.source_analysis.source_symbols").attr("SourceImport");
        py::object child = self.attr("source_module").attr("make_symbol")(node, parent, py::arg("kind") = import_kind);
        parent.attr("add_child")(child);
        registry.attr("source_cache").attr("save")(parent);
    });

    fast.def("save_to_cache", [](py::object self) {
        py::object model = self.attr("source_module");
        if (py::bool_(model.attr("from_cache"))) return;
        self.attr("registry").attr("source_cache").attr("save")(model);
    });

    fast.def("load_from_cache", [](py::object self) {
        return self.attr("registry").attr("source_cache").attr("load")(self.attr("path"));
    });

    // Collects the module's imports and exports into its source model.
    fast.def("analyse", [module](py::object self, bool save) {
        py::object sanitizer = tk::module("tessaly.vexil.report_sanitizer").attr("sanitizer");
        py::object watch = tk::module("tessaly.vexil.utils.misc").attr("Stopwatch")();
        py::object model = self.attr("source_module");
        bool timed = tk::within(watch, [&]() -> py::object {
            debug_log(module)(py::str("Processing source \"") + py::str(sanitizer.attr("sanitize_path")(self.attr("path"))) +
                              py::str("\""));
            if (py::bool_(model.attr("from_cache"))) return py::bool_(false);
            self.attr("analysing") = true;
            py::object tree = self.attr("tree");
            if (!py::bool_(tree)) tk::raise_py(PyExc_AssertionError, "");
            py::object registry = self.attr("registry");
            py::module_ collectors = tk::module("tessaly.fast.source_analysis.import_collector");
            debug_log(module)("Building imports");
            try {
                collectors.attr("ImportCollector")(model, registry).attr("visit")(tree);
            } catch (py::error_already_set& e) {
                // A star import that reaches a module still being analysed (an import cycle)
                // ends the import collection early.
                if (!e.matches(module.attr("ModuleProcessError"))) throw;
            }
            model.attr("initial_symbols") = py::set(model.attr("children").attr("values")());
            debug_log(module)("Collecting exported");
            collectors.attr("ExportCollector")(model, registry).attr("visit")(tree);
            model.attr("sort_children")();
            if (save) self.attr("save_to_cache")();
            self.attr("analysed") = true;
            self.attr("analysing") = false;
            return py::bool_(true);
        }).cast<bool>();
        if (timed) {
            double elapsed = watch.attr("seconds").cast<double>();
            char text[64];
            std::snprintf(text, sizeof text, "Processing took %.4fs", elapsed);
            debug_log(module)(py::str(text));
        }
    }, py::arg("save") = true);

    fast.def("compile", [module](py::object self, bool save) {
        py::object path = self.attr("path");
        debug_log(module)(py::str("Compiling \"") + py::str(path) + py::str("\""));
        if (self.attr("tree").is_none()) self.attr("load")();
        py::object tree = self.attr("tree");
        if (!py::bool_(tree)) tk::raise_py(PyExc_AssertionError, "no syntax tree to compile");
        tk::within(tk::module(kErrors).attr("user_code_guard")(path), [&] {
            // The module's own future imports count, not those of whoever runs the engine.
            self.attr("code") = tk::module("builtins").attr("compile")(tree, py::str(path), "exec", 0, true);
            return py::none();
        });
    }, py::arg("save") = true);

    fast.def("execute", [module](py::object self, py::object target) {
        py::object sanitizer = tk::module("tessaly.vexil.report_sanitizer").attr("sanitizer");
        debug_log(module)(py::str("Executing module ") +
                          py::str(sanitizer.attr("sanitize_dotted_name")(self.attr("fullname"))));
        py::object code = self.attr("code");
        py::object guard = tk::module(kErrors).attr("user_code_guard")(self.attr("path"), py::arg("wrap") = false);
        tk::within(guard, [&] {
            return tk::call_parking(tk::module("builtins").attr("exec"), code, target.attr("__dict__"));
        });
    }, py::arg("module"));

    auto equal = [](py::object self, py::object other) {
        if (!py::isinstance(other, py::type::of(self)) &&
            !py::isinstance(other, tk::module("tessaly.fast.module_processor").attr("FastModule")))
            return false;
        return self.attr("fullname").equal(other.attr("fullname"));
    };
    fast.def("__eq__", equal);
    fast.def("__ne__", [equal](py::object self, py::object other) { return !equal(self, other); });
    fast.def("__repr__", [](py::object self) { return py::str(self.attr("fullname")); });
    fast.attr("__hash__", py::none());
    py::object fast_cls = fast.finish();

    // A fast module of a changed file whose new source model a reload compares with the running
    // one: it always reads the file, and neither its registry nor the caches hear of it.
    tk::ClassBuilder standalone(m, "StandaloneFastModule", py::make_tuple(fast_cls));
    standalone.def("register", [](py::object) {});
    standalone.def("load_from_cache", [](py::object) { return py::none(); });
    // Its package's model already holds it from the module's first load.
    standalone.def("link_to_parent", [](py::object) {});
    standalone.finish();

    py::list all;
    for (const char* name : {"FastModule", "StandaloneFastModule", "ModuleExecError", "ModuleProcessError",
                             "return_from_module"})
        all.append(name);
    m.attr("__all__") = all;
}
