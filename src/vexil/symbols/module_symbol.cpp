// The runtime symbol of one loaded user module (ModuleSymbol) and the registry of the loaded
// modules by file (ModuleRegistry).
//
// A module symbol is the root of its module's runtime symbols and the container of its top-level
// definitions. It is named by the live module's name and compares by it; it runs new statements
// in the live module namespace itself, compiled with the module's own future-annotations setting;
// it holds the module's code object only weakly and keeps the module's code index.
#include "common/calls.h"
#include "common/py.h"
#include "common/module_macros.h"
#include "common/modules.h"
#include "common/paths.h"
#include "common/toolkit.h"
#include "vexil/symbols/symbol_base.h"
#include "vexil/symbols/block_definitions.h"
#include "vexil/symbols/kind_support.h"
#include "vexil/report_sanitizer.h"
#include "vexil/errors.h"
#include "vexil/utils/misc.h"
#include "vexil/constants.h"
#include "vexil/symbols/symbols.h"

#include <string>

namespace py = pybind11;
using tk::Field;
using vexil::symbols::base_types;

namespace {

struct State {
    // The class ModuleSymbol, immortal: made when first asked for (the registry needs it only
    // for an entry a reader asks for, and its bases load the other symbol modules).
    py::handle module_symbol;
};
State S;

py::object module_symbol_class();


// ---------------------------------------------------------------------------------------------
// ModuleSymbol

void module_post_init(py::object self) {
    base_types().ContainerSymbol.attr(tk::name("__post_init__"))(self);
    py::module_ weakref = tk::module("weakref");
    py::object code = self.attr(tk::name("code"));
    if (!py::isinstance(code, weakref.attr(tk::name("ReferenceType")))) self.attr(tk::name("code")) = weakref.attr(tk::name("ref"))(code);
    py::str name(self.attr(tk::name("py_obj")).attr(tk::name("__name__")));
    self.attr(tk::name("module_name")) = name;
    self.attr(tk::name("key")) = name;
    self.attr(tk::name("module")) = self;
    self.attr(tk::name("parent")) = py::none();
    self.attr(tk::name("has_future_annotations"))();
    self.attr(tk::name("code_lookup")) = tk::module("tessaly.vexil.symbols.code_index").attr(tk::name("CodeIndex"))(self);
}

py::object module_fullname(py::object self) { return self.attr(tk::name("module_name")); }
py::object module_path(py::object self) { return self.attr(tk::name("symbol")).attr(tk::name("path")); }
bool module_matches(py::object, py::object, py::object, py::object) { return false; }
py::list module_allowed_containers(py::object) { return py::list(); }

void module_has_future_annotations(py::object self) {
    // The module's code says it when it is still there: a module compiled with the future import
    // carries its flag (and its source model need not be read for it).
    py::object code = self.attr(tk::name("code"))();
    if (!code.is_none() && PyCode_Check(code.ptr())) {
        if (reinterpret_cast<PyCodeObject*>(code.ptr())->co_flags & CO_FUTURE_ANNOTATIONS) self.attr(tk::name("future_annotations")) = true;
        return;
    }
    py::module_ ast = tk::module("ast");
    py::object import_from = ast.attr(tk::name("ImportFrom"));
    py::object tree = self.attr(tk::name("symbol")).attr(tk::name("typed_node")).attr(tk::name("ast_node"));
    for (py::handle statement : tree.attr(tk::name("body"))) {
        if (!py::isinstance(statement, import_from)) continue;
        py::object source = statement.attr(tk::name("module"));
        if (source.is_none() || std::string(py::str(source)) != "__future__") return;
        for (py::handle alias : statement.attr(tk::name("names")))
            if (std::string(py::str(alias.attr(tk::name("name")))) == "annotations") {
                self.attr(tk::name("future_annotations")) = true;
                return;
            }
    }
}

py::int_ module_hash(py::object self) { return py::int_(py::hash(self.attr(tk::name("fullname")))); }

bool module_eq(py::object self, py::object other) {
    if (!py::isinstance(other, module_symbol_class())) return false;
    return self.attr(tk::name("fullname")).equal(other.attr(tk::name("fullname")));
}

py::object module_format_label(py::object self, py::object fullname) {
    return py::str(self.attr(tk::name("type_name"))()) + py::str(": ") + py::str(fullname);
}

py::object module_to_public(py::object self) {
    py::object source = self.attr(tk::name("symbol"));
    return vexil::symbols::public_class("Module")(
        py::arg("py_obj") = self.attr(tk::name("py_obj")), py::arg("name") = source.attr(tk::name("name")),
        py::arg("fullname") = py::str(source.attr(tk::name("trace"))), py::arg("path") = self.attr(tk::name("path")),
        py::arg("namespace") = self.attr(tk::name("namespace")));
}

// The line at which the module's own body is running on some thread (the program's script in
// its main loop, a module whose import is under way): the line of a frame that runs module-level
// code in the module's namespace. None when no such frame exists.
py::object running_body_line(py::handle self) {
    py::object globals = self.attr(tk::name("get_namespace"))();
    py::dict frames = vexil::threads::all_current_frames();
    for (auto item : frames) {
        for (py::object frame = py::reinterpret_borrow<py::object>(item.second); !frame.is_none();
             frame = frame.attr(tk::name("f_back"))) {
            py::object code = frame.attr(tk::name("f_code"));
            if (py::object(frame.attr(tk::name("f_globals"))).is(globals) &&
                tk::text_view(code.attr(tk::name("co_name"))) == "<module>")
                return frame.attr(tk::name("f_lineno"));
        }
    }
    return py::none();
}

// Whether `node` is a statement of the running model's own module body that ends before `line`.
bool ran_before(py::handle self, py::handle node, py::handle line) {
    py::object tree = self.attr(tk::name("symbol")).attr(tk::name("typed_node")).attr(tk::name("ast_node"));
    for (py::handle statement : tree.attr(tk::name("body")))
        if (statement.is(node)) return py::int_(vexil::symbols::node_end_line(node)).cast<long>() < line.cast<long>();
    return false;
}

// A top-level statement of a module whose body is still running is run again only when the body
// has passed it already: a statement of the running text that ends before the body's line (a
// dependent module's import in a block, run again after the module it imports changed). The
// statement the body is at (a main loop, the call that runs the program), those after it, and new
// statements of an edited running module are not run: that would start the program a second time
// on the reload's thread, or run what the body has not reached.
py::object module_make_exec(py::object self, py::object change) {
    py::object line = running_body_line(self);
    py::object node = change.attr(tk::name("node"));
    if (line.is_none() || ran_before(self, node, line))
        return base_types().ContainerSymbol.attr(tk::name("make_exec"))(self, change);
    py::dict data;
    data["module"] = vexil::report_sanitizer::sanitizer().attr(tk::name("sanitize_dotted_name"))(self.attr(tk::name("fullname")));
    data["line"] = node.attr(tk::name("lineno"));
    tk::module("tessaly.vexil.symbols.module_symbol").attr(tk::name("logger")).attr(tk::name("info"))(
        "Top-level statement not run: the module's body is running", data);
    // The functions and classes defined in the statement's blocks keep what they were: the user
    // hears so, as nothing else shows it.
    py::list names;
    vexil::symbols::defined_names(node, names);
    if (py::len(names) > 0) {
        py::list quoted;
        for (py::handle name : names) quoted.append(py::str("\"") + py::str(name) + py::str("\""));
        kinds::tell_user(vexil::constants::messages().attr("changes").attr("definitions_not_run")(
            py::str(", ").attr("join")(quoted), node.attr("lineno"), data["module"]));
    }
    return py::list();
}

py::object module_eval_expr(py::object self, py::object ast_node, py::object source_module) {
    if (!vexil::symbols::is_expression(ast_node)) tk::raise_py(PyExc_AssertionError, "");
    ast_node = self.attr(tk::name("inject_frames"))(ast_node, source_module);
    py::object path = self.attr(tk::name("path"));
    py::object globals = self.attr(tk::name("get_namespace"))();
    py::dict locals = vexil::symbols::copy_mapping(globals);
    return tk::within(vexil::errors::user_code_guard(path), [&]() -> py::object {
        return vexil::ast_utils::eval_node(ast_node, path, globals, locals);
    });
}

// ModuleSymbol.Exec: a compound statement run again keeps the live objects of the functions and
// classes it defines (vexil::symbols::keep_block_definitions).
void module_exec_apply(py::object self) { vexil::symbols::exec_keeping_definitions(self, base_types().ContainerExec); }

void module_exec_rollback(py::object self) {
    vexil::symbols::undo_exec_keeping_definitions(self, base_types().ContainerExec);
}

py::object make_module_exec(py::handle m) {
    tk::RecordBuilder b = kinds::action_record(m, "ModuleSymbol", "Exec", py::make_tuple(base_types().ContainerExec));
    b.doc("Runs one new or changed top-level statement; the definitions in its blocks keep their live objects.");
    b.def("apply", &module_exec_apply);
    b.def("rollback", &module_exec_rollback);
    return b.finish(false);
}

py::object make_module_symbol(py::handle m) {
    tk::RecordBuilder b(m, "ModuleSymbol", py::make_tuple(base_types().ContainerSymbol));
    tk::RecordOptions options;
    options.repr = false;
    options.eq = false;  // equality and hash by the module's name, below
    b.options(options);
    b.doc("The runtime symbol of one loaded user module: root of its symbols, container of its top level.");
    b.field(Field::with_default("module", py::none()).no_init());
    b.field(Field::required("py_obj"));
    b.field(Field::required("symbol"));
    b.field(Field::with_default("parent", py::none()).no_init());
    b.field(Field::with_default("key", py::none()).no_init());
    b.field(Field::required("code"));
    b.field(Field::with_default("module_name", py::none()).no_init());
    b.field(Field::with_factory("lock", tk::module("threading").attr(tk::name("Lock"))).no_init());
    b.field(Field::with_default("future_annotations", py::bool_(false)).no_init());
    b.field(Field::with_default("code_lookup", py::none()).no_init());
    b.attr("public_type", py::str("Module"));
    b.post_init(&module_post_init);
    b.def_property("fullname", &module_fullname);
    b.def_property("path", &module_path);
    b.def_classmethod("matches", &module_matches, py::arg("cls"), py::arg("symbol"), py::arg("py_obj"),
                      py::arg("container"));
    b.def_classmethod("allowed_containers", &module_allowed_containers, py::arg("cls"));
    b.def("has_future_annotations", &module_has_future_annotations);
    b.def("__hash__", &module_hash);
    b.def("__eq__", &module_eq, py::arg("other"));
    b.def("format_label", &module_format_label, py::arg("fullname"));
    b.def("to_public", &module_to_public);
    b.def("make_exec", &module_make_exec, py::arg("change"));
    b.def("eval_expr", &module_eval_expr, py::arg("ast_node"), py::arg("source_module") = py::none());
    py::object cls = b.finish(false);
    cls.attr("Exec") = make_module_exec(m);
    return cls;
}

// The module's value ModuleSymbol, made on its first read (tk::lazy_module_value).
py::object module_symbol_factory() {
    if (S.module_symbol) return py::reinterpret_borrow<py::object>(S.module_symbol);
    return tk::keep_first(S.module_symbol, make_module_symbol(tk::module("tessaly.vexil.symbols.module_symbol")));
}

py::object module_symbol_class() {
    if (S.module_symbol) return py::reinterpret_borrow<py::object>(S.module_symbol);
    return tk::module("tessaly.vexil.symbols.module_symbol").attr(tk::name("ModuleSymbol"));
}

// ---------------------------------------------------------------------------------------------
// ModuleRegistry

py::object sanitizer() { return vexil::report_sanitizer::sanitizer(); }

// The key of a file: its path made absolute against the working directory, links unresolved.
py::object file_key(py::handle path) { return tk::module("pathlib").attr(tk::name("Path"))(path).attr(tk::name("absolute"))(); }

// The key of the module's file. The fast loader's source model holds that very key already (its
// path: the loader's file made absolute), so a model whose path spells the file is asked first;
// only any other file is made a key anew.
py::object registered_file_key(py::handle file, py::handle symbol) {
    if (PyUnicode_Check(file.ptr()) && !symbol.is_none()) {
        py::object path = py::getattr(symbol, tk::name("path"), py::none());
        if (!path.is_none() && tk::is_instance(path, tk::get_attr(tk::module("pathlib"), tk::name("Path")))) {
            py::object text = tk::path_text(path);
            if (text.equal(file) && PyUnicode_GET_LENGTH(text.ptr()) > 0 && PyUnicode_READ_CHAR(text.ptr(), 0) == '/')
                return path;
        }
    }
    return file_key(file);
}

// A module's name with its quote characters stripped: single quotes first, then double quotes.
py::object cleaned_name(py::handle module) {
    py::str name(tk::get_attr(module, tk::name("__name__")));
    // A text that neither starts nor ends with a quote is its own stripped form.
    PyObject* text = name.ptr();
    Py_ssize_t size = PyUnicode_CheckExact(text) ? PyUnicode_GET_LENGTH(text) : 0;
    auto quote = [](Py_UCS4 c) { return c == '\'' || c == '"'; };
    if (size > 0 && !quote(PyUnicode_READ_CHAR(text, 0)) && !quote(PyUnicode_READ_CHAR(text, size - 1))) return name;
    return name.attr(tk::name("strip"))("'").attr(tk::name("strip"))("\"");
}

void registry_clear(py::object self) {
    self.attr(tk::name("modules")).attr(tk::name("clear"))();
    self.attr(tk::name("main_module")) = py::none();
}

// A module's entry under its file is its ModuleSymbol, or, until a reader first asks for it, the
// exact tuple it is made from: (module, weak reference to its code, source model, the module's
// name when it was registered, whether its code was compiled with future annotations). Most
// modules are never asked for in a run, and the symbol costs more than the rest of the
// registration. The symbol is made as registration would have made it then; it takes the place
// of the tuple, so every later reader gets that one object.
constexpr Py_ssize_t kPendingSize = 5;

bool is_pending(py::handle entry) { return PyTuple_CheckExact(entry.ptr()) && PyTuple_GET_SIZE(entry.ptr()) == kPendingSize; }

py::object made_symbol(py::handle pending) {
    py::tuple parts = py::reinterpret_borrow<py::tuple>(pending);
    py::object cls = module_symbol_class();
    py::object made = cls(py::arg("py_obj") = parts[0], py::arg("code") = parts[1], py::arg("symbol") = parts[2]);
    // The name and the future flag as they were at registration: the module's body ran since.
    made.attr(tk::name("module_name")) = parts[3];
    made.attr(tk::name("key")) = parts[3];
    if (tk::truthy(parts[4])) made.attr(tk::name("future_annotations")) = true;
    return made;
}

// The symbol of the entry held under `name` in `names` (one file's entries), made now when the
// entry still waits. Another thread that made it first wins: its symbol is the one kept.
py::object entry_symbol(py::handle names, py::handle name, py::handle entry) {
    if (!is_pending(entry)) return py::reinterpret_borrow<py::object>(entry);
    py::object pending = py::reinterpret_borrow<py::object>(entry);
    py::object made = made_symbol(pending);
    PyObject* now = PyDict_GetItemWithError(names.ptr(), name.ptr());
    if (!now && PyErr_Occurred()) throw py::error_already_set();
    if (now && now != pending.ptr()) return py::reinterpret_borrow<py::object>(now);
    if (PyDict_SetItem(names.ptr(), name.ptr(), made.ptr()) != 0) throw py::error_already_set();
    return made;
}

py::object registry_get_module_info(py::object self, py::object path, py::object fullname) {
    py::dict modules = self.attr(tk::name("modules"));
    py::object key = file_key(path);
    if (modules.contains(key)) {
        py::dict names = modules[key];
        if (names.contains(fullname)) return entry_symbol(names, fullname, names[fullname]);
        // A module run with -m is registered by its __name__, "__main__", while its model keeps
        // the dotted name that a reload of its file asks by.
        py::str main("__main__");
        if (names.contains(main)) {
            py::object found = entry_symbol(names, main, names[main]);
            py::object model = py::getattr(found, tk::name("symbol"), py::none());
            if (!model.is_none() && py::getattr(model, tk::name("fullname"), py::none()).equal(fullname)) return found;
        }
    }
    std::string message = "Could not get module info for \"" + std::string(py::str(sanitizer().attr(tk::name("sanitize_path"))(path))) +
                          "\" and fullname \"" + std::string(py::str(sanitizer().attr(tk::name("sanitize_dotted_name"))(fullname))) + "\"";
    tk::raise_py(PyExc_RuntimeError, message);
}

py::list registry_get_modules(py::object self, py::object path) {
    py::dict modules = self.attr(tk::name("modules"));
    py::object key = file_key(path);
    if (!modules.contains(key)) return py::list();
    py::dict names = modules[key];
    py::list result;
    for (py::handle item : py::list(names.attr(tk::name("items"))())) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        result.append(entry_symbol(names, pair[0], pair[1]));
    }
    return result;
}

