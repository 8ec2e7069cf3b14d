// Reading a changed file against the model it replaces.
//
// A reload reads a file of which usually one statement changed. A top-level statement that
// stands on unchanged lines before the edit, or after it while no line was added or removed,
// parses to the very tree it parsed to before: its tokens are the same and it starts a logical
// line at the first column, where the tokenizer holds no state from the text before it. Such
// statements keep the previous tree's own nodes, already rewritten by the transformers (nothing
// changes a model's nodes after its load, so both models can hold them); only the lines between
// are parsed, behind as many empty lines as come before them, so that their nodes carry their
// lines in the file (a line's columns are its own).
//
// The part parsed anew starts at the last statement that begins on a line of the common
// beginning (an edit after it may give it an `else:` or a decorator's definition), moved back
// over statements sharing its first line (`a = 1; b = 2`). It ends before the first later
// statement that begins on its own line of the common end, when the line count is the same;
// else at the end of the file. When the part parses on its own it closed every bracket, string
// and block it opened, so the kept statement after it starts where a whole parse starts it.
//
// The text must also be read as the whole parse reads it: the lines list and the tokenizer count
// lines alike (no line break but "\n", "\r\n" and "\r"), no `from __future__ import
// barry_as_FLUFL` changes the grammar of the part, no option comment or region (a marker
// statement by now) is in the text (the option walk reads the tree's nodes, which must then be
// the untransformed ones), and no statement that names typing's NamedTuple is added or removed
// (the super-cell transformer reads those names from the whole module). The previous tree must
// carry the mark of the plain transformation (module_processor.cpp sets it): the kept statements
// are then rewritten as a whole parse's transformation would rewrite them. The symbol walk then
// reads them transformed, where a whole parse's walk reads them before: what the transformers
// add (a never-run block in each method, the tracking block at the end of __init__) holds no
// statement that walk makes a symbol of, and changes no position of the definitions it records.
#include "fast/module_processor_parts.h"

#include "common/py.h"
#include "common/toolkit.h"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace module_processor {
namespace {

constexpr const char* kMark = "__qz_plain_transform__";

py::object lookup(py::handle obj, py::handle name) {
    PyObject* found = nullptr;
    if (_PyObject_LookupAttr(obj.ptr(), name.ptr(), &found) < 0) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(found);
}

// A positive line attribute of a node.
bool line_of(py::handle node, py::handle name, long& out) {
    py::object v = lookup(node, name);
    if (!v || !PyLong_Check(v.ptr())) return false;
    out = PyLong_AsLong(v.ptr());
    if (out == -1 && PyErr_Occurred()) throw py::error_already_set();
    return out >= 1;
}

// A top-level statement's first line (its first decorator's for a definition) and last line.
bool statement_span(py::handle stmt, long& first, long& last) {
    static py::handle lineno = tk::intern("lineno"), end_lineno = tk::intern("end_lineno"),
                      decorators = tk::intern("decorator_list");
    if (!line_of(stmt, lineno, first) || !line_of(stmt, end_lineno, last)) return false;
    py::object list = lookup(stmt, decorators);
    if (!list || !PyList_Check(list.ptr())) return true;
    for (py::handle decorator : py::reinterpret_borrow<py::list>(list)) {
        long line = 0;
        if (!line_of(decorator, lineno, line)) return false;
        first = std::min(first, line);
    }
    return true;
}

bool same_line(PyObject* a, PyObject* b) {
    if (a == b) return true;
    int eq = PyObject_RichCompareBool(a, b, Py_EQ);
    if (eq < 0) throw py::error_already_set();
    return eq == 1;
}

bool contains(py::handle text, const char* needle) {
    Py_ssize_t at = PyUnicode_Find(text.ptr(), py::str(needle).ptr(), 0, PY_SSIZE_T_MAX, 1);
    if (at == -2) throw py::error_already_set();
    return at >= 0;
}

// Whether the statement is a `from typing import ...` (or typing_extensions) naming NamedTuple.
bool names_named_tuple(py::handle stmt) {
    py::handle import_from = tk::made_once([] { return py::object(tk::module("ast").attr("ImportFrom")); });
    if (Py_TYPE(stmt.ptr()) != reinterpret_cast<PyTypeObject*>(import_from.ptr())) return false;
    py::object source = stmt.attr("module");
    if (source.is_none()) return false;
    std::string from = py::str(source);
    if (from != "typing" && from != "typing_extensions") return false;
    for (py::handle alias : stmt.attr("names"))
        if (py::str(alias.attr("name")).equal(py::str("NamedTuple"))) return true;
    return false;
}

bool is_marked(py::handle tree) {
    PyObject* dict = PyObject_GenericGetDict(tree.ptr(), nullptr);
    if (!dict) {
        PyErr_Clear();
        return false;
    }
    py::object held = py::reinterpret_steal<py::object>(dict);
    return PyDict_GetItemString(dict, kMark) == Py_True;
}

}  // namespace

