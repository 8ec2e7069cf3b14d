// Native walks over the interpreter's syntax trees.
//
// FastNodeVisitor and FastNodeTransformer are heap types written against the C API: a walk
// reads each node class's `_fields` once (cached per class, checked against the class's version
// tag), builds the "visit_" name of a node class once, and calls the default per-node methods and
// the base `generic_visit` as C functions when the visitor's class has not replaced them. Only
// methods that a derived class defines go through the interpreter.
//
// The same module holds the structural comparison of two trees (ast_equal), their position-free
// tuple form (ast_to_dict) and the stamping of one line number on a generated tree.
#include "common/module_macros.h"
#include "common/toolkit.h"
#include "common/py.h"

#include <cstring>
#include <string>
#include <vector>

namespace py = pybind11;

namespace {

// ---------------------------------------------------------------------------------------------
// Interned names and the node base class

struct Names {
    PyObject* fields;
    PyObject* generic_visit;
    PyObject* lineno;
    PyObject* end_lineno;
    PyObject* col_offset;
    PyObject* end_col_offset;
    PyObject* ctx;
    PyObject* parent;
    PyObject* node;
    PyObject* tuple;
    PyObject* frozenset;
};
Names N;
PyTypeObject* g_ast = nullptr;  // ast.AST
PyObject* g_missing = nullptr;  // marks a field without a class attribute

void init_statics() {
    if (g_ast) return;
    N.fields = tk::intern("_fields").ptr();
    N.generic_visit = tk::intern("generic_visit").ptr();
    N.lineno = tk::intern("lineno").ptr();
    N.end_lineno = tk::intern("end_lineno").ptr();
    N.col_offset = tk::intern("col_offset").ptr();
    N.end_col_offset = tk::intern("end_col_offset").ptr();
    N.ctx = tk::intern("ctx").ptr();
    N.parent = tk::intern("parent").ptr();
    N.node = tk::intern("node").ptr();
    N.tuple = tk::intern("tuple").ptr();
    N.frozenset = tk::intern("frozenset").ptr();
    g_missing = PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
    if (!g_missing) throw py::error_already_set();
    py::object ast_type = tk::module("ast").attr("AST");
    g_ast = reinterpret_cast<PyTypeObject*>(ast_type.release().ptr());
}

inline bool is_node(PyObject* o) { return PyObject_TypeCheck(o, g_ast); }

// "%s object expected; got %s" for a value of the wrong type.
PyObject* expected(const char* what, PyObject* got) {
    PyErr_Format(PyExc_TypeError, "%s object expected; got %s", what, _PyType_Name(Py_TYPE(got)));
    return nullptr;
}

// The __name__ of a type (borrowed for heap types, else a cached new reference is not needed:
// static types keep their names for the life of the process).
PyObject* type_name_borrowed(PyTypeObject* t) {
    if (t->tp_flags & Py_TPFLAGS_HEAPTYPE) return reinterpret_cast<PyHeapTypeObject*>(t)->ht_name;
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Per-class cache: the dispatch name and the `_fields` tuple of a node class.
//
// Direct-mapped by the type's address; an entry holds strong references. The dispatch name is
// rebuilt when the class's __name__ object changes, the field tuple when the class's version tag
// changes (any assignment to a class attribute, on the class or a base, changes it).

struct TypeEntry {
    PyTypeObject* type = nullptr;
    PyObject* name = nullptr;    // the __name__ the method name was built from
    PyObject* method = nullptr;  // "visit_" + name, interned
    PyObject* fields = nullptr;  // the class's tuple, when cacheable
    unsigned int version = 0;
    // Whether every field can be read from the node's own dictionary, with the class attribute
    // (borrowed, valid while the version tag holds) as the default.
    // A tuple with one entry per field: the class attribute, or the `g_missing` marker.
    PyObject* defaults = nullptr;
};


constexpr std::size_t kCacheSize = 1024;
TypeEntry* g_cache = nullptr;

TypeEntry& entry_for(PyTypeObject* t) {
    std::size_t idx = (reinterpret_cast<std::uintptr_t>(t) >> 4) & (kCacheSize - 1);
    TypeEntry& e = g_cache[idx];
    if (e.type != t) {
        PyObject* old[5] = {reinterpret_cast<PyObject*>(e.type), e.name, e.method, e.fields, e.defaults};
        Py_INCREF(t);
        e.type = t;
        e.name = e.method = e.fields = e.defaults = nullptr;
        e.version = 0;
        for (PyObject* o : old) Py_XDECREF(o);
        // Releasing the old entry may have run code that took the slot for another class.
        if (e.type != t) return entry_for(t);
    }
    return e;
}

// New reference to the "visit_<class name>" text of the node's class.
PyObject* dispatch_name(PyObject* node) {
    PyTypeObject* t = Py_TYPE(node);
    PyObject* current = type_name_borrowed(t);
    {
        TypeEntry& e = entry_for(t);
        if (e.method && (current == nullptr || current == e.name)) {
            Py_INCREF(e.method);
            return e.method;
        }
    }
    PyObject* name = current ? (Py_INCREF(current), current) : PyType_GetName(t);
    if (!name) return nullptr;
    if (!PyUnicode_Check(name)) {
        expected("str", name);
        Py_DECREF(name);
        return nullptr;
    }
    PyObject* method = PyUnicode_FromFormat("visit_%U", name);
    if (!method) {
        Py_DECREF(name);
        return nullptr;
    }
    PyUnicode_InternInPlace(&method);
    TypeEntry& e = entry_for(t);
    Py_XSETREF(e.name, name);
    Py_INCREF(method);
    Py_XSETREF(e.method, method);
    return method;
}

// How the fields of one node are read: the tuple of names and, when the class allows it, the
// class attributes that stand in for fields the node's dictionary lacks.
struct FieldPlan {
    PyObject* fields = nullptr;    // the names
    PyObject* defaults = nullptr;  // set for the plain read
    PyObject* dict = nullptr;      // the node's dictionary, for the plain read
    FieldPlan() = default;
    FieldPlan(const FieldPlan&) = delete;
    ~FieldPlan() {
        Py_XDECREF(fields);
        Py_XDECREF(defaults);
        Py_XDECREF(dict);
    }
};

// The class attribute of a name decides whether a plain dictionary read gives what attribute
// lookup would: no attribute, or one that is no descriptor.
bool plain_default(PyObject* attr) {
    return !attr || (!Py_TYPE(attr)->tp_descr_get && !Py_TYPE(attr)->tp_descr_set);
}

// The node's `_fields` tuple (AttributeError when the node has none; TypeError when it is not a
// tuple) and how to read the fields.
int fields_plan(PyObject* node, FieldPlan& plan) {
    PyTypeObject* t = Py_TYPE(node);
    PyObject** dictptr = _PyObject_GetDictPtr(node);
    PyObject* dict = dictptr ? *dictptr : nullptr;
    int own = 0;
    if (dict) {
        if (PyDict_GetItemWithError(dict, N.fields))
            own = 1;
        else if (PyErr_Occurred())
            return -1;
    }
    if (!own) {
        TypeEntry& e = entry_for(t);
        if (e.fields && (t->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) && t->tp_version_tag == e.version) {
            Py_INCREF(e.fields);
            plan.fields = e.fields;
            if (e.defaults && dict && PyDict_CheckExact(dict)) {
                Py_INCREF(e.defaults);
                plan.defaults = e.defaults;
                Py_INCREF(dict);
                plan.dict = dict;
            }
            return 0;
        }
    }
    PyObject* f = PyObject_GetAttr(node, N.fields);
    if (!f) return -1;
    if (!PyTuple_Check(f)) {
        expected("tuple", f);
        Py_DECREF(f);
        return -1;
    }
    plan.fields = f;
    if (!own && (t->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) && _PyType_Lookup(t, N.fields) == f) {
        unsigned int version = t->tp_version_tag;
        bool plain = t->tp_getattro == PyObject_GenericGetAttr;
        PyObject* defaults = plain ? PyTuple_New(PyTuple_GET_SIZE(f)) : nullptr;
        if (plain && !defaults) return -1;
        for (Py_ssize_t i = 0; plain && i < PyTuple_GET_SIZE(f); ++i) {
            PyObject* name = PyTuple_GET_ITEM(f, i);
            PyObject* attr = PyUnicode_CheckExact(name) ? _PyType_Lookup(t, name) : nullptr;
            plain = PyUnicode_CheckExact(name) && plain_default(attr);
            if (!attr) attr = g_missing;
            Py_INCREF(attr);
            PyTuple_SET_ITEM(defaults, i, attr);
        }
        if (!plain) Py_CLEAR(defaults);
        if (t->tp_version_tag == version && (t->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG)) {
            TypeEntry& e = entry_for(t);
            Py_INCREF(f);
            Py_XSETREF(e.fields, f);
            e.version = version;
            Py_XSETREF(e.defaults, defaults);
        } else {
            Py_XDECREF(defaults);
        }
    }
    return 0;
}

// New reference to the node's `_fields` tuple.
PyObject* fields_of(PyObject* node) {
    FieldPlan plan;
    if (fields_plan(node, plan) < 0) return nullptr;
    PyObject* f = plan.fields;
    plan.fields = nullptr;
    return f;
}

// Reads one field: 1 with a new reference in *value, 0 when the node lacks it, -1 on error.
inline int read_field(PyObject* node, PyObject* name, PyObject** value) {
    if (!PyUnicode_Check(name)) {
        expected("str", name);
        return -1;
    }
    return _PyObject_LookupAttr(node, name, value);
}

// Reads field i of a plan, as read_field does.
inline int read_planned(PyObject* node, const FieldPlan& plan, Py_ssize_t i, PyObject** value) {
    PyObject* name = PyTuple_GET_ITEM(plan.fields, i);
    if (plan.defaults) {
        PyObject* v = PyDict_GetItemWithError(plan.dict, name);
        if (!v) {
            if (PyErr_Occurred()) return -1;
            v = PyTuple_GET_ITEM(plan.defaults, i);
            if (v == g_missing) return 0;
        }
        Py_INCREF(v);
        *value = v;
        return 1;
    }
    return read_field(node, name, value);
}

// ---------------------------------------------------------------------------------------------
// The walks

enum class Kind { Visitor, Transformer };

PyObject* do_visit(PyObject* self, PyObject* node);
PyObject* call_method(PyObject* self, PyObject* name, PyObject* node, bool fallback);

// The C functions behind the Python-visible methods (declared here, the method tables below
// compare descriptors against them).
PyObject* m_visit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* m_visitor_generic(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* m_visitor_default(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* m_transformer_generic(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* m_transformer_default(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* m_setter_generic(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

PyObject* visitor_generic(PyObject* self, PyObject* node);
PyObject* transformer_generic(PyObject* self, PyObject* node);
PyObject* setter_generic(PyObject* self, PyObject* node);

// `generic_visit` as the visitor's class has it: the derived class's replacement, or the base's.
inline PyObject* call_generic(PyObject* self, PyObject* node) {
    return call_method(self, N.generic_visit, node, false);
}

PyObject* visitor_default(PyObject* self, PyObject* node) {
    PyObject* r = call_generic(self, node);
    if (!r) return nullptr;
    if (r != Py_None) {
        expected("None", r);
        Py_DECREF(r);
        return nullptr;
    }
    return r;
}

inline PyObject* transformer_default(PyObject* self, PyObject* node) { return call_generic(self, node); }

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

PyObject* call_method(PyObject* self, PyObject* name, PyObject* node, bool fallback) {
    PyObject* meth = nullptr;
    int unbound = _PyObject_GetMethod(self, name, &meth);
    if (!meth) {
        if (fallback && PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            return call_generic(self, node);
        }
        if (!PyErr_Occurred()) PyErr_SetObject(PyExc_AttributeError, name);
        return nullptr;
    }
    PyObject* r = invoke(meth, unbound != 0, self, node);
    Py_DECREF(meth);
    return r;
}

// The dispatch: "visit_" and the node's class name, found by attribute lookup on the walker,
// falling back to generic_visit.
PyObject* do_visit(PyObject* self, PyObject* node) {
    if (Py_EnterRecursiveCall(" while walking a syntax tree")) return nullptr;
    PyObject* r = nullptr;
    PyObject* name = dispatch_name(node);
    if (name) {
        r = call_method(self, name, node, true);
        Py_DECREF(name);
    }
    Py_LeaveRecursiveCall();
    return r;
}

PyObject* visitor_generic(PyObject* self, PyObject* node) {
    FieldPlan plan;
    if (fields_plan(node, plan) < 0) return nullptr;
    PyObject* fields = plan.fields;
    Py_INCREF(fields);
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(fields); ++i) {
        PyObject* value = nullptr;
        int got = read_planned(node, plan, i, &value);
        if (got < 0) {
            Py_DECREF(fields);
            return nullptr;
        }
        if (!got) continue;
        if (PyList_Check(value)) {
            for (Py_ssize_t j = 0; j < PyList_GET_SIZE(value); ++j) {
                PyObject* item = PyList_GET_ITEM(value, j);
                if (!is_node(item)) continue;
                Py_INCREF(item);
                PyObject* r = do_visit(self, item);
                Py_DECREF(item);
                if (!r) {
                    Py_DECREF(value);
                    Py_DECREF(fields);
                    return nullptr;
                }
                Py_DECREF(r);
            }
        } else if (is_node(value)) {
            PyObject* r = do_visit(self, value);
            if (!r) {
                Py_DECREF(value);
                Py_DECREF(fields);
                return nullptr;
            }
            Py_DECREF(r);
        }
        Py_DECREF(value);
    }
    Py_DECREF(fields);
    Py_RETURN_NONE;
}

// Transforms the items of one list field; the list's content is replaced only when every item
// was done.
int transform_list(PyObject* self, PyObject* old) {
    PyObject* fresh = PyList_New(0);
    if (!fresh) return -1;
    for (Py_ssize_t j = 0; j < PyList_GET_SIZE(old); ++j) {
        PyObject* item = PyList_GET_ITEM(old, j);
        Py_INCREF(item);
        int ok = 0;
        if (is_node(item)) {
            PyObject* r = do_visit(self, item);
            if (!r) {
                ok = -1;
            } else if (r == Py_None) {
            } else if (!is_node(r)) {
                PyObject* ext = _PyList_Extend(reinterpret_cast<PyListObject*>(fresh), r);
                if (!ext) ok = -1;
                Py_XDECREF(ext);
            } else {
                ok = PyList_Append(fresh, r);
            }
            Py_XDECREF(r);
        } else {
            ok = PyList_Append(fresh, item);
        }
        Py_DECREF(item);
        if (ok < 0) {
            Py_DECREF(fresh);
            return -1;
        }
    }
    int rc = PyList_SetSlice(old, 0, PyList_GET_SIZE(old), fresh);
    Py_DECREF(fresh);
    return rc;
}

PyObject* transformer_generic(PyObject* self, PyObject* node) {
    FieldPlan plan;
    if (fields_plan(node, plan) < 0) return nullptr;
    PyObject* fields = plan.fields;
    Py_INCREF(fields);
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(fields); ++i) {
        PyObject* name = PyTuple_GET_ITEM(fields, i);
        PyObject* value = nullptr;
        int got = read_planned(node, plan, i, &value);
        if (got < 0) {
            Py_DECREF(fields);
            return nullptr;
        }
        if (!got) continue;
        int rc = 0;
        if (PyList_Check(value)) {
            rc = transform_list(self, value);
        } else if (is_node(value)) {
            PyObject* r = do_visit(self, value);
            if (!r)
                rc = -1;
            else if (r == Py_None)
                rc = PyObject_DelAttr(node, name);
            else
                rc = PyObject_SetAttr(node, name, r);
            Py_XDECREF(r);
        }
        Py_DECREF(value);
        if (rc < 0) {
            Py_DECREF(fields);
            return nullptr;
        }
    }
    Py_DECREF(fields);
    Py_INCREF(node);
    return node;
}

// ---------------------------------------------------------------------------------------------
// Line stamping

int set_node_lines(PyObject* node, PyObject* line) {
    if (PyObject_SetAttr(node, N.lineno, line) < 0) return -1;
    return PyObject_SetAttr(node, N.end_lineno, line);
}

struct SetterObject {
    PyObject_HEAD
    PyObject* line;
};

PyObject* setter_generic(PyObject* self, PyObject* node) {
    PyObject* r = transformer_generic(self, node);
    if (!r) return nullptr;
    PyObject* line = reinterpret_cast<SetterObject*>(self)->line;
    if (set_node_lines(node, line) < 0) {
        Py_DECREF(r);
        return nullptr;
    }
    return r;
}

// ---------------------------------------------------------------------------------------------
// Python-visible methods: each takes one argument `node`, by position or by keyword.

bool node_arg(const char* fname, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** node) {
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    if (nargs + nkw != 1) {
        PyErr_Format(PyExc_TypeError, "%s() takes exactly one argument (node) (%zd given)", fname, nargs + nkw);
        return false;
    }
    if (nkw) {
        PyObject* kw = PyTuple_GET_ITEM(kwnames, 0);
        if (PyUnicode_Compare(kw, N.node) != 0) {
            if (!PyErr_Occurred())
                PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", fname, kw);
            return false;
        }
    }
    *node = args[0];
    return true;
}

#define NODE_METHOD(FN, NAME, BODY)                                                             \
    PyObject* FN(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) { \
        PyObject* node;                                                                         \
        if (!node_arg(NAME, args, nargs, kwnames, &node)) return nullptr;                       \
        return BODY(self, node);                                                                \
    }

NODE_METHOD(m_visit, "visit", do_visit)
NODE_METHOD(m_visitor_generic, "generic_visit", visitor_generic)
NODE_METHOD(m_visitor_default, "visit_", visitor_default)
NODE_METHOD(m_transformer_generic, "generic_visit", transformer_generic)
NODE_METHOD(m_transformer_default, "visit_", transformer_default)
NODE_METHOD(m_setter_generic, "generic_visit", setter_generic)

// The node classes that have a default per-node method, in slot order.
const char* const kNodeClasses[] = {
    "Module", "Interactive", "Expression", "FunctionDef", "AsyncFunctionDef", "ClassDef", "Return",
    "Delete", "Assign", "AugAssign", "AnnAssign", "For", "AsyncFor", "While", "If", "With",
    "AsyncWith", "Raise", "Try", "Assert", "Import", "ImportFrom", "Global", "Nonlocal", "Expr",
    "Pass", "Break", "Continue", "Slice", "BoolOp", "BinOp", "UnaryOp", "Lambda", "IfExp", "Dict",
    "Set", "ListComp", "SetComp", "DictComp", "GeneratorExp", "Await", "Yield", "YieldFrom",
    "Compare", "Call", "FormattedValue", "JoinedStr", "Constant", "Attribute", "Subscript",
    "Starred", "Name", "List", "Tuple", "Del", "Load", "Store", "And", "Or", "Add", "BitAnd",
    "BitOr", "BitXor", "Div", "FloorDiv", "LShift", "Mod", "Mult", "MatMult", "Pow", "RShift",
    "Sub", "Invert", "Not", "UAdd", "USub", "Eq", "Gt", "GtE", "In", "Is", "IsNot", "Lt", "LtE",
    "NotEq", "NotIn", "comprehension", "ExceptHandler", "arguments", "arg", "keyword", "alias",
    "withitem", "ExtSlice", "Index", "Suite", "AugLoad", "AugStore", "Param", "Num", "Str", "Bytes",
    "NameConstant", "Ellipsis"};
constexpr std::size_t kNodeClassCount = sizeof(kNodeClasses) / sizeof(kNodeClasses[0]);
static_assert(kNodeClassCount == 104);

constexpr int kFlags = METH_FASTCALL | METH_KEYWORDS;

PyMethodDef g_visitor_methods[kNodeClassCount + 3];
PyMethodDef g_transformer_methods[kNodeClassCount + 3];
PyMethodDef g_setter_methods[] = {
    {"generic_visit", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&m_setter_generic)), kFlags,
     "Stamps the setter's line on the node after transforming its children; returns the node."},
    {nullptr, nullptr, 0, nullptr}};

template <class F>
PyCFunction as_cfunction(F f) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

void fill_methods(PyMethodDef* table, PyCFunction generic, PyCFunction per_node, const char* generic_doc,
                  const char* per_node_doc) {
    static std::vector<std::string>* names = nullptr;
    if (!names) {
        names = new std::vector<std::string>();
        names->reserve(kNodeClassCount);
        for (const char* c : kNodeClasses) names->push_back(std::string("visit_") + c);
    }
    table[0] = {"visit", as_cfunction(&m_visit), kFlags,
                "Dispatches the node to visit_<class name>, or to generic_visit; returns its result."};
    table[1] = {"generic_visit", generic, kFlags, generic_doc};
    for (std::size_t i = 0; i < kNodeClassCount; ++i)
        table[i + 2] = {(*names)[i].c_str(), per_node, kFlags, per_node_doc};
    table[kNodeClassCount + 2] = {nullptr, nullptr, 0, nullptr};
}

// ---------------------------------------------------------------------------------------------
// The types

PyObject* walker_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
    bool excess = (args && PyTuple_GET_SIZE(args)) || (kwds && PyDict_GET_SIZE(kwds));
    if (excess && type->tp_init == PyBaseObject_Type.tp_init) {
        PyErr_Format(PyExc_TypeError, "%s() takes no arguments", _PyType_Name(type));
        return nullptr;
    }
    return type->tp_alloc(type, 0);
}

void walker_dealloc(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyObject* make_walker_type(const char* qualified, PyMethodDef* methods, const char* doc) {
    PyType_Slot slots[] = {{Py_tp_new, reinterpret_cast<void*>(&walker_new)},
                           {Py_tp_dealloc, reinterpret_cast<void*>(&walker_dealloc)},
                           {Py_tp_methods, methods},
                           {Py_tp_doc, const_cast<char*>(doc)},
                           {0, nullptr}};
    PyType_Spec spec = {qualified, static_cast<int>(sizeof(PyObject)), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, slots};
    PyObject* t = PyType_FromSpec(&spec);
    if (!t) throw py::error_already_set();
    return t;
}

int check_line(PyObject* line) {
    if (!PyLong_Check(line)) {
        expected("int", line);
        return -1;
    }
    return 0;
}

PyObject* setter_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
    static const char* kw[] = {"line", nullptr};
    PyObject* line = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O:LineNumberSetter", const_cast<char**>(kw), &line))
        return nullptr;
    if (check_line(line) < 0) return nullptr;
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    Py_INCREF(line);
    reinterpret_cast<SetterObject*>(self)->line = line;
    return self;
}

int setter_init(PyObject*, PyObject*, PyObject*) { return 0; }

void setter_dealloc(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    Py_CLEAR(reinterpret_cast<SetterObject*>(self)->line);
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyObject* setter_get_line(PyObject* self, void*) {
    PyObject* line = reinterpret_cast<SetterObject*>(self)->line;
    Py_INCREF(line);
    return line;
}

int setter_set_line(PyObject* self, PyObject* value, void*) {
    if (!value) {
        PyErr_SetString(PyExc_AttributeError, "cannot delete attribute 'line'");
        return -1;
    }
    if (check_line(value) < 0) return -1;
    Py_INCREF(value);
    Py_SETREF(reinterpret_cast<SetterObject*>(self)->line, value);
    return 0;
}

PyGetSetDef g_setter_getset[] = {
    {"line", &setter_get_line, &setter_set_line, "The line number given to every node.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyObject* make_setter_type(PyObject* transformer) {
    PyType_Slot slots[] = {{Py_tp_new, reinterpret_cast<void*>(&setter_new)},
                           {Py_tp_init, reinterpret_cast<void*>(&setter_init)},
                           {Py_tp_dealloc, reinterpret_cast<void*>(&setter_dealloc)},
                           {Py_tp_methods, g_setter_methods},
                           {Py_tp_getset, g_setter_getset},
                           {Py_tp_doc, const_cast<char*>("A transformer that gives every node it visits one line.")},
                           {0, nullptr}};
    PyType_Spec spec = {"tessaly.fast.utils.ast_utils.LineNumberSetter", static_cast<int>(sizeof(SetterObject)),
                        0, Py_TPFLAGS_DEFAULT, slots};
    PyObject* bases = PyTuple_Pack(1, transformer);
    if (!bases) throw py::error_already_set();
    PyObject* t = PyType_FromSpecWithBases(&spec, bases);
    Py_DECREF(bases);
    if (!t) throw py::error_already_set();
    return t;
}

PyObject* g_setter_type = nullptr;

// ---------------------------------------------------------------------------------------------
// The lazy field iterator

struct FieldIter {
    PyObject_HEAD
    PyObject* node;
    PyObject* fields;
    Py_ssize_t index;
    int state;  // 0 not started, 1 paused at a pair, 2 exhausted
};

PyTypeObject* g_field_iter_type = nullptr;

void field_iter_finish(FieldIter* it) {
    it->state = 2;
    Py_CLEAR(it->node);
    Py_CLEAR(it->fields);
}

// The next pair, or null: with an error set, or without one at the end.
PyObject* field_iter_next(PyObject* self) {
    auto* it = reinterpret_cast<FieldIter*>(self);
    if (it->state == 2) return nullptr;
    if (it->state == 0) {
        it->fields = fields_of(it->node);
        if (!it->fields) {
            field_iter_finish(it);
            return nullptr;
        }
        it->state = 1;
    }
    while (it->index < PyTuple_GET_SIZE(it->fields)) {
        PyObject* name = PyTuple_GET_ITEM(it->fields, it->index++);
        PyObject* value = nullptr;
        int got = read_field(it->node, name, &value);
        if (got < 0) {
            field_iter_finish(it);
            return nullptr;
        }
        if (!got) continue;
        PyObject* pair = PyTuple_Pack(2, name, value);
        Py_DECREF(value);
        if (!pair) field_iter_finish(it);
        return pair;
    }
    field_iter_finish(it);
    return nullptr;
}

PyObject* stop_if_done(PyObject* r) {
    if (!r && !PyErr_Occurred()) PyErr_SetNone(PyExc_StopIteration);
    return r;
}

PyObject* field_iter_send(PyObject* self, PyObject*) { return stop_if_done(field_iter_next(self)); }

PyObject* field_iter_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    auto* it = reinterpret_cast<FieldIter*>(self);
    if (nargs < 1 || nargs > 3) {
        PyErr_Format(PyExc_TypeError, "throw expected 1 to 3 arguments, got %zd", nargs);
        return nullptr;
    }
    PyObject* typ = args[0];
    PyObject* val = nargs > 1 ? args[1] : Py_None;
    PyObject* tb = nargs > 2 ? args[2] : Py_None;
    if (tb != Py_None && !PyTraceBack_Check(tb)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        return nullptr;
    }
    if (PyExceptionInstance_Check(typ)) {
        if (val != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return nullptr;
        }
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(typ)), typ);
    } else if (PyExceptionClass_Check(typ)) {
        PyErr_SetObject(typ, val);
    } else {
        PyErr_Format(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %s",
                     _PyType_Name(Py_TYPE(typ)));
        return nullptr;
    }
    if (tb != Py_None) {
        PyObject *t, *v, *old_tb;
        PyErr_Fetch(&t, &v, &old_tb);
        PyErr_NormalizeException(&t, &v, &old_tb);
        Py_XDECREF(old_tb);
        Py_INCREF(tb);
        if (v) PyException_SetTraceback(v, tb);
        PyErr_Restore(t, v, tb);
    }
    if (it->state == 1 && PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        return stop_if_done(field_iter_next(self));
    }
    field_iter_finish(it);
    return nullptr;
}

PyObject* field_iter_close(PyObject* self, PyObject*) {
    field_iter_finish(reinterpret_cast<FieldIter*>(self));
    Py_RETURN_NONE;
}

int field_iter_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* it = reinterpret_cast<FieldIter*>(self);
    Py_VISIT(it->node);
    Py_VISIT(it->fields);
    Py_VISIT(Py_TYPE(self));
    return 0;
}

