// The concrete event classes, defined into the module tessaly.vexil.ide.events.event_classes by
// the two files that hold them: the events of watching, the debugger view, dropped frames,
// traced lines and line profiles, and the events of reloads, errors, stacks, the handshake and
// dialogs.
#pragma once

#include "common/toolkit.h"

namespace ide::events {
namespace py = pybind11;

// A class of event_classes by its name (the module, kept for the life of the process, is set
// by the module's body before the definitions run).
py::object event_class(const char* name);

// The bases of event_base, read once by the module body.
struct Kinds {
    py::object ide_event, plain_event, path_event, thread_event;
};

// The class body of one concrete event: its bases, its type name on the wire and its doc text.
inline tk::RecordBuilder event_record(py::module_& m, const char* name, py::tuple bases, const char* id,
                                      const char* doc) {
    tk::RecordBuilder b(m, name, std::move(bases));
    b.attr("ID", py::str(id));
    b.doc(doc);
    return b;
}

void define_watching_events(py::module_& m, const Kinds& kinds);
void define_reload_events(py::module_& m, const Kinds& kinds);

}  // namespace ide::events