// The entry of a module registered now: its pending tuple, or its symbol at once when `code`
// is no code object (the registration's own reading of the code is then the symbol's).
py::object registered_entry(py::handle code, py::handle py_obj, py::handle symbol) {
    py::object ref = py::reinterpret_steal<py::object>(PyWeakref_NewRef(code.ptr(), nullptr));
    if (!ref) throw py::error_already_set();
    if (!PyCode_Check(code.ptr()))
        return module_symbol_class()(py::arg("py_obj") = py_obj, py::arg("code") = ref, py::arg("symbol") = symbol);
    bool future = reinterpret_cast<PyCodeObject*>(code.ptr())->co_flags & CO_FUTURE_ANNOTATIONS;
    py::str name(tk::get_attr(py_obj, tk::name("__name__")));
    py::object entry = py::reinterpret_steal<py::object>(
        PyTuple_Pack(kPendingSize, py_obj.ptr(), ref.ptr(), symbol.ptr(), name.ptr(), future ? Py_True : Py_False));
    if (!entry) throw py::error_already_set();
    return entry;
}

// The main module's entry sits in the instance's own slot, pending like a file's entry until
// main_module is first read.
constexpr const char* kMainSlot = "_main_entry";

PyObject* main_slot() {
    static py::handle key = tk::intern(kMainSlot);
    return key.ptr();
}