int field_iter_clear(PyObject* self) {
    auto* it = reinterpret_cast<FieldIter*>(self);
    Py_CLEAR(it->node);
    Py_CLEAR(it->fields);
    return 0;
}

void field_iter_dealloc(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    field_iter_clear(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyMethodDef g_field_iter_methods[] = {
    {"send", &field_iter_send, METH_O, "Returns the next pair; the value sent is ignored."},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&field_iter_throw)), METH_FASTCALL,
     "Raises an exception at the pause; an AttributeError skips to the next field."},
    {"close", &field_iter_close, METH_NOARGS, "Ends the iteration."},
    {nullptr, nullptr, 0, nullptr}};

void make_field_iter_type() {
    if (g_field_iter_type) return;
    PyType_Slot slots[] = {{Py_tp_iter, reinterpret_cast<void*>(&PyObject_SelfIter)},
                           {Py_tp_iternext, reinterpret_cast<void*>(&field_iter_next)},
                           {Py_tp_methods, g_field_iter_methods},
                           {Py_tp_traverse, reinterpret_cast<void*>(&field_iter_traverse)},
                           {Py_tp_clear, reinterpret_cast<void*>(&field_iter_clear)},
                           {Py_tp_dealloc, reinterpret_cast<void*>(&field_iter_dealloc)},
                           {0, nullptr}};
    PyType_Spec spec = {"tessaly.fast.utils.ast_utils.FieldIterator", static_cast<int>(sizeof(FieldIter)), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, slots};
    PyObject* t = PyType_FromSpec(&spec);
    if (!t) throw py::error_already_set();
    g_field_iter_type = reinterpret_cast<PyTypeObject*>(t);  // kept for the life of the process
}

