// Package tessaly.vexil.ide: the link to the IDE plug-in (the connection and its messages, the
// events, the commands and the code completion). Importing it imports the connection, the
// events and the commands, in that order, and takes over their public names; other subsystems
// reach IdeConnection and the event classes here.
#include "common/module_macros.h"
#include "common/modules.h"

namespace py = pybind11;

TESSALY_MODULE(ide) {
    py::list all;
    for (const char* child : {"tessaly.vexil.ide.connection", "tessaly.vexil.ide.events", "tessaly.vexil.ide.commands"}) {
        tk::star_import(m, child);
        for (auto name : py::module_::import(child).attr("__all__")) all.append(name);
    }
    m.attr("__all__") = all;
}