// Whether the text splits into lines at "\n", "\r\n" and "\r" only (str.splitlines also breaks
// at form feeds, file and group separators and the Unicode line breaks, the tokenizer does not),
// and starts with no byte-order mark; nor holds a null character.
bool plain_line_breaks(py::handle text) {
    PyObject* s = text.ptr();
    const int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    if (n > 0 && PyUnicode_READ(kind, data, 0) == 0xFEFF) return false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c >= 0x20 && c < 0x85) continue;
        if (c == 0) return false;  // the whole parse refuses the text
        if (c == 0x0B || c == 0x0C || (c >= 0x1C && c <= 0x1E) || c == 0x85 || c == 0x2028 || c == 0x2029) return false;
    }
    return true;
}

void mark_plain_transform(py::handle tree) {
    py::handle module_type = tk::made_once([] { return py::object(tk::module("ast").attr("Module")); });
    if (Py_TYPE(tree.ptr()) != reinterpret_cast<PyTypeObject*>(module_type.ptr())) return;
    tk::set_attr(tree, tk::intern(kMark), Py_True);
}

std::optional<Reread> parse_on_previous(py::handle previous, py::handle text, py::handle lines, py::handle path) {
    py::handle module_type = tk::made_once([] { return py::object(tk::module("ast").attr("Module")); });
    py::handle word = tk::made_once([] { return py::object(tk::module("tessaly.vexil.constants").attr("PRODUCT_NAME")); });
    py::object old_tree = lookup(previous, tk::intern("node"));
    py::object old_lines = lookup(previous, tk::intern("lines"));
    if (!old_tree || Py_TYPE(old_tree.ptr()) != reinterpret_cast<PyTypeObject*>(module_type.ptr()) || !is_marked(old_tree))
        return std::nullopt;
    if (!old_lines || !PyList_Check(old_lines.ptr()) || !PyUnicode_Check(text.ptr()) || !PyList_Check(lines.ptr()))
        return std::nullopt;
    if (PyUnicode_Find(text.ptr(), word.ptr(), 0, PY_SSIZE_T_MAX, 1) != -1 || contains(text, "__qz_option_group_") ||
        contains(text, "barry_as_FLUFL") ||
        !plain_line_breaks(text))
        return std::nullopt;
    // The previous lines' numbering must be the tokenizer's too.
    if (!plain_line_breaks(py::str("").attr("join")(old_lines))) return std::nullopt;
    py::object body_obj = tk::get_attr(old_tree, tk::intern("body"));
    if (!PyList_Check(body_obj.ptr())) return std::nullopt;
    py::list body = py::reinterpret_borrow<py::list>(body_obj);
    const Py_ssize_t old_count = PyList_GET_SIZE(old_lines.ptr()), new_count = PyList_GET_SIZE(lines.ptr());
    const Py_ssize_t statements = PyList_GET_SIZE(body.ptr());
    if (old_count == 0 || new_count == 0 || statements == 0) return std::nullopt;
    std::vector<long> first(statements), last(statements);
    for (Py_ssize_t i = 0; i < statements; ++i) {
        if (!statement_span(PyList_GET_ITEM(body.ptr(), i), first[i], last[i])) return std::nullopt;
        if (last[i] > old_count || last[i] < first[i] || (i > 0 && first[i] < last[i - 1])) return std::nullopt;
    }
    // The common beginning and end, in lines.
    const Py_ssize_t common = std::min(old_count, new_count);
    Py_ssize_t prefix = 0, suffix = 0;
    while (prefix < common && same_line(PyList_GET_ITEM(old_lines.ptr(), prefix), PyList_GET_ITEM(lines.ptr(), prefix))) ++prefix;
    while (suffix < common - prefix &&
           same_line(PyList_GET_ITEM(old_lines.ptr(), old_count - 1 - suffix), PyList_GET_ITEM(lines.ptr(), new_count - 1 - suffix)))
        ++suffix;
    // The first statement parsed anew.
    Py_ssize_t start = 0;
    for (Py_ssize_t i = 0; i < statements && first[i] <= prefix; ++i) start = i;
    while (start > 0 && first[start] <= last[start - 1]) --start;
    const long part_first = start == 0 ? 1 : first[start];
    // The first statement kept after the part.
    Py_ssize_t end = statements;
    long part_last = static_cast<long>(new_count);
    if (old_count == new_count) {
        for (Py_ssize_t i = start + 1; i < statements; ++i) {
            if (first[i] > old_count - suffix && first[i] > last[i - 1]) {
                end = i;
                part_last = first[i] - 1;
                break;
            }
        }
    }
    for (Py_ssize_t i = start; i < end; ++i)
        if (names_named_tuple(PyList_GET_ITEM(body.ptr(), i))) return std::nullopt;
    py::list part_lines = py::reinterpret_steal<py::list>(PyList_GetSlice(lines.ptr(), part_first - 1, part_last));
    if (!part_lines) throw py::error_already_set();
    py::str part_text = py::str(std::string(static_cast<size_t>(part_first - 1), '\n')) + py::str("").attr("join")(part_lines);
    py::object part;
    try {
        part = tk::module("tessaly.vexil.utils.ast_utils").attr("parse_source")(part_text, py::str(path));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return std::nullopt;
    }
    Reread out;
    py::list joined;
    for (Py_ssize_t i = 0; i < start; ++i) joined.append(body[i]);
    for (py::handle stmt : part.attr("body")) {
        if (names_named_tuple(stmt)) return std::nullopt;
        joined.append(stmt);
        out.fresh.append(stmt);
    }
    for (Py_ssize_t i = end; i < statements; ++i) joined.append(body[i]);
    out.tree = py::reinterpret_borrow<py::object>(module_type)(py::arg("body") = joined, py::arg("type_ignores") = py::list());
    return out;
}

