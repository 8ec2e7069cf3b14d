// FrameUpdater: the reload action that makes one running frame, whose thread the debugger holds,
// run the new code of its function: newer frames above it are dropped, then the frame is sent to
// its reload handler and its thread resumed. The action's `symbol` is the frame's record.
//
// It runs after the reload's code actions are committed and is never rolled back: a frame
// cannot be put back once it has moved. Its `outcome` says what it did: "restarted", "skipped"
// (the frame returned before the update ran: nothing is printed for it) or "failed": its callers
// (the reload run, the planner) run it through `execute_reported`, which reports a failure.
#include "common/calls.h"
#include "common/module_macros.h"
#include "common/modules.h"
#include "common/py.h"
#include "common/toolkit.h"
#include "vexil/core_access.h"
#include "vexil/errors.h"
#include "vexil/public.h"
#include "vexil/report_sanitizer.h"
#include "vexil/symbols/symbols.h"
#include "vexil/utils/misc.h"

namespace py = pybind11;

namespace {

py::handle g_logger;  // immortal; a body that runs again sets it anew

py::object log() { return py::reinterpret_borrow<py::object>(g_logger); }
py::object frame_of(py::handle self) { return self.attr("symbol"); }

py::object node_line(py::object self, const char* which) {
    py::object node = self.attr("new_node");
    if (node.is_none()) node = frame_of(self).attr("symbol").attr("typed_node");
    return node.attr(which);
}
py::object updater_start_line(py::object self) { return node_line(self, "start_line"); }
py::object updater_end_line(py::object self) { return node_line(self, "end_line"); }

// Whether the record's frame still runs on its thread's stack: some thread's newest reloadable
// frame has it among its callers (or is it). Not only each thread's newest frame: a frame that
// called another one is running too.
bool still_running(py::object frame, py::object manager) {
    py::object wanted = frame.attr("py_obj");
    for (py::handle top : manager.attr("thread_frames")().attr("values")())
        for (py::handle rf : top.attr("back_frames")(false))
            if (py::object(rf.attr("py_obj")).is(wanted)) return true;
    return false;
}

void updater_apply(py::object self) {
    log().attr("info")("Executing UpdateFrame");
    py::object frame = frame_of(self);
    py::object manager = frame.attr("frame_manager");
    py::object thread = frame.attr("thread");
    if (!still_running(frame, manager)) {
        self.attr("outcome") = "skipped";
        return;
    }
    // The newer frames go first, newest first, so that this frame is its thread's newest.
    for (;;) {
        py::object top = manager.attr("top_frame")(thread);
        if (py::object(top.attr("py_obj")).is(py::object(frame.attr("py_obj")))) break;
        try {
            top.attr("drop")();
        } catch (py::error_already_set&) {
            self.attr("failed_drop") = top;
            throw;
        }
    }
    bool held_at_error = !manager.attr("thread_error")(thread).is_none();
    manager.attr("clear_thread_error")(thread);
    frame.attr("restart")();
    if (held_at_error)
        self.attr("debugger").attr("resume_thread")(py::arg("thread") = thread);
    else
        self.attr("debugger").attr("step_into_restarted")(py::arg("thread") = thread);
    self.attr("outcome") = "restarted";
}

void updater_after_apply(py::object self) {
    if (!py::str(self.attr("outcome")).equal(py::str("restarted"))) return;
    vexil::core_access::core_accessor().attr("core").attr("print_action")(self);
}

// A class of the IDE's events, or none in a build without them.
py::object ide_event(const char* name) {
    py::object events = tk::optional_module("tessaly.vexil.ide.events");
    return events.is_none() ? events : py::getattr(events, name, py::none());
}

// The IDE hears of a failed update as of a reload's failure: a user error on the frame's file,
// at the line where the frame stands, with the text the terminal shows. (The stack the thread
// stands in reaches it from the frame guard, at each suspension, also those it is not shown.)
void tell_ide_of_failure(py::handle frame, const std::string& text, py::handle error) {
    py::object core = vexil::core_access::core_accessor().attr("core");
    py::object ide = py::getattr(core, "ide", py::none());
    py::object user_error_cls = ide_event("UserErrorEvent");
    if (ide.is_none() || user_error_cls.is_none()) return;
    py::object failure = vexil::errors::user_code_error()(py::arg("exception") = error, py::arg("path") = frame.attr("path"));
    failure.attr("line") = frame.attr("lineno");
    failure.attr("message") = py::str(text);
    ide.attr("send_event")(user_error_cls(py::arg("exception") = failure));
}

// A frame update that failed (a time-out, a frame gone, a refused jump or drop): reported to the
// log, the terminal and the IDE; the frame goes on with its old code and the reload stands.
// Called while `error` is the exception being handled (the log record takes its traceback).
void report_failure(py::object self, py::object error) {
    self.attr("outcome") = "failed";
    py::object frame = frame_of(self);
    py::dict data;
    data["frame"] = vexil::report_sanitizer::sanitizer().attr("sanitize_dotted_name")(frame.attr("fullname"));
    log().attr("warning")("Could not update a running frame", data, py::arg("exc_info") = true);
    std::string reason = py::str(error);
    if (reason.empty()) reason = py::str(py::type::handle_of(error).attr("__name__"));
    std::string name = py::str(frame.attr("fullname"));
    py::object dropped = self.attr("failed_drop");
    std::string text = dropped.is_none()
        ? "Could not restart the running frame of \"" + name + "\" (" + reason + "): it goes on with its old code"
        : "Could not drop the frame of \"" + std::string(py::str(dropped.attr("fullname"))) + "\" to restart \"" + name +
              "\" (" + reason + "): the thread stays where it stands, and \"" + name + "\" goes on with its old code";
    vexil::terminal::print_warning(py::str(text));
    tk::within_on_failure([] { return vexil::errors::defensive_guard(); }, [&] { tell_ide_of_failure(frame, text, error); });
}

// What the IDE hears of a module body that restarted: the file's errors cleared, this update as
// the file's module update, and (while the profiler runs) the samples of the body's lines cleared.
void updater_announce_module_restart(py::object self, py::object path) {
    py::object core = vexil::core_access::core_accessor().attr("core");
    py::object ide = py::getattr(core, "ide", py::none());
    if (ide.is_none()) return;
    py::object clear = ide_event("ClearErrorsEvent");
    if (!clear.is_none()) ide.attr("send_event")(clear(path));
    py::object module_update = ide_event("ModuleUpdateEvent");
    py::list only;
    only.append(self);
    if (!module_update.is_none()) ide.attr("send_event")(module_update(path, py::arg("actions") = only));
    py::object profile_clear = ide_event("LineProfileClearEvent");
    if (vexil::misc::profiling_enabled() && !profile_clear.is_none()) {
        py::list ranges;
        ranges.append(py::make_tuple(self.attr("start_line"), self.attr("end_line")));
        ide.attr("send_event")(profile_clear(py::arg("path") = path, py::arg("ranges") = ranges));
    }
}

// Executes the update; one that fails is reported (never raised: a frame update never undoes
// the reload, and the next updates still run). True when the frame was restarted.
bool updater_execute_reported(py::object self) {
    try {
        self.attr("execute")();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        tk::attach_traceback(e);
        tk::HandledError handled(e.value());
        report_failure(self, e.value());
    }
    return py::str(self.attr("outcome")).equal(py::str("restarted"));
}

py::object updater_describe(py::object self, py::object sanitize) {
    py::object frame = frame_of(self);
    py::object name = frame.attr("fullname");
    if (tk::truthy(sanitize)) name = vexil::report_sanitizer::sanitizer().attr("sanitize_dotted_name")(name);
    bool module = tk::truthy(frame.attr("is_module_frame")());
    std::string text = "-- Update Frame ";
    text += module ? "module: " : "function: ";
    text += std::string(py::str(name));
    text += "(" + std::string(py::str(self.attr("start_line"))) + "-" + std::string(py::str(self.attr("end_line"))) + ")";
    return py::str(text);
}

py::object updater_to_public(py::object self) {
    py::object kind = vexil::public_types::public_class("UpdateFrame");
    py::object frame = frame_of(self);
    py::object obj;
    try {
        obj = frame.attr("to_public")();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_AttributeError)) throw;
        obj = frame.attr("py_obj");
    }
    return kind(py::arg("obj") = obj);
}