py::dict own_dict(py::handle obj) {
    PyObject* d = PyObject_GenericGetDict(obj.ptr(), nullptr);
    if (!d) throw py::error_already_set();
    return py::reinterpret_steal<py::dict>(d);
}

bool main_registered(py::handle self) {
    PyObject* entry = PyDict_GetItemWithError(own_dict(self).ptr(), main_slot());
    if (!entry && PyErr_Occurred()) throw py::error_already_set();
    return entry && entry != Py_None;
}

py::object registry_main_module(py::object self) {
    py::dict d = own_dict(self);
    PyObject* entry = PyDict_GetItemWithError(d.ptr(), main_slot());
    if (!entry) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::none();
    }
    return entry_symbol(d, main_slot(), entry);
}

void registry_set_main_module(py::object self, py::object value) {
    if (PyDict_SetItem(own_dict(self).ptr(), main_slot(), value.ptr()) != 0) throw py::error_already_set();
}

// table[key]: for the registry's own table (an exact defaultdict) the key is hashed once, as
// the path layer hashes it, and a missing key gets what the table's factory makes, as the
// defaultdict's own __missing__ gives it.
py::object file_names(py::object table, py::object key) {
    py::handle defaultdict = tk::made_once([] { return py::object(tk::module("collections").attr(tk::name("defaultdict"))); });
    if (Py_TYPE(table.ptr()) != reinterpret_cast<PyTypeObject*>(defaultdict.ptr())) return table[key];
    Py_hash_t hash = tk::path_hash(key);
    PyObject* found = _PyDict_GetItem_KnownHash(table.ptr(), key.ptr(), hash);
    if (found) return py::reinterpret_borrow<py::object>(found);
    if (PyErr_Occurred()) throw py::error_already_set();
    py::object factory = table.attr(tk::name("default_factory"));
    if (factory.is_none()) return table[key];  // the KeyError the table raises
    py::object made = factory();
    if (_PyDict_SetItem_KnownHash(table.ptr(), key.ptr(), made.ptr(), hash) < 0) throw py::error_already_set();
    return made;
}

