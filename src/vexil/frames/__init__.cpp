// Package tessaly.vexil.frames: the frames of user code under the debugger and fast debug. Its
// modules load when first named.
#include "common/module_macros.h"

TESSALY_MODULE(frames) {}
