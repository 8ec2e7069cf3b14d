// The source model of one parsed version of a user's module: source nodes (a syntax-tree node
// with the module's lines and the lines it covers) and the tree of source symbols built on them
// (module, classes, functions, methods, properties, lambdas, variables, dictionaries and their
// items, imports), plus the module's entries of the on-disk analysis cache.
//
// Every class is a real dataclass whose methods are C++. Instance state lives in the instance
// __dict__, so the parent <-> child cycles are seen by the garbage collector, and the default
// pickling of the cache restores that state without running any set-up again.
#include "common/module_macros.h"
#include "common/modules.h"
#include "common/toolkit.h"
#include "common/py.h"

#include <algorithm>
#include <string>
#include <vector>

namespace py = pybind11;

namespace {

// ---------------------------------------------------------------------------------------------
// State. Names: interned, immortal. Types: the classes of this module and the few outside
// objects the hot paths compare against, immortal too (each class is given one reference that is
// never released, below the class definitions), except `module`, borrowed: the module object,
// which outlives every call made into it. A body that runs again (a new module object after a
// failed import of the package) sets every field anew; the classes of the failed attempt stay
// alive, unused.

struct Names {
    py::handle node, lines, start_line, end_line, options, lineno, end_lineno, col_offset, end_col_offset,
        ast_node, typed_node, source_node, key, trace, relative_trace, parent, linked, kind, initial_trace,
        initial_type, children, compute_lines, compute_end_line, decorator_list, value, link, add_child,
        source_lines, sort_children, name, path, registry, dotted_name, module, fullname, option_groups,
        get, args, vararg, kwonlyargs, kwarg, arg, body, source_text, body_text, accessor, dict_,
        read_source_text, read_body_text, collect_arguments, arg_names, kwonly_arg_names, kwarg_name;
};
Names n;

struct Types {
    py::handle module;
    py::handle SourceNode, BlockNode, ScopeNode, ModuleNode;
    py::handle SourceSymbol, SourceContainer, SourceModule, SourceVariable, CachedCode;
    py::handle NotImplemented, ast_AsyncFunctionDef, ast_Lambda;
};
Types t;

void init_names() {
#define N(field, text) n.field = tk::intern(text)
    N(node, "node"); N(lines, "lines"); N(start_line, "start_line"); N(end_line, "end_line");
    N(options, "options"); N(lineno, "lineno"); N(end_lineno, "end_lineno"); N(col_offset, "col_offset");
    N(end_col_offset, "end_col_offset"); N(ast_node, "ast_node"); N(typed_node, "typed_node");
    N(source_node, "source_node"); N(key, "key"); N(trace, "trace"); N(relative_trace, "relative_trace");
    N(parent, "parent"); N(linked, "linked"); N(kind, "kind"); N(initial_trace, "initial_trace");
    N(initial_type, "initial_type"); N(children, "children"); N(compute_lines, "compute_lines");
    N(compute_end_line, "compute_end_line"); N(decorator_list, "decorator_list"); N(value, "value");
    N(link, "link"); N(add_child, "add_child"); N(source_lines, "source_lines");
    N(sort_children, "sort_children"); N(name, "name"); N(path, "path"); N(registry, "registry");
    N(dotted_name, "dotted_name"); N(module, "module"); N(fullname, "fullname");
    N(option_groups, "option_groups"); N(get, "get"); N(args, "args"); N(vararg, "vararg");
    N(kwonlyargs, "kwonlyargs"); N(kwarg, "kwarg"); N(arg, "arg"); N(body, "body");
    N(source_text, "source_text"); N(body_text, "body_text"); N(accessor, "accessor");
    N(dict_, "__dict__"); N(read_source_text, "read_source_text"); N(read_body_text, "read_body_text");
    N(collect_arguments, "collect_arguments"); N(arg_names, "arg_names");
    N(kwonly_arg_names, "kwonly_arg_names"); N(kwarg_name, "kwarg_name");
#undef N
}

// Neighbours reached by name when they are used.
py::object symbol_trace_module() {
    static py::handle mod;
    if (!mod) mod = tk::keep(tk::module("tessaly.fast.source_analysis.symbol_trace"));
    return py::reinterpret_borrow<py::object>(mod);
}
py::object SymbolKey() { return symbol_trace_module().attr("SymbolKey"); }
py::object SymbolTrace() { return symbol_trace_module().attr("SymbolTrace"); }

py::object ast_equal() {
    static py::handle fn;
    if (!fn) fn = tk::keep(tk::module("tessaly.fast.utils.ast_utils").attr("ast_equal"));
    return py::reinterpret_borrow<py::object>(fn);
}

py::object sanitizer() { return tk::module("tessaly.vexil.report_sanitizer").attr("sanitizer"); }
py::object vexil_ast_utils() { return tk::module("tessaly.vexil.utils.ast_utils"); }
py::object md5_hex(py::handle value) {
    return tk::module("tessaly.vexil.utils.hashing").attr("md5_hex")(value);
}
py::object path_map_get(py::handle path) {
    py::object p = py::reinterpret_borrow<py::object>(path);
    if (PyUnicode_Check(p.ptr())) p = tk::module("pathlib").attr("Path")(p);
    return tk::module("tessaly.vexil.path_map").attr("path_map").attr("get")(p);
}
py::object options_module() { return tk::module("tessaly.vexil.source_analysis.options"); }

// ---------------------------------------------------------------------------------------------
// Source nodes

// The end line of a syntax-tree node: its own end position when it has one, else the largest
// line found in its subtree (the shared utilities' rule).
py::object end_line_of(py::handle node) {
    PyObject* e = PyObject_GetAttr(node.ptr(), n.end_lineno.ptr());
    if (e) {
        if (e != Py_None) return py::reinterpret_steal<py::object>(e);
        Py_DECREF(e);
    } else {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
    }
    py::object found = vexil_ast_utils().attr("line_range_visitor")(node);
    if (PyLong_Check(found.ptr())) return found;
    // A tree made by hand: its nodes carry None as end line. The largest line in the subtree,
    // and at least 1.
    long last = 1;
    for (py::handle child : tk::module("ast").attr("walk")(node)) {
        for (py::handle name : {n.end_lineno, n.lineno}) {
            PyObject* v = PyObject_GetAttr(child.ptr(), name.ptr());
            if (!v) {
                PyErr_Clear();
                continue;
            }
            py::object value = py::reinterpret_steal<py::object>(v);
            if (PyLong_Check(value.ptr())) {
                last = std::max(last, value.cast<long>());
                break;
            }
        }
    }
    return py::int_(last);
}

void node_compute_lines(py::object self) {
    py::object ast_node = tk::get_attr(self, n.ast_node);
    tk::set_attr(self, n.start_line, tk::get_attr(ast_node, n.lineno));
    tk::set_attr(self, n.end_line, end_line_of(ast_node));
}

void node_post_init(py::object self) { tk::call_method(self, n.compute_lines); }

py::object node_ast_node(py::object self) { return tk::get_attr(self, n.node); }

py::dict node_getstate(py::object self) {
    py::dict state = py::reinterpret_borrow<py::dict>(tk::get_attr(self, n.dict_)).attr("copy")();
    state[n.lines] = py::list();
    return state;
}

// Lines start_line..end_line joined, trailing white space removed.
py::str block_source_text(py::object self) {
    py::list lines = tk::get_attr(self, n.lines);
    long start = tk::get_attr(self, n.start_line).cast<long>();
    long end = tk::get_attr(self, n.end_line).cast<long>();
    long size = static_cast<long>(PyList_GET_SIZE(lines.ptr()));
    long lo = std::max(0L, start - 1);
    long hi = std::min(size, end);
    py::list part;
    if (hi > lo) part = py::reinterpret_steal<py::list>(PyList_GetSlice(lines.ptr(), lo, hi));
    py::str joined = py::str("").attr("join")(part);
    return joined.attr("rstrip")();
}

py::object block_lines(py::object self) {
    py::object text = tk::get_attr(self, n.source_text);
    return text.attr("splitlines")(true);
}

// The lines that inspect.getblock finds at the top of lines[start - 1:].
long getblock_count(py::handle lines, long start) {
    long size = static_cast<long>(PyList_GET_SIZE(lines.ptr()));
    long lo = std::max(0L, std::min(size, start - 1));
    py::object rest = py::reinterpret_steal<py::object>(PyList_GetSlice(lines.ptr(), lo, size));
    py::object block = tk::module("inspect").attr("getblock")(rest);
    return static_cast<long>(py::len(block));
}

void scope_compute_end_line(py::object self) {
    py::object ast_node = tk::get_attr(self, n.ast_node);
    PyObject* e = PyObject_GetAttr(ast_node.ptr(), n.end_lineno.ptr());
    if (!e) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
    } else {
        py::object end = py::reinterpret_steal<py::object>(e);
        if (tk::truthy(end)) {
            tk::set_attr(self, n.end_line, end);
            return;
        }
    }
    long start = tk::get_attr(self, n.start_line).cast<long>();
    long count = getblock_count(tk::get_attr(self, n.lines), start);
    tk::set_attr(self, n.end_line, py::int_(start + count - 1));
}

