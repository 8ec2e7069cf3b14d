// SymbolKey and SymbolTrace: the value types that name a symbol inside its module.
//
// A key holds a text name or, for an item of a dictionary literal, the syntax node of the item's
// key; it compares and hashes by its comparable form (`normalised`), computed once. A trace is the
// tuple of keys from the module to the symbol. Both are final types with plain Python state, so
// that the analysis cache can pickle them and read them back in another process.
#include "common/module_macros.h"
#include "common/toolkit.h"
#include "common/py.h"

namespace py = pybind11;

namespace {

inline py::object steal(PyObject* o) { return py::reinterpret_steal<py::object>(o); }
inline py::object borrow(PyObject* o) { return py::reinterpret_borrow<py::object>(o); }

struct KeyObject {
    PyObject_HEAD
    PyObject* value;
    PyObject* normalised;
};

struct TraceObject {
    PyObject_HEAD
    PyObject* keys;
    PyObject* key_tuple;
};

// State: immortal, made by the first run of the body and reused by a later one (the types, the
// syntax-tree classes and the two functions below are kept for the process).
PyTypeObject* g_key_type = nullptr;
PyTypeObject* g_trace_type = nullptr;

struct AstClasses {
    PyObject *AST, *Index, *Str, *Constant, *Name, *Bytes, *Num;
};
AstClasses* g_ast = nullptr;
PyObject* g_ast_to_dict = nullptr;
PyObject* g_newobj = nullptr;  // copyreg.__newobj__

// The classes are kept only once all of them are found; a failed lookup keeps nothing. Out of
// line, so that the check in ast_classes stays small enough to be inlined on the hot paths.
[[gnu::noinline]] AstClasses* load_ast_classes() {
    py::object ast = steal(PyImport_ImportModule("ast"));
    if (!ast) return nullptr;
    const char* names[] = {"AST", "Index", "Str", "Constant", "Name", "Bytes", "Num"};
    py::object found[7];
    for (int i = 0; i < 7; ++i) {
        found[i] = steal(PyObject_GetAttrString(ast.ptr(), names[i]));
        if (!found[i]) return nullptr;
    }
    auto* c = new AstClasses();
    PyObject** slots[] = {&c->AST, &c->Index, &c->Str, &c->Constant, &c->Name, &c->Bytes, &c->Num};
    for (int i = 0; i < 7; ++i) *slots[i] = tk::keep(std::move(found[i])).ptr();
    g_ast = c;
    return c;
}

inline AstClasses* ast_classes() { return g_ast ? g_ast : load_ast_classes(); }

// module.name, kept for the process in `slot` at the first call (borrowed); null with the error
// set when the module or the attribute is missing.
PyObject* kept_attr(PyObject*& slot, const char* module, const char* name) {
    if (slot) return slot;
    py::object mod = steal(PyImport_ImportModule(module));
    if (!mod) return nullptr;
    py::object attr = steal(PyObject_GetAttrString(mod.ptr(), name));
    if (!attr) return nullptr;
    slot = tk::keep(std::move(attr)).ptr();
    return slot;
}

PyObject* expected(const char* what, PyObject* got) {
    PyErr_Format(PyExc_TypeError, "%s object expected; got %s", what, _PyType_Name(Py_TYPE(got)));
    return nullptr;
}

PyObject* unset(const char* field) {
    PyErr_Format(PyExc_AttributeError, "field '%s' is not set", field);
    return nullptr;
}

inline bool is_key(PyObject* o) { return Py_IS_TYPE(o, g_key_type); }
inline bool is_trace(PyObject* o) { return Py_IS_TYPE(o, g_trace_type); }

// ---------------------------------------------------------------------------------------------
// Keys and traces out of the collector's sight. Nearly every key is a text and every trace a
// tuple of such keys: made of immutable atoms only, they can be part of no reference cycle, and
// a model holds two traces and a key for each of its symbols, which every young collection
// would otherwise walk. Each is untracked once made of such parts only, and tracked again as
// soon as one of its fields takes anything else. (A trace is judged by its keys when it is made
// or given new keys: a key already in an untracked trace that is given a value holding that
// very trace would close a cycle the collector cannot see.)

bool atomic(PyObject* o) {
    if (!o || o == Py_None) return true;
    if (PyUnicode_CheckExact(o) || PyLong_CheckExact(o) || PyBool_Check(o) || PyFloat_CheckExact(o) ||
        PyBytes_CheckExact(o))
        return true;
    if (is_key(o)) return !PyObject_GC_IsTracked(o);
    if (PyTuple_CheckExact(o)) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(o); ++i)
            if (!atomic(PyTuple_GET_ITEM(o, i))) return false;
        return true;
    }
    return false;
}