PyObject* new_field_iter(PyObject* node) {
    FieldIter* it = PyObject_GC_New(FieldIter, g_field_iter_type);
    if (!it) return nullptr;
    Py_INCREF(node);
    it->node = node;
    it->fields = nullptr;
    it->index = 0;
    it->state = 0;
    PyObject_GC_Track(it);
    return reinterpret_cast<PyObject*>(it);
}

// ---------------------------------------------------------------------------------------------
// Comparison and conversion
//
// Leaf values are told apart by type as well as by value: the interpreter holds 1 == 1.0 ==
// True, but a constant changed from one to another is a change of the program.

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

PyObject* type_name(PyTypeObject* t) {
    PyObject* n = type_name_borrowed(t);
    if (n) {
        Py_INCREF(n);
        return n;
    }
    return PyType_GetName(t);
}

// The typed form of a leaf value: texts, integers, bytes, None and Ellipsis as they are; tuples
// and frozen sets as their type name and their typed items; any other value as the pair of its
// type name and the value.
PyObject* typed_leaf(PyObject* v) {
    if (v == Py_None || v == Py_Ellipsis || PyUnicode_CheckExact(v) || PyLong_CheckExact(v) || PyBytes_CheckExact(v)) {
        Py_INCREF(v);
        return v;
    }
    if (PyTuple_CheckExact(v) || PyFrozenSet_CheckExact(v)) {
        if (Py_EnterRecursiveCall(" while converting a constant")) return nullptr;
        PyObject* items = PyList_New(0);
        PyObject* iter = items ? PyObject_GetIter(v) : nullptr;
        PyObject* item;
        bool ok = iter != nullptr;
        while (ok && (item = PyIter_Next(iter))) {
            PyObject* t = typed_leaf(item);
            Py_DECREF(item);
            ok = t && PyList_Append(items, t) == 0;
            Py_XDECREF(t);
        }
        Py_XDECREF(iter);
        Py_LeaveRecursiveCall();
        if (!ok || PyErr_Occurred()) {
            Py_XDECREF(items);
            return nullptr;
        }
        PyObject* payload = PyTuple_CheckExact(v) ? PyList_AsTuple(items) : PyFrozenSet_New(items);
        Py_DECREF(items);
        if (!payload) return nullptr;
        PyObject* r = PyTuple_Pack(2, PyTuple_CheckExact(v) ? N.tuple : N.frozenset, payload);
        Py_DECREF(payload);
        return r;
    }
    PyObject* name = type_name(Py_TYPE(v));
    if (!name) return nullptr;
    PyObject* r = PyTuple_Pack(2, name, v);
    Py_DECREF(name);
    return r;
}

