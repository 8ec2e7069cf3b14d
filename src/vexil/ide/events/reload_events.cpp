// The events of a reload (errors cleared before it, the module update after it), of errors
// (a user error in a file, an error held in a thread's frame, an error cleared), of the call
// stacks of reloadable code, the connection's handshake and the message box request.
//
// "Next class" below means the next class in the order of the event's own class, as super()
// gives it: the thread error event mixes a thread event with a user error event, and the
// fields of both reach its wire and log forms that way.
#include "vexil/ide/events/event_definitions.h"

#include "common/py.h"
#include "common/toolkit.h"
#include "vexil/ide/neighbours.h"
#include "vexil/utils/misc.h"

namespace py = pybind11;

namespace ide::events {
namespace {

void merge_into(py::dict& target, py::handle source) {
    if (PyDict_Update(target.ptr(), source.ptr()) < 0) throw py::error_already_set();
}

// ---------------------------------------------------------------------------------------------
// ModuleUpdateEvent

// A module-level function whose definition only moved (the function kind's Move action or a
// class derived from it): the IDE has nothing to show for it.
bool is_moved_function(py::handle action) {
    for (auto cls : py::type::handle_of(action).attr("__mro__"))
        if (py::str(cls.attr("__qualname__")).equal(py::str("FunctionSymbol.Move"))) return true;
    return false;
}

// The dotted full name of the symbol an action acts on: its own `fullname` (an operation, or a
// text on the module symbol), else that of the source symbol it stands for.
py::object fullname_of(py::handle symbol) {
    if (py::hasattr(symbol, "fullname")) {
        py::object name = symbol.attr("fullname");
        return PyCallable_Check(name.ptr()) ? name() : name;
    }
    return symbol.attr("symbol").attr("fullname");
}

py::dict module_update_payload(py::object self) {
    py::list actions;
    for (auto action : self.attr("actions")) {
        py::object name = action.attr("name");
        py::object obj = fullname_of(action.attr("symbol"));
        py::object blink = action.attr("blink");
        if (is_moved_function(action)) continue;
        py::dict entry;
        entry["name"] = name;
        entry["obj"] = obj;
        entry["line_start"] = action.attr("start_line");
        entry["line_end"] = action.attr("end_line");
        entry["blink"] = blink;
        actions.append(entry);
    }
    py::dict payload;
    payload["actions"] = actions;
    payload["path"] = self.attr("path");
    return payload;
}

// The payload with the path sanitized; the names of the changed objects are user names, so
// they go to the log in their sanitized form too.
py::object module_update_log_payload(py::object self) {
    py::object payload = event_class("PathEvent").attr("log_payload")(self);
    for (auto entry : payload["actions"]) entry["obj"] = ide::sanitize_dotted_name(entry["obj"]);
    return payload;
}

// ---------------------------------------------------------------------------------------------
// StackUpdateEvent

py::dict stack_payload(py::object self) {
    py::object manager = self.attr("frame_manager");
    py::object path_cls = tk::module("pathlib").attr("Path");
    py::dict content;
    py::object thread_frames = manager.attr("thread_frames")();
    for (auto item : thread_frames.attr("items")()) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        py::object thread = pair[0], top = pair[1];
        py::list entries;
        for (auto frame : vexil::frame_utils::iter_frames(top.attr("py_frame"))) {
            py::object known = manager.attr("frame_by_id")(frame);
            // Left out, as python would not have them: stale frames, ended ones, and those a
            // restart or drop has sent into their reload handler (a mode set), where they wait
            // below the new call (or return from the dropped one).
            if (!known.is_none() && (py::bool_(known.attr("is_stale")()) || tk::truthy(known.attr("mode")) ||
                                     py::bool_(manager.attr("is_finished")(known.attr("py_frame")))))
                continue;
            py::object code = frame.attr("f_code");
            py::dict entry;
            entry["frame_id"] = py::reinterpret_steal<py::object>(PyLong_FromVoidPtr(frame.ptr()));  // id(frame)
            entry["path"] = py::str(path_cls(code.attr("co_filename")).attr("absolute")());
            entry["fullname"] = known.is_none() ? code.attr("co_name") : known.attr("fullname");
            entry["reloadable"] = py::bool_(!known.is_none());
            entries.append(entry);
        }
        content[vexil::threads::wait_for_debugger_id_by_ident(thread)] = entries;
    }
    py::dict payload;
    payload["content"] = content;
    return payload;
}

// An unchanged stack description is not sent again: the answer is then none.
py::object stack_to_dict(py::object self) {
    py::object cls = event_class("StackUpdateEvent");
    py::object wire = event_class("IdeEvent").attr("to_dict")(self);
    if (wire.equal(cls.attr("last_sent"))) return py::none();
    cls.attr("last_sent") = wire;
    return wire;
}

py::dict stack_log_payload(py::object self) {
    py::object copied = tk::module("copy").attr("deepcopy")(self.attr("payload")());
    py::dict log;
    log["entries"] = py::len(copied);
    return log;
}

// ---------------------------------------------------------------------------------------------
// FileErrorEvent, UserErrorEvent

void file_error_post_init(py::object self) {
    ide::next_in_order(event_class("FileErrorEvent"), self, "__post_init__")();
    self.attr("path") = self.attr("exception").attr("path");
}

py::dict file_error_payload(py::object self) {
    py::object error = self.attr("exception");
    py::dict payload;
    payload["line"] = error.attr("line");
    payload["msg"] = error.attr("message");
    merge_into(payload, ide::next_in_order(event_class("FileErrorEvent"), self, "payload")());
    return payload;
}

// The error's text is the user's (it may quote their data): the log shows the sanitized name of
// the exception's class in its place.
py::object file_error_log_payload(py::object self) {
    py::object error = self.attr("exception");
    py::object payload = ide::next_in_order(event_class("FileErrorEvent"), self, "log_payload")();
    payload["line"] = error.attr("line");
    if (payload.contains("msg")) {
        py::object exception = error.attr("exception");
        payload["msg"] = ide::sanitize_name(py::type::handle_of(exception).attr("__name__"));
    }
    return payload;
}

// ---------------------------------------------------------------------------------------------
// ThreadErrorEvent

void thread_error_post_init(py::object self) {
    event_class("UserErrorEvent").attr("__post_init__")(self);
    event_class("ThreadEvent").attr("__post_init__")(self);
    self.attr("thread") = self.attr("frame").attr("thread");
}

py::dict thread_error_payload(py::object self) {
    py::dict payload;
    payload["frame_id"] = self.attr("frame").attr("frame_id");
    merge_into(payload, event_class("UserErrorEvent").attr("payload")(self));
    merge_into(payload, event_class("ThreadEvent").attr("payload")(self));
    return payload;
}

py::dict thread_error_log_payload(py::object self) {
    py::dict payload;
    merge_into(payload, event_class("UserErrorEvent").attr("log_payload")(self));
    merge_into(payload, event_class("ThreadEvent").attr("log_payload")(self));
    payload["frame_id"] = self.attr("frame").attr("frame_id");
    return payload;
}

// ---------------------------------------------------------------------------------------------
// HandshakeEvent, ShowDialogEvent

py::dict handshake_payload(py::object self) {
    py::dict payload;
    payload["version"] = self.attr("version");
    return payload;
}

py::dict dialog_payload(py::object self) {
    py::dict payload;
    payload["title"] = self.attr("title");
    payload["message"] = self.attr("message");
    return payload;
}

}  // namespace

