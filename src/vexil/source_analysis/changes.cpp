// The changes between two versions of a module's source model, and the collector that finds
// them: an ordered list of moves, hard updates, updates, additions, deletions and statements to
// execute again, which a reload turns into actions on the live program.
#include "common/module_macros.h"
#include "common/modules.h"
#include "common/toolkit.h"
#include "common/node_fields.h"
#include "common/py.h"
#include "vexil/report_sanitizer.h"
#include "vexil/source_analysis/source_symbols_parts.h"

#include <algorithm>
#include <string>
#include <vector>

namespace py = pybind11;

namespace {

constexpr const char* kSymbolsModule = "tessaly.vexil.source_analysis.source_symbols";

// State. Every handle is immortal (tk::keep: one reference never released). The change classes are made
// by each run of the body (a run after a failed import replaces them; the old ones stay alive,
// unused); the outside objects below are looked up when first needed and kept.
struct Types {
    py::handle change, update, hard_update, exec, add, move, del;
    py::handle ast_AST, ast_stmt, ast_FunctionDef, ast_AsyncFunctionDef;
    py::handle ast_Module, ast_ClassDef, ast_Import, ast_ImportFrom, ast_Expr, ast_Constant;
    py::handle deepcopy;
    // Looked up on first use: the source model and the fast library are imported lazily.
    py::handle source_container, source_function, source_import, source_imported, symbol_key, ast_to_dict;
};
Types g;

py::object obj(py::handle h) { return py::reinterpret_borrow<py::object>(h); }

// Attribute names used on hot paths, interned once (immortal).
struct Names {
    PyObject *typed_node, *ast_node, *lineno, *end_lineno, *col_offset, *end_col_offset, *lines, *linked, *trace,
        *options, *children, *source_text, *start_line;
};
Names names;

void init_names() {
    names = Names{tk::intern("typed_node").ptr(), tk::intern("ast_node").ptr(),   tk::intern("lineno").ptr(), tk::intern("end_lineno").ptr(),
                  tk::intern("col_offset").ptr(), tk::intern("end_col_offset").ptr(), tk::intern("lines").ptr(), tk::intern("linked").ptr(),
                  tk::intern("trace").ptr(),      tk::intern("options").ptr(),    tk::intern("children").ptr(), tk::intern("source_text").ptr(),
                  tk::intern("start_line").ptr()};
}

py::object attr(py::handle o, PyObject* name) {
    PyObject* v = PyObject_GetAttr(o.ptr(), name);
    if (!v) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(v);
}

void load_model_types() {
    if (g.source_container) return;
    py::module_ symbols = tk::module(kSymbolsModule);
    g.source_container = tk::keep(symbols.attr("SourceContainer"));
    g.source_function = tk::keep(symbols.attr("SourceFunction"));
    g.source_import = tk::keep(symbols.attr("SourceImport"));
    g.source_imported = tk::keep(symbols.attr("SourceImported"));
    g.symbol_key = tk::keep(tk::module("tessaly.fast.source_analysis.symbol_trace").attr("SymbolKey"));
    g.ast_to_dict = tk::keep(tk::module("tessaly.fast.utils.ast_utils").attr("ast_to_dict"));
}

py::object sanitize_dotted(py::object name) {
    return vexil::report_sanitizer::sanitizer().attr("sanitize_dotted_name")(name);
}

// ---------------------------------------------------------------------------------------------
// Texts of changes

py::str name_of(py::handle symbol, bool sanitize) {
    py::object name = symbol.attr("fullname");
    return sanitize ? py::str(sanitize_dotted(name)) : py::str(name);
}

std::string line_range(py::handle node) {
    if (!py::hasattr(node, "lineno")) return "";
    py::object start = node.attr("lineno");
    std::string text = "[" + py::str(start).cast<std::string>();
    if (py::hasattr(node, "end_lineno")) {
        py::object end = node.attr("end_lineno");
        if (!end.equal(start)) text += "-" + py::str(end).cast<std::string>();
    }
    return text + "]";
}

// A change's key in the collector's map is its node, or (node, name) for a deletion whose node
// another change holds already: one star import's records, or the targets of `a, b = ...`, all
// stand on one statement, and each deleted name needs a change of its own.
py::handle key_node(py::handle key) { return PyTuple_Check(key.ptr()) ? py::handle(PyTuple_GET_ITEM(key.ptr(), 0)) : key; }

std::string node_label(py::handle key) {
    py::handle node = key_node(key);
    return py::str(py::type::handle_of(node).attr("__name__")).cast<std::string>() + line_range(node);
}

std::string kind_of(py::handle change) { return py::str(change.attr("kind")).cast<std::string>(); }

// "Kind name: " for changes without a node of their own (moves, deletions).
std::string describe_plain(py::handle change, bool sanitize) {
    py::object symbol = change.attr("symbol");
    py::str name = sanitize ? py::str(sanitize_dotted(py::str(symbol))) : py::str(symbol);
    return kind_of(change) + " " + name.cast<std::string>() + ": ";
}

std::string describe_node(py::handle change, bool sanitize) {
    return kind_of(change) + " " + name_of(change.attr("symbol"), sanitize).cast<std::string>() + ": " +
           node_label(change.attr("node"));
}

std::string describe_add(py::handle change, bool sanitize) {
    std::string names;
    bool first = true;
    for (py::handle symbol : change.attr("added")) {
        if (!first) names += ", ";
        names += name_of(symbol, sanitize).cast<std::string>();
        first = false;
    }
    return kind_of(change) + " (" + names + ")->" + name_of(change.attr("symbol"), sanitize).cast<std::string>() +
           ": " + node_label(change.attr("node"));
}

py::object comparable_key(py::object key) {
    if (py::isinstance<py::str>(key)) return key;
    load_model_types();
    py::object copy = obj(g.deepcopy)(key);
    if (py::hasattr(copy, "stale")) py::delattr(copy, "stale");
    return obj(g.ast_to_dict)(copy);
}

// The same pairing form without the copy: a SymbolKey compares and hashes by its normalised
// value, which a copy keeps and an attribute "stale" does not touch.
py::object pairing_key(py::handle key) {
    if (py::isinstance<py::str>(key) || Py_TYPE(key.ptr()) == reinterpret_cast<PyTypeObject*>(g.symbol_key.ptr()))
        return obj(key);
    return comparable_key(obj(key));
}

// A container's children by their pairing keys, in their order. Text keys and symbol keys pair
// as themselves (nearly always all of them): the table is then copied as it is.
py::dict paired(py::object children) {
    if (PyDict_CheckExact(children.ptr())) {
        bool as_they_are = true;
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (as_they_are && PyDict_Next(children.ptr(), &pos, &key, &value))
            as_they_are = PyUnicode_Check(key) || Py_TYPE(key) == reinterpret_cast<PyTypeObject*>(g.symbol_key.ptr());
        if (as_they_are) {
            PyObject* copy = PyDict_Copy(children.ptr());
            if (!copy) throw py::error_already_set();
            return py::reinterpret_steal<py::dict>(copy);
        }
    }
    py::dict out;
    for (auto item : py::dict(children)) out[pairing_key(item.first)] = item.second;
    return out;
}

// ---------------------------------------------------------------------------------------------
// The collector

// A symbol's typed node and syntax node, read directly where the model's own classes hold them.
py::object typed_of(py::handle symbol) { return source_symbols::typed_node_of(symbol); }
py::object ast_node_of(py::handle symbol) { return source_symbols::syntax_node_of(typed_of(symbol)); }

// Takes the entry of `key` out of a dict; null when it has none.
py::object take(py::dict& d, py::handle key) {
    PyObject* found = PyDict_GetItemWithError(d.ptr(), key.ptr());
    if (!found) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::object();
    }
    py::object value = py::reinterpret_borrow<py::object>(found);
    if (PyDict_DelItem(d.ptr(), key.ptr()) < 0) throw py::error_already_set();
    return value;
}