// 1 when two leaf values (not nodes) are the same value of the same type, 0 when not, -1 on error.
int leaf_equal(PyObject* a, PyObject* b) {
    if (a == b) return 1;
    if (Py_TYPE(a) != Py_TYPE(b)) return 0;
    if (PyTuple_CheckExact(a) || PyFrozenSet_CheckExact(a)) {
        PyObject* ta = typed_leaf(a);
        if (!ta) return -1;
        PyObject* tb = typed_leaf(b);
        if (!tb) {
            Py_DECREF(ta);
            return -1;
        }
        int r = PyObject_RichCompareBool(ta, tb, Py_EQ);
        Py_DECREF(ta);
        Py_DECREF(tb);
        return r;
    }
    int ne = PyObject_RichCompareBool(a, b, Py_NE);
    return ne < 0 ? -1 : !ne;
}

struct FieldList {
    std::vector<std::pair<PyObject*, PyObject*>> items;  // owned references
    ~FieldList() {
        for (auto& p : items) {
            Py_DECREF(p.first);
            Py_DECREF(p.second);
        }
    }
};

// The declared fields of a node that the comparison looks at, in `_fields` order.
int compared_fields(PyObject* node, FieldList& out) {
    PyObject* fields = fields_of(node);
    if (!fields) return -1;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(fields); ++i) {
        PyObject* name = PyTuple_GET_ITEM(fields, i);
        if (!PyUnicode_Check(name)) {
            PyErr_Format(PyExc_TypeError, "attribute name must be string, not '%s'", _PyType_Name(Py_TYPE(name)));
            Py_DECREF(fields);
            return -1;
        }
        if (is_dropped(name, false)) continue;
        PyObject* value = nullptr;
        int got = _PyObject_LookupAttr(node, name, &value);
        if (got < 0) {
            Py_DECREF(fields);
            return -1;
        }
        if (!got) continue;
        Py_INCREF(name);
        out.items.emplace_back(name, value);
    }
    Py_DECREF(fields);
    return 0;
}

