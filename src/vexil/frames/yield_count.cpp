// The items an instrumented generator has handed out, so that a restart of its frame goes on
// where its consumer stands. A restart runs the generator's new code from its start (as a
// restart of any call does); the consumer has already taken the items the old frame yielded,
// and must not get the new call's first ones again: the new call's first as many items are
// passed over, and the rest reach the consumer through the old frame's dispatch.
//
// The frame injector binds a YieldCount to the local `__qz_yields__` as a generator's body
// begins, and writes each of the body's own `yield V` as `yield __qz_yields__.passed(V)` and
// each `yield from X` as `yield from __qz_yields__.through(X)`. A value counts once it is handed
// out: `passed` runs after V is computed (a V that raises counts nothing), and `through` counts
// each item the delegate gives, which is handed out at once. The dispatch reads the count with
// `yielded(locals())` and passes the items over with `skip(new_call, count)`.
//
// The proxy of `through` stands for the delegate in `yield from`: next, send, throw and close go
// to the delegate as the interpreter's own delegation sends them (a delegate without `throw`
// gets the exception raised at the `yield from`, one without `close` is left as it is), and the
// delegate's end ends the proxy with the same value.
#include "common/module_macros.h"
#include "common/py.h"
#include "common/toolkit.h"
#include "vexil/frames/frames.h"

#include <Python.h>

namespace py = pybind11;

namespace {

struct YieldCount {
    PyObject_HEAD
    Py_ssize_t count;
};

// `inner` is the delegate (null once the proxy ended); `counter` the YieldCount it counts into
// (null for the proxy that `skip` makes of a new call that ended while its items were passed
// over: it ends at once with that call's value, kept in `value`).
struct Through {
    PyObject_HEAD
    PyObject* inner;
    PyObject* counter;
    PyObject* value;
};

struct Types {
    PyTypeObject* count = nullptr;
    PyTypeObject* through = nullptr;
};
Types g;  // made by the first run of the body; immortal

// ---- YieldCount

PyObject* count_new(PyTypeObject* type, PyObject*, PyObject*) {
    YieldCount* self = PyObject_New(YieldCount, type);
    if (self) self->count = 0;
    return reinterpret_cast<PyObject*>(self);
}

void count_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_Free(self);
    Py_DECREF(type);
}

PyObject* count_passed(PyObject* self, PyObject* value) {
    ++reinterpret_cast<YieldCount*>(self)->count;
    return Py_NewRef(value);
}

PyObject* through_of(PyObject* inner, PyObject* counter, PyObject* value) {
    Through* proxy = PyObject_GC_New(Through, g.through);
    if (!proxy) return nullptr;
    proxy->inner = Py_XNewRef(inner);
    proxy->counter = Py_XNewRef(counter);
    proxy->value = Py_XNewRef(value);
    PyObject_GC_Track(proxy);
    return reinterpret_cast<PyObject*>(proxy);
}

// The delegate of `yield from X`, as the interpreter takes it: a generator or coroutine itself,
// anything else through iter().
PyObject* count_through(PyObject* self, PyObject* iterable) {
    py::object inner = (PyGen_Check(iterable) || PyCoro_CheckExact(iterable))
                           ? py::reinterpret_borrow<py::object>(iterable)
                           : py::reinterpret_steal<py::object>(PyObject_GetIter(iterable));
    if (!inner) return nullptr;
    return through_of(inner.ptr(), self, nullptr);
}

PyObject* count_value(PyObject* self, void*) { return PyLong_FromSsize_t(reinterpret_cast<YieldCount*>(self)->count); }

PyMethodDef g_count_methods[] = {
    {"passed", &count_passed, METH_O, "passed(value): counts one item handed out; returns the value."},
    {"through", &count_through, METH_O, "through(iterable): the delegate of `yield from`, each item it gives counted."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef g_count_getset[] = {
    {"count", &count_value, nullptr, "how many items were handed out", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot g_count_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&count_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&count_dealloc)},
    {Py_tp_methods, g_count_methods},
    {Py_tp_getset, g_count_getset},
    {Py_tp_doc, const_cast<char*>("YieldCount()\nHow many items a generator's frame has handed out.")},
    {0, nullptr},
};
PyType_Spec g_count_spec = {"tessaly.vexil.frames.yield_count.YieldCount", sizeof(YieldCount), 0,
                            Py_TPFLAGS_DEFAULT, g_count_slots};

// ---- Through

int through_traverse(PyObject* self, visitproc visit, void* arg) {
    Through* t = reinterpret_cast<Through*>(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(t->inner);
    Py_VISIT(t->counter);
    Py_VISIT(t->value);
    return 0;
}

int through_clear(PyObject* self) {
    Through* t = reinterpret_cast<Through*>(self);
    Py_CLEAR(t->inner);
    Py_CLEAR(t->counter);
    Py_CLEAR(t->value);
    return 0;
}

void through_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    through_clear(self);
    PyObject_GC_Del(self);
    Py_DECREF(type);
}

// What one resumption of the delegate gave (`sent`, `result` as PyIter_Send leaves them): an
// item, counted; or the end, the proxy's own with the same value; or the delegate's error.
PyObject* through_outcome(Through* t, PySendResult sent, PyObject* result) {
    if (sent == PYGEN_NEXT) {
        if (t->counter) ++reinterpret_cast<YieldCount*>(t->counter)->count;
        return result;
    }
    Py_CLEAR(t->inner);
    if (sent == PYGEN_RETURN) {
        if (result != Py_None) _PyGen_SetStopIterationValue(result);
        Py_DECREF(result);
    }
    return nullptr;
}

PyObject* through_send(PyObject* self, PyObject* value) {
    Through* t = reinterpret_cast<Through*>(self);
    if (!t->inner) {
        if (t->value && t->value != Py_None) _PyGen_SetStopIterationValue(t->value);
        else PyErr_SetNone(PyExc_StopIteration);
        Py_CLEAR(t->value);
        return nullptr;
    }
    PyObject* result = nullptr;
    PySendResult sent = PyIter_Send(t->inner, value, &result);
    return through_outcome(t, sent, result);
}

PyObject* through_next(PyObject* self) { return through_send(self, Py_None); }

// The exception as throw(type[, value[, traceback]]) or throw(instance) gives it, raised here.
PyObject* raise_thrown(PyObject* const* args, Py_ssize_t nargs) {
    PyObject* first = args[0];
    if (PyExceptionInstance_Check(first)) {
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(first)), first);
    } else {
        PyErr_SetObject(first, nargs > 1 && args[1] != Py_None ? args[1] : nullptr);
    }
    return nullptr;
}

