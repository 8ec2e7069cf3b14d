// Package root tessaly.fast.source_analysis: the symbol keys and traces and the collectors are
// modules of their own; importing the package defines nothing.
#include "common/module_macros.h"

TESSALY_MODULE(source_analysis_package) {}