int ast_equal_impl(PyObject* a, PyObject* b);

int nodes_equal(PyObject* a, PyObject* b) {
    if (!is_node(a) || !is_node(b)) {
        PyErr_SetNone(PyExc_AssertionError);
        return -1;
    }
    FieldList fa, fb;
    if (compared_fields(a, fa) < 0 || compared_fields(b, fb) < 0) return -1;
    if (fa.items.size() != fb.items.size()) return 0;
    for (std::size_t i = 0; i < fa.items.size(); ++i) {
        PyObject* name = fa.items[i].first;
        PyObject* va = fa.items[i].second;
        PyObject* vb = nullptr;
        if (fb.items[i].first == name) {
            vb = fb.items[i].second;
        } else {
            for (auto& p : fb.items) {
                int same = PyUnicode_Compare(p.first, name);
                if (same == -1 && PyErr_Occurred()) return -1;
                if (same == 0) {
                    vb = p.second;
                    break;
                }
            }
        }
        if (!vb) return 0;
        int eq;
        if (PyList_Check(va)) {
            if (!PyList_Check(vb) || PyList_GET_SIZE(va) != PyList_GET_SIZE(vb)) return 0;
            eq = 1;
            for (Py_ssize_t j = 0; eq == 1 && j < PyList_GET_SIZE(va); ++j) {
                if (j >= PyList_GET_SIZE(vb)) return 0;
                PyObject* x = PyList_GET_ITEM(va, j);
                PyObject* y = PyList_GET_ITEM(vb, j);
                Py_INCREF(x);
                Py_INCREF(y);
                eq = is_node(x) ? ast_equal_impl(x, y) : leaf_equal(x, y);
                Py_DECREF(x);
                Py_DECREF(y);
            }
        } else if (is_node(va)) {
            eq = ast_equal_impl(va, vb);
        } else {
            eq = leaf_equal(va, vb);
        }
        if (eq != 1) return eq;
    }
    return 1;
}

