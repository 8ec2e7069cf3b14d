// Package tessaly.vexil.ide: the link to the IDE plug-in (the connection and its messages, the
// events, the commands and the code completion). The package takes over the public names of the
// connection, the events and the commands, in that order, when one of them is first asked of it:
// the engine's start makes its IDE connection from the connection module alone, and a run
// without the IDE never loads the rest.
#include "common/module_macros.h"
#include "common/modules.h"

namespace py = pybind11;

TESSALY_MODULE(ide) {
    tk::bind_names_on_first_use(
        m, {"tessaly.vexil.ide.connection", "tessaly.vexil.ide.events", "tessaly.vexil.ide.commands"});
}
