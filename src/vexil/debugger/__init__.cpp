// Package tessaly.vexil.debugger: the bridge to the IDE's debugger back end. The package takes
// over the bridge module's public names (DebuggerBridge, BreakpointRecord) when one is first
// asked of it: the Core finds its service class as an attribute of the package.
#include "common/module_macros.h"
#include "common/modules.h"

namespace py = pybind11;

TESSALY_MODULE(debugger) { tk::bind_names_on_first_use(m, {"tessaly.vexil.debugger.bridge"}); }