int ast_equal_impl(PyObject* a, PyObject* b) {
    if (Py_EnterRecursiveCall(" while comparing syntax trees")) return -1;
    py::object la, lb;  // lists made of sets
    int r;
    if (PySet_Check(a)) {
        la = py::reinterpret_steal<py::object>(PySequence_List(a));
        if (!la) goto error;
        a = la.ptr();
    }
    if (PySet_Check(b)) {
        lb = py::reinterpret_steal<py::object>(PySequence_List(b));
        if (!lb) goto error;
        b = lb.ptr();
    }
    if (Py_TYPE(a) != Py_TYPE(b)) {
        r = 0;
    } else if (PyList_Check(a)) {
        r = PyList_GET_SIZE(a) == PyList_GET_SIZE(b) ? 1 : 0;
        for (Py_ssize_t j = 0; r == 1 && j < PyList_GET_SIZE(a); ++j) {
            if (j >= PyList_GET_SIZE(b)) {
                r = 0;
                break;
            }
            PyObject* x = PyList_GET_ITEM(a, j);
            PyObject* y = PyList_GET_ITEM(b, j);
            Py_INCREF(x);
            Py_INCREF(y);
            r = ast_equal_impl(x, y);
            Py_DECREF(x);
            Py_DECREF(y);
        }
    } else {
        r = nodes_equal(a, b);
    }
    Py_LeaveRecursiveCall();
    return r;
error:
    Py_LeaveRecursiveCall();
    return -1;
}