void settle_tracking(PyObject* self, PyObject* a, PyObject* b) {
    bool tracked = PyObject_GC_IsTracked(self);
    if (atomic(a) && atomic(b)) {
        if (tracked) PyObject_GC_UnTrack(self);
    } else if (!tracked) {
        PyObject_GC_Track(self);
    }
}

// ---------------------------------------------------------------------------------------------
// SymbolKey

int key_post_init(KeyObject* self) {
    // A name (a plain str, the key of most symbols and of every module) is no syntax-tree node:
    // it is its own normal form, and a key made of one needs no ast module.
    int node = 0;
    if (!PyUnicode_CheckExact(self->value)) {
        AstClasses* c = ast_classes();
        if (!c) return -1;
        node = PyObject_IsInstance(self->value, c->AST);
        if (node < 0) return -1;
    }
    PyObject* to_dict = nullptr;
    if (node && !(to_dict = kept_attr(g_ast_to_dict, "tessaly.fast.utils.ast_utils", "ast_to_dict"))) return -1;
    py::object normalised = node ? steal(PyObject_CallOneArg(to_dict, self->value)) : borrow(self->value);
    if (!normalised) return -1;
    Py_XSETREF(self->normalised, normalised.release().ptr());
    settle_tracking(reinterpret_cast<PyObject*>(self), self->value, self->normalised);
    return 0;
}

PyObject* key_new(PyTypeObject* type, PyObject*, PyObject*) {
    return type->tp_alloc(type, 0);  // fields unset until __init__ or __setstate__
}

int key_init(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* kw[] = {"value", nullptr};
    PyObject* value = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O:SymbolKey", const_cast<char**>(kw), &value)) return -1;
    auto* k = reinterpret_cast<KeyObject*>(self);
    Py_XSETREF(k->value, Py_NewRef(value));
    return key_post_init(k);
}

int key_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* k = reinterpret_cast<KeyObject*>(self);
    Py_VISIT(k->value);
    Py_VISIT(k->normalised);
    Py_VISIT(Py_TYPE(self));
    return 0;
}

int key_clear(PyObject* self) {
    auto* k = reinterpret_cast<KeyObject*>(self);
    Py_CLEAR(k->value);
    Py_CLEAR(k->normalised);
    return 0;
}

void key_dealloc(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    key_clear(self);
    tp->tp_free(self);
    Py_DECREF(tp);  // each instance of a heap type holds a reference to its type
}

// Text of a formatter's result, which must be text.
PyObject* formatted(PyObject* formatter, PyObject* v) {
    py::object r = steal(PyObject_CallOneArg(formatter, v));
    if (r && !PyUnicode_Check(r.ptr())) return expected("str", r.ptr());
    return r.release().ptr();
}

PyObject* attr_of(PyObject* o, const char* name) { return PyObject_GetAttrString(o, name); }