bool is_type(py::handle node, py::handle type) {
    return Py_TYPE(node.ptr()) == reinterpret_cast<PyTypeObject*>(type.ptr());
}

// Children of a node in field order, lists in list order (the standard visitor's walk). Fields
// are read through the node-field cache both libraries share (common/node_fields.h); a node
// without `_fields`, or a field that cannot be read, is passed over as the standard walk's
// getattr default would. f takes a borrowed PyObject*; an exception it raises propagates.
template <class F>
void for_each_child(PyObject* node, F&& f) {
    tk::nodes::FieldPlan plan;
    if (tk::nodes::fields_plan(node, plan) < 0) {
        PyErr_Clear();
        return;
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(plan.fields.ptr()); ++i) {
        py::object value;
        int got = tk::nodes::read_planned(node, plan, i, value);
        if (got < 0) PyErr_Clear();
        if (got <= 0) continue;
        if (tk::nodes::is_node(value.ptr())) {
            f(value.ptr());
        } else if (PyList_Check(value.ptr())) {
            for (Py_ssize_t j = 0; j < PyList_GET_SIZE(value.ptr()); ++j) {
                PyObject* item = PyList_GET_ITEM(value.ptr(), j);
                if (!tk::nodes::is_node(item)) continue;
                py::object hold = py::reinterpret_borrow<py::object>(item);
                f(item);
            }
        }
    }
}

void set_item(PyObject* dict, PyObject* key, PyObject* value) {
    if (PyDict_SetItem(dict, key, value) < 0) throw py::error_already_set();
}

bool is_function_def(PyObject* node) {
    return Py_TYPE(node) == reinterpret_cast<PyTypeObject*>(g.ast_FunctionDef.ptr()) ||
           Py_TYPE(node) == reinterpret_cast<PyTypeObject*>(g.ast_AsyncFunctionDef.ptr());
}

