// The frames package's shared helpers (frames.h): heap types from specs, and the awaitables of
// the coroutine frame contexts and mementos. A coroutine frame context awaits the memento makers
// and clean-ups of the user's listener; made in C++, it is an object whose __await__ gives an
// iterator that drives those awaitables one after another, passing on what they yield and what
// is sent or thrown into them, as a coroutine's `await` of each would.
#include "common/calls.h"
#include "common/py.h"
#include "common/toolkit.h"
#include "vexil/frames/frames.h"

namespace py = pybind11;

PyTypeObject* vexil::frames::make_type(PyType_Spec* spec) {
    PyObject* type = PyType_FromSpec(spec);
    if (!type) throw py::error_already_set();
    return reinterpret_cast<PyTypeObject*>(type);
}

namespace {

// ---------------------------------------------------------------------------------------------
// Done: `await` of it completes at once with None. Its __await__ is itself, an iterator that is
// always exhausted, so one object serves every await at the same time.

struct Done {
    PyObject_HEAD
};

PyObject* done_self(PyObject* self) { return Py_NewRef(self); }
PyObject* done_next(PyObject*) { return nullptr; }  // exhausted: no error set means StopIteration(None)
PyObject* done_send(PyObject*, PyObject*) {
    PyErr_SetNone(PyExc_StopIteration);
    return nullptr;
}
PyObject* done_throw(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs < 1) {
        PyErr_SetString(PyExc_TypeError, "throw expected at least 1 argument");
        return nullptr;
    }
    PyObject* value = nargs > 1 ? args[1] : nullptr;
    if (PyExceptionInstance_Check(args[0])) {
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(args[0])), args[0]);
    } else {
        PyErr_SetObject(args[0], value && value != Py_None ? value : nullptr);
    }
    return nullptr;
}
PyObject* done_close(PyObject*, PyObject*) { Py_RETURN_NONE; }

