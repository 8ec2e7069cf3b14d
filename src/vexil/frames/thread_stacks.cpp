// The thread stacks: which exception types the running `try` statements of user code handle, so
// that the engine can tell whether an exception will be caught further out.
//
// Instrumented code wraps the body of every `try` in `with __qz__.__qz__track_exceptions__(...)`
// (the class ThreadStackScope), given what each handler names. An open scope is linked, in the
// order of entering, into the ThreadStacks its class names (`ThreadStackScope.stacks`), together
// with the frame that entered it; leaving unlinks that scope and no other. A question about a
// thread takes the scopes whose frames are on that thread's stack now: a generator or coroutine
// suspended inside a `try` counts for no thread until it runs again, then for the thread that
// runs it, and scopes closing in any order or in another thread than the one that opened them
// remove only themselves. Nothing is kept per thread, so an ended thread leaves nothing behind,
// and a thread started through `_thread` (no entry in threading's table) works as any other.
//
// Entering and leaving never raise into the user's code: a scope whose class names no stacks
// does nothing.
#include "common/calls.h"
#include "common/module_macros.h"
#include "common/modules.h"
#include "common/py.h"
#include "common/toolkit.h"
#include "vexil/frames/frames.h"
#include "vexil/utils/misc.h"

#include <unordered_set>
#include <vector>

namespace py = pybind11;

namespace {

struct Stacks;

struct Scope {
    PyObject_HEAD
    PyObject* entries;  // tuple: what the handlers name, in handler order
    // While open (between __enter__ and __exit__): strong references, and the links.
    PyObject* frame;    // the frame that entered the scope (null when entered from no frame)
    Stacks* stacks;     // the ThreadStacks it is linked into
    Scope* prev;
    Scope* next;
};

struct Stacks {
    PyObject_HEAD
    Scope* first;  // the open scopes, in the order entered (each linked one is held by `stacks`' user: the with statement)
    Scope* last;
    Py_ssize_t open;
};

// State: immortal (the types, made by the module's first body; a body that runs again binds the
// same ones).
struct State {
    PyTypeObject* scope_type = nullptr;
    PyTypeObject* stacks_type = nullptr;
    PyObject* stacks_name = nullptr;  // "stacks", interned
};
State g;

bool is_stacks(PyObject* obj) { return obj && g.stacks_type && PyObject_TypeCheck(obj, g.stacks_type); }

// ---------------------------------------------------------------------------------------------
// Linking

void link(Stacks* stacks, Scope* scope) {
    scope->prev = stacks->last;
    scope->next = nullptr;
    if (stacks->last) stacks->last->next = scope;
    else stacks->first = scope;
    stacks->last = scope;
    ++stacks->open;
    Py_INCREF(scope);  // the list's own reference: an open scope stays while linked
}

void unlink(Scope* scope) {
    Stacks* stacks = scope->stacks;
    if (!stacks) return;
    if (scope->prev) scope->prev->next = scope->next;
    else stacks->first = scope->next;
    if (scope->next) scope->next->prev = scope->prev;
    else stacks->last = scope->prev;
    --stacks->open;
    scope->prev = scope->next = nullptr;
    scope->stacks = nullptr;
    PyObject* frame = scope->frame;
    scope->frame = nullptr;
    Py_XDECREF(frame);
    Py_DECREF(reinterpret_cast<PyObject*>(stacks));
    Py_DECREF(reinterpret_cast<PyObject*>(scope));
}

// ---------------------------------------------------------------------------------------------
// ThreadStackScope

PyObject* scope_vectorcall(PyObject* type, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    if (kwnames && PyTuple_GET_SIZE(kwnames)) {
        PyErr_SetString(PyExc_TypeError, "ThreadStackScope() takes no keyword arguments");
        return nullptr;
    }
    Py_ssize_t n = PyVectorcall_NARGS(nargsf);
    PyObject* entries = PyTuple_New(n);
    if (!entries) return nullptr;
    for (Py_ssize_t i = 0; i < n; ++i) PyTuple_SET_ITEM(entries, i, Py_NewRef(args[i]));
    Scope* s = PyObject_New(Scope, reinterpret_cast<PyTypeObject*>(type));
    if (!s) {
        Py_DECREF(entries);
        return nullptr;
    }
    s->entries = entries;
    s->frame = nullptr;
    s->stacks = nullptr;
    s->prev = s->next = nullptr;
    return reinterpret_cast<PyObject*>(s);
}

PyObject* scope_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    if (kwargs && PyDict_GET_SIZE(kwargs)) {
        PyErr_SetString(PyExc_TypeError, "ThreadStackScope() takes no keyword arguments");
        return nullptr;
    }
    return scope_vectorcall(reinterpret_cast<PyObject*>(type), &PyTuple_GET_ITEM(args, 0), PyTuple_GET_SIZE(args),
                            nullptr);
}