PyObject* to_tuple(PyObject* v, bool keep_lines, bool nested);

PyObject* node_to_tuple(PyObject* node, bool keep_lines) {
    PyObject* dict = PyObject_GenericGetDict(node, nullptr);
    if (!dict) return nullptr;
    if (!PyDict_Check(dict)) {
        expected("dict", dict);
        Py_DECREF(dict);
        return nullptr;
    }
    PyObject* snapshot = PyDict_Copy(dict);
    Py_DECREF(dict);
    if (!snapshot) return nullptr;
    PyObject* out = PyTuple_New(PyDict_GET_SIZE(snapshot) + 1);
    if (!out) {
        Py_DECREF(snapshot);
        return nullptr;
    }
    Py_ssize_t pos = 0, n = 0;
    PyObject *key, *value;
    while (PyDict_Next(snapshot, &pos, &key, &value)) {
        if (!PyUnicode_Check(key)) {
            expected("str", key);
            goto fail;
        }
        if (is_dropped(key, keep_lines)) continue;
        PyObject* item = to_tuple(value, keep_lines, true);
        if (!item) goto fail;
        PyTuple_SET_ITEM(out, n++, item);
    }
    {
        PyObject* name = type_name(Py_TYPE(node));
        if (!name) goto fail;
        PyTuple_SET_ITEM(out, n++, name);
    }
    Py_DECREF(snapshot);
    if (_PyTuple_Resize(&out, n) < 0) return nullptr;
    return out;
fail:
    Py_DECREF(snapshot);
    Py_DECREF(out);
    return nullptr;
}