py::object updater_frame(py::object self) { return frame_of(self); }

}  // namespace

TESSALY_MODULE(frames_frame_updater) {
    g_logger = tk::keep(m.attr("logger"));
    py::object base = vexil::symbols::reload_action_class();
    tk::RecordBuilder b(m, "FrameUpdater", py::make_tuple(base));
    tk::RecordOptions options;
    options.repr = false;  // the text form is the description
    b.options(options);
    b.doc("Restarts one running frame, held by the debugger, with the new code of its function.");
    b.field(tk::Field::required("planner"));
    b.field(tk::Field::required("debugger"));
    b.field(tk::Field::with_default("new_node", py::none()));
    b.field(tk::Field::with_default("outcome", py::none()).no_init());
    b.field(tk::Field::with_default("failed_drop", py::none()).no_init());  // the newer frame whose drop failed
    b.attr("name", py::str("UpdateFrame"));
    b.def("get_start_line", &updater_start_line);
    b.def("get_end_line", &updater_end_line);
    b.def("apply", &updater_apply);
    b.def("after_apply", &updater_after_apply);
    b.def("execute_reported", &updater_execute_reported);
    b.def("announce_module_restart", &updater_announce_module_restart, py::arg("path"));
    b.def("describe", &updater_describe, py::arg("sanitize") = false);
    b.def("to_public", &updater_to_public);
    b.def_property("frame", &updater_frame);
    b.finish();
    m.attr("__all__") = py::make_tuple("FrameUpdater");
}