PyObject* scope_enter(PyObject* self, PyObject*) {
    Scope* s = reinterpret_cast<Scope*>(self);
    if (s->stacks) Py_RETURN_NONE;  // entered already: it stays where it is
    PyObject* stacks = _PyType_Lookup(Py_TYPE(self), g.stacks_name);  // borrowed
    if (!is_stacks(stacks)) Py_RETURN_NONE;
    PyFrameObject* frame = PyEval_GetFrame();  // borrowed; the frame of the `with`
    s->frame = Py_XNewRef(reinterpret_cast<PyObject*>(frame));
    s->stacks = reinterpret_cast<Stacks*>(Py_NewRef(stacks));
    link(s->stacks, s);
    Py_RETURN_NONE;
}

// Never suppresses: the `try` statement's own handlers see the exception as they would.
PyObject* scope_exit(PyObject* self, PyObject* const*, Py_ssize_t, PyObject*) {
    unlink(reinterpret_cast<Scope*>(self));
    Py_RETURN_NONE;
}

PyObject* scope_exception_types(PyObject* self, void*) { return Py_NewRef(reinterpret_cast<Scope*>(self)->entries); }

void scope_dealloc(PyObject* self) {
    Scope* s = reinterpret_cast<Scope*>(self);
    PyTypeObject* type = Py_TYPE(self);
    // An open scope is held by its list, so a scope that dies is never linked.
    Py_CLEAR(s->entries);
    Py_CLEAR(s->frame);
    PyObject_Free(self);
    Py_DECREF(type);
}

PyMethodDef g_scope_methods[] = {
    {"__enter__", reinterpret_cast<PyCFunction>(&scope_enter), METH_NOARGS, nullptr},
    {"__exit__", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&scope_exit)), METH_FASTCALL | METH_KEYWORDS,
     nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef g_scope_getset[] = {
    {"exception_types", &scope_exception_types, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot g_scope_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&scope_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&scope_dealloc)},
    {Py_tp_methods, g_scope_methods},
    {Py_tp_getset, g_scope_getset},
    {Py_tp_doc, const_cast<char*>("ThreadStackScope(*exception_types)\n"
                                  "The scope of one try statement's body: while it is open, its frame's thread "
                                  "handles what the statement's handlers name.")},
    {0, nullptr},
};
PyType_Spec g_scope_spec = {"tessaly.vexil.frames.thread_stacks.ThreadStackScope", sizeof(Scope), 0,
                            Py_TPFLAGS_DEFAULT, g_scope_slots};

// ---------------------------------------------------------------------------------------------
// ThreadStacks

