// Package root tessaly.vexil.symbols: the runtime symbols and the reload run. The module system
// binds its modules (the rows below "symbols" in the module table).
#include "common/module_macros.h"

TESSALY_MODULE(symbols) {}
