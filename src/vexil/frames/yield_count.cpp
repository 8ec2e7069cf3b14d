// The items an instrumented generator has handed out, so that a restart of its frame goes on
// where its consumer stands. A restart runs the generator's new code from its start (as a
// restart of any call does); the consumer has already taken the items the old frame yielded,
// and must not get the new call's first ones again: the new call's first as many items are
// passed over, and the rest reach the consumer through the old frame's dispatch.
//
// The frame injector writes each of a generator's own `yield V` as `yield passed(V)` and each
// `yield from X` as `yield from through(X)` (names of the injected holder). A value counts once
// it is handed out: `passed` runs after V is computed (a V that raises counts nothing), and
// `through` counts each item the delegate gives, which is handed out at once. The dispatch reads
// the count with `yielded()` and passes the items over with `skip(new_call, count)`.
//
// The count is kept beside the generator, not in its frame, so that the frame's locals are the
// program's own: each call finds the generator (or asynchronous generator) of the frame that
// calls it, and its YieldCount in a table keyed by the generator's address, made at its first
// item. The table's entry goes when the generator goes (a weak reference's callback), before its
// address can be taken by another object. The last generator looked up is kept aside (its
// address and count), so that a loop's yields find theirs without the table.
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

// `inner` is the delegate (null once the proxy ended); `counter` the YieldCount it counts into
// (null for the proxy that `skip` makes of a new call that ended while its items were passed
// over: it ends at once with that call's value, kept in `value`).
struct Through {
    PyObject_HEAD
    PyObject* inner;
    PyObject* counter;
    PyObject* value;
};

// A generator's count. `gone` is the weak reference to its generator whose callback takes the
// table's entry out (kept alive here, so that the callback comes).
struct YieldCount {
    PyObject_HEAD
    Py_ssize_t count;
    PyObject* gone;
};

// The types and the table (address of a generator -> its YieldCount), made by the first run of
// the body, immortal; `last` and `last_count` the generator looked up last (borrowed: the entry's
// removal clears them). All under the interpreter lock.
struct State {
    PyTypeObject* count = nullptr;
    PyTypeObject* through = nullptr;
    PyObject* table = nullptr;
    PyObject* last = nullptr;
    YieldCount* last_count = nullptr;
};
State g;

// ---- YieldCount

void count_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    Py_CLEAR(reinterpret_cast<YieldCount*>(self)->gone);
    PyObject_Free(self);
    Py_DECREF(type);
}

PyObject* count_value(PyObject* self, void*) { return PyLong_FromSsize_t(reinterpret_cast<YieldCount*>(self)->count); }

PyGetSetDef g_count_getset[] = {
    {"count", &count_value, nullptr, "how many items the generator handed out", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot g_count_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&count_dealloc)},
    {Py_tp_getset, g_count_getset},
    {Py_tp_doc, const_cast<char*>("How many items a generator has handed out.")},
    {0, nullptr},
};
PyType_Spec g_count_spec = {"tessaly.vexil.frames.yield_count.YieldCount", sizeof(YieldCount), 0,
                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, g_count_slots};

// The weak reference's callback, bound to the table's key: the generator at that address has
// gone.
PyObject* forget_generator(PyObject* key, PyObject*) {
    if (g.last == PyLong_AsVoidPtr(key)) {
        g.last = nullptr;
        g.last_count = nullptr;
    }
    if (PyDict_DelItem(g.table, key) < 0) PyErr_Clear();
    Py_RETURN_NONE;
}
PyMethodDef g_forget_def = {"forget_generator", &forget_generator, METH_O, nullptr};

// The count of the generator whose frame called in (made at its first item); borrowed, or null
// with an error, or null without one when the caller is no generator's frame.
YieldCount* count_of_caller(bool make) {
    PyFrameObject* frame = PyEval_GetFrame();  // borrowed
    if (!frame) return nullptr;
    py::object generator = py::reinterpret_steal<py::object>(PyFrame_GetGenerator(frame));
    if (!generator) return nullptr;
    if (generator.ptr() == g.last) return g.last_count;
    py::object key = py::reinterpret_steal<py::object>(PyLong_FromVoidPtr(generator.ptr()));
    if (!key) throw py::error_already_set();
    PyObject* known = PyDict_GetItemWithError(g.table, key.ptr());  // borrowed
    if (!known && PyErr_Occurred()) throw py::error_already_set();
    if (!known) {
        if (!make) return nullptr;
        py::object made = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(PyObject_New(YieldCount, g.count)));
        if (!made) throw py::error_already_set();
        YieldCount* count = reinterpret_cast<YieldCount*>(made.ptr());
        count->count = 0;
        count->gone = nullptr;
        py::object forget = py::reinterpret_steal<py::object>(PyCFunction_New(&g_forget_def, key.ptr()));
        if (!forget) throw py::error_already_set();
        count->gone = PyWeakref_NewRef(generator.ptr(), forget.ptr());
        if (!count->gone) throw py::error_already_set();
        if (PyDict_SetItem(g.table, key.ptr(), made.ptr()) < 0) throw py::error_already_set();
        known = made.ptr();
    }
    g.last = generator.ptr();
    g.last_count = reinterpret_cast<YieldCount*>(known);
    return g.last_count;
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

// ---- what the instrumented generator calls

PyObject* passed(PyObject*, PyObject* value) {
    return tk::c_entry([&] {
        if (YieldCount* count = count_of_caller(true)) ++count->count;
        return Py_NewRef(value);
    });
}

// The delegate of `yield from X`, as the interpreter takes it: a generator or coroutine itself,
// anything else through iter().
PyObject* through(PyObject*, PyObject* iterable) {
    return tk::c_entry([&] {
        py::object inner = (PyGen_Check(iterable) || PyCoro_CheckExact(iterable))
                               ? py::reinterpret_borrow<py::object>(iterable)
                               : py::reinterpret_steal<py::object>(PyObject_GetIter(iterable));
        if (!inner) throw py::error_already_set();
        YieldCount* count = count_of_caller(true);
        return through_of(inner.ptr(), reinterpret_cast<PyObject*>(count), nullptr);
    });
}

PyMethodDef g_passed_def = {"passed", &passed, METH_O, "passed(value): counts one item the calling generator hands out; returns the value."};
PyMethodDef g_through_def = {"through", &through, METH_O,
                             "through(iterable): the delegate of the calling generator's `yield from`, each item counted."};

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

// How many items the generator whose frame calls has handed out (0 when none yet).
py::int_ yielded() {
    YieldCount* count = count_of_caller(false);
    if (!count && PyErr_Occurred()) throw py::error_already_set();
    return py::int_(count ? count->count : 0);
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
        g.table = tk::keep(py::dict()).ptr();
    }
    for (PyMethodDef* def : {&g_passed_def, &g_through_def}) {
        py::object function = py::reinterpret_steal<py::object>(PyCFunction_NewEx(def, nullptr, m.ptr()));
        if (!function) throw py::error_already_set();
        m.attr(def->ml_name) = function;
    }
    m.def("yielded", &yielded, "How many items the calling generator has handed out.");
    m.def("skip", &skip, py::arg("iterator"), py::arg("count"),
          "The iterator with its first `count` items passed over, for `yield from`.");
    m.attr("__all__") = py::make_tuple("passed", "through", "yielded", "skip");
}
