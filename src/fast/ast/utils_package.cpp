// Package root tessaly.fast.utils.
#include "common/module_macros.h"

TESSALY_MODULE(utils_package) {}