void scope_post_init(py::object self) {
    node_post_init(self);
    tk::call_method(self, n.compute_end_line);
}

// Definitions start at their first decorator.
void definition_compute_lines(py::object self) {
    py::object ast_node = tk::get_attr(self, n.ast_node);
    py::object decorators = tk::get_attr(ast_node, n.decorator_list);
    if (tk::truthy(decorators)) {
        tk::set_attr(self, n.start_line, tk::get_attr(decorators[py::int_(0)], n.lineno));
        return;
    }
    node_compute_lines(self);
}

void function_collect_arguments(py::object self) {
    py::object args = tk::get_attr(tk::get_attr(self, n.ast_node), n.args);
    py::list arg_names = tk::get_attr(self, n.arg_names);
    py::list kwonly = tk::get_attr(self, n.kwonly_arg_names);
    py::object vararg = tk::get_attr(args, n.vararg);
    if (!vararg.is_none()) arg_names.append(py::str("*") + py::str(tk::get_attr(vararg, n.arg)));
    for (py::handle a : tk::get_attr(args, n.args)) arg_names.append(tk::get_attr(a, n.arg));
    for (py::handle a : tk::get_attr(args, n.kwonlyargs)) kwonly.append(tk::get_attr(a, n.arg));
    py::object kwarg = tk::get_attr(args, n.kwarg);
    if (!kwarg.is_none()) tk::set_attr(self, n.kwarg_name, tk::get_attr(kwarg, n.arg));
}

void function_node_post_init(py::object self) {
    scope_post_init(self);
    tk::call_method(self, n.collect_arguments);
    tk::set_attr(self, n.name, tk::get_attr(tk::get_attr(self, n.ast_node), n.name));
}

// The text of a part of the source between two positions (lines from 1, UTF-8 columns).
std::optional<std::string> segment(py::handle lines, py::handle node) {
    auto read = [&](py::handle name) -> std::optional<long> {
        PyObject* v = PyObject_GetAttr(node.ptr(), name.ptr());
        if (!v) {
            PyErr_Clear();
            return std::nullopt;
        }
        py::object o = py::reinterpret_steal<py::object>(v);
        if (!PyLong_Check(o.ptr())) return std::nullopt;
        return o.cast<long>();
    };
    auto l1 = read(n.lineno), c1 = read(n.col_offset), l2 = read(n.end_lineno), c2 = read(n.end_col_offset);
    if (!l1 || !c1 || !l2 || !c2) return std::nullopt;
    long size = static_cast<long>(PyList_GET_SIZE(lines.ptr()));
    if (*l1 < 1 || *l2 < *l1 || *l2 > size) return std::nullopt;
    std::string out;
    for (long i = *l1; i <= *l2; ++i) {
        py::handle line = PyList_GET_ITEM(lines.ptr(), i - 1);
        if (!PyUnicode_Check(line.ptr())) return std::nullopt;
        Py_ssize_t len = 0;
        const char* data = PyUnicode_AsUTF8AndSize(line.ptr(), &len);
        if (!data) {
            PyErr_Clear();
            return std::nullopt;
        }
        std::string s(data, static_cast<size_t>(len));
        long from = (i == *l1) ? *c1 : 0;
        long to = (i == *l2) ? *c2 : static_cast<long>(s.size());
        if (from < 0 || to > static_cast<long>(s.size()) || from > to) return std::nullopt;
        out.append(s, static_cast<size_t>(from), static_cast<size_t>(to - from));
    }
    return out;
}

// The statement's first logical line. When the statement ends its line (only blanks or a
// comment follow it), that is the statement's own lines; otherwise the interpreter's block
// finder decides.
void lambda_read_source_text(py::object self) {
    py::object ast_node = tk::get_attr(self, n.ast_node);
    py::list lines = tk::get_attr(self, n.lines);
    long size = static_cast<long>(PyList_GET_SIZE(lines.ptr()));
    long start = tk::get_attr(ast_node, n.lineno).cast<long>();
    long count = -1;
    PyObject* e = PyObject_GetAttr(ast_node.ptr(), n.end_lineno.ptr());
    PyObject* ec = e ? PyObject_GetAttr(ast_node.ptr(), n.end_col_offset.ptr()) : nullptr;
    if (!e || !ec) PyErr_Clear();
    py::object end = py::reinterpret_steal<py::object>(e ? e : Py_NewRef(Py_None));
    py::object end_col = py::reinterpret_steal<py::object>(ec ? ec : Py_NewRef(Py_None));
    if (PyLong_Check(end.ptr()) && PyLong_Check(end_col.ptr())) {
        long last = end.cast<long>();
        long col = end_col.cast<long>();
        if (start >= 1 && last >= start && last <= size) {
            py::handle line = PyList_GET_ITEM(lines.ptr(), last - 1);
            Py_ssize_t len = 0;
            const char* data = PyUnicode_Check(line.ptr()) ? PyUnicode_AsUTF8AndSize(line.ptr(), &len) : nullptr;
            if (!data) PyErr_Clear();
            if (data && col <= len) {
                std::string rest(data + col, static_cast<size_t>(len - col));
                size_t i = rest.find_first_not_of(" \t\f\r\n");
                if (i == std::string::npos || rest[i] == '#') count = last - start + 1;
            }
        }
    }
    if (count < 0) count = getblock_count(lines, start);
    long lo = std::max(0L, std::min(size, start - 1));
    long hi = std::min(size, lo + std::max(0L, count));
    py::list part = py::reinterpret_steal<py::list>(PyList_GetSlice(lines.ptr(), lo, hi));
    tk::set_attr(self, n.source_text, py::str("").attr("join")(part).attr("rstrip")());
}

