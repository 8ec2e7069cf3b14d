// Package root tessaly.vexil.utils: the general helpers. Each loads when first used: the
// engine's start loads the few it needs. The first name the package does not hold (a star
// import of the package) loads them all (the rows below "utils" in the module table, in table
// order).
#include "common/module_macros.h"
#include "common/modules.h"

TESSALY_MODULE(utils) { tk::import_children_on_first_use(m); }
