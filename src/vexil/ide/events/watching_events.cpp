// The events of watching (the paths watched, the end of the start-up period), of the debugger
// view, of a frame being dropped, of the lines fast debug traces and of the line profiler.
#include "vexil/ide/events/event_definitions.h"

#include "common/toolkit.h"
#include "vexil/ide/neighbours.h"
#include "vexil/utils/misc.h"

namespace py = pybind11;

namespace ide::events {
namespace {

// Serves WatchingConcludedEvent as both payload and log payload. The payload inherited through
// IdeEvent raises NotImplementedError, so even an event without data needs one of its own; its
// wire form is then just {"ID": "WatchingConcluded"}.
py::dict empty(py::object) { return py::dict(); }

// Calls PathEvent's own payload through the class, not through the instance:
// `self.attr("payload")` would lead back into the overriding payload that called this, without
// end. The result is a new dict on every call, so callers may add their fields to it.
py::object path_payload(py::object self) { return event_class("PathEvent").attr("payload")(self); }

// ---------------------------------------------------------------------------------------------

py::dict watching_payload(py::object self) {
    py::dict payload;
    payload["paths"] = self.attr("paths");
    return payload;
}

py::dict watching_log_payload(py::object self) {
    py::dict log;
    // Only the number of paths is logged, never the paths: three watched paths give {"paths_n":
    // 3}.
    log["paths_n"] = py::len(self.attr("paths"));
    return log;
}

// ---------------------------------------------------------------------------------------------
// FrameDroppedEvent: the lines from the frame's first line to where it stands, or to the end
// of its definition when it stands past it, or to the line of the error it holds.

void dropped_post_init(py::object self) { self.attr("path") = self.attr("frame").attr("path"); }

py::object dropped_payload(py::object self) {
    // The frame is read when the payload is asked for, not when the event is made. The log payload
    // inherited from PathEvent calls this function again, so it reads the frame anew.
    py::object frame = self.attr("frame");
    py::object payload = path_payload(self);
    py::object definition_end = frame.attr("symbol").attr("typed_node").attr("end_line");
    py::object current = frame.attr("lineno");
    payload["line_start"] = frame.attr("first_lineno");
    payload["line_end"] = current > definition_end ? definition_end : current;
    // Comes last because the error's line replaces either result above; `error` is read only when
    // the frame reports one.
    if (py::bool_(frame.attr("errored")())) payload["line_end"] = frame.attr("error").attr("line");
    return payload;
}

// ---------------------------------------------------------------------------------------------

py::object traced_payload(py::object self) {
    py::object payload = path_payload(self);
    payload["line_start"] = self.attr("line_start");
    payload["line_end"] = self.attr("line_end");
    return payload;
}

// ---------------------------------------------------------------------------------------------
// LineProfileEvent

py::dict profile_payload(py::object self) {
    py::object thread = self.attr("thread");
    // Must run before `__pydevd_id__` is read: the attribute is used only when the wait reports an
    // id, and the interpreter's `ident` stands in otherwise.
    bool has_id = vexil::threads::wait_for_debugger_id(thread);
    py::dict payload;
    payload["path"] = self.attr("path");
    payload["thread_id"] = has_id ? thread.attr("__pydevd_id__") : thread.attr("ident");
    payload["frame_uuid"] = self.attr("frame_uuid");
    payload["memory_values"] = self.attr("memory_values");
    payload["time_values"] = self.attr("time_values");
    payload["pointer"] = self.attr("pointer");
    payload["partial"] = self.attr("partial");
    // An outside harness compares reports across runs: memory figures differ from run to run.
    if (!ide::settings().attr("test_kind").is_none()) PyDict_DelItemString(payload.ptr(), "memory_values");
    return payload;
}

// The profiler keys its samples by this text; the log shows it as it is.
py::dict profile_log_payload(py::object self) {
    // Built from the fields, not from `payload`, so logging does not wait for the debugger's
    // thread id and leaves out the measured values.
    py::dict log;
    log["path"] = self.attr("path");
    log["pointer"] = self.attr("pointer");
    return log;
}

// ---------------------------------------------------------------------------------------------

py::dict clear_payload(py::object self) {
    py::dict payload;
    payload["ranges"] = self.attr("ranges");
    py::object base = path_payload(self);
    // `ranges` and `path` are different keys, so the merge overwrites nothing. A failed update has
    // already set the Python error, which the throw carries on.
    if (PyDict_Update(payload.ptr(), base.ptr()) < 0) throw py::error_already_set();
    return payload;
}

py::dict clear_log_payload(py::object self) {
    py::dict log;
    log["ranges"] = self.attr("ranges");
    log["path"] = ide::sanitize_path(self.attr("path"));
    return log;
}

}  // namespace

// `event_class` finds PathEvent in the module by name at call time, so the module body must have
// set the base classes there before an event's payload is built.
void define_watching_events(py::module_& m, const Kinds& kinds) {

    auto watching = event_record(m, "WatchingPathsEvent", py::make_tuple(kinds.ide_event), "WatchingPaths",
                                 "Paths the import watcher adds to the watch.");
    watching.field(tk::Field::required("paths"));
    watching.def("payload", &watching_payload).def("log_payload", &watching_log_payload);
    watching.finish();

    auto concluded = event_record(m, "WatchingConcludedEvent", py::make_tuple(kinds.ide_event), "WatchingConcluded",
                                  "The import watcher's start-up period is over.");
    concluded.def("payload", &empty).def("log_payload", &empty);
    concluded.finish();

    event_record(m, "UpdateDebuggerEvent", py::make_tuple(kinds.plain_event), "UpdateDebugger",
                 "The IDE is to refresh its debugger view.")
        .finish();

    auto dropped = event_record(m, "FrameDroppedEvent", py::make_tuple(kinds.path_event), "FrameDropped",
                                "A running frame is about to be dropped.");
    // Redeclares the inherited `path` so that it is not a constructor argument;
    // `dropped_post_init` fills it from the frame, and the path payload depends on it.
    dropped.field(tk::Field::required("path").no_init());
    dropped.field(tk::Field::required("frame"));
    dropped.post_init(&dropped_post_init);
    dropped.def("payload", &dropped_payload);
    dropped.finish();

    auto traced = event_record(m, "LinesTracedEvent", py::make_tuple(kinds.path_event), "LinesTraced",
                               "Lines of a function that fast debug traces.");
    traced.field(tk::Field::required("line_start")).field(tk::Field::required("line_end"));
    // No log payload is needed here: PathEvent's starts from this payload, so the log shows both
    // line numbers beside the sanitized path.
    traced.def("payload", &traced_payload);
    traced.finish();

    auto profile = event_record(m, "LineProfileEvent", py::make_tuple(kinds.ide_event), "LineProfile",
                                "Time and memory the profiler measured per line of a frame.");
    // Overrides the default of true set on MessagePayload, which moves this event's log lines from
    // INFO to DEBUG.
    profile.attr("log_full", py::bool_(false));
    // The base is IdeEvent, not PathEvent, so `path` has to be declared here with the rest.
    for (const char* name : {"path", "frame_uuid", "thread", "memory_values", "time_values", "pointer", "partial"})
        profile.field(tk::Field::required(name));
    profile.def("payload", &profile_payload).def("log_payload", &profile_log_payload);
    profile.finish();

    auto clear = event_record(m, "LineProfileClearEvent", py::make_tuple(kinds.path_event), "LineProfileClear",
                              "Line ranges of a file whose profile figures are stale.");
    clear.field(tk::Field::required("ranges"));
    clear.def("payload", &clear_payload).def("log_payload", &clear_log_payload);
    clear.finish();
}

}  // namespace ide::events