// The frames on a thread's stack now: the calling thread's from its current frame, another's
// from the interpreter's table of frames. Owned references, innermost first.
std::vector<py::object> frames_of(py::handle thread) {
    std::vector<py::object> out;
    py::object ident = py::getattr(thread, "ident", py::none());
    if (ident.is_none()) return out;
    py::object top;
    if (PyLong_AsUnsignedLong(ident.ptr()) == PyThread_get_thread_ident()) {
        top = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(PyEval_GetFrame()));
    } else {
        if (PyErr_Occurred()) throw py::error_already_set();
        py::dict current = vexil::threads::all_current_frames();
        if (current.contains(ident)) top = current[ident];
    }
    for (py::object f = top; f && !f.is_none();) {
        out.push_back(f);
        PyFrameObject* back = PyFrame_GetBack(reinterpret_cast<PyFrameObject*>(f.ptr()));  // new reference
        f = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(back));
    }
    return out;
}

// The scopes open in the given frames, in the order they were entered.
std::vector<Scope*> scopes_in(Stacks* stacks, const std::vector<py::object>& frames) {
    std::unordered_set<PyObject*> on_stack;
    for (const py::object& f : frames) on_stack.insert(f.ptr());
    std::vector<Scope*> out;
    for (Scope* s = stacks->first; s; s = s->next)
        if (s->frame && on_stack.count(s->frame)) out.push_back(s);
    return out;
}

// Whether an entry matches the exception: a class or a tuple as it is; a callable (a handler
// expression the instrumented code hands over unevaluated) is called now, and one that raises
// counts as a match: python would raise a new exception at that clause, and the exception asked
// about would not go on.
bool entry_matches(PyObject* entry, PyObject* exception) {
    if (PyType_Check(entry) || PyTuple_Check(entry) || !PyCallable_Check(entry))
        return PyErr_GivenExceptionMatches(exception, entry);
    PyObject* value = PyObject_CallNoArgs(entry);
    if (!value) {
        PyErr_Clear();
        return true;
    }
    bool matches = PyErr_GivenExceptionMatches(exception, value);
    Py_DECREF(value);
    return matches;
}

py::list entries_of(Stacks* stacks, py::handle thread) {
    std::vector<py::object> frames = frames_of(thread);
    py::list out;
    for (Scope* s : scopes_in(stacks, frames))
        for (py::handle entry : py::reinterpret_borrow<py::tuple>(s->entries)) out.append(entry);
    return out;
}

// Whether a `try` running in the thread handles the exception (an instance or a class), matched
// as an `except` clause matches (subclasses, tuples of classes) without raising it: the
// exception, its traceback and its context stay as they were.
bool is_handled(Stacks* stacks, py::handle thread, py::handle exception) {
    if (!stacks->first) return false;
    std::vector<py::object> frames = frames_of(thread);
    // The scopes are held while they are asked: a handler expression called here may run code.
    std::vector<py::object> open;
    for (Scope* s : scopes_in(stacks, frames)) open.push_back(py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(s)));
    for (const py::object& held : open) {
        py::tuple entries = py::reinterpret_borrow<py::tuple>(reinterpret_cast<Scope*>(held.ptr())->entries);
        for (py::handle entry : entries)
            if (entry_matches(entry.ptr(), exception.ptr())) return true;
    }
    return false;
}

Stacks* as_stacks(py::handle self) {
    if (!is_stacks(self.ptr())) throw py::type_error("a ThreadStacks is needed");
    return reinterpret_cast<Stacks*>(self.ptr());
}

PyObject* stacks_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    if (PyTuple_GET_SIZE(args) || (kwargs && PyDict_GET_SIZE(kwargs))) {
        PyErr_SetString(PyExc_TypeError, "ThreadStacks() takes no arguments");
        return nullptr;
    }
    Stacks* s = PyObject_New(Stacks, type);
    if (!s) return nullptr;
    s->first = s->last = nullptr;
    s->open = 0;
    return reinterpret_cast<PyObject*>(s);
}

void stacks_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    // Every open scope holds its stacks: a ThreadStacks that dies has none linked.
    PyObject_Free(self);
    Py_DECREF(type);
}

