// Package root tessaly.vexil.support: re-exports the public names of its wait module.
#include "common/module_macros.h"
#include "common/modules.h"

TESSALY_MODULE(support) { tk::star_import(m, "tessaly.vexil.support.wait"); }