// SymbolNodeVisitor's walk: every node reached maps to `symbol`; a function definition maps
// itself, its arguments and decorators, never its body.
void map_symbol_nodes(PyObject* node_symbols, PyObject* symbol, PyObject* node);

void map_symbol_generic(PyObject* node_symbols, PyObject* symbol, PyObject* node) {
    set_item(node_symbols, node, symbol);
    for_each_child(node, [&](PyObject* child) { map_symbol_nodes(node_symbols, symbol, child); });
}

void map_symbol_function(PyObject* node_symbols, PyObject* symbol, PyObject* node) {
    set_item(node_symbols, node, symbol);
    py::object args = py::reinterpret_borrow<py::object>(node).attr("args");
    map_symbol_generic(node_symbols, symbol, args.ptr());
    py::object decorators = py::reinterpret_borrow<py::object>(node).attr("decorator_list");
    for (py::handle decorator : decorators) map_symbol_generic(node_symbols, symbol, decorator.ptr());
}

void map_symbol_nodes(PyObject* node_symbols, PyObject* symbol, PyObject* node) {
    if (is_function_def(node))
        map_symbol_function(node_symbols, symbol, node);
    else
        map_symbol_generic(node_symbols, symbol, node);
}

// ParentNodeVisitor's walk: every node outside function definitions maps to its parent node.
void map_parents(PyObject* parent_nodes, std::vector<PyObject*>& trace, PyObject* node) {
    if (is_function_def(node)) return;
    if (!trace.empty()) set_item(parent_nodes, node, trace.back());
    trace.push_back(node);
    try {
        for_each_child(node, [&](PyObject* child) { map_parents(parent_nodes, trace, child); });
    } catch (...) {
        trace.pop_back();
        throw;
    }
    trace.pop_back();
}

void map_function_nodes(py::handle collector, py::handle symbol) {
    py::dict node_symbols = collector.attr("node_symbols");
    map_symbol_nodes(node_symbols.ptr(), symbol.ptr(), ast_node_of(symbol).ptr());
    load_model_types();
    if (py::isinstance(symbol, g.source_container))
        for (py::handle child : py::list(symbol.attr("children").attr("values")())) map_function_nodes(collector, child);
}

void map_statement_nodes(py::handle collector) {
    py::dict parent_nodes = collector.attr("parent_nodes");
    std::vector<PyObject*> trace;
    map_parents(parent_nodes.ptr(), trace, ast_node_of(collector.attr("new_module")).ptr());
}

void record(py::dict& changes, py::handle node, py::object change) { changes[node] = change; }

py::object make(py::handle type, std::initializer_list<std::pair<const char*, py::object>> fields) {
    py::dict kw;
    for (auto& [name, value] : fields) kw[name] = value;
    return obj(type)(**kw);
}

bool is_no_reload(py::handle symbol) {
    // Most nodes carry no option at all: no need to ask the symbol.
    py::object options = attr(typed_of(symbol), names.options);
    if (PyAnySet_Check(options.ptr()) && PySet_GET_SIZE(options.ptr()) == 0) return false;
    return symbol.attr("is_no_reload")().cast<bool>();
}

py::object source_text(py::handle symbol) { return attr(typed_of(symbol), names.source_text); }

// The definitions of one name in one container: the first and every later one linked to it.
std::vector<py::object> definitions(py::handle symbol) {
    std::vector<py::object> all{obj(symbol)};
    for (py::handle later : attr(symbol, names.linked)) all.push_back(obj(later));
    return all;
}

// The last of a name's definitions that has members (a class), or none.
py::object last_container(py::handle symbol) {
    std::vector<py::object> all = definitions(symbol);
    for (auto d = all.rbegin(); d != all.rend(); ++d)
        if (py::isinstance(*d, g.source_container)) return *d;
    return py::none();
}

bool same_function_texts(py::handle old_symbol, py::handle new_symbol) {
    std::vector<py::object> a = definitions(old_symbol), b = definitions(new_symbol);
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!source_text(a[i]).equal(source_text(b[i]))) return false;
    return true;
}

long long_attr(PyObject* node, PyObject* name, bool& ok) {
    PyObject* v = PyObject_GetAttr(node, name);
    if (!v) {
        PyErr_Clear();
        ok = false;
        return 0;
    }
    long r = PyLong_Check(v) ? PyLong_AsLong(v) : (ok = false, 0);
    Py_DECREF(v);
    return r;
}

// The first line of a symbol's text: its source node's first line when that comes before the
// syntax node's own (a definition starts at its first decorator), else the node's line.
long first_line(py::handle typed, long lineno, bool& ok) {
    PyObject* v = PyObject_GetAttr(typed.ptr(), names.start_line);
    if (!v) {
        PyErr_Clear();
        return lineno;
    }
    long start = PyLong_Check(v) ? PyLong_AsLong(v) : lineno;
    Py_DECREF(v);
    if (start == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        ok = false;
    }
    return start >= 1 && start < lineno ? start : lineno;
}

