// Reading the fields of syntax-tree nodes (ast.AST instances) fast, for both libraries.
//
// A node's fields are the names of its class's `_fields` tuple. The per-class facts a walk needs
// (that tuple, whether a plain read of the node's dictionary gives what attribute lookup would,
// the class attributes standing in for missing fields, the walkers' "visit_<name>" text) are kept
// in one cache, with one rule: an entry is valid while the class's version tag is the one it was
// made under. The interpreter changes the tag on any assignment to an attribute of the class or
// of a base, so a class that is patched is read anew.
//
// State and lifetime: the cache and the names below are immortal (made once per library by
// init_node_fields, from a module body, and never released). The cache has a fixed number of
// slots, indexed by the class's address; an entry holds strong references to its class and
// values until another class takes its slot. So at most kSlots classes are kept alive by it.
//
// Errors follow the C API: functions return -1 or null with a Python error set. Every new
// reference is owned by a py::object.
#pragma once

#include <pybind11/pybind11.h>

#include "common/py.h"

#include <cstdint>
#include <utility>

namespace tk::nodes {
namespace py = pybind11;

// One class's cached facts.
struct TypeEntry {
    py::object type;     // the class (strong reference, so the address cannot be reused)
    unsigned int version = 0;  // the version tag `fields` and `defaults` were read under
    py::object fields;   // the class's `_fields` tuple, when it is the class's own attribute
    // For the plain read: one entry per field, the class attribute or the `missing` marker; unset
    // when some field's class attribute is a descriptor (then attribute lookup must be used).
    py::object defaults;
    py::object name;     // the class's __name__ object that `method` was made from
    py::object method;   // "visit_" + name, interned
};

struct NodeFieldState {
    static constexpr std::size_t kSlots = 1024;
    PyTypeObject* ast = nullptr;  // ast.AST
    PyObject* fields_name = nullptr;  // "_fields", interned
    PyObject* missing = nullptr;      // marks a field without a class attribute
    TypeEntry* slots = nullptr;
};

// Immortal, one per library (an inline variable: the library's one definition).
inline NodeFieldState g_node_fields;

// Sets the state up; does nothing the second time. Needs the interpreter lock; throws on error.
inline void init_node_fields() {
    NodeFieldState& s = g_node_fields;
    if (s.slots) return;
    PyObject* name = PyUnicode_InternFromString("_fields");
    if (!name) throw py::error_already_set();
    PyObject* missing = PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
    if (!missing) throw py::error_already_set();
    py::object ast_type = tk::module("ast").attr("AST");
    s.fields_name = name;
    s.missing = missing;
    s.ast = reinterpret_cast<PyTypeObject*>(ast_type.release().ptr());
    s.slots = new TypeEntry[NodeFieldState::kSlots];
}

inline bool is_node(PyObject* o) { return PyObject_TypeCheck(o, g_node_fields.ast); }

// "%s object expected; got %s" for a value of the wrong type; returns null.
inline PyObject* expected(const char* what, PyObject* got) {
    PyErr_Format(PyExc_TypeError, "%s object expected; got %s", what, _PyType_Name(Py_TYPE(got)));
    return nullptr;
}

// The entry of a class, emptied when it held another class.
inline TypeEntry& entry_for(PyTypeObject* t) {
    std::size_t idx = (reinterpret_cast<std::uintptr_t>(t) >> 4) & (NodeFieldState::kSlots - 1);
    TypeEntry& e = g_node_fields.slots[idx];
    if (e.type.ptr() != reinterpret_cast<PyObject*>(t)) {
        // Releasing the old entry may run code (a class's last reference) that takes the slot
        // for yet another class; the old values are released only after the slot is set.
        TypeEntry old = std::move(e);
        e = TypeEntry{};
        e.type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(t));
        old = TypeEntry{};
        if (e.type.ptr() != reinterpret_cast<PyObject*>(t)) return entry_for(t);
    }
    return e;
}

inline bool version_valid(PyTypeObject* t) { return (t->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) != 0; }

// How the fields of one node are read: the tuple of names and, when the class allows it, the
// node's dictionary with the class attributes standing in for what it lacks.
struct FieldPlan {
    py::object fields;    // the names
    py::object defaults;  // set for the plain read
    py::object dict;      // the node's dictionary, for the plain read
};

// A plain dictionary read gives what attribute lookup would when the class attribute of the
// name is absent or no descriptor.
inline bool plain_default(PyObject* attr) {
    return !attr || (!Py_TYPE(attr)->tp_descr_get && !Py_TYPE(attr)->tp_descr_set);
}

// Records the class's `_fields` (and the plain-read defaults, when every field allows it) in
// its entry, if the version tag has not moved meanwhile.
inline int remember_fields(PyTypeObject* t, PyObject* fields) {
    unsigned int version = t->tp_version_tag;
    bool plain = t->tp_getattro == PyObject_GenericGetAttr;
    py::object defaults;
    if (plain) {
        defaults = py::reinterpret_steal<py::object>(PyTuple_New(PyTuple_GET_SIZE(fields)));
        if (!defaults) return -1;
    }
    for (Py_ssize_t i = 0; plain && i < PyTuple_GET_SIZE(fields); ++i) {
        PyObject* name = PyTuple_GET_ITEM(fields, i);
        PyObject* attr = PyUnicode_CheckExact(name) ? _PyType_Lookup(t, name) : nullptr;  // borrowed
        plain = PyUnicode_CheckExact(name) && plain_default(attr);
        if (!attr) attr = g_node_fields.missing;
        Py_INCREF(attr);
        PyTuple_SET_ITEM(defaults.ptr(), i, attr);
    }
    if (!plain) defaults = py::object();
    if (t->tp_version_tag != version || !version_valid(t)) return 0;
    TypeEntry& e = entry_for(t);
    e.fields = py::reinterpret_borrow<py::object>(fields);
    e.version = version;
    e.defaults = std::move(defaults);
    return 0;
}

