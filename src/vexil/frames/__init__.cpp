// Package tessaly.vexil.frames: the engine's side of running frames of instrumented user code
// (their records and registry, the frame guard and what it keeps). Its modules load when first
// asked for: the Core looks each service up by its module.
#include "common/module_macros.h"

namespace py = pybind11;

TESSALY_MODULE(frames) {}