// The display text of a key value; `own` is the key's own value (the last rule formats it).
PyObject* key_text_of(PyObject* own, PyObject* value, PyObject* formatter) {
    if (PyUnicode_Check(value)) return formatted(formatter, value);
    AstClasses* c = ast_classes();
    if (!c) return nullptr;
    int is;
    if ((is = PyObject_IsInstance(value, c->Index)) != 0) {
        if (is < 0) return nullptr;
        py::object inner = steal(attr_of(value, "value"));
        if (!inner) return nullptr;
        if (Py_EnterRecursiveCall(" while formatting a key")) return nullptr;
        PyObject* r = key_text_of(own, inner.ptr(), formatter);
        Py_LeaveRecursiveCall();
        return r;
    }
    if ((is = PyObject_IsInstance(value, c->Str)) != 0) {
        if (is < 0) return nullptr;
        py::object s = steal(attr_of(value, "value"));
        if (!s) return nullptr;
        return PyUnicode_Check(s.ptr()) ? formatted(formatter, s.ptr()) : expected("str", s.ptr());
    }
    if ((is = PyObject_IsInstance(value, c->Constant)) != 0) {
        if (is < 0) return nullptr;
        py::object s = steal(attr_of(value, "value"));
        if (!s) return nullptr;
        return formatted(formatter, s.ptr());
    }
    if ((is = PyObject_IsInstance(value, c->Name)) != 0) {
        if (is < 0) return nullptr;
        py::object id = steal(attr_of(value, "id"));
        if (id && !PyUnicode_Check(id.ptr())) return expected("str", id.ptr());
        return id.release().ptr();
    }
    if ((is = PyObject_IsInstance(value, c->Bytes)) != 0) {
        if (is < 0) return nullptr;
        py::object s = steal(attr_of(value, "s"));
        if (!s) return nullptr;
        return (PyBytes_Check(s.ptr()) || PyByteArray_Check(s.ptr())) ? PyObject_Repr(s.ptr())
                                                                       : expected("bytes", s.ptr());
    }
    if ((is = PyObject_IsInstance(value, c->Num)) != 0) {
        if (is < 0) return nullptr;
        py::object n = steal(attr_of(value, "n"));
        if (!n) return nullptr;
        return PyObject_Repr(n.ptr());
    }
    if ((is = PyObject_IsInstance(value, c->AST)) != 0) {
        if (is < 0) return nullptr;
        return PyType_GetName(Py_TYPE(value));
    }
    if (!own) return unset("value");
    return formatted(formatter, own);
}

PyObject* key_text_with(PyObject* self, PyObject* formatter) {
    auto* k = reinterpret_cast<KeyObject*>(self);
    if (!k->value) return unset("value");
    return key_text_of(k->value, k->value, formatter);
}

PyObject* key_text_by(PyObject* self, const char* formatter_name) {
    py::object formatter = py::reinterpret_steal<py::object>(tk::builtin_or_null(formatter_name));
    return formatter ? key_text_with(self, formatter.ptr()) : nullptr;
}

PyObject* key_str(PyObject* self) { return key_text_by(self, "str"); }
PyObject* key_repr(PyObject* self) { return key_text_by(self, "repr"); }

Py_hash_t key_hash(PyObject* self) {
    auto* k = reinterpret_cast<KeyObject*>(self);
    if (!k->normalised) {
        unset("normalised");
        return -1;
    }
    return PyObject_Hash(k->normalised);
}

PyObject* key_eq(PyObject* self, PyObject* other) {
    if (!is_key(other)) Py_RETURN_FALSE;
    auto* a = reinterpret_cast<KeyObject*>(self);
    auto* b = reinterpret_cast<KeyObject*>(other);
    if (!a->normalised || !b->normalised) return unset("normalised");
    return PyObject_RichCompare(a->normalised, b->normalised, Py_EQ);
}

// The opposite truth of a comparison's result (a new reference or null, taken over).
PyObject* negate(PyObject* result) {
    py::object r = steal(result);
    if (!r) return nullptr;
    int t = PyObject_IsTrue(r.ptr());
    if (t < 0) return nullptr;
    return PyBool_FromLong(!t);
}

PyObject* key_richcompare(PyObject* self, PyObject* other, int op) {
    if (!is_key(self)) Py_RETURN_NOTIMPLEMENTED;
    if (op == Py_EQ) return key_eq(self, other);
    if (op == Py_NE) return negate(key_eq(self, other));
    Py_RETURN_NOTIMPLEMENTED;
}

PyObject* key_text_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"value", "formatter"};
    PyObject* vals[2] = {nullptr, nullptr};
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    if (nargs > 2) {
        PyErr_Format(PyExc_TypeError, "key_text() takes 2 arguments (%zd given)", nargs);
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) vals[i] = args[i];
    for (Py_ssize_t i = 0; i < nkw; ++i) {
        PyObject* kw = PyTuple_GET_ITEM(kwnames, i);
        int slot = -1;
        for (int j = 0; j < 2; ++j)
            if (_PyUnicode_EqualToASCIIString(kw, names[j])) slot = j;
        if (slot < 0 || vals[slot]) {
            PyErr_Format(PyExc_TypeError, "key_text() got an unexpected or repeated argument '%U'", kw);
            return nullptr;
        }
        vals[slot] = args[nargs + i];
    }
    if (!vals[0] || !vals[1]) {
        PyErr_SetString(PyExc_TypeError, "key_text() missing required argument 'value' or 'formatter'");
        return nullptr;
    }
    auto* k = reinterpret_cast<KeyObject*>(self);
    return key_text_of(k->value, vals[0], vals[1]);
}