// The lambda's body: the source text of the body expression itself, so that colons inside the
// body (slices, dictionary displays, nested lambdas) stay in it. Without positions, the text
// after the colon that ends the lambda's parameters.
void lambda_read_body_text(py::object self) {
    py::object ast_node = tk::get_attr(self, n.ast_node);
    PyObject* v = PyObject_GetAttr(ast_node.ptr(), n.value.ptr());
    if (!v) PyErr_Clear();
    py::object value = py::reinterpret_steal<py::object>(v ? v : Py_NewRef(Py_None));
    if (!value.is_none() && tk::is_instance(value, t.ast_Lambda)) {
        auto text = segment(tk::get_attr(self, n.lines), tk::get_attr(value, n.body));
        if (text) {
            tk::set_attr(self, n.body_text, py::str(*text).attr("strip")());
            return;
        }
    }
    std::string text = tk::get_attr(self, n.source_text).cast<std::string>();
    size_t at = text.find("lambda");
    size_t colon = text.find(':', at == std::string::npos ? 0 : at);
    std::string body = colon == std::string::npos ? text : text.substr(colon + 1);
    tk::set_attr(self, n.body_text, py::str(body).attr("strip")());
}

void lambda_post_init(py::object self) {
    node_post_init(self);
    tk::call_method(self, n.read_source_text);
    tk::call_method(self, n.read_body_text);
}

// ---------------------------------------------------------------------------------------------
// Source symbols

py::object symbol_module(py::object self) {
    py::object cur = self;
    for (;;) {
        py::object parent = tk::get_attr(cur, n.parent);
        if (!tk::truthy(parent)) return cur;
        cur = parent;
    }
}

void symbol_post_init(py::object self) {
    py::object parent = tk::get_attr(self, n.parent);
    if (!tk::truthy(parent)) {
        PyErr_SetNone(PyExc_AssertionError);
        throw py::error_already_set();
    }
    py::object key = tk::get_attr(self, n.key);
    py::object trace = py::reinterpret_steal<py::object>(PyNumber_Add(tk::get_attr(parent, n.trace).ptr(), key.ptr()));
    if (!trace) throw py::error_already_set();
    tk::set_attr(self, n.trace, trace);
    // The trace after the module's own keys. The parent's relative trace followed by the key is
    // the same trace, without walking up to the module.
    PyObject* above = PyObject_GetAttr(parent.ptr(), n.relative_trace.ptr());
    py::object relative;
    if (above) {
        relative = py::reinterpret_steal<py::object>(PyNumber_Add(above, key.ptr()));
        Py_DECREF(above);
        if (!relative) throw py::error_already_set();
    } else {
        PyErr_Clear();
        Py_ssize_t depth = PyObject_Size(tk::get_attr(symbol_module(self), n.trace).ptr());
        if (depth < 0) throw py::error_already_set();
        py::object cut = py::reinterpret_steal<py::object>(PySlice_New(py::int_(depth).ptr(), Py_None, Py_None));
        relative = py::reinterpret_steal<py::object>(PyObject_GetItem(trace.ptr(), cut.ptr()));
        if (!relative) throw py::error_already_set();
    }
    tk::set_attr(self, n.relative_trace, relative);
    tk::set_attr(self, n.initial_trace, trace);
    tk::set_attr(self, n.initial_type, py::handle(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr()))));
}

py::object symbol_typed_node(py::object self) { return tk::get_attr(self, n.source_node); }

py::str symbol_name(py::object self) { return py::str(tk::get_attr(self, n.key)); }

py::str symbol_fullname(py::object self) {
    py::object parent = tk::get_attr(self, n.parent);
    py::str own = tk::get_attr(self, n.name);
    if (!tk::truthy(parent)) return own;
    return py::str(tk::get_attr(parent, n.fullname)) + py::str(".") + own;
}

py::str symbol_dotted_name(py::object self) {
    py::object parent = tk::get_attr(self, n.parent);
    if (!tk::truthy(parent)) return py::str("");
    py::str joined = py::str(tk::get_attr(parent, n.dotted_name)) + py::str(".") + py::str(tk::get_attr(self, n.name));
    return joined.attr("lstrip")(".");
}

py::dict symbol_to_dict(py::object self) {
    py::dict d;
    d["fullname"] = sanitizer().attr("sanitize_dotted_name")(tk::get_attr(self, n.fullname));
    return d;
}

bool symbol_trace_changed(py::object self) {
    return !tk::get_attr(self, n.initial_trace).equal(tk::get_attr(self, n.trace));
}

void symbol_link(py::object self, py::object symbol) { py::list(tk::get_attr(self, n.linked)).append(symbol); }

py::object symbol_origin(py::object self) {
    if (!symbol_trace_changed(self)) return self;
    py::object registry = tk::get_attr(symbol_module(self), n.registry);
    py::object initial = tk::get_attr(self, n.initial_trace);
    py::object found_module = registry.attr("find_module_symbol")(initial);
    if (!tk::truthy(found_module)) return self;
    Py_ssize_t depth = PyObject_Size(tk::get_attr(found_module, n.trace).ptr());
    if (depth < 0) throw py::error_already_set();
    py::object cut = py::reinterpret_steal<py::object>(PySlice_New(py::int_(depth).ptr(), Py_None, Py_None));
    py::object rest = py::reinterpret_steal<py::object>(PyObject_GetItem(initial.ptr(), cut.ptr()));
    if (!rest) throw py::error_already_set();
    py::object found = found_module.attr("find")(rest);
    return tk::truthy(found) ? found : self;
}

py::object symbol_derive(py::object self, py::object node, py::object container, py::object symbol_class,
                         py::object name) {
    py::object lines = tk::get_attr(tk::get_attr(container, n.typed_node), n.lines);
    py::object source_node = py::reinterpret_borrow<py::object>(t.SourceNode)(node, lines);
    py::object key = (PyUnicode_Check(name.ptr()) && py::len(name) > 0) ? SymbolKey()(name) : tk::get_attr(self, n.key);
    py::object symbol =
        symbol_class(py::arg("source_node") = source_node, py::arg("key") = key, py::arg("parent") = container);
    tk::set_attr(symbol, n.initial_trace, tk::get_attr(self, n.initial_trace));
    tk::set_attr(symbol, n.initial_type, tk::get_attr(self, n.initial_type));
    return symbol;
}

// A symbol of `kind` for a syntax-tree node under `parent`, keyed like this symbol and sharing
// the parent's lines.
py::object symbol_make_symbol(py::object self, py::object node, py::object parent, py::object kind) {
    py::object lines = tk::get_attr(tk::get_attr(parent, n.typed_node), n.lines);
    py::object source_node = tk::get_attr(kind, py::str("node_class"))(node, py::arg("lines") = lines);
    return kind(py::arg("source_node") = source_node, py::arg("key") = tk::get_attr(self, n.key),
                py::arg("parent") = parent);
}