void registry_register(py::object self, py::object code, py::object py_obj, py::object symbol) {
    py::object name = cleaned_name(py_obj);
    if (!main_registered(self) && PyUnicode_CompareWithASCIIString(name.ptr(), "__main__") == 0)
        registry_set_main_module(self, registered_entry(code, py_obj, symbol));
    py::object file = py::getattr(py_obj, tk::name("__file__"), py::none());
    if (!tk::truthy(file)) {
        py::object loader = py_obj.attr(tk::name("__loader__"));
        file = py::getattr(loader, "path", py::none());
        if (!tk::truthy(file)) tk::raise_py(PyExc_RuntimeError, "Could not extract filename from module");
    }
    py::object names = file_names(tk::get_attr(self, tk::name("modules")), registered_file_key(file, symbol));
    if (PyObject_SetItem(names.ptr(), name.ptr(), registered_entry(code, py_obj, symbol).ptr()) < 0) throw py::error_already_set();
}

// The module `fullname` registered under `old_path` is now made from `new_path` (a module made a
// package): its entry moves to the new file's names.
void registry_relocate(py::object self, py::object old_path, py::object new_path, py::object fullname) {
    py::object table = tk::get_attr(self, tk::name("modules"));
    py::object old_key = file_key(old_path);
    if (!py::reinterpret_borrow<py::dict>(table).contains(old_key)) return;
    py::dict names = table[old_key];
    if (!names.contains(fullname)) return;
    py::object entry = names.attr("pop")(fullname);
    if (py::len(names) == 0) table.attr("pop")(old_key);
    py::object moved = file_names(table, file_key(new_path));
    if (PyObject_SetItem(moved.ptr(), fullname.ptr(), entry.ptr()) < 0) throw py::error_already_set();
}