// True when the two symbols' nodes stand on identical source text: the same lines and columns
// of text in both versions, decorators included. The parser makes equal trees of equal text, so
// such symbols are equal without walking their trees; false means only "not known", the full
// comparison decides. With `in_place`, the text must also stand on the same lines in both.
bool same_text_span(py::handle a, py::handle b, bool in_place = false) {
    py::object typed_a = typed_of(a), typed_b = typed_of(b);
    py::object node_a = source_symbols::syntax_node_of(typed_a), node_b = source_symbols::syntax_node_of(typed_b);
    bool ok = true;
    long a0 = long_attr(node_a.ptr(), names.lineno, ok), a1 = long_attr(node_a.ptr(), names.end_lineno, ok);
    long b0 = long_attr(node_b.ptr(), names.lineno, ok), b1 = long_attr(node_b.ptr(), names.end_lineno, ok);
    long ac = long_attr(node_a.ptr(), names.col_offset, ok), bc = long_attr(node_b.ptr(), names.col_offset, ok);
    long ae = long_attr(node_a.ptr(), names.end_col_offset, ok);
    long be = long_attr(node_b.ptr(), names.end_col_offset, ok);
    if (!ok || ac != bc || ae != be || a1 - a0 != b1 - b0 || a0 < 1 || b0 < 1) return false;
    if (in_place && a0 != b0) return false;
    long as = first_line(typed_a, a0, ok), bs = first_line(typed_b, b0, ok);
    if (!ok || a0 - as != b0 - bs) return false;
    py::object lines_a = attr(typed_a, names.lines), lines_b = attr(typed_b, names.lines);
    if (!PyList_Check(lines_a.ptr()) || !PyList_Check(lines_b.ptr())) return false;
    if (a1 > PyList_GET_SIZE(lines_a.ptr()) || b1 > PyList_GET_SIZE(lines_b.ptr())) return false;
    for (long i = 0; i <= a1 - as; ++i) {
        PyObject* la = PyList_GET_ITEM(lines_a.ptr(), as - 1 + i);
        PyObject* lb = PyList_GET_ITEM(lines_b.ptr(), bs - 1 + i);
        if (la == lb) continue;
        int eq = PyObject_RichCompareBool(la, lb, Py_EQ);
        if (eq < 0) throw py::error_already_set();
        if (!eq) return false;
    }
    return true;
}

// A container whose whole text, decorators included, stands unchanged on the same lines holds
// nothing that a comparison could report: its children were built from the same text, so they
// are the same symbols on the same lines (options only ever hold changes back). A container
// that has later definitions of its name is left to the full comparison.
bool unchanged_in_place(py::handle a, py::handle b) {
    for (py::handle s : {a, b}) {
        py::object linked = attr(s, names.linked);
        if (!PyList_Check(linked.ptr()) || PyList_GET_SIZE(linked.ptr()) != 0) return false;
    }
    return same_text_span(a, b, true) && attr(a, names.trace).equal(attr(b, names.trace));
}

// Symbol equality, with equal source text as the quick answer.
bool same_symbol(py::handle a, py::handle b) {
    if (same_text_span(a, b) && attr(a, names.trace).equal(attr(b, names.trace))) return true;
    return a.equal(b);
}

// The statements of a module or class body that are no definition of a symbol of it: calls,
// `if`, `for`, `with` and `try` blocks, assertions, raises, augmented assignments, assignments
// to attributes and items, deletions. Imports are left out (their symbols stand on copies of the
// statement), and so are expressions that are only a constant (a docstring does nothing when it
// runs again). Other kinds of container have none.
std::vector<py::object> plain_statements(py::handle container) {
    std::vector<py::object> out;
    py::object node = ast_node_of(container);
    if (!is_type(node, g.ast_Module) && !is_type(node, g.ast_ClassDef)) return out;
    std::vector<PyObject*> defining;  // borrowed: the children's nodes live in the model
    for (py::handle child : py::list(attr(container, names.children).attr("values")()))
        for (const py::object& d : definitions(child)) defining.push_back(ast_node_of(d).ptr());
    for (py::handle statement : py::list(node.attr("body"))) {
        if (std::find(defining.begin(), defining.end(), statement.ptr()) != defining.end()) continue;
        if (is_type(statement, g.ast_Import) || is_type(statement, g.ast_ImportFrom)) continue;
        if (is_type(statement, g.ast_Expr) && is_type(statement.attr("value"), g.ast_Constant)) continue;
        out.push_back(py::reinterpret_borrow<py::object>(statement));
    }
    return out;
}

