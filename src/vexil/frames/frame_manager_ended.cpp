// Whether a Python frame has ended, read from the interpreter's own frame record.
//
// A frame object whose code still runs, or whose generator or coroutine is suspended, points
// into the thread's or the generator's storage; when the code has returned or raised out (the
// generator finished or was closed), the interpreter moves the frame's data into the frame
// object itself, which then owns it. Python offers no test of this; frames are not weakly
// referenceable either, so the registry, which must hold the frames it knows, asks here.
//
// This reads CPython 3.11's private frame layout (the internal headers CPython installs; the
// version is checked at compile time). The file is built without the shared precompiled
// header, so that Py_BUILD_CORE is seen before Python.h, and it includes no pybind11.
#define Py_BUILD_CORE 1
#include <Python.h>
// The internal atomics header includes <stdatomic.h>, which is C only; the compiler builtins it
// falls back on give the same layout.
#undef HAVE_STD_ATOMIC
#include "internal/pycore_frame.h"

static_assert(PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030C0000,
              "the frame test reads CPython 3.11's private frame layout");

namespace frames {

bool frame_object_has_ended(PyObject* frame) {
    if (!PyFrame_Check(frame)) return false;
    PyFrameObject* f = reinterpret_cast<PyFrameObject*>(frame);
    return f->f_frame->owner == FRAME_OWNED_BY_FRAME_OBJECT;
}

}  // namespace frames