py::object registry_get_main_module(py::object self) {
    py::object main = self.attr(tk::name("main_module"));
    if (main.is_none()) tk::raise_py(PyExc_RuntimeError, "Could not retrieve main module");
    return main;
}

void make_module_registry(py::module_& m) {
    tk::RecordBuilder b(m, "ModuleRegistry");
    b.doc("The module symbols of the loaded user modules, by file and name, and the main module's.");
    py::object table = tk::module("functools").attr(tk::name("partial"))(tk::module("collections").attr(tk::name("defaultdict")), tk::module("builtins").attr(tk::name("dict")));
    b.field(Field::required("core"));
    b.field(Field::with_factory("modules", table).no_init());
    b.field(Field::with_default("main_module", py::none()).no_init());
    b.def("clear", &registry_clear);
    b.def("get_module_info", &registry_get_module_info, py::arg("path"), py::arg("fullname"));
    b.def("get_modules", &registry_get_modules, py::arg("path"));
    b.def("register", &registry_register, py::arg("code"), py::arg("py_obj"), py::arg("symbol"));
    b.def("get_main_module", &registry_get_main_module);
    b.def("relocate", &registry_relocate, py::arg("old_path"), py::arg("new_path"), py::arg("fullname"));
    py::object cls = b.finish();
    // After the record is made, whose field default is a plain class attribute: main_module reads
    // and writes the instance's slot, and the symbol of a pending entry is made on that read.
    cls.attr("main_module") = tk::property(py::cpp_function(&registry_main_module, py::name("main_module")),
                                           py::cpp_function(&registry_set_main_module, py::name("main_module")));
}

}  // namespace

// symbols.h: for the core above.
py::object vexil::symbols::module_registry_class() {
    return tk::module("tessaly.vexil.symbols.module_symbol").attr(tk::name("ModuleRegistry"));
}

TESSALY_MODULE(symbols_module_symbol) {
    tk::lazy_module_value(m, "ModuleSymbol", py::cpp_function(&module_symbol_factory));
    make_module_registry(m);
    py::list all;
    all.append("ModuleSymbol");
    all.append("ModuleRegistry");
    m.attr(tk::name("__all__")) = all;
}