// The new version's statements of a module or class body that are not definitions and that the
// old version does not have (new, or changed in any way but their position) become execute
// changes of the container, each under its own node: a reload runs each of them once. A
// statement the old version has as well, wherever it stands, is not run again; of two equal
// statements in the new version where the old had one, the second is new. The new model keeps
// the nodes of the statements an edit did not touch, so those pair by identity.
void compare_statements(py::handle collector, py::handle old_container, py::handle new_container) {
    std::vector<py::object> old_plain = plain_statements(old_container);
    std::vector<py::object> new_plain = plain_statements(new_container);
    if (new_plain.empty()) return;
    py::dict changes = collector.attr("changes");
    py::object new_module = collector.attr("new_module");
    py::object dump = tk::module("ast").attr("dump");
    std::vector<PyObject*> kept;
    for (const py::object& n : new_plain)
        for (const py::object& o : old_plain)
            if (n.is(o)) kept.push_back(n.ptr());
    auto is_kept = [&](const py::object& node) { return std::find(kept.begin(), kept.end(), node.ptr()) != kept.end(); };
    py::dict left;  // the old statements' texts (without positions) -> how many
    for (const py::object& o : old_plain) {
        if (is_kept(o)) continue;
        py::object text = dump(o);
        left[text] = py::int_(left.contains(text) ? left[text].cast<long>() + 1 : 1);
    }
    for (const py::object& n : new_plain) {
        if (is_kept(n)) continue;
        py::object text = dump(n);
        if (left.contains(text) && left[text].cast<long>() > 0) {
            left[text] = py::int_(left[text].cast<long>() - 1);
            continue;
        }
        if (new_module.attr("is_no_reload_at")(n).cast<bool>()) continue;
        record(changes, n, make(g.exec, {{"symbol", obj(old_container)}, {"node", n}}));
    }
}

// Every `import` statement runs an import, whichever of them binds the name at the end: `import
// pkg.a` and `import pkg.b` both bind `pkg`, and only the last one is compared as the name's
// definition. A statement before the last whose text the old version does not have runs once,
// as an execute change of the container (the update of the last one runs that one).
void exec_new_imports(py::dict& changes, py::handle old_symbol, py::handle new_symbol, py::handle old_container) {
    std::vector<py::object> old_all = definitions(old_symbol), new_all = definitions(new_symbol);
    if (new_all.size() < 2) return;
    py::object dump = tk::module("ast").attr("dump");  // the statement without its position
    std::vector<py::object> left;  // the old statements not paired yet
    for (const py::object& d : old_all) left.push_back(dump(ast_node_of(d)));
    for (std::size_t i = 0; i + 1 < new_all.size(); ++i) {
        py::object text = dump(ast_node_of(new_all[i]));
        auto found = std::find_if(left.begin(), left.end(), [&](const py::object& t) { return t.equal(text); });
        if (found != left.end()) {
            left.erase(found);
            continue;
        }
        py::object node = ast_node_of(new_all[i]);
        if (!changes.contains(node)) record(changes, node, make(g.exec, {{"symbol", obj(old_container)}, {"node", node}}));
    }
}

// A new name defined more than once (`X = 1` then `X = X + 1`, `import pkg.a` then `import
// pkg.b`): its add runs the first definition, and each later one runs after it, as an execute
// change of the container, as a fresh run of the text runs them all. A from-import's records
// stand on copies of their statement, one name each; a name it binds twice is left to the add.
void exec_later_definitions(py::dict& changes, py::handle new_symbol, py::handle old_container) {
    if (py::isinstance(new_symbol, g.source_imported)) return;
    std::vector<py::object> all = definitions(new_symbol);
    for (std::size_t i = 1; i < all.size(); ++i) {
        py::object node = ast_node_of(all[i]);
        if (!changes.contains(node)) record(changes, node, make(g.exec, {{"symbol", obj(old_container)}, {"node", node}}));
    }
}

