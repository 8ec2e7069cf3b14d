// Package tessaly.vexil.ide.events: the event classes other subsystems send, and their base.
#include "common/module_macros.h"
#include "common/modules.h"
#include "common/py.h"

namespace py = pybind11;

TESSALY_MODULE(ide_events) {
    py::list all;
    for (const char* child : {"tessaly.vexil.ide.events.event_classes", "tessaly.vexil.ide.events.event_base"}) {
        tk::star_import(m, child);
        for (auto name : tk::module(child).attr("__all__")) all.append(name);
    }
    m.attr("__all__") = all;
}