PyObject* to_tuple(PyObject* v, bool keep_lines, bool nested) {
    if (Py_EnterRecursiveCall(" while converting a syntax tree")) return nullptr;
    PyObject* r;
    if (is_node(v)) {
        r = node_to_tuple(v, keep_lines);
    } else if (PyList_Check(v)) {
        r = PyTuple_New(PyList_GET_SIZE(v));
        for (Py_ssize_t j = 0; r && j < PyList_GET_SIZE(v) && j < PyTuple_GET_SIZE(r); ++j) {
            PyObject* item = PyList_GET_ITEM(v, j);
            Py_INCREF(item);
            PyObject* t = to_tuple(item, keep_lines, true);
            Py_DECREF(item);
            if (!t) {
                Py_CLEAR(r);
                break;
            }
            PyTuple_SET_ITEM(r, j, t);
        }
        // A list shortened while it was converted (by a property of one of its nodes).
        if (r && PyTuple_GET_SIZE(r) > PyList_GET_SIZE(v) && _PyTuple_Resize(&r, PyList_GET_SIZE(v)) < 0) r = nullptr;
    } else if (nested) {
        r = typed_leaf(v);
    } else {
        Py_INCREF(v);
        r = v;
    }
    Py_LeaveRecursiveCall();
    return r;
}

void check_bool(py::handle v, const char* what) {
    if (!PyBool_Check(v.ptr())) {
        expected("bool", v.ptr());
        throw py::error_already_set();
    }
}

void check_int(py::handle v) {
    if (check_line(v.ptr()) < 0) throw py::error_already_set();
}

py::object steal_or_throw(PyObject* o) {
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}

}  // namespace

TESSALY_MODULE(utils_ast_utils) {
    init_statics();
    if (!g_cache) g_cache = new TypeEntry[kCacheSize];
    make_field_iter_type();

    static bool filled = false;
    if (!filled) {
        fill_methods(g_visitor_methods, as_cfunction(&m_visitor_generic), as_cfunction(&m_visitor_default),
                     "Visits every child node of the node, in field order; returns None.",
                     "Calls generic_visit with the node; returns None.");
        fill_methods(g_transformer_methods, as_cfunction(&m_transformer_generic), as_cfunction(&m_transformer_default),
                     "Transforms the children of the node in place; returns the node.",
                     "Returns generic_visit of the node.");
        filled = true;
    }


    py::object visitor = py::reinterpret_steal<py::object>(make_walker_type(
        "tessaly.fast.utils.ast_utils.FastNodeVisitor", g_visitor_methods,
        "Base of read-only walks over syntax trees: visit dispatches a node to visit_<class name>, "
        "found by attribute lookup, or to generic_visit, which visits the node's children."));
    py::object transformer = py::reinterpret_steal<py::object>(make_walker_type(
        "tessaly.fast.utils.ast_utils.FastNodeTransformer", g_transformer_methods,
        "Base of walks that rewrite syntax trees in place: what a visit returns takes the visited "
        "node's place (None removes it, a non-node result is spliced into a list)."));
    py::object setter = py::reinterpret_steal<py::object>(make_setter_type(transformer.ptr()));
    g_setter_type = setter.ptr();  // the module keeps the type alive
    m.attr("FastNodeVisitor") = visitor;
    m.attr("FastNodeTransformer") = transformer;
    m.attr("LineNumberSetter") = setter;

    m.def(
        "fast_iter_fields", [](py::handle node) { return steal_or_throw(new_field_iter(node.ptr())); },
        py::arg("node"), "A lazy sequence of (field name, value) for the fields the node has.");

    m.def(
        "set_node_lines",
        [](py::handle node, py::handle line) {
            check_int(line);
            if (set_node_lines(node.ptr(), line.ptr()) < 0) throw py::error_already_set();
        },
        py::arg("node"), py::arg("line"), "Sets the node's lineno and end_lineno to the line.");

    py::handle setter_h = setter;
    m.def(
        "set_tree_lines",
        [setter_h](py::handle tree, py::handle line) {
            check_int(line);
            py::object lns = steal_or_throw(PyObject_CallOneArg(setter_h.ptr(), line.ptr()));
            return steal_or_throw(do_visit(lns.ptr(), tree.ptr()));
        },
        py::arg("tree"), py::arg("line"),
        "Gives every node of the tree the line as lineno and end_lineno; returns the tree.");

    m.def(
        "ast_equal",
        [](py::handle a, py::handle b) {
            int r = ast_equal_impl(a.ptr(), b.ptr());
            if (r < 0) throw py::error_already_set();
            return r == 1;
        },
        py::arg("a"), py::arg("b"),
        "Structural equality of two nodes, lists or sets of nodes, without positions and context.");

    m.def(
        "ast_to_dict",
        [](py::handle node, py::handle keep_lines) {
            check_bool(keep_lines, "keep_lines");
            return steal_or_throw(to_tuple(node.ptr(), keep_lines.ptr() == Py_True, false));
        },
        py::arg("node"), py::arg("keep_lines") = false,
        "The hashable, position-free tuple form of a node or a list of nodes.");

    py::list all;
    for (const char* name : {"FastNodeVisitor", "FastNodeTransformer", "LineNumberSetter", "set_tree_lines",
                             "ast_equal", "ast_to_dict"})
        all.append(name);
    m.attr("__all__") = all;
}