void compare(py::handle collector, py::handle old_container, py::handle new_container) {
    load_model_types();
    py::dict changes = collector.attr("changes");
    py::dict old_children = paired(attr(old_container, names.children));
    py::dict new_children = paired(attr(new_container, names.children));

    // Pairs present in both versions.
    for (py::handle key : py::list(old_children.attr("keys")())) {
        py::object new_symbol = take(new_children, key);
        if (!new_symbol) continue;
        py::object symbol = take(old_children, key);
        if (is_no_reload(new_symbol)) continue;
        // A name defined more than once is bound to its last definition: the live object is the
        // one that definition made. The last definitions are the ones whose lines, kinds and
        // members are compared, and every change carries the last, or an edit to it would never
        // reach the program while an edit to an earlier, unbound one would be applied to the
        // live object.
        py::object old_last = definitions(symbol).back(), new_last = definitions(new_symbol).back();
        py::object node = ast_node_of(new_last);
        bool moved = !attr(node, names.lineno).equal(attr(ast_node_of(old_last), names.lineno));
        if (moved) record(changes, node, make(g.move, {{"symbol", old_last}, {"new_symbol", new_last}}));
        if (!py::type::handle_of(old_last).is(py::type::handle_of(new_last))) {
            record(changes, node, make(g.hard_update, {{"symbol", old_last}, {"new_symbol", new_last}, {"node", node}}));
            continue;
        }
        // Members are compared in the last definition of each version that has members: a class
        // whose name a later statement binds again (`K = register(K)`) is a container only in its
        // class statement, and the live object the name holds may well be that class.
        py::object old_body = last_container(symbol), new_body = last_container(new_symbol);
        bool containers = !old_body.is_none() && !new_body.is_none();
        if (containers && !moved && unchanged_in_place(symbol, new_symbol)) continue;
        if (containers) compare(collector, old_body, new_body);
        if (py::isinstance(new_symbol, g.source_import)) exec_new_imports(changes, symbol, new_symbol, old_container);
        bool functions = py::isinstance(symbol, g.source_function) && py::isinstance(new_symbol, g.source_function);
        // A function's update only gives the live function new code, so any changed definition
        // makes one; another kind's update evaluates its definition again, which only a change
        // of the last calls for.
        bool same = functions ? same_function_texts(symbol, new_symbol) : same_symbol(old_last, new_last);
        if (!same) record(changes, node, make(g.update, {{"symbol", old_last}, {"new_symbol", new_last}, {"node", node}}));
    }
    // Symbols only in the new version.
    for (py::handle key : py::list(new_children.attr("keys")())) {
        if (old_children.contains(key)) continue;
        py::object new_symbol = take(new_children, key);
        if (is_no_reload(new_symbol)) continue;
        py::object node = ast_node_of(new_symbol);
        if (changes.contains(node)) {
            py::object existing = changes[node];
            if (is_type(existing, g.add)) {
                existing.attr("added").attr("append")(new_symbol);
                continue;
            }
        }
        py::list added;
        added.append(new_symbol);
        record(changes, node,
               make(g.add, {{"node", node}, {"symbol", obj(old_container)}, {"new_symbol", obj(new_container)},
                            {"added", added}}));
        exec_later_definitions(changes, new_symbol, old_container);
    }
    // Symbols only in the old version.
    for (auto item : old_children) {
        py::handle child = item.second;
        if (is_no_reload(child)) continue;
        py::object node = ast_node_of(child);
        py::object key = changes.contains(node) ? py::object(py::make_tuple(node, child.attr("name"))) : node;
        record(changes, key, make(g.del, {{"symbol", obj(child)}, {"parent", obj(old_container)}}));
    }
    compare_statements(collector, old_container, new_container);
}

py::object get_or_none(py::dict& d, py::handle key) {
    return d.contains(key) ? py::object(d[key]) : py::object(py::none());
}

// The node maps serve only the classification of single statements (a related module's
// importing statements): a full comparison never reads them, so they are built on first need.
// A mapped tree has at least its module node in node_symbols.
void ensure_node_maps(py::handle collector) {
    py::dict node_symbols = collector.attr("node_symbols");
    if (PyDict_GET_SIZE(node_symbols.ptr()) != 0) return;
    map_function_nodes(collector, collector.attr("new_module"));
    map_statement_nodes(collector);
}

void classify_statements(py::handle collector, py::handle node) {
    load_model_types();
    ensure_node_maps(collector);
    py::object old_module = collector.attr("old_module"), new_module = collector.attr("new_module");
    if (new_module.attr("is_no_reload_at")(node).cast<bool>()) return;
    py::dict node_symbols = collector.attr("node_symbols");
    py::dict parent_nodes = collector.attr("parent_nodes");
    py::dict changes = collector.attr("changes");
    py::object symbol = get_or_none(node_symbols, node);
    if (symbol.is_none()) return;
    py::object current = obj(node);
    py::object change;
    while (true) {
        py::object parent = get_or_none(parent_nodes, current);
        if (parent.is_none()) return;
        py::object parent_symbol = get_or_none(node_symbols, parent);
        if (py::isinstance(symbol, g.source_container) && ast_node_of(symbol).is(parent) &&
            py::isinstance(current, g.ast_stmt)) {
            py::object container = old_module.attr("find")(symbol.attr("relative_trace"));
            change = make(g.exec, {{"symbol", container}, {"node", current}});
            break;
        }
        if (parent_symbol.is_none() || !parent_symbol.equal(symbol)) {
            py::object old_symbol = old_module.attr("find")(symbol.attr("relative_trace"));
            if (old_symbol.is_none()) tk::raise_py(PyExc_AssertionError, "");
            change = make(g.update, {{"symbol", old_symbol}, {"new_symbol", symbol}, {"node", current}});
            break;
        }
        current = parent;
    }
    py::object change_node = change.attr("node");
    if (!changes.contains(change_node)) record(changes, change_node, change);
}

py::dict format_changes(py::dict changes) {
    py::dict out;
    for (auto item : changes)
        out[py::str(node_label(item.first))] = item.second.attr("describe")(py::arg("sanitize") = true);
    return out;
}

