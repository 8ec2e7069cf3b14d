// The walks of FastNodeVisitor, FastNodeTransformer and LineNumberSetter.
//
// A walk builds the "visit_" name of a node class once (kept in the node-field cache, rebuilt
// when the class's __name__ object changes), reads each node's fields through the cached plan of
// its class, and calls the default per-node methods and the base generic_visit as C functions
// when the walker's class has not replaced them. Only methods that a derived class defines go
// through the interpreter.
#include "fast/utils/ast_utils_parts.h"

namespace py = pybind11;

namespace ast_utils {

namespace {

using tk::nodes::entry_for;
using tk::nodes::FieldPlan;
using tk::nodes::fields_plan;
using tk::nodes::read_planned;
using tk::nodes::TypeEntry;

inline py::object steal(PyObject* o) { return py::reinterpret_steal<py::object>(o); }
inline py::object borrow(PyObject* o) { return py::reinterpret_borrow<py::object>(o); }

// The __name__ object of a heap type (borrowed); null for static types, whose names do not change.
PyObject* heap_type_name(PyTypeObject* t) {
    if (t->tp_flags & Py_TPFLAGS_HEAPTYPE) return reinterpret_cast<PyHeapTypeObject*>(t)->ht_name;
    return nullptr;
}

// The "visit_<class name>" text of the node's class, interned; null on error.
py::object dispatch_name(PyObject* node) {
    PyTypeObject* t = Py_TYPE(node);
    PyObject* current = heap_type_name(t);
    {
        TypeEntry& e = entry_for(t);
        if (e.method && (current == nullptr || current == e.name.ptr())) return e.method;
    }
    py::object name = current ? borrow(current) : steal(PyType_GetName(t));
    if (!name) return name;
    if (!PyUnicode_Check(name.ptr())) {
        expected("str", name.ptr());
        return py::object();
    }
    PyObject* text = PyUnicode_FromFormat("visit_%U", name.ptr());
    if (!text) return py::object();
    PyUnicode_InternInPlace(&text);
    py::object method = steal(text);
    TypeEntry& e = entry_for(t);  // again: making the text may have run code that took the slot
    e.name = std::move(name);
    e.method = method;
    return method;
}

PyObject* call_method(PyObject* self, PyObject* name, PyObject* node, bool fallback);

// generic_visit as the walker's class has it: the derived class's replacement, or the base's.
inline PyObject* call_generic(PyObject* self, PyObject* node) {
    return call_method(self, N.generic_visit, node, false);
}

// Calls a method found on the walker: C functions of this module directly, anything else through
// the interpreter's vectorcall (no bound method is made for plain functions).
PyObject* invoke(PyObject* meth, bool unbound, PyObject* self, PyObject* node) {
    if (unbound && Py_IS_TYPE(meth, &PyMethodDescr_Type)) {
        auto* d = reinterpret_cast<PyMethodDescrObject*>(meth);
        if (PyObject_TypeCheck(self, d->d_common.d_type)) {
            auto f = reinterpret_cast<void*>(d->d_method->ml_meth);
            if (f == reinterpret_cast<void*>(&m_visitor_default)) return visitor_default(self, node);
            if (f == reinterpret_cast<void*>(&m_transformer_default)) return transformer_default(self, node);
            if (f == reinterpret_cast<void*>(&m_visitor_generic)) return visitor_generic(self, node);
            if (f == reinterpret_cast<void*>(&m_transformer_generic)) return transformer_generic(self, node);
            if (f == reinterpret_cast<void*>(&m_setter_generic)) return setter_generic(self, node);
        }
    }
    PyObject* args[3] = {nullptr, self, node};
    if (unbound) return PyObject_Vectorcall(meth, args + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    return PyObject_Vectorcall(meth, args + 2, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}

// True when the walker has no attribute `name` at all, found without the failed lookup's
// exception (most node classes have no method of their own in a walker). A class with its own
// attribute lookup is asked the usual way.
bool surely_missing(PyObject* self, PyObject* name) {
    PyTypeObject* type = Py_TYPE(self);
    if (type->tp_getattro != PyObject_GenericGetAttr) return false;
    if (_PyType_Lookup(type, name)) return false;
    if (!(type->tp_flags & Py_TPFLAGS_MANAGED_DICT) && type->tp_dictoffset == 0) return true;
    PyObject* dict = PyObject_GenericGetDict(self, nullptr);
    if (!dict) {
        PyErr_Clear();
        return false;
    }
    int has = PyDict_Contains(dict, name);
    Py_DECREF(dict);
    if (has < 0) {
        PyErr_Clear();
        return false;
    }
    return has == 0;
}

// The walker's method `name` called with the node; with `fallback`, a missing method means
// generic_visit.
PyObject* call_method(PyObject* self, PyObject* name, PyObject* node, bool fallback) {
    if (fallback && surely_missing(self, name)) return call_generic(self, node);
    PyObject* found = nullptr;
    int unbound = _PyObject_GetMethod(self, name, &found);
    py::object meth = steal(found);
    if (!meth) {
        if (fallback && PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            return call_generic(self, node);
        }
        if (!PyErr_Occurred()) PyErr_SetObject(PyExc_AttributeError, name);
        return nullptr;
    }
    return invoke(meth.ptr(), unbound != 0, self, node);
}

// Transforms the items of one list field; the list's content is replaced only when every item
// was done.
int transform_list(PyObject* self, PyObject* old) {
    py::object fresh = steal(PyList_New(0));
    if (!fresh) return -1;
    for (Py_ssize_t j = 0; j < PyList_GET_SIZE(old); ++j) {
        py::object item = borrow(PyList_GET_ITEM(old, j));
        int ok = 0;
        if (is_node(item.ptr())) {
            py::object r = steal(do_visit(self, item.ptr()));
            if (!r) {
                ok = -1;
            } else if (r.ptr() == Py_None) {
                // removed
            } else if (!is_node(r.ptr())) {
                py::object extended = steal(_PyList_Extend(reinterpret_cast<PyListObject*>(fresh.ptr()), r.ptr()));
                if (!extended) ok = -1;
            } else {
                ok = PyList_Append(fresh.ptr(), r.ptr());
            }
        } else {
            ok = PyList_Append(fresh.ptr(), item.ptr());
        }
        if (ok < 0) return -1;
    }
    return PyList_SetSlice(old, 0, PyList_GET_SIZE(old), fresh.ptr());
}

}  // namespace

PyObject* do_visit(PyObject* self, PyObject* node) {
    if (Py_EnterRecursiveCall(" while walking a syntax tree")) return nullptr;
    PyObject* r = nullptr;
    py::object name = dispatch_name(node);
    if (name) r = call_method(self, name.ptr(), node, true);
    Py_LeaveRecursiveCall();
    return r;
}

PyObject* visitor_default(PyObject* self, PyObject* node) {
    py::object r = steal(call_generic(self, node));
    if (r && r.ptr() != Py_None) return expected("None", r.ptr());
    return r.release().ptr();
}

PyObject* transformer_default(PyObject* self, PyObject* node) { return call_generic(self, node); }

PyObject* visitor_generic(PyObject* self, PyObject* node) {
    FieldPlan plan;  // keeps the fields tuple alive for the loop
    if (fields_plan(node, plan) < 0) return nullptr;
    PyObject* fields = plan.fields.ptr();
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(fields); ++i) {
        py::object value;
        int got = read_planned(node, plan, i, value);
        if (got < 0) return nullptr;
        if (!got) continue;
        if (PyList_Check(value.ptr())) {
            for (Py_ssize_t j = 0; j < PyList_GET_SIZE(value.ptr()); ++j) {
                PyObject* item = PyList_GET_ITEM(value.ptr(), j);  // borrowed: held below
                if (!is_node(item)) continue;
                py::object held = borrow(item);
                py::object r = steal(do_visit(self, item));
                if (!r) return nullptr;
            }
        } else if (is_node(value.ptr())) {
            py::object r = steal(do_visit(self, value.ptr()));
            if (!r) return nullptr;
        }
    }
    Py_RETURN_NONE;
}

PyObject* transformer_generic(PyObject* self, PyObject* node) {
    FieldPlan plan;
    if (fields_plan(node, plan) < 0) return nullptr;
    PyObject* fields = plan.fields.ptr();
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(fields); ++i) {
        PyObject* name = PyTuple_GET_ITEM(fields, i);
        py::object value;
        int got = read_planned(node, plan, i, value);
        if (got < 0) return nullptr;
        if (!got) continue;
        int rc = 0;
        if (PyList_Check(value.ptr())) {
            rc = transform_list(self, value.ptr());
        } else if (is_node(value.ptr())) {
            py::object r = steal(do_visit(self, value.ptr()));
            if (!r)
                rc = -1;
            else if (r.ptr() == Py_None)
                rc = PyObject_DelAttr(node, name);
            else
                rc = PyObject_SetAttr(node, name, r.ptr());
        }
        if (rc < 0) return nullptr;
    }
    return borrow(node).release().ptr();
}

int set_node_lines(PyObject* node, PyObject* line) {
    if (PyObject_SetAttr(node, N.lineno, line) < 0) return -1;
    return PyObject_SetAttr(node, N.end_lineno, line);
}

// Operators and expression contexts have no positions: the parser hands out one shared
// instance of each, so a line given to one would show in every tree of the process.
int shared_by_the_parser(PyObject* node) {
    PyObject* kinds;
    try {
        kinds = tk::made_once([] {
                    py::module_ ast = tk::module("ast");
                    return py::object(py::make_tuple(ast.attr("operator"), ast.attr("unaryop"), ast.attr("boolop"),
                                                     ast.attr("cmpop"), ast.attr("expr_context")));
                }).ptr();
    } catch (py::error_already_set& e) {
        e.restore();
        return -1;
    }
    return PyObject_IsInstance(node, kinds);
}

PyObject* setter_generic(PyObject* self, PyObject* node) {
    py::object r = steal(transformer_generic(self, node));
    if (!r) return nullptr;
    PyObject* line = reinterpret_cast<SetterObject*>(self)->line;
    int shared = shared_by_the_parser(node);
    if (shared < 0) return nullptr;
    if (!shared && set_node_lines(node, line) < 0) return nullptr;
    return r.release().ptr();
}

}  // namespace ast_utils
