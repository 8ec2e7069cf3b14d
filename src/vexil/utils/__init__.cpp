// Package root tessaly.vexil.utils: the general helpers, all loaded with the package (the rows
// below "utils" in the module table, in table order).
#include "common/module_macros.h"
#include "common/modules.h"

TESSALY_MODULE(utils) { tk::import_children(m); }