PyMethodDef g_done_methods[] = {
    {"send", reinterpret_cast<PyCFunction>(&done_send), METH_O, nullptr},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&done_throw)), METH_FASTCALL, nullptr},
    {"close", reinterpret_cast<PyCFunction>(&done_close), METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_done_slots[] = {
    {Py_am_await, reinterpret_cast<void*>(&done_self)},
    {Py_tp_iter, reinterpret_cast<void*>(&done_self)},
    {Py_tp_iternext, reinterpret_cast<void*>(&done_next)},
    {Py_tp_methods, g_done_methods},
    {0, nullptr},
};
PyType_Spec g_done_spec = {"tessaly.vexil.frames.Done", sizeof(Done), 0, Py_TPFLAGS_DEFAULT, g_done_slots};

// ---------------------------------------------------------------------------------------------
// Steps: the awaitable of a plan.

struct Steps {
    PyObject_HEAD
    vexil::frames::AwaitPlan* plan;  // owned; null once the steps are over
    PyObject* current;               // the iterator of the awaitable now awaited, or null
    PyObject* last;                  // what the last awaited one gave, for plan->next
};

PyTypeObject* steps_type();

// The iterator that an `await` of `awaitable` drives (what the interpreter's own GET_AWAITABLE
// takes): a coroutine itself, else what its type's __await__ gives.
PyObject* awaitable_iter(PyObject* awaitable) {
    if (PyCoro_CheckExact(awaitable)) return Py_NewRef(awaitable);
    PyAsyncMethods* am = Py_TYPE(awaitable)->tp_as_async;
    if (am && am->am_await) {
        PyObject* it = am->am_await(awaitable);
        if (it && !PyIter_Check(it)) {
            PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'", Py_TYPE(it)->tp_name);
            Py_CLEAR(it);
        }
        return it;
    }
    PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression", Py_TYPE(awaitable)->tp_name);
    return nullptr;
}

void end_steps(Steps* s) {
    delete s->plan;
    s->plan = nullptr;
    Py_CLEAR(s->current);
    Py_CLEAR(s->last);
}

// After the awaited iterator raised (the error is set): the plan decides. True: go on.
bool steps_failed(Steps* s, bool& finished) {
    Py_CLEAR(s->current);
    py::error_already_set error;
    bool go_on = false;
    try {
        go_on = s->plan->failed(error);
    } catch (...) {
        end_steps(s);
        throw;
    }
    if (!go_on) {
        end_steps(s);
        finished = true;
    }
    return go_on;
}

// One resumption: `value` sent in (None for a plain next). Returns a new reference to what is
// yielded out, or null: with an error set when the steps end with an error, without one when
// they are over (StopIteration(None)).
PyObject* steps_resume(Steps* s, PyObject* value, PyObject* thrown) {
    struct Resumption {
        Steps* s;
        explicit Resumption(Steps* steps) : s(steps) {
            if (s->plan) s->plan->resuming();
        }
        ~Resumption() {
            if (s->plan) s->plan->paused();
        }
    } resumption(s);
    try {
        bool finished = false;
        py::object incoming = py::reinterpret_borrow<py::object>(value ? value : Py_None);
        if (thrown) {
            // An exception thrown in reaches the awaited iterator first, else the plan.
            PyObject* result = nullptr;
            if (s->current) {
                PyObject* throw_method = PyObject_GetAttrString(s->current, "throw");
                if (throw_method) {
                    result = PyObject_CallOneArg(throw_method, thrown);
                    Py_DECREF(throw_method);
                } else {
                    PyErr_Clear();
                    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(thrown)), thrown);
                }
            } else {
                PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(thrown)), thrown);
            }
            if (result) return result;
            if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
                PyObject* stopped = nullptr;
                // The awaited one completed: its value goes to the plan.
                PyObject *type, *val, *tb;
                PyErr_Fetch(&type, &val, &tb);
                PyErr_NormalizeException(&type, &val, &tb);
                stopped = val ? PyObject_GetAttrString(val, "value") : Py_NewRef(Py_None);
                Py_XDECREF(type);
                Py_XDECREF(val);
                Py_XDECREF(tb);
                if (!stopped) return nullptr;
                Py_CLEAR(s->current);
                Py_XSETREF(s->last, stopped);
            } else if (!steps_failed(s, finished)) {
                return nullptr;
            }
            incoming = py::none();
        }
        while (s->plan) {
            if (s->current) {
                PyObject* result = nullptr;
                PySendResult sent = PyIter_Send(s->current, incoming.ptr(), &result);
                incoming = py::none();
                if (sent == PYGEN_NEXT) return result;
                if (sent == PYGEN_RETURN) {
                    Py_CLEAR(s->current);
                    Py_XSETREF(s->last, result);
                    continue;
                }
                if (!steps_failed(s, finished)) return nullptr;
                continue;
            }
            py::object last = py::reinterpret_borrow<py::object>(s->last ? s->last : Py_None);
            Py_CLEAR(s->last);
            py::object next = s->plan->next(last);
            if (!next) {
                py::object value = s->plan->result();
                end_steps(s);
                if (!value.is_none()) {
                    py::object stop = py::reinterpret_steal<py::object>(PyObject_CallOneArg(PyExc_StopIteration, value.ptr()));
                    if (!stop) throw py::error_already_set();
                    PyErr_SetObject(PyExc_StopIteration, stop.ptr());
                }
                return nullptr;
            }
            s->current = awaitable_iter(next.ptr());
            if (!s->current) throw py::error_already_set();
        }
        return nullptr;
    } catch (py::error_already_set& e) {
        end_steps(s);
        e.restore();
    } catch (const std::exception& e) {
        end_steps(s);
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return nullptr;
}

