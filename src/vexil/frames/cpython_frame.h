// CPython 3.11's private frame layout (the internal headers CPython installs), for the files of
// the frames package that read or write it. Include it first, in a file built without the shared
// precompiled header (CMakeLists.txt) and without pybind11: Py_BUILD_CORE must be seen before
// Python.h.
#pragma once

#define Py_BUILD_CORE 1
#include <Python.h>
// The internal atomics header includes <stdatomic.h>, which is C only; the compiler builtins it
// falls back on give the same layout.
#undef HAVE_STD_ATOMIC
#include "internal/pycore_frame.h"

static_assert(PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030C0000,
              "the frames package reads CPython 3.11's private frame layout");
