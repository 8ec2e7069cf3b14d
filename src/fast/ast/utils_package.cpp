// Package root tessaly.fast.utils: its module ast_utils is imported on its own; importing the
// package defines nothing.
#include "common/module_macros.h"

TESSALY_MODULE(utils_package) {}