bool symbol_has_option(py::object self, py::object option_type) {
    for (py::handle option : tk::get_attr(tk::get_attr(self, n.typed_node), n.options))
        if (tk::is_instance(option, option_type)) return true;
    return false;
}

bool symbol_is_no_reload(py::object self) {
    return symbol_has_option(self, options_module().attr("NoReloadOption"));
}

void symbol_source_lines(py::object self, py::object lines) { tk::set_attr(tk::get_attr(self, n.typed_node), n.lines, lines); }

bool symbol_eq(py::object self, py::object other) {
    if (!tk::is_instance(other, t.SourceSymbol)) return false;
    py::object a = tk::get_attr(tk::get_attr(other, n.typed_node), n.ast_node);
    py::object b = tk::get_attr(tk::get_attr(self, n.typed_node), n.ast_node);
    if (!tk::truthy(ast_equal()(a, b))) return false;
    return tk::get_attr(self, n.trace).equal(tk::get_attr(other, n.trace));
}

Py_hash_t symbol_hash(py::object self) {
    Py_hash_t h = PyObject_Hash(tk::get_attr(self, n.trace).ptr());
    if (h == -1 && PyErr_Occurred()) throw py::error_already_set();
    return h;
}

py::str symbol_str(py::object self) { return py::str(tk::get_attr(self, n.trace)); }
py::str symbol_repr(py::object self) { return py::repr(tk::get_attr(self, n.trace)); }

// ---------------------------------------------------------------------------------------------
// Containers

void container_add_child(py::object self, py::object symbol) {
    tk::set_attr(symbol, n.parent, self);
    py::object children = tk::get_attr(self, n.children);
    py::object key = tk::get_attr(symbol, n.key);
    PyObject* present = PyDict_Check(children.ptr()) ? PyDict_GetItemWithError(children.ptr(), key.ptr()) : nullptr;
    if (!present && PyErr_Occurred()) throw py::error_already_set();
    if (!PyDict_Check(children.ptr())) {
        if (children.contains(key)) {
            tk::call_method(children[key], n.link, symbol);
        } else {
            children[key] = symbol;
        }
        return;
    }
    if (present) {
        tk::call_method(py::handle(present), n.link, symbol);
        return;
    }
    if (PyDict_SetItem(children.ptr(), key.ptr(), symbol.ptr()) != 0) throw py::error_already_set();
}

// dotted name as code points, for ordering by character code
std::u32string code_points(py::handle text) {
    Py_UCS4* buf = PyUnicode_AsUCS4Copy(text.ptr());
    if (!buf) throw py::error_already_set();
    std::u32string out(reinterpret_cast<char32_t*>(buf), static_cast<size_t>(PyUnicode_GET_LENGTH(text.ptr())));
    PyMem_Free(buf);
    return out;
}

void container_sort_children(py::object self) {
    py::object children = tk::get_attr(self, n.children);
    if (!tk::truthy(children)) return;
    struct Entry {
        long start;
        py::object key, child;
        std::u32string dotted;
    };
    std::vector<Entry> entries;
    for (auto item : py::reinterpret_borrow<py::dict>(children)) {
        py::object child = py::reinterpret_borrow<py::object>(item.second);
        py::object node = tk::get_attr(child, n.typed_node);
        long start = node.is_none() ? -1 : tk::get_attr(node, n.start_line).cast<long>();
        entries.push_back({start, py::reinterpret_borrow<py::object>(item.first), child, {}});
    }
    // Ordered by start line (a child without a node first), then by dotted name, keeping the
    // previous order of children equal in both: one stable sort by line, then a stable sort
    // by name inside each run of equal lines (names are computed only where lines tie).
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.start < b.start; });
    for (size_t i = 0; i < entries.size();) {
        size_t j = i + 1;
        while (j < entries.size() && entries[j].start == entries[i].start) ++j;
        if (j - i > 1) {
            for (size_t k = i; k < j; ++k) entries[k].dotted = code_points(tk::get_attr(entries[k].child, n.dotted_name));
            std::stable_sort(entries.begin() + static_cast<long>(i), entries.begin() + static_cast<long>(j),
                             [](const Entry& a, const Entry& b) { return a.dotted < b.dotted; });
        }
        i = j;
    }
    py::dict ordered;
    for (const Entry& e : entries)
        if (PyDict_SetItem(ordered.ptr(), e.key.ptr(), e.child.ptr()) != 0) throw py::error_already_set();
    tk::set_attr(self, n.children, ordered);
    for (const Entry& e : entries)
        if (tk::is_instance(e.child, t.SourceContainer)) tk::call_method(e.child, n.sort_children);
}

py::object container_find(py::object self, py::object trace) {
    py::object cur = self;
    for (py::handle key : trace) {
        if (!tk::is_instance(cur, t.SourceContainer)) return py::none();
        py::object children = tk::get_attr(cur, n.children);
        PyObject* child = PyDict_Check(children.ptr()) ? PyDict_GetItemWithError(children.ptr(), key.ptr()) : nullptr;
        if (!child) {
            if (PyErr_Occurred()) throw py::error_already_set();
            if (PyDict_Check(children.ptr()) || !children.contains(key)) return py::none();
            cur = children[key];
            continue;
        }
        cur = py::reinterpret_borrow<py::object>(child);
    }
    return cur;
}

// Lazy walk: the direct children in order, then each container child's own walk, in order.
py::object container_iter_symbols(py::object self) {
    struct Frame {
        py::object container;
        py::object children;  // the dict
        Py_ssize_t pos = 0;   // PyDict_Next position
        bool yielding = true;
    };
    auto stack = std::make_shared<std::vector<Frame>>();
    stack->push_back({self, tk::get_attr(self, n.children)});
    return tk::make_lazy_iterator([stack]() -> std::optional<py::object> {
        while (!stack->empty()) {
            Frame& top = stack->back();
            PyObject *key, *value;
            if (top.yielding) {
                if (PyDict_Next(top.children.ptr(), &top.pos, &key, &value))
                    return py::reinterpret_borrow<py::object>(value);
                top.yielding = false;
                top.pos = 0;
                continue;
            }
            bool pushed = false;
            while (PyDict_Next(top.children.ptr(), &top.pos, &key, &value)) {
                if (tk::is_instance(value, t.SourceContainer)) {
                    py::object child = py::reinterpret_borrow<py::object>(value);
                    py::object kids = tk::get_attr(child, n.children);
                    stack->push_back({child, kids});
                    pushed = true;
                    break;
                }
            }
            if (!pushed) stack->pop_back();
        }
        return std::nullopt;
    });
}

void container_source_lines(py::object self, py::object lines) {
    symbol_source_lines(self, lines);
    py::object children = tk::get_attr(self, n.children);
    for (py::handle child : py::reinterpret_borrow<py::dict>(children).attr("values")())
        tk::call_method(child, n.source_lines, lines);
}

py::dict container_to_dict(py::object self) {
    py::dict d = symbol_to_dict(self);
    d["file"] = sanitizer().attr("sanitize_path")(tk::get_attr(symbol_module(self), n.path));
    return d;
}

// ---------------------------------------------------------------------------------------------
// Kinds

py::str function_name(py::object self) { return tk::get_attr(tk::get_attr(tk::get_attr(self, n.typed_node), n.ast_node), n.name); }

