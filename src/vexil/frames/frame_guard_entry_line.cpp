// The line of a user frame while the engine runs its frame context's entry.
//
// The entry's instructions have no source position (a position would give a line event on the
// function's first line, which python does not give), so a frame read meanwhile, by what the
// entry runs (memento makers, the debugger stopping in one of them, a sampler), would be at no
// line. While the entry runs the frame object carries its code's first line, the line python
// gives a frame at its start: CPython 3.11 answers a frame's line from the frame object's own
// line field when that is set (tracing sets it only for the length of one trace call, and the
// entry makes none for this frame), else from the position of its instruction.
//
// This writes CPython 3.11's private frame layout (cpython_frame.h).
#include "vexil/frames/cpython_frame.h"

#include "vexil/frames/frame_guard_entry_line.h"

namespace frame_guard {

int show_first_line(PyObject* frame) {
    if (!frame || !PyFrame_Check(frame)) return 0;
    PyFrameObject* f = reinterpret_cast<PyFrameObject*>(frame);
    if (f->f_lineno != 0) return 0;                   // inside a trace call of this frame: its line is set
    if (PyFrame_GetLineNumber(f) >= 0) return 0;      // the instruction has a line of its own
    f->f_lineno = f->f_frame->f_code->co_firstlineno;
    return f->f_lineno;
}

void unshow_line(PyObject* frame, int shown) {
    if (!shown) return;
    PyFrameObject* f = reinterpret_cast<PyFrameObject*>(frame);
    if (f->f_lineno == shown) f->f_lineno = 0;
}

}  // namespace frame_guard
