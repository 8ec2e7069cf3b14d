// Package root tessaly.vexil.ide.commands: the commands the IDE sends. The module system binds
// its modules (the rows below "ide.commands" in the module table).
#include "common/module_macros.h"

TESSALY_MODULE(ide_commands) {}