bool function_is_coroutine(py::object self) {
    return tk::is_instance(tk::get_attr(tk::get_attr(self, n.typed_node), n.ast_node), t.ast_AsyncFunctionDef);
}

void property_post_init(py::object self) {
    py::object key = tk::get_attr(self, n.key);
    py::object value = tk::get_attr(key, n.value);
    if (!PyUnicode_Check(value.ptr())) {
        PyErr_SetNone(PyExc_AssertionError);
        throw py::error_already_set();
    }
    py::object accessor = tk::get_attr(self, n.accessor);
    tk::set_attr(self, n.key, SymbolKey()(py::str("{}__{}__").attr("format")(value, accessor)));
    symbol_post_init(self);
    py::object word = accessor.attr("capitalize")();
    tk::set_attr(self, n.kind, py::str("Property") + py::str(word));
}

Py_hash_t dictionary_item_hash(py::object self) {
    py::tuple pair = py::make_tuple(tk::get_attr(self, n.parent), tk::get_attr(self, n.key));
    Py_hash_t h = PyObject_Hash(pair.ptr());
    if (h == -1 && PyErr_Occurred()) throw py::error_already_set();
    return h;
}

// ---------------------------------------------------------------------------------------------
// The module

void module_node_post_init(py::object self) {
    tk::set_attr(self, n.start_line, py::int_(1));
    tk::set_attr(self, n.end_line, py::int_(py::len(tk::get_attr(self, n.lines))));
}

py::object module_node_create(py::object cls, py::object path) {
    py::object text = path_map_get(path);
    py::object tree;
    try {
        tree = vexil_ast_utils().attr("parse_source")(text, py::str(path));
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_SyntaxError)) return py::none();
        throw;
    }
    py::object lines = text.attr("splitlines")(true);
    return py::reinterpret_borrow<py::object>(t.ModuleNode)(py::arg("node") = tree, py::arg("lines") = lines);
}

// A new list with the items (py::list of a list would share it).
py::object copy_list(py::handle items) {
    PyObject* r = PySequence_List(items.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::str trace_name(py::handle trace) {
    py::list parts;
    for (py::handle key : trace) parts.append(py::str(key));
    return py::str(".").attr("join")(parts);
}

// The file text this model was parsed from. A second read of the file is that text only when it
// still gives the parsed lines (as they are, or once its option regions are rewritten); when the
// file changed in between, the digest must be that of the parsed text, or the cache and the
// file watcher would take the changed file for unchanged.
py::object parsed_text(py::object self) {
    py::object lines = tk::get_attr(tk::get_attr(self, n.source_node), n.lines);
    py::object joined = py::str("").attr("join")(lines);
    py::object current = path_map_get(tk::get_attr(self, n.path));
    if (current.equal(joined)) return current;
    if (PyUnicode_Check(current.ptr())) {
        py::object rewritten = options_module().attr("preprocess_option_comments")(current);
        if (rewritten.equal(joined)) return current;
    }
    return joined;
}

// cache_key from the path; source_hash from the text that was parsed: the text the maker read
// (source_text), else as parsed_text finds it.
void module_post_init(py::object self, py::object source_text) {
    py::object path = tk::get_attr(self, n.path);
    tk::set_attr(self, tk::intern("cache_key"), md5_hex(py::str(path)));
    py::object text = source_text.is_none() ? parsed_text(self) : source_text;
    tk::set_attr(self, tk::intern("source_hash"), md5_hex(text));
    py::object trace = tk::get_attr(self, n.trace);
    tk::set_attr(self, n.initial_trace, trace);
    tk::set_attr(self, n.initial_type, py::handle(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr()))));
    tk::set_attr(self, n.relative_trace, SymbolTrace()(py::tuple()));
}

py::str module_base_package(py::object self, long level) {
    py::list parts;
    for (py::handle key : tk::get_attr(self, n.trace)) parts.append(py::str(tk::get_attr(key, n.value)));
    py::str name = py::str(".").attr("join")(parts);
    if (level <= 0) return name;
    py::object misc = tk::module("tessaly.vexil.utils.misc");
    py::list split = misc.attr("split_dotted_name")(name);
    py::object path = tk::get_attr(self, n.path);
    bool package = py::str(tk::module("os.path").attr("basename")(py::str(path))).cast<std::string>() ==
                   "__init__.py";
    long drop = package ? level - 1 : level;
    long keep = static_cast<long>(py::len(split)) - drop;
    if (keep <= 0) return py::str("");
    py::list kept = py::reinterpret_steal<py::list>(PyList_GetSlice(split.ptr(), 0, keep));
    return misc.attr("join_dotted_name")(kept);
}

bool module_is_no_reload_at(py::object self, py::object node) {
    py::object groups = tk::get_attr(self, n.option_groups);
    if (groups.is_none()) return false;
    py::object found = groups.attr("get")(node);
    if (!tk::truthy(found)) return false;
    py::object no_reload = options_module().attr("NoReloadOption");
    for (py::handle option : found)
        if (tk::is_instance(option, no_reload)) return true;
    return false;
}

py::dict module_getstate(py::object self) {
    py::dict state = py::reinterpret_borrow<py::dict>(tk::get_attr(self, n.dict_)).attr("copy")();
    if (state.contains(n.registry)) PyDict_DelItem(state.ptr(), n.registry.ptr());
    return state;
}

// An empty option table: the options module's when it is there.
py::object new_option_groups() {
    try {
        return options_module().attr("OptionGroups")();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        return py::none();
    }
}

py::object new_variable_imports() {
    return tk::module("collections").attr("defaultdict")(tk::builtin("set"));
}


// ---------------------------------------------------------------------------------------------
// Methods on the hot path of building a model, as plain C functions (no argument conversion
// layer): instance methods taking only self, or self and one argument, and property getters.

template <class F>
PyObject* guarded(F&& f) {
    try {
        return f();
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return nullptr;
}

template <void (*F)(py::object)>
PyObject* fast0(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 1) {
        PyErr_SetString(PyExc_TypeError, "expected no arguments");
        return nullptr;
    }
    return guarded([&] {
        F(py::reinterpret_borrow<py::object>(args[0]));
        Py_RETURN_NONE;
    });
}

template <void (*F)(py::object, py::object)>
PyObject* fast1(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 2) {
        PyErr_SetString(PyExc_TypeError, "expected one argument");
        return nullptr;
    }
    return guarded([&] {
        F(py::reinterpret_borrow<py::object>(args[0]), py::reinterpret_borrow<py::object>(args[1]));
        Py_RETURN_NONE;
    });
}

template <py::object (*F)(py::object)>
PyObject* fast_get(PyObject*, PyObject* self) {
    return guarded([&] { return F(py::reinterpret_borrow<py::object>(self)).release().ptr(); });
}

py::object c_function(PyMethodDef* def) {
    PyObject* f = PyCFunction_New(def, nullptr);
    if (!f) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(f);
}

// An instance method of a class (binds self), made from a C function.
template <void (*F)(py::object)>
py::object fast_method0(const char* name) {
    static PyMethodDef def = {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fast0<F>)),
                              METH_FASTCALL, nullptr};
    PyObject* m = PyInstanceMethod_New(c_function(&def).ptr());
    if (!m) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(m);
}