// Persistence: the state is a dictionary of the fields that are set, in field order; restoring it
// assigns each entry and does not compute anything again.
PyObject* state_of(PyObject* const* values, const char* const* names, int n) {
    py::object d = steal(PyDict_New());
    if (!d) return nullptr;
    for (int i = 0; i < n; ++i)
        if (values[i] && PyDict_SetItemString(d.ptr(), names[i], values[i]) < 0) return nullptr;
    return d.release().ptr();
}

PyObject* set_state(PyObject* self, PyObject* state) {
    if (!PyDict_Check(state)) return expected("dict", state);
    // A snapshot of the entries: an assignment may run code that changes the dictionary.
    py::object items = steal(PyDict_Items(state));
    if (!items) return nullptr;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
        PyObject* item = PyList_GET_ITEM(items.ptr(), i);  // borrowed from `items`
        if (PyObject_SetAttr(self, PyTuple_GET_ITEM(item, 0), PyTuple_GET_ITEM(item, 1)) < 0) return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject* reduce_ex(PyObject* self, PyObject*) {
    PyObject* newobj = kept_attr(g_newobj, "copyreg", "__newobj__");
    if (!newobj) return nullptr;
    py::object state = steal(PyObject_CallMethod(self, "__getstate__", nullptr));
    if (!state) return nullptr;
    return Py_BuildValue("(O(O)O)", newobj, reinterpret_cast<PyObject*>(Py_TYPE(self)), state.ptr());
}

const char* const kKeyFields[] = {"value", "normalised"};
const char* const kTraceFields[] = {"keys", "key_tuple"};

PyObject* key_getstate(PyObject* self, PyObject*) {
    auto* k = reinterpret_cast<KeyObject*>(self);
    PyObject* values[] = {k->value, k->normalised};
    return state_of(values, kKeyFields, 2);
}

int set_field(PyObject** slot, PyObject* value, const char* name) {
    if (!value) {
        PyErr_Format(PyExc_AttributeError, "cannot delete field '%s'", name);
        return -1;
    }
    Py_XSETREF(*slot, Py_NewRef(value));
    return 0;
}

PyObject* get_field(PyObject* v, const char* name) {
    if (!v) return unset(name);
    return Py_NewRef(v);
}

PyObject* key_get_value(PyObject* self, void*) { return get_field(reinterpret_cast<KeyObject*>(self)->value, "value"); }
int key_set_value(PyObject* self, PyObject* v, void*) {
    auto* k = reinterpret_cast<KeyObject*>(self);
    int r = set_field(&k->value, v, "value");
    if (r == 0) settle_tracking(self, k->value, k->normalised);
    return r;
}
PyObject* key_get_normalised(PyObject* self, void*) {
    return get_field(reinterpret_cast<KeyObject*>(self)->normalised, "normalised");
}
int key_set_normalised(PyObject* self, PyObject* v, void*) {
    auto* k = reinterpret_cast<KeyObject*>(self);
    int r = set_field(&k->normalised, v, "normalised");
    if (r == 0) settle_tracking(self, k->value, k->normalised);
    return r;
}

PyGetSetDef g_key_getset[] = {
    {"value", &key_get_value, &key_set_value, "The key: a text name or a syntax node.", nullptr},
    {"normalised", &key_get_normalised, &key_set_normalised,
     "The comparable form of the value: the text itself, or the position-free tuple of the node.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

template <class F>
PyCFunction as_cfunction(F f) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

PyMethodDef g_key_methods[] = {
    {"key_text", as_cfunction(&key_text_method), METH_FASTCALL | METH_KEYWORDS,
     "key_text(value, formatter): the display text of a key value."},
    {"__getstate__", &key_getstate, METH_NOARGS, "The fields that are set, by name."},
    {"__setstate__", &set_state, METH_O, "Assigns the stored fields."},
    {"__reduce_ex__", &reduce_ex, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr}};

// ---------------------------------------------------------------------------------------------
// SymbolTrace

PyObject* new_trace(PyObject* keys) {
    // A tuple of keys is what the constructor would keep twice (as given, and as its tuple):
    // made here without the call and its argument parsing.
    if (PyTuple_CheckExact(keys)) {
        PyObject* self = g_trace_type->tp_alloc(g_trace_type, 0);
        if (!self) return nullptr;
        auto* t = reinterpret_cast<TraceObject*>(self);
        t->keys = Py_NewRef(keys);
        t->key_tuple = Py_NewRef(keys);
        settle_tracking(self, keys, keys);
        return self;
    }
    return PyObject_CallOneArg(reinterpret_cast<PyObject*>(g_trace_type), keys);
}

PyObject* new_key(PyObject* value) { return PyObject_CallOneArg(reinterpret_cast<PyObject*>(g_key_type), value); }

PyObject* trace_new(PyTypeObject* type, PyObject*, PyObject*) { return type->tp_alloc(type, 0); }

int trace_init(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* kw[] = {"keys", nullptr};
    PyObject* keys = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O:SymbolTrace", const_cast<char**>(kw), &keys)) return -1;
    auto* t = reinterpret_cast<TraceObject*>(self);
    py::object tuple = steal(PySequence_Tuple(keys));
    if (!tuple) return -1;
    Py_XSETREF(t->keys, Py_NewRef(keys));
    Py_XSETREF(t->key_tuple, tuple.release().ptr());
    settle_tracking(self, t->keys, t->key_tuple);
    return 0;
}

int trace_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* t = reinterpret_cast<TraceObject*>(self);
    Py_VISIT(t->keys);
    Py_VISIT(t->key_tuple);
    Py_VISIT(Py_TYPE(self));
    return 0;
}

int trace_clear(PyObject* self) {
    auto* t = reinterpret_cast<TraceObject*>(self);
    Py_CLEAR(t->keys);
    Py_CLEAR(t->key_tuple);
    return 0;
}

void trace_dealloc(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    trace_clear(self);
    tp->tp_free(self);
    Py_DECREF(tp);  // each instance of a heap type holds a reference to its type
}

PyObject* tuple_of(PyObject* self) {
    PyObject* t = reinterpret_cast<TraceObject*>(self)->key_tuple;
    if (!t) unset("key_tuple");
    return t;  // borrowed
}

PyObject* trace_join(PyObject* self, bool use_repr) {
    PyObject* keys = tuple_of(self);
    if (!keys) return nullptr;
    py::object formatter_owned = py::reinterpret_steal<py::object>(tk::builtin_or_null(use_repr ? "repr" : "str"));
    if (!formatter_owned) return nullptr;
    PyObject* formatter = formatter_owned.ptr();
    Py_ssize_t n = PyTuple_GET_SIZE(keys);
    py::object parts = steal(PyList_New(n));
    if (!parts) return nullptr;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* key = PyTuple_GET_ITEM(keys, i);
        PyObject* text = is_key(key) ? key_text_with(key, formatter) : expected("SymbolKey", key);
        if (!text) return nullptr;
        PyList_SET_ITEM(parts.ptr(), i, text);  // the list takes the new text
    }
    py::object dot = steal(PyUnicode_FromString("."));
    if (!dot) return nullptr;
    return PyUnicode_Join(dot.ptr(), parts.ptr());
}

PyObject* trace_str(PyObject* self) { return trace_join(self, false); }
PyObject* trace_repr(PyObject* self) { return trace_join(self, true); }

Py_hash_t trace_hash(PyObject* self) {
    PyObject* keys = tuple_of(self);
    return keys ? PyObject_Hash(keys) : -1;
}

Py_ssize_t trace_len(PyObject* self) {
    PyObject* keys = tuple_of(self);
    return keys ? PyTuple_GET_SIZE(keys) : -1;
}

int trace_bool(PyObject* self) {
    Py_ssize_t n = trace_len(self);
    return n < 0 ? -1 : n > 0;
}

PyObject* trace_iter(PyObject* self) {
    PyObject* keys = tuple_of(self);
    return keys ? PyObject_GetIter(keys) : nullptr;
}

// The keys of a trace followed by those of `other`, a trace or a single key; null with the error
// set.
py::object joined_keys(PyObject* mine, PyObject* other) {
    if (is_trace(other)) {
        PyObject* theirs = tuple_of(other);
        return theirs ? steal(PySequence_Concat(mine, theirs)) : py::object();
    }
    if (is_key(other)) {
        py::object one = steal(PyTuple_Pack(1, other));
        return one ? steal(PySequence_Concat(mine, one.ptr())) : py::object();
    }
    PyErr_SetString(PyExc_RuntimeError, "Can only add a key or trace");
    return py::object();
}

PyObject* trace_add(PyObject* self, PyObject* other) {
    if (!is_trace(self)) Py_RETURN_NOTIMPLEMENTED;
    PyObject* mine = tuple_of(self);
    if (!mine) return nullptr;
    py::object combined = joined_keys(mine, other);
    if (!combined) return nullptr;
    return new_trace(combined.ptr());
}

PyObject* trace_getitem(PyObject* self, PyObject* index) {
    PyObject* keys = tuple_of(self);
    if (!keys) return nullptr;
    py::object selected = steal(PyObject_GetItem(keys, index));
    if (!selected) return nullptr;
    return new_trace(selected.ptr());
}

PyObject* trace_eq(PyObject* self, PyObject* other) {
    if (!is_trace(other)) Py_RETURN_FALSE;
    PyObject* a = tuple_of(self);
    PyObject* b = a ? tuple_of(other) : nullptr;
    if (!b) return nullptr;
    int eq = PyObject_RichCompareBool(b, a, Py_EQ);
    if (eq < 0) return nullptr;
    return PyBool_FromLong(eq);
}

PyObject* trace_richcompare(PyObject* self, PyObject* other, int op) {
    if (!is_trace(self)) Py_RETURN_NOTIMPLEMENTED;
    if (op == Py_EQ) return trace_eq(self, other);
    if (op == Py_NE) return negate(trace_eq(self, other));
    Py_RETURN_NOTIMPLEMENTED;
}

PyObject* trace_from_key(PyObject* cls, PyObject* name) {
    if (!PyUnicode_Check(name)) return expected("str", name);
    py::object key = steal(new_key(name));
    if (!key) return nullptr;
    py::object keys = steal(PyList_New(1));
    if (!keys) return nullptr;
    PyList_SET_ITEM(keys.ptr(), 0, key.release().ptr());
    return PyObject_CallOneArg(cls, keys.ptr());
}

PyObject* trace_from_dotted(PyObject* cls, PyObject* text) {
    if (!PyUnicode_Check(text)) return expected("str", text);
    py::object dot = steal(PyUnicode_FromString("."));
    if (!dot) return nullptr;
    py::object parts = steal(PyUnicode_Split(text, dot.ptr(), -1));
    if (!parts) return nullptr;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(parts.ptr()); ++i) {
        py::object key = steal(new_key(PyList_GET_ITEM(parts.ptr(), i)));
        if (!key) return nullptr;
        PyList_SetItem(parts.ptr(), i, key.release().ptr());  // takes the key, drops the text
    }
    return PyObject_CallOneArg(cls, parts.ptr());
}