PyObject* stacks_is_handled(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    return tk::c_entry([&]() -> PyObject* {
        if (nargs != 2) tk::raise_py(PyExc_TypeError, "is_handled(thread, exception) takes 2 arguments");
        return py::bool_(is_handled(as_stacks(self), args[0], args[1])).release().ptr();
    });
}

PyObject* stacks_entries(PyObject* self, PyObject* thread) {
    return tk::c_entry([&]() -> PyObject* { return entries_of(as_stacks(self), thread).release().ptr(); });
}

PyObject* stacks_current(PyObject*, PyObject*) {
    return tk::c_entry([&]() -> PyObject* { return tk::module("threading").attr("current_thread")().release().ptr(); });
}

// A thread -> entries mapping of the threads whose stacks hold open scopes now.
PyObject* stacks_by_thread(PyObject* self, void*) {
    return tk::c_entry([&]() -> PyObject* {
        Stacks* stacks = as_stacks(self);
        py::dict out;
        py::dict current = vexil::threads::all_current_frames();
        py::dict active = tk::module("threading").attr("_active");
        for (auto [ident, frame] : current) {
            py::object thread = active.contains(ident) ? py::object(active[ident]) : py::object();
            if (!thread) continue;
            py::list entries = entries_of(stacks, thread);
            if (py::len(entries)) out[thread] = entries;
        }
        return out.release().ptr();
    });
}

PyObject* stacks_open(PyObject* self, void*) { return PyLong_FromSsize_t(reinterpret_cast<Stacks*>(self)->open); }

PyObject* stacks_repr(PyObject* self) {
    return PyUnicode_FromFormat("ThreadStacks(open=%zd)", reinterpret_cast<Stacks*>(self)->open);
}

PyMethodDef g_stacks_methods[] = {
    {"is_handled", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&stacks_is_handled)), METH_FASTCALL,
     "is_handled(thread, exception): whether a try statement running in the thread handles the exception."},
    {"entries", reinterpret_cast<PyCFunction>(&stacks_entries), METH_O,
     "entries(thread): what the open scopes on the thread's stack name, in the order they were entered."},
    {"current", reinterpret_cast<PyCFunction>(&stacks_current), METH_NOARGS, "current(): the calling thread."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef g_stacks_getset[] = {
    {"by_thread", &stacks_by_thread, nullptr, "thread -> entries of the threads running open scopes now", nullptr},
    {"open_scopes", &stacks_open, nullptr, "how many scopes are open, in all threads", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot g_stacks_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&stacks_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&stacks_dealloc)},
    {Py_tp_methods, g_stacks_methods},
    {Py_tp_getset, g_stacks_getset},
    {Py_tp_repr, reinterpret_cast<void*>(&stacks_repr)},
    {Py_tp_doc, const_cast<char*>("ThreadStacks()\nThe open try scopes of every thread.")},
    {0, nullptr},
};
PyType_Spec g_stacks_spec = {"tessaly.vexil.frames.thread_stacks.ThreadStacks", sizeof(Stacks), 0,
                             Py_TPFLAGS_DEFAULT, g_stacks_slots};

}  // namespace

TESSALY_MODULE(frames_thread_stacks) {
    if (!g.scope_type) {
        g.stacks_name = PyUnicode_InternFromString("stacks");
        g.stacks_type = vexil::frames::make_type(&g_stacks_spec);
        g.scope_type = vexil::frames::make_type(&g_scope_spec);
        // A call of the class goes straight to the constructor above (one per try statement run).
        g.scope_type->tp_vectorcall = &scope_vectorcall;
        if (PyObject_SetAttr(reinterpret_cast<PyObject*>(g.scope_type), g.stacks_name, Py_None) < 0)
            throw py::error_already_set();
    }
    m.attr("ThreadStacks") = py::handle(reinterpret_cast<PyObject*>(g.stacks_type));
    m.attr("ThreadStackScope") = py::handle(reinterpret_cast<PyObject*>(g.scope_type));
    m.attr("__all__") = py::make_tuple("ThreadStacks");
}
