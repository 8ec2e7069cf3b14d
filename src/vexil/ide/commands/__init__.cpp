// Package tessaly.vexil.ide.commands: every command class the IDE can send, gathered from the
// completion commands, the basic commands and the command base, in that order. The connection
// registers its commands from the names this package holds.
#include "common/module_macros.h"
#include "common/modules.h"

namespace py = pybind11;

TESSALY_MODULE(ide_commands) {
    py::object find_spec = py::module_::import("importlib.util").attr("find_spec");
    py::list all;
    for (const char* child : {"tessaly.vexil.ide.completion", "tessaly.vexil.ide.commands.basic_commands",
                              "tessaly.vexil.ide.commands.command_base"}) {
        if (find_spec(child).is_none()) continue;
        tk::star_import(m, child);
        for (auto name : py::module_::import(child).attr("__all__")) all.append(name);
    }
    m.attr("__all__") = all;
}