PyObject* trace_getstate(PyObject* self, PyObject*) {
    auto* t = reinterpret_cast<TraceObject*>(self);
    PyObject* values[] = {t->keys, t->key_tuple};
    return state_of(values, kTraceFields, 2);
}

PyObject* trace_get_keys(PyObject* self, void*) {
    return get_field(reinterpret_cast<TraceObject*>(self)->keys, "keys");
}
int trace_set_keys(PyObject* self, PyObject* v, void*) {
    auto* t = reinterpret_cast<TraceObject*>(self);
    int r = set_field(&t->keys, v, "keys");
    if (r == 0) settle_tracking(self, t->keys, t->key_tuple);
    return r;
}
PyObject* trace_get_tuple(PyObject* self, void*) {
    return get_field(reinterpret_cast<TraceObject*>(self)->key_tuple, "key_tuple");
}
int trace_set_tuple(PyObject* self, PyObject* v, void*) {
    if (v && !PyTuple_Check(v)) {
        expected("tuple", v);
        return -1;
    }
    auto* t = reinterpret_cast<TraceObject*>(self);
    int r = set_field(&t->key_tuple, v, "key_tuple");
    if (r == 0) settle_tracking(self, t->keys, t->key_tuple);
    return r;
}

PyGetSetDef g_trace_getset[] = {
    {"keys", &trace_get_keys, &trace_set_keys, "The keys as the trace was made from them.", nullptr},
    {"key_tuple", &trace_get_tuple, &trace_set_tuple, "The keys, outermost first, as a tuple.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyMethodDef g_trace_methods[] = {
    {"from_key", &trace_from_key, METH_O | METH_CLASS, "A trace of one key, made from a name."},
    {"from_dotted", &trace_from_dotted, METH_O | METH_CLASS,
     "A trace of the parts of a dotted text, each part (empty ones included) made into a key."},
    {"__getstate__", &trace_getstate, METH_NOARGS, "The fields that are set, by name."},
    {"__setstate__", &set_state, METH_O, "Assigns the stored fields."},
    {"__reduce_ex__", &reduce_ex, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr}};

PyTypeObject* make_type(PyType_Spec& spec) {
    PyObject* t = PyType_FromSpec(&spec);
    if (!t) throw py::error_already_set();
    return reinterpret_cast<PyTypeObject*>(t);
}

}  // namespace