PyObject* through_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs < 1 || nargs > 3) {
        PyErr_SetString(PyExc_TypeError, "throw expected 1 to 3 arguments");
        return nullptr;
    }
    Through* t = reinterpret_cast<Through*>(self);
    if (!t->inner) return raise_thrown(args, nargs);
    py::object method = py::reinterpret_steal<py::object>(PyObject_GetAttrString(t->inner, "throw"));
    if (!method) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
        PyErr_Clear();
        return raise_thrown(args, nargs);
    }
    PyObject* result = PyObject_Vectorcall(method.ptr(), args, static_cast<size_t>(nargs), nullptr);
    if (result) return through_outcome(t, PYGEN_NEXT, result);
    if (PyErr_ExceptionMatches(PyExc_StopIteration)) Py_CLEAR(t->inner);
    return nullptr;
}

PyObject* through_close(PyObject* self, PyObject*) {
    Through* t = reinterpret_cast<Through*>(self);
    if (!t->inner) Py_RETURN_NONE;
    py::object method = py::reinterpret_steal<py::object>(PyObject_GetAttrString(t->inner, "close"));
    if (!method) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    return PyObject_CallNoArgs(method.ptr());
}

PyMethodDef g_through_methods[] = {
    {"send", &through_send, METH_O, nullptr},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&through_throw)), METH_FASTCALL, nullptr},
    {"close", &through_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_through_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&through_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(&through_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(&through_clear)},
    {Py_tp_iter, reinterpret_cast<void*>(&PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(&through_next)},
    {Py_tp_methods, g_through_methods},
    {0, nullptr},
};
PyType_Spec g_through_spec = {"tessaly.vexil.frames.yield_count.Through", sizeof(Through), 0,
                              Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, g_through_slots};

// ---- what the dispatch of a restarted generator calls

// How many items the frame whose locals these are has handed out (0 when it counts none).
py::int_ yielded(py::dict locals) {
    PyObject* counter = PyDict_GetItemString(locals.ptr(), "__qz_yields__");  // borrowed
    if (!counter || !PyObject_TypeCheck(counter, g.count)) return py::int_(0);
    return py::int_(reinterpret_cast<YieldCount*>(counter)->count);
}

// The new call's iterator with its first `count` items passed over (nothing is sent in: each
// is taken as next() takes it). A new call that ends meanwhile gives a proxy that ends at once
// with that call's value, so that the restarted frame returns what the new call returned.
py::object skip(py::object iterator, Py_ssize_t count) {
    for (Py_ssize_t n = 0; n < count; ++n) {
        PyObject* result = nullptr;
        PySendResult sent = PyIter_Send(iterator.ptr(), Py_None, &result);
        py::object held = py::reinterpret_steal<py::object>(result);
        if (sent == PYGEN_ERROR) throw py::error_already_set();
        if (sent == PYGEN_RETURN) return py::reinterpret_steal<py::object>(through_of(nullptr, nullptr, held.ptr()));
    }
    return iterator;
}

}  // namespace

TESSALY_MODULE(frames_yield_count) {
    if (!g.count) {
        g.count = vexil::frames::make_type(&g_count_spec);
        g.through = vexil::frames::make_type(&g_through_spec);
    }
    m.attr("YieldCount") = py::handle(reinterpret_cast<PyObject*>(g.count));
    m.def("yielded", &yielded, py::arg("locals"), "How many items the frame of these locals has handed out.");
    m.def("skip", &skip, py::arg("iterator"), py::arg("count"),
          "The iterator with its first `count` items passed over, for `yield from`.");
    m.attr("__all__") = py::make_tuple("YieldCount", "yielded", "skip");
}
