// Package root tessaly.vexil.ide: the link to the IDE and completion. The module system binds
// its modules (the rows below "ide" in the module table).
#include "common/module_macros.h"

TESSALY_MODULE(ide) {}
