// The functions and classes that a compound statement (`if`, `try`, `with`, `for`, `match`) of
// a module's or a class's body defines in its blocks. A reload that runs the changed statement
// again makes new objects for them; references the program took earlier (`from mod import f` in another module,
// a callback list, instances of a class) would keep the old ones. As with a definition at the
// top level, the live objects take the new definitions instead: a function its new code, a
// class its new members, and the names bind the live objects again.
#pragma once

#include <pybind11/pybind11.h>

namespace vexil::symbols {
namespace py = pybind11;

// The names of the functions and classes a compound statement defines in its blocks (and in
// the blocks of the compound statements in them; not those nested in a definition).
void defined_names(py::handle stmt, py::list& names);

// Once `stmt` ran again in the module of `container` (names written entered in `log`, the name
// log of run_stmt), every name the statement defines that held a function or class made by the
// module, and now holds a new one of the same shape, gets the live one back, updated from the
// new. What was changed is recorded on `action` (`kept_definitions`) for undo_block_definitions.
void keep_block_definitions(py::handle action, py::handle container, py::handle stmt, py::handle log);
void undo_block_definitions(py::handle action);

// The apply and the rollback of the Exec action of a module or a class: the container kinds'
// Exec (`base`) runs the statement, then the definitions in its blocks keep their live objects.
void exec_keeping_definitions(py::handle action, py::handle base);
void undo_exec_keeping_definitions(py::handle action, py::handle base);

}  // namespace vexil::symbols
