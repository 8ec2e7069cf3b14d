// The concrete event classes, defined into the module tessaly.vexil.ide.events.event_classes by
// the two files that hold them: the events of watching, the debugger view, dropped frames,
// traced lines and line profiles, and the events of reloads, errors, stacks, the handshake and
// dialogs.
#pragma once

#include <pybind11/pybind11.h>

namespace ide::events {
namespace py = pybind11;

// The bases of event_base, read once by the module body.
struct Kinds {
    py::object ide_event, plain_event, path_event, thread_event;
};

void define_watching_events(py::module_& m, const Kinds& kinds);
void define_reload_events(py::module_& m, const Kinds& kinds);

}  // namespace ide::events
