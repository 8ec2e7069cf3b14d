// Package root tessaly.vexil.symbols: the runtime symbol model. It defines nothing of its own:
// its namespace holds exactly the names that its symbol modules export (their __all__), in this
// order, which is where the kind registry finds the kinds. They are bound when a name is first
// asked of the package (the kind registry asks for its __all__ before it looks): the source
// registry of a run (symbols.module_symbol) loads none of the kind modules until a reload needs
// them. Its other modules (symbol_kinds, reload_run, code_index) are reached as attributes on
// first use.
#include "common/module_macros.h"
#include "common/modules.h"
#include "common/py.h"

namespace py = pybind11;

TESSALY_MODULE(symbols) {
    tk::bind_names_on_first_use(m, {"tessaly.vexil.symbols.symbol_base", "tessaly.vexil.symbols.module_symbols",
                                    "tessaly.vexil.symbols.class_symbols", "tessaly.vexil.symbols.dataclass_symbols",
                                    "tessaly.vexil.symbols.module_symbol"});
}
