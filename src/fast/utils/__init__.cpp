// Package root tessaly.fast.utils: the syntax-tree helpers. The module system binds its modules
// (the rows below "utils" in the module table).
#include "common/module_macros.h"

TESSALY_MODULE(utils) {}
