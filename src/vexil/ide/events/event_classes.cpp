// The module of the concrete event classes that other subsystems send through the connection.
#include "common/module_macros.h"
#include "common/py.h"
#include "common/toolkit.h"
#include "vexil/ide/events/event_definitions.h"

namespace py = pybind11;

namespace ide::events {
namespace {

// The module's state: handles kept for the life of the process (a body that runs again
// replaces them).
struct State {
    py::handle module;  // this module
};
State g_state;

}  // namespace

py::object event_class(const char* name) { return g_state.module.attr(name); }

}  // namespace ide::events

TESSALY_MODULE(ide_events_event_classes) {
    ide::events::g_state.module = tk::keep(py::reinterpret_borrow<py::object>(m));
    py::module_ base = tk::module("tessaly.vexil.ide.events.event_base");
    ide::events::Kinds kinds{base.attr("IdeEvent"), base.attr("PlainEvent"), base.attr("PathEvent"),
                             base.attr("ThreadEvent")};
    m.attr("IdeEvent") = kinds.ide_event;
    m.attr("PlainEvent") = kinds.plain_event;
    m.attr("PathEvent") = kinds.path_event;
    m.attr("ThreadEvent") = kinds.thread_event;

    ide::events::define_watching_events(m, kinds);
    ide::events::define_reload_events(m, kinds);

    py::list all;
    for (const char* name : {"HandshakeEvent", "ClearThreadErrorEvent", "ThreadErrorEvent", "LineProfileEvent",
                             "LinesTracedEvent", "LineProfileClearEvent", "WatchingPathsEvent", "UserErrorEvent",
                             "StackUpdateEvent", "UpdateDebuggerEvent", "ClearErrorsEvent", "ModuleUpdateEvent",
                             "FrameDroppedEvent", "WatchingConcludedEvent", "ShowDialogEvent"})
        all.append(name);
    m.attr("__all__") = all;
}
