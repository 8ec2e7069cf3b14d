// Package tessaly.vexil.frames: the frame guard that instrumented user code enters, its frame
// contexts, mementos and thread stacks, the frame records and their manager, and fast debug. The
// package body imports and exports nothing: each module loads when it is first named.
#include "common/module_macros.h"

TESSALY_MODULE(frames) {}