template <void (*F)(py::object, py::object)>
py::object fast_method1(const char* name) {
    static PyMethodDef def = {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fast1<F>)),
                              METH_FASTCALL, nullptr};
    PyObject* m = PyInstanceMethod_New(c_function(&def).ptr());
    if (!m) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(m);
}

// A read-only property whose getter is a C function.
template <py::object (*F)(py::object)>
py::object fast_property(const char* name) {
    static PyMethodDef def = {name, reinterpret_cast<PyCFunction>(&fast_get<F>), METH_O, nullptr};
    return tk::property(c_function(&def));
}

// ---------------------------------------------------------------------------------------------
// Building the classes

using tk::Field;

tk::RecordOptions node_opts() {
    tk::RecordOptions o;
    o.repr = false;
    return o;
}
tk::RecordOptions symbol_opts() {
    tk::RecordOptions o;
    o.repr = false;
    o.eq = false;  // equality and hash are declared by each kind
    return o;
}

// Equality, hash and text forms shared by every symbol kind.
void symbol_protocol(tk::RecordBuilder& b) {
    b.def("__eq__", &symbol_eq, py::arg("other"));
    b.def("__hash__", &symbol_hash);
}

Field kind_word(const char* word) { return Field::with_default("kind", py::str(word), tk::builtin("str")).no_init(); }

// The classes the define_ steps make and hand on to the later ones (owned by the module: each
// is also a module attribute).
struct Classes {
    py::object SourceNode, VariableNode, BlockNode, ScopeNode, DefinitionNode, FunctionNode, LambdaNode, ImportNode,
        StarImportNode, ImportedNode, ClassNode;
    py::object SourceSymbol, SourceContainer, SourceCodeSymbol, SourceScope, SourceDefinition, SourceFunction;
    py::object CacheEntry, SourceModule, CachedCode;
};

// Builtin types the class definitions annotate their fields with.
struct FieldTypes {
    py::object list_t = tk::builtin("list"), set_t = tk::builtin("set"), dict_t = tk::builtin("dict"),
               int_t = tk::builtin("int"), str_t = tk::builtin("str");
};

tk::RecordBuilder node_kind(py::module_& m, const char* name, py::object base) {
    tk::RecordBuilder b(m, name, py::make_tuple(base));
    b.options(node_opts());
    b.ns()["ast_node"] = fast_property<&node_ast_node>("ast_node");
    return b;
}

tk::RecordBuilder symbol_kind(py::module_& m, const char* name, py::tuple bases, py::object node_class) {
    tk::RecordBuilder b(m, name, bases);
    b.options(symbol_opts());
    if (!node_class.is_none()) b.attr("node_class", node_class);
    symbol_protocol(b);
    return b;
}

void typed(tk::RecordBuilder& b) { b.ns()["typed_node"] = fast_property<&symbol_typed_node>("typed_node"); }

py::object definition_decorators(py::object self) { return tk::get_attr(tk::get_attr(self, n.ast_node), n.decorator_list); }
py::object module_block_lines(py::object self) { return copy_list(tk::get_attr(self, n.lines)); }
py::object module_source_text(py::object self) { return py::str("").attr("join")(tk::get_attr(self, n.lines)); }
py::object module_body_text(py::object self) { return tk::get_attr(self, n.source_text); }
py::object module_name(py::object self) { return trace_name(tk::get_attr(self, n.trace)); }

py::object cached_from_code(py::object, py::object path, py::object code, py::object source_text) {
    py::object data = tk::module("marshal").attr("dumps")(code);
    py::object entry = py::reinterpret_borrow<py::object>(t.CachedCode)(path);
    if (!source_text.is_none()) entry.attr("source_hash") = md5_hex(source_text);
    entry.attr("code_bytes") = data;
    return entry;
}

py::object cached_code(py::object self) {
    py::object view = py::reinterpret_steal<py::object>(PyMemoryView_FromObject(self.attr("code_bytes").ptr()));
    if (!view) throw py::error_already_set();
    return tk::module("marshal").attr("loads")(view);
}

// The source nodes: SourceNode and its kinds, one per kind of symbol.
void define_nodes(py::module_& m, Classes& c) {
    FieldTypes ft;
    auto& [list_t, set_t, dict_t, int_t, str_t] = ft;
    tk::RecordBuilder source_node(m, "SourceNode");
    source_node.field(Field::required("node"));
    source_node.field(Field::required("lines", list_t));
    source_node.field(Field::required("start_line", int_t).no_init());
    source_node.field(Field::required("end_line", int_t).no_init());
    source_node.field(Field::with_factory("options", set_t, set_t).no_init());
    source_node.options(node_opts());
    source_node.ns()["__post_init__"] = fast_method0<&node_post_init>("__post_init__");
    source_node.ns()["compute_lines"] = fast_method0<&node_compute_lines>("compute_lines");
    source_node.ns()["ast_node"] = fast_property<&node_ast_node>("ast_node");
    source_node.def("__getstate__", &node_getstate);
    py::object SourceNode = source_node.finish();
    t.SourceNode = SourceNode.ptr();

    auto variable_node = node_kind(m, "VariableNode", SourceNode);
    py::object VariableNode = variable_node.finish();

    auto block = node_kind(m, "BlockNode", SourceNode);
    block.def_property("source_text", &block_source_text);
    block.def_property("block_lines", &block_lines);
    py::object BlockNode = block.finish();
    t.BlockNode = BlockNode.ptr();

    auto scope = node_kind(m, "ScopeNode", BlockNode);
    scope.ns()["__post_init__"] = fast_method0<&scope_post_init>("__post_init__");
    scope.ns()["compute_end_line"] = fast_method0<&scope_compute_end_line>("compute_end_line");
    py::object ScopeNode = scope.finish();
    t.ScopeNode = ScopeNode.ptr();

    auto definition = node_kind(m, "DefinitionNode", ScopeNode);
    definition.ns()["compute_lines"] = fast_method0<&definition_compute_lines>("compute_lines");
    definition.def_property("decorators", &definition_decorators);
    py::object DefinitionNode = definition.finish();

    auto function = node_kind(m, "FunctionNode", DefinitionNode);
    function.field(Field::with_factory("arg_names", list_t, list_t).no_init());
    function.field(Field::with_factory("kwonly_arg_names", list_t, list_t).no_init());
    function.field(Field::with_default("kwarg_name", py::none()).no_init());
    function.field(Field::with_default("name", py::none(), str_t).no_init());
    function.ns()["__post_init__"] = fast_method0<&function_node_post_init>("__post_init__");
    function.ns()["collect_arguments"] = fast_method0<&function_collect_arguments>("collect_arguments");
    py::object FunctionNode = function.finish();

    auto lambda = node_kind(m, "LambdaNode", SourceNode);
    lambda.field(Field::required("source_text", str_t).no_init());
    lambda.field(Field::required("body_text", str_t).no_init());
    lambda.ns()["__post_init__"] = fast_method0<&lambda_post_init>("__post_init__");
    lambda.ns()["read_source_text"] = fast_method0<&lambda_read_source_text>("read_source_text");
    lambda.ns()["read_body_text"] = fast_method0<&lambda_read_body_text>("read_body_text");
    py::object LambdaNode = lambda.finish();

    py::object ImportNode = node_kind(m, "ImportNode", SourceNode).finish();
    py::object StarImportNode = node_kind(m, "StarImportNode", SourceNode).finish();
    py::object ImportedNode = node_kind(m, "ImportedNode", SourceNode).finish();
    py::object ClassNode = node_kind(m, "ClassNode", DefinitionNode).finish();
    c.SourceNode = SourceNode;
    c.VariableNode = VariableNode;
    c.BlockNode = BlockNode;
    c.ScopeNode = ScopeNode;
    c.DefinitionNode = DefinitionNode;
    c.FunctionNode = FunctionNode;
    c.LambdaNode = LambdaNode;
    c.ImportNode = ImportNode;
    c.StarImportNode = StarImportNode;
    c.ImportedNode = ImportedNode;
    c.ClassNode = ClassNode;
}

