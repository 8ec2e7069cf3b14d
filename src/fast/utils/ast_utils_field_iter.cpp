// The lazy iterator over a node's fields (fast_iter_fields): (name, value) pairs for the
// fields the node has, in `_fields` order, read when asked for. It also answers send, throw
// and close as a generator would; a thrown AttributeError skips to the next field.
#include "fast/utils/ast_utils_parts.h"

namespace py = pybind11;

namespace ast_utils {

namespace {

// Owns a reference to `node` from creation and to `fields` from the first request; both are null
// once the state is 2. The state only moves forward, so a finished iterator can't be restarted.
struct FieldIter {
    PyObject_HEAD
    PyObject* node;
    PyObject* fields;
    Py_ssize_t index;
    int state;  // 0 not started, 1 paused at a pair, 2 exhausted
};

PyTypeObject* g_field_iter_type = nullptr;  // immortal: made once, kept for the process

// The state changes before the references go, because dropping them can run other code, and a call
// back into the iterator must then find it finished. A second run changes nothing, so close can be
// repeated.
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
        // `_fields` is looked up on the first request rather than at creation, so a failure there
        // surfaces from that request and ends the iteration.
        it->fields = tk::nodes::fields_of(it->node).release().ptr();
        if (!it->fields) {
            field_iter_finish(it);
            return nullptr;
        }
        it->state = 1;
    }
    while (it->index < PyTuple_GET_SIZE(it->fields)) {
        // The index moves on before the value is read. With fields a, b, c and no b on the node,
        // the first call returns a and leaves 1, the second passes over b, returns c and leaves 3,
        // and the third finds nothing below 3 and finishes.
        PyObject* name = PyTuple_GET_ITEM(it->fields, it->index++);
        py::object value;
        int got = tk::nodes::read_field(it->node, name, value);
        if (got < 0) {
            field_iter_finish(it);
            return nullptr;
        }
        if (!got) continue;
        PyObject* pair = PyTuple_Pack(2, name, value.ptr());
        if (!pair) field_iter_finish(it);
        return pair;
    }
    field_iter_finish(it);
    return nullptr;
}

// A null without an error is a valid end for tp_iternext, but an ordinary method must set an
// exception, so send and throw turn that end into StopIteration.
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
        // The error set above, given the traceback passed in (PyErr_Restore takes the three
        // references back).
        PyObject *t, *v, *old_tb;
        // Normalizing makes `v` an exception instance, which is what a traceback can be attached
        // to. The fetch handed over `old_tb`, so it is released here.
        PyErr_Fetch(&t, &v, &old_tb);
        PyErr_NormalizeException(&t, &v, &old_tb);
        py::object dropped = py::reinterpret_steal<py::object>(old_tb);
        if (v) PyException_SetTraceback(v, tb);
        PyErr_Restore(t, v, py::reinterpret_borrow<py::object>(tb).release().ptr());
    }
    // Only a pause at a pair absorbs the exception, subclasses of AttributeError included. The
    // index is already past that pair, so the walk goes on with the following field; before the
    // first pair or after the end the exception reaches the caller.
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
    // An instance of a heap type owns a reference to its type, so the collector has to be told of
    // it too.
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
    // Untracked first, so the collector can't traverse an object being taken apart. The type is
    // released last, since tp_free is reached through it.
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

}  // namespace

void init_field_iter_type() {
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
    // The memory comes with only its object header set, so the members are given values before
    // tracking lets the collector traverse them.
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

}  // namespace ast_utils
