// Package root tessaly.vexil.source_analysis: the source side of a reload (the source model,
// reload options in comments, the change computation). The module system binds its modules
// (the rows below "source_analysis" in the module table); the package defines nothing itself.
#include "common/module_macros.h"

TESSALY_MODULE(source_analysis) {}
