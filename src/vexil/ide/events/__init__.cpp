// Package root tessaly.vexil.ide.events: the events the engine sends to the IDE. The module
// system binds its modules (the rows below "ide.events" in the module table).
#include "common/module_macros.h"

TESSALY_MODULE(ide_events) {}
