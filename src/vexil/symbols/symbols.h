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

// The reloads of several files applied as one (the files of one change), on the thread that
// performs them: while the scope lives, the hold of the program's threads that the first run
// begins (vexil::misc::hold_open) first brings them out of the code of every module given (the
// live modules of the files), and no run ends it; the caller ends it after the last file
// (vexil::misc::hold_close), or leaves it to the rollback of a failure. No frame update planner
// may be at work: its updates run outside the hold, after each run.
class GroupHold {
public:
    explicit GroupHold(pybind11::list modules);
    ~GroupHold();
    GroupHold(const GroupHold&) = delete;
    GroupHold& operator=(const GroupHold&) = delete;

private:
    pybind11::list modules_;
};

// Loads the modules a reload runs that no start loads (the reload run, the code index of a
// module's symbol), so that the first reload does not load them.
void load_reload_modules();

}  // namespace vexil::symbols
