// Package root tessaly.fast.source_analysis: the symbol keys and traces and the collectors. The
// module system binds its modules (the rows below "source_analysis" in the module table).
#include "common/module_macros.h"

TESSALY_MODULE(source_analysis) {}
