// The line profiler's package: the names of its module, bound when first asked for, so that
// importing the package loads nothing.
#include "common/module_macros.h"
#include "common/modules.h"

TESSALY_MODULE(profiler) { tk::bind_names_on_first_use(m, {"tessaly.vexil.profiler.line_profiler"}); }
