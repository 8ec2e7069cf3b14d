// Structural comparison of two syntax trees (ast_equal) and their hashable, position-free tuple
// form (ast_to_dict).
//
// Positions (col_offset, end_col_offset, and lineno/end_lineno unless kept), `ctx` and the
// `parent` link are left out. Leaf values are told apart by type as well as by value: the
// interpreter holds 1 == 1.0 == True, but a constant changed from one to another is a change of
// the program.
#include "fast/utils/ast_utils_parts.h"

#include <utility>
#include <vector>

namespace py = pybind11;

namespace ast_utils {

namespace {

inline py::object steal(PyObject* o) { return py::reinterpret_steal<py::object>(o); }
inline py::object borrow(PyObject* o) { return py::reinterpret_borrow<py::object>(o); }

bool is_dropped(PyObject* name, bool keep_lines) {
    if (name == N.col_offset || name == N.end_col_offset || name == N.ctx || name == N.parent) return true;
    if (!keep_lines && (name == N.lineno || name == N.end_lineno)) return true;
    if (PyUnicode_CHECK_INTERNED(name)) return false;  // interned names compare by identity
    for (const char* s : {"col_offset", "end_col_offset", "ctx", "parent"})
        if (_PyUnicode_EqualToASCIIString(name, s)) return true;
    if (!keep_lines && (_PyUnicode_EqualToASCIIString(name, "lineno") || _PyUnicode_EqualToASCIIString(name, "end_lineno")))
        return true;
    return false;
}

// The typed form of a leaf value: texts, integers, bytes, None and Ellipsis as they are; tuples
// and frozen sets as their type name and their typed items; any other value as the pair of its
// type name and the value. Null on error.
py::object typed_leaf(PyObject* v) {
    if (v == Py_None || v == Py_Ellipsis || PyUnicode_CheckExact(v) || PyLong_CheckExact(v) || PyBytes_CheckExact(v))
        return borrow(v);
    if (PyTuple_CheckExact(v) || PyFrozenSet_CheckExact(v)) {
        if (Py_EnterRecursiveCall(" while converting a constant")) return py::object();
        py::object items = steal(PyList_New(0));
        py::object iter = items ? steal(PyObject_GetIter(v)) : py::object();
        bool ok = bool(iter);
        while (ok) {
            py::object item = steal(PyIter_Next(iter.ptr()));
            if (!item) break;
            py::object typed = typed_leaf(item.ptr());
            ok = typed && PyList_Append(items.ptr(), typed.ptr()) == 0;
        }
        Py_LeaveRecursiveCall();
        if (!ok || PyErr_Occurred()) return py::object();
        py::object payload = steal(PyTuple_CheckExact(v) ? PyList_AsTuple(items.ptr()) : PyFrozenSet_New(items.ptr()));
        if (!payload) return payload;
        return steal(PyTuple_Pack(2, PyTuple_CheckExact(v) ? N.tuple : N.frozenset, payload.ptr()));
    }
    py::object name = steal(type_name(Py_TYPE(v)));
    if (!name) return name;
    return steal(PyTuple_Pack(2, name.ptr(), v));
}

// 1 when two leaf values (not nodes) are the same value of the same type, 0 when not, -1 on error.
int leaf_equal(PyObject* a, PyObject* b) {
    if (a == b) return 1;
    if (Py_TYPE(a) != Py_TYPE(b)) return 0;
    if (PyTuple_CheckExact(a) || PyFrozenSet_CheckExact(a)) {
        py::object ta = typed_leaf(a);
        if (!ta) return -1;
        py::object tb = typed_leaf(b);
        if (!tb) return -1;
        return PyObject_RichCompareBool(ta.ptr(), tb.ptr(), Py_EQ);
    }
    int ne = PyObject_RichCompareBool(a, b, Py_NE);
    return ne < 0 ? -1 : !ne;
}

// The declared fields of a node that the comparison looks at, in `_fields` order.
using FieldList = std::vector<std::pair<py::object, py::object>>;

int compared_fields(PyObject* node, FieldList& out) {
    py::object fields = tk::nodes::fields_of(node);
    if (!fields) return -1;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(fields.ptr()); ++i) {
        PyObject* name = PyTuple_GET_ITEM(fields.ptr(), i);
        if (!PyUnicode_Check(name)) {
            PyErr_Format(PyExc_TypeError, "attribute name must be string, not '%s'", _PyType_Name(Py_TYPE(name)));
            return -1;
        }
        if (is_dropped(name, false)) continue;
        PyObject* value = nullptr;
        int got = _PyObject_LookupAttr(node, name, &value);
        if (got < 0) return -1;
        if (!got) continue;
        out.emplace_back(borrow(name), steal(value));
    }
    return 0;
}

// The value of field `name` in `fields`: at the same index first, else searched; null when the
// list has no such field (error set only on failure).
PyObject* matching_field(const FieldList& fields, std::size_t i, PyObject* name) {
    if (fields[i].first.ptr() == name) return fields[i].second.ptr();
    for (const auto& p : fields) {
        int same = PyUnicode_Compare(p.first.ptr(), name);
        if (same == -1 && PyErr_Occurred()) return nullptr;
        if (same == 0) return p.second.ptr();
    }
    return nullptr;
}

int lists_equal(PyObject* va, PyObject* vb) {
    if (!PyList_Check(vb) || PyList_GET_SIZE(va) != PyList_GET_SIZE(vb)) return 0;
    for (Py_ssize_t j = 0; j < PyList_GET_SIZE(va); ++j) {
        if (j >= PyList_GET_SIZE(vb)) return 0;  // shortened by a property meanwhile
        py::object x = borrow(PyList_GET_ITEM(va, j));
        py::object y = borrow(PyList_GET_ITEM(vb, j));
        int eq = is_node(x.ptr()) ? ast_equal(x.ptr(), y.ptr()) : leaf_equal(x.ptr(), y.ptr());
        if (eq != 1) return eq;
    }
    return 1;
}

int nodes_equal(PyObject* a, PyObject* b) {
    if (!is_node(a) || !is_node(b)) {
        PyErr_SetNone(PyExc_AssertionError);
        return -1;
    }
    FieldList fa, fb;
    if (compared_fields(a, fa) < 0 || compared_fields(b, fb) < 0) return -1;
    if (fa.size() != fb.size()) return 0;
    for (std::size_t i = 0; i < fa.size(); ++i) {
        PyObject* va = fa[i].second.ptr();
        PyObject* vb = matching_field(fb, i, fa[i].first.ptr());
        if (!vb) return PyErr_Occurred() ? -1 : 0;
        int eq;
        if (PyList_Check(va))
            eq = lists_equal(va, vb);
        else if (is_node(va))
            eq = ast_equal(va, vb);
        else
            eq = leaf_equal(va, vb);
        if (eq != 1) return eq;
    }
    return 1;
}

int compare_values(PyObject* a, PyObject* b) {
    // Sets of nodes compare as lists, in iteration order.
    py::object la, lb;
    if (PySet_Check(a)) {
        la = steal(PySequence_List(a));
        if (!la) return -1;
        a = la.ptr();
    }
    if (PySet_Check(b)) {
        lb = steal(PySequence_List(b));
        if (!lb) return -1;
        b = lb.ptr();
    }
    if (Py_TYPE(a) != Py_TYPE(b)) return 0;
    if (!PyList_Check(a)) return nodes_equal(a, b);
    if (PyList_GET_SIZE(a) != PyList_GET_SIZE(b)) return 0;
    for (Py_ssize_t j = 0; j < PyList_GET_SIZE(a); ++j) {
        if (j >= PyList_GET_SIZE(b)) return 0;
        py::object x = borrow(PyList_GET_ITEM(a, j));
        py::object y = borrow(PyList_GET_ITEM(b, j));
        int r = ast_equal(x.ptr(), y.ptr());
        if (r != 1) return r;
    }
    return 1;
}

py::object node_to_tuple(PyObject* node, bool keep_lines) {
    py::object dict = steal(PyObject_GenericGetDict(node, nullptr));
    if (!dict) return dict;
    if (!PyDict_Check(dict.ptr())) {
        expected("dict", dict.ptr());
        return py::object();
    }
    // A copy: converting a value may run code (a property) that changes the node.
    py::object snapshot = steal(PyDict_Copy(dict.ptr()));
    if (!snapshot) return snapshot;
    PyObject* out_raw = PyTuple_New(PyDict_GET_SIZE(snapshot.ptr()) + 1);
    if (!out_raw) return py::object();
    py::object out = steal(out_raw);
    Py_ssize_t pos = 0, n = 0;
    PyObject *key, *value;  // borrowed from the snapshot
    while (PyDict_Next(snapshot.ptr(), &pos, &key, &value)) {
        if (!PyUnicode_Check(key)) {
            expected("str", key);
            return py::object();
        }
        if (is_dropped(key, keep_lines)) continue;
        PyObject* item = to_tuple(value, keep_lines, true);
        if (!item) return py::object();
        PyTuple_SET_ITEM(out.ptr(), n++, item);  // the tuple takes the reference
    }
    PyObject* name = type_name(Py_TYPE(node));
    if (!name) return py::object();
    PyTuple_SET_ITEM(out.ptr(), n++, name);
    // Resizing may move the tuple: it takes the one reference and gives back the new one.
    PyObject* resized = out.release().ptr();
    if (_PyTuple_Resize(&resized, n) < 0) return py::object();
    return steal(resized);
}

py::object list_to_tuple(PyObject* v, bool keep_lines) {
    PyObject* raw = PyTuple_New(PyList_GET_SIZE(v));
    if (!raw) return py::object();
    py::object r = steal(raw);
    for (Py_ssize_t j = 0; j < PyList_GET_SIZE(v) && j < PyTuple_GET_SIZE(r.ptr()); ++j) {
        py::object item = borrow(PyList_GET_ITEM(v, j));
        PyObject* t = to_tuple(item.ptr(), keep_lines, true);
        if (!t) return py::object();
        PyTuple_SET_ITEM(r.ptr(), j, t);
    }
    // A list shortened while it was converted (by a property of one of its nodes).
    if (PyTuple_GET_SIZE(r.ptr()) > PyList_GET_SIZE(v)) {
        PyObject* resized = r.release().ptr();
        if (_PyTuple_Resize(&resized, PyList_GET_SIZE(v)) < 0) return py::object();
        return steal(resized);
    }
    return r;
}

}  // namespace

PyObject* type_name(PyTypeObject* t) {
    if (t->tp_flags & Py_TPFLAGS_HEAPTYPE)
        return borrow(reinterpret_cast<PyHeapTypeObject*>(t)->ht_name).release().ptr();
    return PyType_GetName(t);
}

int ast_equal(PyObject* a, PyObject* b) {
    if (Py_EnterRecursiveCall(" while comparing syntax trees")) return -1;
    int r = compare_values(a, b);
    Py_LeaveRecursiveCall();
    return r;
}

PyObject* to_tuple(PyObject* v, bool keep_lines, bool nested) {
    if (Py_EnterRecursiveCall(" while converting a syntax tree")) return nullptr;
    py::object r;
    if (is_node(v))
        r = node_to_tuple(v, keep_lines);
    else if (PyList_Check(v))
        r = list_to_tuple(v, keep_lines);
    else if (nested)
        r = typed_leaf(v);
    else
        r = borrow(v);
    Py_LeaveRecursiveCall();
    return r.release().ptr();
}

}  // namespace ast_utils
