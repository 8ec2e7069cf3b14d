// A frame's local read in place. The pass looks at the frames of threads that keep running; a
// read through f_locals would copy their fast locals into the frame's dictionary, and the
// frame's own thread writes that dictionary back into its fast locals after each call of its
// trace function: a value the frame machinery had just written there (a restart's mode) could
// be put back to the old one. So the local is read from the frame's data, under the
// interpreter lock, and nothing is written.
//
// Built without the shared precompiled header (Py_BUILD_CORE before Python.h) and without
// pybind11, like the heap walk.
#define Py_BUILD_CORE 1
#include <Python.h>
#undef HAVE_STD_ATOMIC
#include "internal/pycore_code.h"
#include "internal/pycore_frame.h"

#if PY_VERSION_HEX < 0x030B0000 || PY_VERSION_HEX >= 0x030C0000
#error "the frame layout read here is CPython 3.11's"
#endif

namespace profiler {

// Declared in line_profiler_parts.h, which this file does not include (it needs pybind11).
PyObject* frame_local(PyFrameObject* frame, PyObject* name);
bool frame_is_suspended(PyFrameObject* frame);

// A generator's or coroutine's frame leaves its code at each yield (a return event for the
// tracer) and comes back at the next resumption; the yield marks its generator suspended before
// the tracer hears the return, a return or an error out of it leaves the generator running.
bool frame_is_suspended(PyFrameObject* frame) {
    _PyInterpreterFrame* data = frame->f_frame;
    if (data->owner != FRAME_OWNED_BY_GENERATOR) return false;
    return _PyFrame_GetGenerator(data)->gi_frame_state == FRAME_SUSPENDED;
}

PyObject* frame_local(PyFrameObject* frame, PyObject* name) {
    _PyInterpreterFrame* data = frame->f_frame;
    PyCodeObject* code = data->f_code;
    if (!(code->co_flags & CO_OPTIMIZED)) {
        // A module body or a class body: its names live in its namespace.
        PyObject* locals = data->f_locals;
        if (!locals || !PyDict_Check(locals)) return nullptr;
        PyObject* value = PyDict_GetItemWithError(locals, name);
        if (!value) PyErr_Clear();
        return value;
    }
    Py_ssize_t count = PyTuple_GET_SIZE(code->co_localsplusnames);
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* candidate = PyTuple_GET_ITEM(code->co_localsplusnames, i);
        if (candidate != name) {
            int same = PyUnicode_Compare(candidate, name);
            if (same != 0) {
                if (PyErr_Occurred()) PyErr_Clear();
                continue;
            }
        }
        _PyLocals_Kind kind = _PyLocals_GetKind(code->co_localspluskinds, static_cast<int>(i));
        if (!(kind & CO_FAST_LOCAL)) return nullptr;
        PyObject* value = data->localsplus[i];
        // A local that a nested function captures holds its cell once the frame has begun.
        if (value && (kind & CO_FAST_CELL) && PyCell_Check(value)) value = PyCell_GET(value);
        return value;
    }
    return nullptr;
}

}  // namespace profiler
