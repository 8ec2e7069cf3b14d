// The parts of tessaly.vexil.logs (for its own files only).
#pragma once

#include <Python.h>

namespace vexil::logs_parts {

// The type of the records that a manager whose logger is not made keeps for the run session
// (logs_kept_record.cpp). Made by the first run of the module body; immortal.
PyTypeObject* kept_record_type();

// A kept record of one call: the logger's name, the level, the message (ASCII text) and the
// extras (each null when empty: an empty one is made when read), the caller being the innermost
// Python frame. A new reference, or null with a Python error set.
PyObject* make_kept_record(PyObject* name, long level, PyObject* msg, PyObject* data, PyObject* tags,
                           PyObject* markdown);

}  // namespace vexil::logs_parts
