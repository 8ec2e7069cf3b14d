// The bases of every event the engine sends to the IDE. An event is an outgoing message whose
// kind says what it is about: nothing in particular (PlainEvent), one file (PathEvent, "path"),
// one running frame (FrameEvent: "frame_id", "fullname", "path") or one thread (ThreadEvent,
// "thread_id"). Each kind fixes its wire fields and its log fields; in the log fields paths and
// dotted names pass through the sanitizer and thread ids are the interpreter's own.
//
// The log fields of a kind start from the event's most derived `payload`, so they show every
// wire field a concrete event adds.
#include "common/module_macros.h"
#include "common/py.h"
#include "common/toolkit.h"
#include "vexil/ide/neighbours.h"
#include "vexil/utils/misc.h"

namespace py = pybind11;

namespace {

// The module's state: handles kept for the life of the process (a body that runs again
// replaces them).
struct State {
    py::handle module;  // this module
};
State g_state;

py::object kind(const char* name) { return g_state.module.attr(name); }

py::object nothing(py::object) { return py::none(); }

// ---------------------------------------------------------------------------------------------
// PlainEvent

py::dict plain_payload(py::object) { return py::dict(); }
py::object plain_log_payload(py::object self) { return self.attr("payload")(); }

// ---------------------------------------------------------------------------------------------
// PathEvent

py::dict path_payload(py::object self) {
    py::dict payload;
    payload["path"] = self.attr("path");
    return payload;
}

py::object path_log_payload(py::object self) {
    py::object payload = self.attr("payload")();
    payload["path"] = ide::sanitize_path(payload["path"]);
    return payload;
}

// ---------------------------------------------------------------------------------------------
// FrameEvent

void frame_post_init(py::object self) { self.attr("path") = self.attr("frame").attr("path"); }

py::dict frame_payload(py::object self) {
    py::object frame = self.attr("frame");
    py::dict payload;
    payload["frame_id"] = frame.attr("frame_id");
    payload["fullname"] = frame.attr("fullname");
    py::object base = kind("PathEvent").attr("payload")(self);
    if (PyDict_Update(payload.ptr(), base.ptr()) < 0) throw py::error_already_set();
    return payload;
}

py::object frame_log_payload(py::object self) {
    py::object payload = kind("PathEvent").attr("log_payload")(self);
    payload["fullname"] = ide::sanitize_dotted_name(self.attr("frame").attr("fullname"));
    return payload;
}

// ---------------------------------------------------------------------------------------------
// ThreadEvent

py::dict thread_payload(py::object self) {
    py::dict payload;
    payload["thread_id"] = vexil::threads::wait_for_debugger_id_by_ident(self.attr("thread"));
    return payload;
}

// The log fields of the class after ThreadEvent in the event's own order (for the thread error
// event, its error base), with the interpreter's thread id, read without waiting.
py::object thread_log_payload(py::object self) {
    py::object payload = ide::next_in_order(kind("ThreadEvent"), self, "log_payload")();
    payload["thread_id"] = self.attr("thread").attr("ident");
    return payload;
}

}  // namespace

TESSALY_MODULE(ide_events_event_base) {
    g_state.module = tk::keep(py::reinterpret_borrow<py::object>(m));
    py::object abc = tk::module("abc").attr("ABC");
    py::object ide_message = tk::module("tessaly.vexil.ide.messages").attr("IdeMessage");

    tk::RecordBuilder event(m, "IdeEvent", py::make_tuple(ide_message, abc));
    event.doc("An event the engine sends to the IDE.");
    event.post_init(&nothing);
    event.def("to_dict", [ide_message](py::object self) { return ide_message.attr("to_dict")(self); });
    py::object ide_event = event.finish();

    tk::RecordBuilder plain(m, "PlainEvent", py::make_tuple(ide_event, abc));
    plain.doc("An event that carries nothing but its type.");
    plain.def("payload", &plain_payload).def("log_payload", &plain_log_payload);
    plain.finish();

    tk::RecordBuilder path(m, "PathEvent", py::make_tuple(ide_event, abc));
    path.doc("An event about one file.");
    path.field(tk::Field::required("path"));
    path.def("payload", &path_payload).def("log_payload", &path_log_payload);
    py::object path_event = path.finish();

    tk::RecordBuilder frame(m, "FrameEvent", py::make_tuple(path_event, abc));
    frame.doc("An event about one running frame of instrumented code.");
    frame.field(tk::Field::required("path").no_init());
    frame.field(tk::Field::required("frame"));
    frame.post_init(&frame_post_init);
    frame.def("payload", &frame_payload).def("log_payload", &frame_log_payload);
    frame.finish();

    tk::RecordBuilder thread(m, "ThreadEvent", py::make_tuple(ide_event, abc));
    thread.doc("An event about one thread.");
    thread.field(tk::Field::required("thread"));
    thread.def("payload", &thread_payload).def("log_payload", &thread_log_payload);
    thread.finish();

    m.attr("__all__") = py::list(py::make_tuple("IdeEvent"));
}