// The node's `_fields` tuple (AttributeError when the node has none; TypeError when it is not a
// tuple) and how to read the fields.
inline int fields_plan(PyObject* node, FieldPlan& plan) {
    PyTypeObject* t = Py_TYPE(node);
    PyObject** dictptr = _PyObject_GetDictPtr(node);
    PyObject* dict = dictptr ? *dictptr : nullptr;  // borrowed
    bool own = false;  // the node has a `_fields` of its own, which no cache describes
    if (dict) {
        if (PyDict_GetItemWithError(dict, g_node_fields.fields_name))
            own = true;
        else if (PyErr_Occurred())
            return -1;
    }
    if (!own) {
        TypeEntry& e = entry_for(t);
        if (e.fields && version_valid(t) && t->tp_version_tag == e.version) {
            plan.fields = e.fields;
            if (e.defaults && dict && PyDict_CheckExact(dict)) {
                plan.defaults = e.defaults;
                plan.dict = py::reinterpret_borrow<py::object>(dict);
            }
            return 0;
        }
    }
    py::object f = py::reinterpret_steal<py::object>(PyObject_GetAttr(node, g_node_fields.fields_name));
    if (!f) return -1;
    if (!PyTuple_Check(f.ptr())) {
        expected("tuple", f.ptr());
        return -1;
    }
    plan.fields = f;
    if (!own && version_valid(t) && _PyType_Lookup(t, g_node_fields.fields_name) == f.ptr())
        return remember_fields(t, f.ptr());
    return 0;
}

// The node's `_fields` tuple, or null.
inline py::object fields_of(PyObject* node) {
    FieldPlan plan;
    if (fields_plan(node, plan) < 0) return py::object();
    return std::move(plan.fields);
}

// Reads one field: 1 with the value, 0 when the node lacks it, -1 on error.
inline int read_field(PyObject* node, PyObject* name, py::object& value) {
    if (!PyUnicode_Check(name)) {
        expected("str", name);
        return -1;
    }
    PyObject* v = nullptr;
    int got = _PyObject_LookupAttr(node, name, &v);
    value = py::reinterpret_steal<py::object>(v);
    return got;
}

// Reads field i of a plan, as read_field does.
inline int read_planned(PyObject* node, const FieldPlan& plan, Py_ssize_t i, py::object& value) {
    PyObject* name = PyTuple_GET_ITEM(plan.fields.ptr(), i);
    if (plan.defaults) {
        PyObject* v = PyDict_GetItemWithError(plan.dict.ptr(), name);  // borrowed
        if (!v) {
            if (PyErr_Occurred()) return -1;
            v = PyTuple_GET_ITEM(plan.defaults.ptr(), i);
            if (v == g_node_fields.missing) return 0;
        }
        value = py::reinterpret_borrow<py::object>(v);
        return 1;
    }
    return read_field(node, name, value);
}

// A copy of a parsed syntax tree as copy.deepcopy makes it: every node and list made anew, each
// node with a copy of its dictionary (its fields and positions); any other value (a name, a
// number, a text: in a parsed tree all of them immutable, which deepcopy gives back as they
// are) shared. A new reference, or null.
inline PyObject* copy_tree(PyObject* value) {
    if (PyList_Check(value)) {
        Py_ssize_t size = PyList_GET_SIZE(value);
        py::object out = py::reinterpret_steal<py::object>(PyList_New(size));
        if (!out) return nullptr;
        for (Py_ssize_t i = 0; i < size; ++i) {
            PyObject* item = copy_tree(PyList_GET_ITEM(value, i));
            if (!item) return nullptr;
            PyList_SET_ITEM(out.ptr(), i, item);
        }
        return out.release().ptr();
    }
    if (!is_node(value)) return Py_NewRef(value);
    if (Py_EnterRecursiveCall(" while copying a syntax tree")) return nullptr;
    struct Leave {
        ~Leave() { Py_LeaveRecursiveCall(); }
    } leave;
    // The node classes' __init__ does nothing without arguments: the copy is only made.
    PyTypeObject* type = Py_TYPE(value);
    py::object no_args = py::reinterpret_steal<py::object>(PyTuple_New(0));
    if (!no_args) return nullptr;
    py::object fresh = py::reinterpret_steal<py::object>(type->tp_new(type, no_args.ptr(), nullptr));
    if (!fresh) return nullptr;
    PyObject** from = _PyObject_GetDictPtr(value);
    if (!from || !*from) return fresh.release().ptr();
    PyObject** to = _PyObject_GetDictPtr(fresh.ptr());
    if (!to) {
        PyErr_SetString(PyExc_TypeError, "a syntax-tree node without a dictionary");
        return nullptr;
    }
    py::object dict = py::reinterpret_steal<py::object>(PyDict_Copy(*from));
    if (!dict) return nullptr;
    Py_ssize_t pos = 0;
    PyObject *name, *item;
    while (PyDict_Next(*from, &pos, &name, &item)) {
        if (!PyList_Check(item) && !is_node(item)) continue;
        py::object copy = py::reinterpret_steal<py::object>(copy_tree(item));
        if (!copy || PyDict_SetItem(dict.ptr(), name, copy.ptr()) < 0) return nullptr;
    }
    Py_XSETREF(*to, dict.release().ptr());
    return fresh.release().ptr();
}

}  // namespace tk::nodes