// The source symbols: SourceSymbol and its kinds.
void define_symbols(py::module_& m, Classes& c) {
    FieldTypes ft;
    auto& [list_t, set_t, dict_t, int_t, str_t] = ft;
    py::object NotImplemented = py::reinterpret_borrow<py::object>(t.NotImplemented);
    py::object SourceNode = c.SourceNode;
    py::object VariableNode = c.VariableNode;
    py::object BlockNode = c.BlockNode;
    py::object ScopeNode = c.ScopeNode;
    py::object DefinitionNode = c.DefinitionNode;
    py::object FunctionNode = c.FunctionNode;
    py::object LambdaNode = c.LambdaNode;
    py::object ImportNode = c.ImportNode;
    py::object StarImportNode = c.StarImportNode;
    py::object ImportedNode = c.ImportedNode;
    py::object ClassNode = c.ClassNode;

    tk::RecordBuilder symbol(m, "SourceSymbol");
    symbol.options(symbol_opts());
    symbol.attr("node_class", SourceNode);
    symbol.field(Field::required("source_node"));
    symbol.field(Field::required("key"));
    symbol.field(Field::required("trace").no_init());
    symbol.field(Field::required("relative_trace").no_init());
    symbol.field(Field::required("parent"));
    symbol.field(Field::with_factory("linked", list_t, list_t).no_init());
    symbol.field(Field::required("kind", str_t).no_init());
    symbol.field(Field::required("initial_trace").no_init());
    symbol.field(Field::required("initial_type").no_init());
    symbol.ns()["__post_init__"] = fast_method0<&symbol_post_init>("__post_init__");
    symbol.ns()["typed_node"] = fast_property<&symbol_typed_node>("typed_node");
    symbol.def("to_dict", &symbol_to_dict);
    symbol.def("trace_changed", &symbol_trace_changed);
    symbol.ns()["link"] = fast_method1<&symbol_link>("link");
    symbol.def("origin", &symbol_origin);
    symbol.def("derive", &symbol_derive, py::arg("node"), py::arg("container"), py::arg("symbol_class"),
               py::arg("name") = py::none());
    symbol.def("make_symbol", &symbol_make_symbol, py::arg("node"), py::arg("parent"), py::arg("kind"));
    symbol.def("is_no_reload", &symbol_is_no_reload);
    symbol.def("has_option", &symbol_has_option, py::arg("option_type"));
    symbol.def("source_lines", &symbol_source_lines, py::arg("lines"));
    symbol.def_property("module", &symbol_module);
    symbol.def_property("fullname", &symbol_fullname);
    symbol.def_property("dotted_name", &symbol_dotted_name);
    symbol.def_property("name", &symbol_name);
    symbol.def("__str__", &symbol_str);
    symbol.def("__repr__", &symbol_repr);
    symbol_protocol(symbol);
    py::object SourceSymbol = symbol.finish();
    t.SourceSymbol = SourceSymbol.ptr();


    auto container = symbol_kind(m, "SourceContainer", py::make_tuple(SourceSymbol), BlockNode);
    container.field(Field::required("kind", str_t));
    container.field(Field::with_factory("children", dict_t, dict_t).no_init());
    typed(container);
    container.ns()["add_child"] = fast_method1<&container_add_child>("add_child");
    container.def("sort_children", &container_sort_children);
    container.def("find", &container_find, py::arg("trace"));
    container.def("iter_symbols", &container_iter_symbols);
    container.def("source_lines", &container_source_lines, py::arg("lines"));
    container.def("to_dict", &container_to_dict);
    py::object SourceContainer = container.finish();
    t.SourceContainer = SourceContainer.ptr();

    py::object SourceCodeSymbol = symbol_kind(m, "SourceCodeSymbol", py::make_tuple(SourceSymbol), py::none()).finish();

    auto scope_sym = symbol_kind(m, "SourceScope", py::make_tuple(SourceContainer, SourceCodeSymbol), ScopeNode);
    typed(scope_sym);
    py::object SourceScope = scope_sym.finish();

    auto variable = symbol_kind(m, "SourceVariable", py::make_tuple(SourceSymbol), VariableNode);
    variable.field(kind_word("Variable"));
    typed(variable);
    t.SourceVariable = variable.finish().ptr();

    auto def_sym = symbol_kind(m, "SourceDefinition", py::make_tuple(SourceScope), DefinitionNode);
    typed(def_sym);
    py::object SourceDefinition = def_sym.finish();

    auto func = symbol_kind(m, "SourceFunction", py::make_tuple(SourceDefinition), FunctionNode);
    func.field(kind_word("Function"));
    typed(func);
    func.def_property("name", &function_name);
    func.def("is_coroutine", &function_is_coroutine);
    py::object SourceFunction = func.finish();

    auto method = symbol_kind(m, "SourceMethod", py::make_tuple(SourceFunction), py::none());
    method.field(kind_word("Method"));
    method.finish();

    auto lam = symbol_kind(m, "SourceLambda", py::make_tuple(SourceCodeSymbol), LambdaNode);
    lam.field(kind_word("Lambda"));
    typed(lam);
    lam.finish();

    auto prop = symbol_kind(m, "SourceProperty", py::make_tuple(SourceFunction), py::none());
    prop.field(Field::required("kind", str_t).no_init());
    prop.field(Field::with_default("accessor", NotImplemented, str_t));
    prop.ns()["__post_init__"] = fast_method0<&property_post_init>("__post_init__");
    prop.finish();

    // Declared in this order: the item, the dictionary's node, the dictionary.
    auto item = symbol_kind(m, "SourceDictionaryItem", py::make_tuple(SourceContainer), py::none());
    item.field(kind_word("DictionaryItem"));
    item.def("__hash__", &dictionary_item_hash);
    item.finish();

    auto dict_node = node_kind(m, "DictionaryNode", BlockNode);
    py::object DictionaryNode = dict_node.finish();

    auto dictionary = symbol_kind(m, "SourceDictionary", py::make_tuple(SourceContainer), DictionaryNode);
    dictionary.field(Field::with_factory("children", dict_t, dict_t).no_init());
    dictionary.field(kind_word("Dictionary"));
    typed(dictionary);
    dictionary.finish();

    for (auto [name, node_class, word] :
         {std::tuple{"SourceImport", ImportNode, "Import"}, std::tuple{"SourceStarImport", StarImportNode, "StarImport"},
          std::tuple{"SourceImported", ImportedNode, "Imported"}}) {
        auto b = symbol_kind(m, name, py::make_tuple(SourceSymbol), node_class);
        b.field(kind_word(word));
        typed(b);
        b.finish();
    }

    auto cls = symbol_kind(m, "SourceClass", py::make_tuple(SourceDefinition), ClassNode);
    cls.field(kind_word("Class"));
    typed(cls);
    cls.finish();
    c.SourceSymbol = SourceSymbol;
    c.SourceContainer = SourceContainer;
    c.SourceCodeSymbol = SourceCodeSymbol;
    c.SourceScope = SourceScope;
    c.SourceDefinition = SourceDefinition;
    c.SourceFunction = SourceFunction;
}

