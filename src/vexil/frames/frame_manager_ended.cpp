// Whether a Python frame has ended, read from the interpreter's own frame record.
//
// A frame object whose code still runs, or whose generator or coroutine is suspended, points
// into the thread's or the generator's storage; when the code has returned or raised out (the
// generator finished or was closed), the interpreter moves the frame's data into the frame
// object itself, which then owns it. Python offers no test of this; frames are not weakly
// referenceable either, so the registry, which must hold the frames it knows, asks here.
//
// This reads CPython 3.11's private frame layout (cpython_frame.h).
#include "vexil/frames/cpython_frame.h"

namespace frames {

bool frame_object_has_ended(PyObject* frame) {
    if (!PyFrame_Check(frame)) return false;
    PyFrameObject* f = reinterpret_cast<PyFrameObject*>(frame);
    return f->f_frame->owner == FRAME_OWNED_BY_FRAME_OBJECT;
}

}  // namespace frames