// The transformers see the kept `from ... import` statements beside the fresh ones, as a walk of
// the whole module would (the super-cell transformer reads typing's names from them); they change
// nothing of such a statement.
py::object transform_fresh(py::object self, const Reread& reread) {
    py::handle module_type = tk::made_once([] { return py::object(tk::module("ast").attr("Module")); });
    py::handle import_from = tk::made_once([] { return py::object(tk::module("ast").attr("ImportFrom")); });
    py::list body = tk::get_attr(reread.tree, tk::intern("body"));
    std::set<PyObject*> fresh;
    for (py::handle stmt : reread.fresh) fresh.insert(stmt.ptr());
    py::list staged;
    Py_ssize_t imports = 0;
    for (py::handle stmt : body)
        if (!fresh.count(stmt.ptr()) && Py_TYPE(stmt.ptr()) == reinterpret_cast<PyTypeObject*>(import_from.ptr())) {
            staged.append(stmt);
            ++imports;
        }
    for (py::handle stmt : reread.fresh) staged.append(stmt);
    py::object part = py::reinterpret_borrow<py::object>(module_type)(py::arg("body") = staged, py::arg("type_ignores") = py::list());
    part = self.attr("transform")(part);
    py::list done = tk::get_attr(part, tk::intern("body"));
    py::list joined;
    bool placed = false;
    for (py::handle stmt : body) {
        if (!fresh.count(stmt.ptr())) {
            joined.append(stmt);
            continue;
        }
        if (placed) continue;
        placed = true;
        for (Py_ssize_t i = imports; i < PyList_GET_SIZE(done.ptr()); ++i) joined.append(done[i]);
    }
    tk::set_attr(reread.tree, tk::intern("body"), joined);
    return reread.tree;
}

}  // namespace module_processor
