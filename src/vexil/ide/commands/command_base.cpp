// The base of every command the IDE sends: the received object (`data`) with the connection
// and the Core that serve it, an `execute` that returns the answer, and the answer itself
// (`IdeCommand.Return`), which the connection sends under the command's own "ID". Two
// abstract bases name what a command is about: a running frame (FrameCommand, "frame_id") or a
// file (FileCommand, "file").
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

void nothing(py::object) {}

py::dict received_copy(py::object self) { return ide::copy_dict(self.attr("data")); }

py::dict empty(py::object) { return py::dict(); }
py::object own_payload(py::object self) { return self.attr("payload")(); }

// ---------------------------------------------------------------------------------------------
// FrameCommand

void frame_post_init(py::object self) {
    g_state.module.attr("IdeCommand").attr("__post_init__")(self);
    self.attr("frame_id") = tk::builtin("int")(self.attr("data")["frame_id"]);
}

// The frame, on any thread's stack, whose identity number is the command's; the debugger's, the
// engine's and the import machinery's frames are passed over.
py::object find_frame(py::object self) {
    py::object wanted = self.attr("frame_id");
    py::dict current = ide::copy_dict(tk::module("sys").attr("_current_frames")());
    for (auto item : current) {
        for (auto frame : vexil::frame_utils::iter_frames(py::reinterpret_borrow<py::object>(item.second))) {
            py::object id = py::reinterpret_steal<py::object>(PyLong_FromVoidPtr(frame.ptr()));
            if (id.equal(wanted)) return py::reinterpret_borrow<py::object>(frame);
        }
    }
    return py::none();
}

// ---------------------------------------------------------------------------------------------
// FileCommand

// The received text as a path, made absolute against the working directory; ".." parts and
// links are left as they are.
void file_post_init(py::object self) {
    g_state.module.attr("IdeCommand").attr("__post_init__")(self);
    py::object text = self.attr("data")["file"];
    self.attr("file") = tk::module("pathlib").attr("Path")(text).attr("absolute")();
}

py::dict file_log_payload(py::object self) {
    py::dict payload = g_state.module.attr("IdeCommand").attr("log_payload")(self);
    payload["file"] = ide::sanitize_path(self.attr("data")["file"]);
    return payload;
}

}  // namespace

TESSALY_MODULE(ide_commands_command_base) {
    g_state.module = tk::keep(py::reinterpret_borrow<py::object>(m));
    py::object abc = tk::module("abc").attr("ABC");
    py::module_ messages = tk::module("tessaly.vexil.ide.messages");

    tk::RecordBuilder command(m, "IdeCommand", py::make_tuple(messages.attr("IdeIncomingMessage")));
    command.doc("A command received from the IDE.");
    command.attr("ID", py::reinterpret_borrow<py::object>(Py_NotImplemented));
    // A command that sets the engine's state takes effect in the order the lines arrived, after
    // any earlier one of its ID; any other runs as soon as it is received.
    command.attr("in_arrival_order", py::bool_(false));
    command.field(tk::Field::required("core", py::str("Core")));
    command.field(tk::Field::required("ide", py::str("IdeConnection")));
    command.field(tk::Field::required("data", tk::builtin("dict")));
    command.post_init(&nothing);
    command.def("log_payload", &received_copy);
    command.def_abstract("execute");
    py::object command_cls = command.finish();

    tk::RecordBuilder answer(m, "Return", py::make_tuple(messages.attr("IdeMessage")));
    answer.qualname("IdeCommand.Return");
    answer.doc("The answer to a command.");
    answer.attr("ID", py::str("Return"));
    answer.def("payload", &empty).def("log_payload", &own_payload);
    command_cls.attr("Return") = answer.finish(false);

    tk::RecordBuilder frame(m, "FrameCommand", py::make_tuple(command_cls, abc));
    frame.doc("A command about one running frame, named by its identity number.");
    frame.field(tk::Field::required("frame_id", tk::builtin("int")).no_init());
    frame.post_init(&frame_post_init);
    frame.def("find_frame", &find_frame);
    frame.finish();

    tk::RecordBuilder file(m, "FileCommand", py::make_tuple(command_cls, abc));
    file.doc("A command about one file.");
    file.field(tk::Field::required("file").no_init());
    file.post_init(&file_post_init);
    file.def("log_payload", &file_log_payload);
    file.finish();

    m.attr("__all__") = py::list(py::make_tuple("IdeCommand", "FrameCommand", "FileCommand"));
}
