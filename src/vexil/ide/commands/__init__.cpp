// Package tessaly.vexil.ide.commands: every command class the IDE can send, gathered from the
// completion commands, the basic commands and the command base, in that order, when one of them
// is first asked of the package. The connection registers its commands from the names this
// package holds. Importing the package loads none of them: the completion modules, which build
// on the command base, can be imported first.
#include "common/module_macros.h"
#include "common/modules.h"

namespace py = pybind11;

TESSALY_MODULE(ide_commands) {
    tk::bind_names_on_first_use(m, {"tessaly.vexil.ide.completion", "tessaly.vexil.ide.commands.basic_commands",
                                     "tessaly.vexil.ide.commands.command_base"});
}