long sort_key(py::handle key, py::handle change) {
    py::handle node = key_node(key);
    if (!py::hasattr(node, "lineno")) return -100000;
    long line = node.attr("lineno").cast<long>();
    return is_type(change, g.del) ? line - 10000 : line;
}

void postprocess(py::handle collector) {
    py::object logger = collector.attr("logger");
    py::dict changes = collector.attr("changes");
    logger.attr("info")("Postprocessing changes", py::arg("data") = format_changes(changes));
    std::vector<std::pair<long, py::object>> order;
    std::vector<py::object> values;
    for (auto item : changes) {
        order.emplace_back(sort_key(item.first, item.second), obj(item.first));
        values.push_back(obj(item.second));
    }
    std::vector<std::size_t> index(order.size());
    for (std::size_t i = 0; i < index.size(); ++i) index[i] = i;
    std::stable_sort(index.begin(), index.end(), [&](std::size_t a, std::size_t b) { return order[a].first < order[b].first; });
    changes.attr("clear")();
    for (std::size_t i : index) changes[order[i].second] = values[i];
    logger.attr("info")("Processed changes", py::arg("data") = format_changes(changes));
}

py::list change_values(py::handle collector) { return py::list(collector.attr("changes").attr("values")()); }

}  // namespace

TESSALY_MODULE(source_analysis_changes) {
    tk::make_logger_now(m);
    py::module_ ast = tk::module("ast");
    init_names();
    tk::nodes::init_node_fields();
    g.ast_AST = tk::keep(ast.attr("AST"));
    g.ast_stmt = tk::keep(ast.attr("stmt"));
    g.ast_FunctionDef = tk::keep(ast.attr("FunctionDef"));
    g.ast_AsyncFunctionDef = tk::keep(ast.attr("AsyncFunctionDef"));
    for (auto [slot, name] : {std::pair{&g.ast_Module, "Module"}, std::pair{&g.ast_ClassDef, "ClassDef"},
                              std::pair{&g.ast_Import, "Import"}, std::pair{&g.ast_ImportFrom, "ImportFrom"},
                              std::pair{&g.ast_Expr, "Expr"}, std::pair{&g.ast_Constant, "Constant"}})
        *slot = tk::keep(ast.attr(name));
    g.deepcopy = tk::keep(tk::module("copy").attr("deepcopy"));

    py::object abc = tk::module("abc").attr("ABC");
    py::object ast_t = ast.attr("AST");
    py::object list_t = tk::builtin("list");
    tk::RecordOptions no_text;
    no_text.repr = false;

    tk::RecordBuilder change(m, "Change", py::make_tuple(abc));
    change.options(no_text).field(tk::Field::required("symbol"));
    change.attr("kind", py::str("Change"));
    change.def("__repr__", [](py::object self) { return self.attr("describe")(); });
    change.def("describe", [](py::object self, bool sanitize) { return describe_plain(self, sanitize); },
               py::arg("sanitize") = false);
    change.def_classmethod("name_of", [](py::object, py::object symbol, bool sanitize) { return name_of(symbol, sanitize); },
                           py::arg("cls"), py::arg("symbol"), py::arg("sanitize") = false);
    change.def_classmethod("line_range", [](py::object, py::object node) { return line_range(node); }, py::arg("cls"),
                           py::arg("node"));
    change.def_classmethod("node_label", [](py::object, py::object node) { return node_label(node); }, py::arg("cls"),
                           py::arg("node"));
    py::object change_cls = change.finish();
    g.change = tk::keep(change_cls);

    auto kind = [&](const char* name, const char* word, py::object base,
                    std::vector<std::pair<const char*, py::object>> fields, bool node_text, bool add_text) {
        tk::RecordBuilder b(m, name, py::make_tuple(base));
        b.options(no_text);
        for (auto& [field, type] : fields) b.field(tk::Field::required(field, type));
        b.attr("kind", py::str(word));
        if (node_text)
            b.def("describe", [](py::object self, bool sanitize) { return describe_node(self, sanitize); },
                  py::arg("sanitize") = false);
        if (add_text)
            b.def("describe", [](py::object self, bool sanitize) { return describe_add(self, sanitize); },
                  py::arg("sanitize") = false);
        return b.finish();
    };
    py::object none_t = py::none();
    py::object update = kind("UpdateChange", "Update", change_cls,
                             {{"symbol", none_t}, {"new_symbol", none_t}, {"node", ast_t}}, true, false);
    g.update = tk::keep(update);
    g.hard_update = tk::keep(kind("HardUpdateChange", "HardUpdate", update,
                                  {{"symbol", none_t}, {"new_symbol", none_t}, {"node", ast_t}}, false, false));
    g.exec = tk::keep(kind("ExecChange", "Exec", change_cls, {{"symbol", none_t}, {"node", ast_t}}, true, false));
    g.add = tk::keep(kind("AddChange", "Add", change_cls,
                          {{"symbol", none_t}, {"node", ast_t}, {"new_symbol", none_t}, {"added", list_t}}, false, true));
    g.move = tk::keep(kind("MoveChange", "Move", change_cls, {{"symbol", none_t}, {"new_symbol", none_t}}, false, false));
    g.del = tk::keep(kind("DeleteChange", "Delete", change_cls, {{"symbol", none_t}, {"parent", none_t}}, false, false));

    m.def("comparable_key", &comparable_key, py::arg("key"));

    // The node visitors of the collector, for whoever walks a tree the way it does.
    tk::ClassBuilder symbol_visitor(m, "SymbolNodeVisitor", py::make_tuple(ast.attr("NodeVisitor")));
    symbol_visitor.def("__init__", [](py::object self, py::object collector, py::object symbol) {
        self.attr("collector") = collector;
        self.attr("symbol") = symbol;
    }, py::arg("collector"), py::arg("symbol"));
    auto visit_function = [](py::object self, py::object node) {
        py::dict node_symbols = self.attr("collector").attr("node_symbols");
        map_symbol_function(node_symbols.ptr(), self.attr("symbol").ptr(), node.ptr());
    };
    symbol_visitor.def("visit_FunctionDef", visit_function);
    symbol_visitor.def("visit_AsyncFunctionDef", visit_function);
    symbol_visitor.def("generic_visit", [](py::object self, py::object node) {
        py::dict node_symbols = self.attr("collector").attr("node_symbols");
        map_symbol_generic(node_symbols.ptr(), self.attr("symbol").ptr(), node.ptr());
    });
    symbol_visitor.finish();

    tk::RecordBuilder parent_visitor(m, "ParentNodeVisitor", py::make_tuple(ast.attr("NodeVisitor")));
    parent_visitor.field(tk::Field::required("collector"));
    parent_visitor.field(tk::Field::with_factory("trace", list_t).no_init());
    parent_visitor.def("visit_FunctionDef", [](py::object, py::object) {});
    parent_visitor.def("visit_AsyncFunctionDef", [](py::object, py::object) {});
    parent_visitor.def("generic_visit", [](py::object self, py::object node) {
        // The walk keeps its own trace of the nodes above; the record's list mirrors it while
        // the walk runs below a node handed in from outside.
        py::dict parent_nodes = self.attr("collector").attr("parent_nodes");
        py::list outer = self.attr("trace");
        std::vector<PyObject*> trace;
        for (py::handle above : outer) trace.push_back(above.ptr());
        map_parents(parent_nodes.ptr(), trace, node.ptr());
    });
    parent_visitor.finish();

    py::object dict_t = tk::builtin("dict");
    tk::RecordOptions collector_opts;
    collector_opts.repr = false;
    collector_opts.eq = false;
    tk::RecordBuilder collector(m, "ChangeCollector");
    collector.options(collector_opts)
        .field(tk::Field::required("old_module"))
        .field(tk::Field::required("new_module"))
        .field(tk::Field::with_factory("changes", dict_t).no_init())
        .field(tk::Field::with_factory("node_symbols", dict_t).no_init())
        .field(tk::Field::with_factory("parent_nodes", dict_t).no_init())
        .field(tk::Field::with_default("logger", py::none()).no_init());
    collector.post_init([](py::object self) {
        self.attr("logger") = tk::logger_named(py::str("CP"));
        self.attr("logger").attr("info")("Creating");
    });
    collector.def("collect", [](py::object self) {
        self.attr("logger").attr("info")("Collecting changes");
        compare(self, self.attr("old_module"), self.attr("new_module"));
        postprocess(self);
        return change_values(self);
    });
    collector.def("collect_statements", [](py::object self, py::list nodes) {
        for (py::handle node : nodes) classify_statements(self, node);
        postprocess(self);
        return change_values(self);
    }, py::arg("nodes"));
    collector.def("compare", [](py::object self, py::object old, py::object new_) { compare(self, old, new_); },
                  py::arg("old"), py::arg("new"));
    collector.def("classify_statements", [](py::object self, py::object node) { classify_statements(self, node); },
                  py::arg("node"));
    collector.def("map_function_nodes", [](py::object self, py::object symbol) { map_function_nodes(self, symbol); },
                  py::arg("symbol"));
    collector.def("map_statement_nodes", [](py::object self) { map_statement_nodes(self); });
    collector.def("postprocess", [](py::object self) { postprocess(self); });
    collector.def("format_changes", [](py::object, py::dict changes) { return format_changes(changes); },
                  py::arg("changes"));
    collector.finish();

    m.attr("__all__") = py::make_tuple("Change", "UpdateChange", "HardUpdateChange", "ExecChange", "AddChange",
                                       "MoveChange", "DeleteChange", "comparable_key", "ChangeCollector",
                                       "SymbolNodeVisitor", "ParentNodeVisitor");
}
