// The import and export collectors: after a module's symbol tree is built, the import collector
// adds one symbol per imported module and imported name (derived, where the imported module is
// one the fast loader tracks, from the symbol it stands for) and records which statements import
// which names of other modules (variables apart from the other kinds); the export collector
// narrows the module's exported symbols to the names of its first `__all__` list.
//
// Both are scoped visitors of the symbol collector's module. Every symbol they make goes to the
// module symbol itself, whatever container encloses the statement; function and class bodies are
// not entered.
#include "common/module_macros.h"
#include "common/toolkit.h"
#include "common/py.h"

namespace py = pybind11;

namespace {

// ModuleProcessError, made by the first run of this module's body and kept for the process
// (immortal: a body that runs again binds the same class). The loader's processor offers it
// under its own name too.
py::handle process_error;

py::object source_kind(const char* name) {
    return tk::module("tessaly.vexil.source_analysis.source_symbols").attr(name);
}

py::object symbol_key(py::handle value) {
    return tk::module("tessaly.fast.source_analysis.symbol_trace").attr("SymbolKey")(value);
}

py::object one_key_trace(py::handle name) {
    return tk::module("tessaly.fast.source_analysis.symbol_trace").attr("SymbolTrace").attr("from_key")(name);
}

// A name field that counts only when it is a non-empty text.
bool given(py::handle name) { return PyUnicode_Check(name.ptr()) && PyUnicode_GET_LENGTH(name.ptr()) > 0; }

py::list list_of(py::handle node, const char* field) {
    py::object v = node.attr(field);
    if (!PyList_Check(v.ptr())) {
        PyErr_Format(PyExc_TypeError, "list object expected; got %s", Py_TYPE(v.ptr())->tp_name);
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::list>(v);
}

py::str text_of(py::handle node, const char* field) {
    py::object v = node.attr(field);
    if (!PyUnicode_Check(v.ptr())) {
        PyErr_Format(PyExc_TypeError, "str object expected; got %s", Py_TYPE(v.ptr())->tp_name);
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::str>(v);
}

void assert_that(bool condition, const char* what) {
    if (!condition) tk::raise_py(PyExc_AssertionError, what);
}

bool is_variable(py::handle symbol) {
    py::object type = symbol.attr("initial_type");
    if (!PyType_Check(type.ptr())) return false;
    int r = PyObject_IsSubclass(type.ptr(), source_kind("SourceVariable").ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// Records that `node` imports the name that `imported` stands for: a variable's importers take
// it again after each change of its value; the other kinds' importers only when the name is made
// anew as another kind.
void add_importer(py::handle module, py::handle imported, py::handle source, py::handle node) {
    py::object trace = imported.attr("initial_trace");
    assert_that(tk::truthy(trace), "an imported name has no initial trace");
    py::object importers = module.attr(is_variable(source) ? "variable_importers" : "name_imports");
    py::object nodes = importers.attr("setdefault")(trace, py::set());
    nodes.attr("add")(node);
}

// A deep copy of a from-import whose names hold only the copy of `alias`.
py::object single_name_import(py::handle statement, py::handle alias) {
    py::object copy = tk::module("copy").attr("deepcopy")(statement);
    py::list original = list_of(statement, "names");
    py::list copied = list_of(copy, "names");
    py::list kept;
    for (std::size_t i = 0; i < original.size() && i < copied.size(); ++i)
        if (original[i].ptr() == alias.ptr()) kept.append(copied[i]);
    copy.attr("names") = kept;
    return copy;
}

void visit_import(py::object self, py::object node) {
    py::object module = self.attr("module");
    py::object registry = self.attr("registry");
    py::object split = tk::module("tessaly.vexil.utils.misc").attr("split_dotted_name");
    py::object SourceImport = source_kind("SourceImport");
    for (py::handle alias : list_of(node, "names")) {
        // The statement binds the `as` name, or without one the first part of the dotted name
        // (`import a.b` binds `a`); the module it stands for is the whole dotted name either way.
        py::object asname = alias.attr("asname");
        py::str name = text_of(alias, "name");
        py::object local = given(asname) ? asname : py::object(py::list(split(name))[0]);
        py::object imported = registry.attr("get_module_symbol_by_name")(name);
        py::object symbol;
        if (!imported.is_none())
            symbol = imported.attr("derive")(node, module, SourceImport, local);
        else
            symbol = self.attr("create_symbol")(SourceImport, node, module, py::arg("key") = symbol_key(local));
        module.attr("add_child")(symbol);
    }
}

// The dotted name of the module a from-import reads from.
py::str from_target(py::handle module, py::handle node) {
    py::object name = node.attr("module");
    py::str target = name.is_none() ? py::str("") : py::str(name);
    py::object level = node.attr("level");
    if (!level.is_none() && tk::truthy(level)) {
        py::str package = py::str(module.attr("relative_package")(level));
        target = py::str(package + py::str(".") + target).attr("strip")(".");
    }
    return target;
}

void visit_import_from(py::object self, py::object node) {
    py::object module = self.attr("module");
    py::object registry = self.attr("registry");
    py::object SourceImported = source_kind("SourceImported");
    py::str target = from_target(module, node);
    for (py::handle alias : list_of(node, "names")) {
        py::object asname = alias.attr("asname");
        py::str name = text_of(alias, "name");
        py::object local = given(asname) ? asname : py::object(name);
        bool star = name.equal(py::str("*"));
        py::object fast_module = registry.attr("get_module_by_name")(target);

        auto untracked = [&] {
            py::object symbol;
            if (star)
                symbol = self.attr("create_symbol")(source_kind("SourceStarImport"), node, module,
                                                    py::arg("key") = symbol_key(target + py::str(".*")));
            else
                symbol = self.attr("create_symbol")(SourceImported, single_name_import(node, alias), module,
                                                    py::arg("key") = symbol_key(local));
            module.attr("add_child")(symbol);
        };

        if (fast_module.is_none()) {
            untracked();
            continue;
        }
        // A module still being analysed (an import cycle: it is importing this one) is not
        // analysed again. Its model holds its own definitions already, and the imports it has
        // collected so far: a name found there is taken as from any module; a name it does not
        // hold yet, and a star import (its exports are not known yet), stay untracked. Either
        // way the collection goes on, so that the imports after this one are recorded too.
        bool cycle = tk::truthy(fast_module.attr("analysing"));
        if (cycle && star) {
            untracked();
            continue;
        }
        if (!cycle && !tk::truthy(fast_module.attr("analysed"))) fast_module.attr("analyse")();
        py::object imported = registry.attr("get_module_symbol_by_name")(fast_module.attr("fullname"));
        assert_that(!imported.is_none(), "an analysed module has no module symbol");

        if (star) {
            py::list exported(imported.attr("exported_symbols"));
            for (py::handle symbol : exported) {
                py::object made = symbol.attr("derive")(node, module, SourceImported, py::none());
                module.attr("add_child")(made);
                module.attr("star_import_sources")[imported.attr("trace")] = node;
                add_importer(module, made, symbol, node);
            }
            continue;
        }
        py::object found = imported.attr("find")(one_key_trace(name));
        if (found.is_none()) {
            untracked();
            continue;
        }
        // Keyed by the name the statement binds, which an `as` makes differ from the name in the
        // imported module: a module that also defines that name itself keeps its own symbol for
        // it. The derived symbol's initial trace is still the imported symbol's, which is what
        // the dependency record below and a related run after that symbol changes go by.
        py::object made = found.attr("derive")(single_name_import(node, alias), module, SourceImported, local);
        module.attr("add_child")(made);
        add_importer(module, made, found, alias);
    }
}

void visit_assign(py::object self, py::object node) {
    py::object module = self.attr("module");
    if (tk::truthy(module.attr("has_all"))) return;
    py::list targets = list_of(node, "targets");
    if (targets.size() != 1) return;
    py::object target = targets[0];
    py::module_ ast = tk::module("ast");
    if (!py::isinstance(target, ast.attr("Name")) || !py::str(target.attr("id")).equal(py::str("__all__"))) return;
    py::object value = node.attr("value");
    if (!py::isinstance(value, ast.attr("List"))) return;
    module.attr("has_all") = true;

    py::module_ helpers = tk::module("tessaly.vexil.utils.ast_utils");
    py::object is_constant = helpers.attr("is_constant_node");
    py::object constant_text = helpers.attr("constant_source_text");
    py::set found;
    for (py::handle element : list_of(value, "elts")) {
        if (!tk::truthy(is_constant(element))) continue;
        py::object text = constant_text(element);
        if (!PyUnicode_Check(text.ptr())) continue;  // a number names nothing
        py::object symbol = module.attr("find")(one_key_trace(text.attr("strip")("\"")));
        if (!symbol.is_none()) found.add(symbol);
    }
    py::object exported = module.attr("exported_symbols");
    exported.attr("clear")();
    exported.attr("update")(found);
}

void skip(py::object, py::object) {}

// Imports and assignments are statements, and a statement sits only in a list of statements (a
// body, an else or finally block, a handler, a match case): the collectors' walk goes through
// those lists only and passes over every expression, where none can be.
void statements_only(py::object self, py::object node) {
    py::handle kinds = tk::made_once([] { return py::object(py::make_tuple(tk::module("ast").attr("stmt"), tk::module("ast").attr("excepthandler"),
                                                      tk::module("ast").attr("match_case"))); });
    static py::handle fields_name = tk::intern("_fields");
    static py::handle visit_name = tk::intern("visit");
    PyObject* fields = PyObject_GetAttr(reinterpret_cast<PyObject*>(Py_TYPE(node.ptr())), fields_name.ptr());
    if (!fields) {
        PyErr_Clear();
        return;
    }
    py::object hold = py::reinterpret_steal<py::object>(fields);
    for (py::handle field : hold) {
        PyObject* raw = PyObject_GetAttr(node.ptr(), field.ptr());
        if (!raw) {
            PyErr_Clear();
            continue;
        }
        py::object value = py::reinterpret_steal<py::object>(raw);
        if (!PyList_Check(value.ptr())) continue;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value.ptr()); ++i) {
            py::object item = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(value.ptr(), i));
            int kind = PyObject_IsInstance(item.ptr(), kinds.ptr());
            if (kind < 0) throw py::error_already_set();
            if (!kind) continue;
            PyObject* r = PyObject_CallMethodOneArg(self.ptr(), visit_name.ptr(), item.ptr());
            if (!r) throw py::error_already_set();
            Py_DECREF(r);
        }
    }
}

}  // namespace

TESSALY_MODULE(source_analysis_import_collector) {
    // Raised when a star import reaches a module still being analysed (an import cycle).
    if (process_error)
        m.attr("ModuleProcessError") = process_error;
    else
        process_error = tk::keep(tk::make_exception(m, "ModuleProcessError", PyExc_Exception));
    py::object scoped = tk::module("tessaly.fast.source_analysis.symbol_collector").attr("ScopedVisitor");

    tk::ClassBuilder imports(m, "ImportCollector", py::make_tuple(scoped));
    imports.def("visit_Import", &visit_import, py::arg("node"));
    imports.def("single_name_import", [](py::object, py::object statement, py::object alias) {
        return single_name_import(statement, alias);
    }, py::arg("statement"), py::arg("alias"));
    imports.def("visit_ImportFrom", &visit_import_from, py::arg("node"));
    for (const char* name : {"visit_FunctionDef", "visit_AsyncFunctionDef", "visit_ClassDef"})
        imports.def(name, &skip, py::arg("node"));
    imports.def("generic_visit", &statements_only, py::arg("node"));
    imports.finish();

    tk::ClassBuilder exports(m, "ExportCollector", py::make_tuple(scoped));
    exports.def("visit_Assign", &visit_assign, py::arg("node"));
    for (const char* name : {"visit_FunctionDef", "visit_AsyncFunctionDef", "visit_ClassDef"})
        exports.def(name, &skip, py::arg("node"));
    exports.def("generic_visit", &statements_only, py::arg("node"));
    exports.finish();

    py::list all;
    all.append("ImportCollector");
    all.append("ExportCollector");
    m.attr("__all__") = all;
}