// The aliases under which the collectors and the loader read some fields of SourceModule.
void alias_field(tk::RecordBuilder& b, const char* name, const char* field) {
    py::object f = py::str(field);
    b.ns()[name] = tk::property(py::cpp_function([f](py::object self) { return self.attr(f); }),
                                py::cpp_function([f](py::object self, py::object v) { self.attr(f) = v; }));
}

// The module: ModuleNode and SourceModule (an entry of the analysis cache).
void define_module(py::module_& m, Classes& c) {
    FieldTypes ft;
    auto& [list_t, set_t, dict_t, int_t, str_t] = ft;
    py::object NotImplemented = py::reinterpret_borrow<py::object>(t.NotImplemented);
    py::object ScopeNode = c.ScopeNode, SourceScope = c.SourceScope;

    tk::RecordBuilder module_node(m, "ModuleNode", py::make_tuple(ScopeNode));
    module_node.field(Field::required("end_line", int_t).no_init());
    module_node.ns()["__post_init__"] = fast_method0<&module_node_post_init>("__post_init__");
    module_node.ns()["ast_node"] = fast_property<&node_ast_node>("ast_node");
    module_node.def_property("block_lines", &module_block_lines);
    module_node.def_property("source_text", &module_source_text);
    module_node.def_property("all_lines", &module_block_lines);
    module_node.def_property("body_text", &module_body_text);
    module_node.def_classmethod("create", &module_node_create, py::arg("cls"), py::arg("path"));
    py::object ModuleNode = module_node.finish();
    t.ModuleNode = ModuleNode.ptr();

    py::object CacheEntry = tk::module("tessaly.vexil.cache").attr("CacheEntry");

    tk::RecordBuilder mod(m, "SourceModule", py::make_tuple(CacheEntry, SourceScope));
    mod.options(symbol_opts());
    mod.field(Field::with_default("trace", NotImplemented));
    mod.field(Field::with_default("parent", py::none()));
    mod.field(kind_word("Module"));
    mod.field(Field::with_default("path", NotImplemented));
    mod.field(Field::with_default("registry", NotImplemented));
    mod.field(Field::with_factory("exports", set_t, set_t).no_init());
    mod.field(Field::with_default("all_declared", py::bool_(false), tk::builtin("bool")).no_init());
    mod.field(Field::with_factory("variable_imports", py::cpp_function(&new_variable_imports)).no_init());
    mod.field(Field::with_factory("from_imports", dict_t, dict_t).no_init());
    mod.field(Field::with_factory("option_groups", py::cpp_function(&new_option_groups)).no_init());
    mod.field(Field::with_default("source_text", py::none(),
                                  tk::module("dataclasses").attr("InitVar")[str_t]));
    mod.ns()["__post_init__"] = tk::method("__post_init__", &module_post_init, py::arg("source_text") = py::none());
    typed(mod);
    mod.def("base_package", &module_base_package, py::arg("level"));
    mod.def("is_no_reload_at", &module_is_no_reload_at, py::arg("node"));
    mod.def_property("name", &module_name);
    mod.def("__getstate__", &module_getstate);
    mod.def("__str__", &symbol_str);
    mod.def("__repr__", &symbol_repr);
    symbol_protocol(mod);
    // The collectors and the loader read some of these fields under other names.
    alias_field(mod, "exported_symbols", "exports");
    alias_field(mod, "initial_symbols", "exports");
    alias_field(mod, "has_all", "all_declared");
    alias_field(mod, "variable_importers", "variable_imports");
    alias_field(mod, "star_import_sources", "from_imports");
    mod.def("relative_package", &module_base_package, py::arg("level"));
    t.SourceModule = mod.finish().ptr();
    c.CacheEntry = CacheEntry;
    c.SourceModule = py::reinterpret_borrow<py::object>(t.SourceModule);
}

// Compiled code kept between runs (CachedCode), and the typed caches and lookups of both entries.
void define_cache_entries(py::module_& m, Classes& c) {
    py::object CacheEntry = c.CacheEntry;
    tk::RecordBuilder cached(m, "CachedCode", py::make_tuple(CacheEntry));
    cached.field(Field::required("code_bytes", tk::builtin("bytes")).no_init());
    cached.def_classmethod("from_code", &cached_from_code, py::arg("cls"), py::arg("path"), py::arg("code"),
                           py::arg("source_text") = py::none());
    cached.def("code", &cached_code);
    py::object CachedCode = cached.finish();
    t.CachedCode = CachedCode.ptr();

    py::module_ cache = tk::module("tessaly.vexil.cache");
    py::object FileCache = cache.attr("FileCache"), CacheStore = cache.attr("CacheStore");
    py::object SourceModule = py::reinterpret_borrow<py::object>(t.SourceModule);
    for (auto [name, base, entry] :
         {std::tuple{"SourceModuleCache", FileCache, SourceModule}, std::tuple{"SourceModuleLookup", CacheStore, SourceModule},
          std::tuple{"CachedCodeCache", FileCache, CachedCode}, std::tuple{"CachedCodeLookup", CacheStore, CachedCode}}) {
        tk::RecordBuilder store(m, name, py::make_tuple(base[entry]));
        store.finish();
    }
}

}  // namespace

TESSALY_MODULE(source_analysis_source_symbols) {
    tk::make_logger_now(m);
    init_names();
    t.module = m;
    t.NotImplemented = tk::builtin("NotImplemented").release();
    py::module_ ast = tk::module("ast");
    t.ast_AsyncFunctionDef = py::object(ast.attr("AsyncFunctionDef")).release();
    t.ast_Lambda = py::object(ast.attr("Lambda")).release();

    Classes classes;
    define_nodes(m, classes);
    define_symbols(m, classes);
    define_module(m, classes);
    define_cache_entries(m, classes);

    // The classes t points to are kept for the process.
    for (py::handle h : {t.SourceNode, t.BlockNode, t.ScopeNode, t.ModuleNode, t.SourceSymbol, t.SourceContainer,
                         t.SourceModule, t.SourceVariable, t.CachedCode})
        h.inc_ref();

    py::list all;
    for (const char* name :
         {"SourceSymbol", "SourceContainer", "SourceCodeSymbol", "SourceScope", "SourceVariable", "SourceDefinition",
          "SourceFunction", "SourceMethod", "SourceLambda", "SourceProperty", "SourceDictionaryItem",
          "SourceDictionary", "SourceImport", "SourceStarImport", "SourceImported", "SourceClass", "SourceModule",
          "ScopeNode", "ModuleNode", "SourceModuleCache"})
        all.append(name);
    m.attr("__all__") = all;
}