PyObject* steps_self(PyObject* self) { return Py_NewRef(self); }
PyObject* steps_next(PyObject* self) { return steps_resume(reinterpret_cast<Steps*>(self), nullptr, nullptr); }
PyObject* steps_send(PyObject* self, PyObject* value) {
    PyObject* result = steps_resume(reinterpret_cast<Steps*>(self), value, nullptr);
    if (!result && !PyErr_Occurred()) PyErr_SetNone(PyExc_StopIteration);
    return result;
}
PyObject* steps_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs < 1) {
        PyErr_SetString(PyExc_TypeError, "throw expected at least 1 argument");
        return nullptr;
    }
    // throw(type[, value[, traceback]]) or throw(instance): made into one instance.
    PyObject* exc = nullptr;
    if (PyExceptionInstance_Check(args[0])) {
        exc = Py_NewRef(args[0]);
    } else if (PyExceptionClass_Check(args[0])) {
        PyObject* value = nargs > 1 ? args[1] : Py_None;
        exc = PyExceptionInstance_Check(value) ? Py_NewRef(value)
              : value == Py_None               ? PyObject_CallNoArgs(args[0])
                                               : PyObject_CallOneArg(args[0], value);
        if (!exc) return nullptr;
    } else {
        PyErr_SetString(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException");
        return nullptr;
    }
    if (nargs > 2 && args[2] != Py_None) PyException_SetTraceback(exc, args[2]);
    PyObject* result = steps_resume(reinterpret_cast<Steps*>(self), nullptr, exc);
    Py_DECREF(exc);
    if (!result && !PyErr_Occurred()) PyErr_SetNone(PyExc_StopIteration);
    return result;
}
PyObject* steps_close(PyObject* self, PyObject*) {
    Steps* s = reinterpret_cast<Steps*>(self);
    PyObject* current = s->current;
    s->current = nullptr;
    if (current) {
        PyObject* result = PyObject_CallMethod(current, "close", nullptr);
        if (!result) {
            if (PyErr_ExceptionMatches(PyExc_AttributeError)) PyErr_Clear();
        }
        Py_XDECREF(result);
        Py_DECREF(current);
    }
    end_steps(s);
    if (PyErr_Occurred()) return nullptr;
    Py_RETURN_NONE;
}

void steps_dealloc(PyObject* self) {
    Steps* s = reinterpret_cast<Steps*>(self);
    PyTypeObject* type = Py_TYPE(self);
    end_steps(s);
    PyObject_Free(self);
    Py_DECREF(type);
}

PyMethodDef g_steps_methods[] = {
    {"send", reinterpret_cast<PyCFunction>(&steps_send), METH_O, nullptr},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&steps_throw)), METH_FASTCALL, nullptr},
    {"close", reinterpret_cast<PyCFunction>(&steps_close), METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_steps_slots[] = {
    {Py_am_await, reinterpret_cast<void*>(&steps_self)},
    {Py_tp_iter, reinterpret_cast<void*>(&steps_self)},
    {Py_tp_iternext, reinterpret_cast<void*>(&steps_next)},
    {Py_tp_methods, g_steps_methods},
    {Py_tp_dealloc, reinterpret_cast<void*>(&steps_dealloc)},
    {0, nullptr},
};
PyType_Spec g_steps_spec = {"tessaly.vexil.frames.AwaitSteps", sizeof(Steps), 0, Py_TPFLAGS_DEFAULT, g_steps_slots};

// The types, made by their first use (immortal).
PyTypeObject* steps_type() {
    static PyTypeObject* type = vexil::frames::make_type(&g_steps_spec);
    return type;
}

// A plan of one step and no awaits.
class OneStep : public vexil::frames::AwaitPlan {
public:
    explicit OneStep(std::function<void()> step) : step_(std::move(step)) {}
    py::object next(py::object) override {
        if (step_) {
            auto step = std::move(step_);
            step_ = nullptr;
            step();
        }
        return py::object();
    }
    bool failed(py::error_already_set& error) override { throw error; }

private:
    std::function<void()> step_;
};

}  // namespace

PyObject* vexil::frames::done_awaitable() {
    static PyObject* done = [] {
        PyTypeObject* type = make_type(&g_done_spec);
        PyObject* made = PyObject_New(PyObject, type);
        if (!made) throw py::error_already_set();
        return made;
    }();
    return done;
}

py::object vexil::frames::await_steps(std::unique_ptr<AwaitPlan> plan) {
    Steps* s = PyObject_New(Steps, steps_type());
    if (!s) throw py::error_already_set();
    s->plan = plan.release();
    s->current = nullptr;
    s->last = nullptr;
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(s));
}

py::object vexil::frames::awaitable_step(std::function<void()> step) {
    return await_steps(std::make_unique<OneStep>(std::move(step)));
}
