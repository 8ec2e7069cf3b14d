// A module of the engine that holds nothing but the engine's marker.
#include "common/module_macros.h"

TESSALY_MODULE(empty_module) { m.attr("__TESSALY__") = true; }
