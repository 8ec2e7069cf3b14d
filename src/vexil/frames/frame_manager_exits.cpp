// The `with` and `async with` blocks a running frame stands in, read from its value stack.
//
// A frame that a restart or a drop sends to its reload handler leaves its body by a jump, and
// the interpreter's jump pops the values of the blocks it leaves without running them: the
// `__exit__` that each `with` keeps on the stack would never be called, so a lock taken by
// `with lock:` would stay taken (and the restarted call, taking it again, would wait forever).
// The frame's record calls the exits this returns before it jumps. Only valid while the frame's
// thread stands in a trace event of that frame, where the interpreter has stored the frame's
// stack pointer.
//
// This reads CPython 3.11's private frame layout (cpython_frame.h).
#include "vexil/frames/cpython_frame.h"

#include <cstring>

namespace frames {

namespace {

// A bound `__exit__` or `__aexit__`: a method of a class written in Python, or of a built-in type's.
bool is_bound_exit(PyObject* value) {
    PyObject* self = nullptr;
    const char* name = nullptr;
    if (PyMethod_Check(value)) {
        PyObject* function = PyMethod_GET_FUNCTION(value);
        if (!PyFunction_Check(function)) return false;
        self = PyMethod_GET_SELF(value);
        name = PyUnicode_AsUTF8(reinterpret_cast<PyFunctionObject*>(function)->func_name);
        if (!name) PyErr_Clear();
    } else if (PyCFunction_Check(value)) {
        self = PyCFunction_GET_SELF(value);
        name = reinterpret_cast<PyCFunctionObject*>(value)->m_ml->ml_name;
    }
    if (!self || !name || (std::strcmp(name, "__exit__") != 0 && std::strcmp(name, "__aexit__") != 0)) return false;
    // The engine's own frame context: the reload handler ends it itself.
    return std::strncmp(Py_TYPE(self)->tp_name, "tessaly.", 8) != 0;
}

}  // namespace

// The bound `__exit__` and `__aexit__` methods on the frame's value stack, innermost first, as borrowed
// references into `out` (at most `capacity`; the caller takes its own references at once, before
// anything runs); their number. None when the frame does not run or its stack pointer is not
// stored.
int frame_object_with_exits(PyObject* frame, PyObject** out, int capacity) {
    if (!PyFrame_Check(frame)) return 0;
    _PyInterpreterFrame* f = reinterpret_cast<PyFrameObject*>(frame)->f_frame;
    if (f->owner == FRAME_OWNED_BY_FRAME_OBJECT || f->stacktop < 0) return 0;
    int count = 0;
    for (int i = f->stacktop - 1; i >= f->f_code->co_nlocalsplus && count < capacity; --i) {
        PyObject* value = f->localsplus[i];
        if (value && is_bound_exit(value)) out[count++] = value;
    }
    return count;
}

}  // namespace frames
