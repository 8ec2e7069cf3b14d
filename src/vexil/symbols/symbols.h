// The public C++ header of the runtime symbols (tessaly.vexil.symbols), for the modules of the
// core library above them: the classes the Core and its services make, read from their modules
// at the time of the call (each module is imported on first use).
#pragma once

#include <pybind11/pybind11.h>

namespace vexil::symbols {

pybind11::object module_registry_class();       // module_symbol.ModuleRegistry
pybind11::object symbol_kind_registry_class();  // symbol_kinds.SymbolKindRegistry
pybind11::object module_update_action_class();  // reload_run.ModuleUpdateAction
pybind11::object symbol_class();                 // symbol_base.Symbol (the base of every runtime symbol)
pybind11::object reload_action_class();          // symbol_base.ReloadAction (the base of every action)
pybind11::object function_symbol_class();        // module_symbols.FunctionSymbol (its actions nested)

// Loads the modules a reload runs that no start loads (the reload run, the code index of a
// module's symbol), so that the first reload does not load them.
void load_reload_modules();

}  // namespace vexil::symbols