TESSALY_MODULE(source_analysis_symbol_trace) {

    PyType_Slot key_slots[] = {
        {Py_tp_new, reinterpret_cast<void*>(&key_new)},
        {Py_tp_init, reinterpret_cast<void*>(&key_init)},
        {Py_tp_dealloc, reinterpret_cast<void*>(&key_dealloc)},
        {Py_tp_traverse, reinterpret_cast<void*>(&key_traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(&key_clear)},
        {Py_tp_hash, reinterpret_cast<void*>(&key_hash)},
        {Py_tp_richcompare, reinterpret_cast<void*>(&key_richcompare)},
        {Py_tp_str, reinterpret_cast<void*>(&key_str)},
        {Py_tp_repr, reinterpret_cast<void*>(&key_repr)},
        {Py_tp_methods, g_key_methods},
        {Py_tp_getset, g_key_getset},
        {Py_tp_doc, const_cast<char*>("SymbolKey(value): one step of a symbol's name inside its module.")},
        {0, nullptr}};
    PyType_Spec key_spec = {"tessaly.fast.source_analysis.symbol_trace.SymbolKey",
                            static_cast<int>(sizeof(KeyObject)), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
                            key_slots};

    PyType_Slot trace_slots[] = {
        {Py_tp_new, reinterpret_cast<void*>(&trace_new)},
        {Py_tp_init, reinterpret_cast<void*>(&trace_init)},
        {Py_tp_dealloc, reinterpret_cast<void*>(&trace_dealloc)},
        {Py_tp_traverse, reinterpret_cast<void*>(&trace_traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(&trace_clear)},
        {Py_tp_hash, reinterpret_cast<void*>(&trace_hash)},
        {Py_tp_richcompare, reinterpret_cast<void*>(&trace_richcompare)},
        {Py_tp_str, reinterpret_cast<void*>(&trace_str)},
        {Py_tp_repr, reinterpret_cast<void*>(&trace_repr)},
        {Py_tp_iter, reinterpret_cast<void*>(&trace_iter)},
        {Py_mp_length, reinterpret_cast<void*>(&trace_len)},
        {Py_mp_subscript, reinterpret_cast<void*>(&trace_getitem)},
        {Py_nb_bool, reinterpret_cast<void*>(&trace_bool)},
        {Py_nb_add, reinterpret_cast<void*>(&trace_add)},
        {Py_tp_methods, g_trace_methods},
        {Py_tp_getset, g_trace_getset},
        {Py_tp_doc, const_cast<char*>("SymbolTrace(keys): the keys from the module to a symbol, outermost first.")},
        {0, nullptr}};
    PyType_Spec trace_spec = {"tessaly.fast.source_analysis.symbol_trace.SymbolTrace",
                              static_cast<int>(sizeof(TraceObject)), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
                              trace_slots};

    // One pair of types per process: pickled keys and traces name these, and the type tests
    // compare against them.
    if (!g_key_type) g_key_type = make_type(key_spec);
    if (!g_trace_type) g_trace_type = make_type(trace_spec);
    m.attr("SymbolKey") = py::handle(reinterpret_cast<PyObject*>(g_key_type));
    m.attr("SymbolTrace") = py::handle(reinterpret_cast<PyObject*>(g_trace_type));
    py::list all;
    all.append("SymbolKey");
    all.append("SymbolTrace");
    m.attr("__all__") = all;
}