void define_reload_events(py::module_& m, const Kinds& kinds) {

    event_record(m, "ClearErrorsEvent", py::make_tuple(kinds.path_event), "ClearErrors",
                 "The errors shown for a file are to be cleared.")
        .finish();

    event_record(m, "ClearThreadErrorEvent", py::make_tuple(kinds.thread_event), "ClearThreadError",
                 "The error recorded for a thread is cleared.")
        .finish();

    auto module_update = event_record(m, "ModuleUpdateEvent", py::make_tuple(kinds.path_event), "ModuleUpdate",
                                      "The actions a reload applied to a module of a file.");
    module_update.field(tk::Field::required("actions"));
    module_update.def("payload", &module_update_payload).def("log_payload", &module_update_log_payload);
    module_update.finish();

    auto stack = event_record(m, "StackUpdateEvent", py::make_tuple(kinds.ide_event), "StackUpdate",
                              "The call stacks of the threads that run reloadable code.");
    stack.attr("log_full", py::bool_(false));
    // The last wire form produced, shared by every instance; a real one always holds "ID", so
    // the first stack of the process is always sent.
    stack.attr("last_sent", py::dict());
    stack.field(tk::Field::required("frame_manager"));
    stack.post_init([](py::object) {});
    stack.def("payload", &stack_payload).def("to_dict", &stack_to_dict).def("log_payload", &stack_log_payload);
    stack.finish();

    auto file_error = event_record(m, "FileErrorEvent", py::make_tuple(kinds.path_event), "FileError",
                                   "An error of user code that belongs to a file.");
    file_error.field(tk::Field::required("path").no_init());
    file_error.field(tk::Field::required("exception"));
    file_error.post_init(&file_error_post_init);
    file_error.def("payload", &file_error_payload).def("log_payload", &file_error_log_payload);
    py::object file_error_cls = file_error.finish(false);
    m.attr("FileErrorEvent") = file_error_cls;

    py::object user_error = event_record(m, "UserErrorEvent", py::make_tuple(file_error_cls), "UserError",
                                         "An error of user code in a file, for the IDE to show there.")
                                .finish();

    auto thread_error = event_record(m, "ThreadErrorEvent", py::make_tuple(kinds.thread_event, user_error),
                                     "ThreadError", "An error of user code held in a running frame of a thread.");
    thread_error.field(tk::Field::required("thread").no_init());
    thread_error.field(tk::Field::required("frame"));
    thread_error.post_init(&thread_error_post_init);
    thread_error.def("payload", &thread_error_payload).def("log_payload", &thread_error_log_payload);
    thread_error.finish();

    auto handshake = event_record(m, "HandshakeEvent", py::make_tuple(kinds.ide_event), "Handshake",
                                  "The engine's greeting, the first line of every connection.");
    handshake.field(tk::Field::required("version"));
    handshake.def("payload", &handshake_payload);
    handshake.finish();

    auto dialog = event_record(m, "ShowDialogEvent", py::make_tuple(kinds.ide_event), "ShowDialog",
                               "A message box for the IDE to show.");
    dialog.field(tk::Field::required("title")).field(tk::Field::required("message"));
    dialog.def("payload", &dialog_payload);
    dialog.finish();
}

}  // namespace ide::events
