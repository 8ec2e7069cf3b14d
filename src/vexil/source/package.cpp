// Package root tessaly.vexil.source_analysis: the source side of a reload (the source model,
// reload options in comments, the change computation). Its modules are imported by their full
// names.
#include "common/module_macros.h"

TESSALY_MODULE(source_package) {}
