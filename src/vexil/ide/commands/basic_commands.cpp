// The IDE's basic commands: the quick configuration for the Core's listeners, the text of a
// changed file for the watcher, the files open in the IDE, and the frame commands (drop the
// frames of a thread down to a named one; the two restart commands are registered but have no
// behaviour yet). Each answers a plain return under its own "ID"; a failing one answers nothing.
//
// "ReloadFile" comes over a port that any local process can reach, and it makes the engine run
// the text it carries: the file watcher's `reload_sent_file` alone decides whether the text is
// taken (a watched, loaded file inside the watched paths); a refused request is answered with
// nothing.
#include "common/module_macros.h"
#include "common/py.h"
#include "common/toolkit.h"
#include "vexil/ide/neighbours.h"
#include "vexil/utils/misc.h"

#include <string>

namespace py = pybind11;

namespace {

// The module's state: handles kept for the life of the process (a body that runs again
// replaces them).
struct State {
    py::handle bases;  // the command base module
    py::handle logger;  // this module's logger, taken once when the module loads
};
State g_state;

py::object logger() { return py::reinterpret_borrow<py::object>(g_state.logger); }
py::object base(const char* name) { return g_state.bases.attr(name); }
py::object plain_return() { return base("IdeCommand").attr("Return")(); }

// ---------------------------------------------------------------------------------------------
// QuickConfig

void quick_config_post_init(py::object self) {
    base("IdeCommand").attr("__post_init__")(self);
    self.attr("content") = self.attr("data")["content"];
}

py::object quick_config_execute(py::object self) {
    self.attr("core").attr("quick_config").attr("notify")(self.attr("content"));
    return plain_return();
}

// ---------------------------------------------------------------------------------------------
// ReloadFile

void reload_post_init(py::object self) {
    base("FileCommand").attr("__post_init__")(self);
    self.attr("content") = self.attr("data")["content"];
}

// The watcher decides whether the text is taken, and logs a refusal; a refused request is
// answered with nothing.
py::object reload_execute(py::object self) {
    py::object watcher = self.attr("core").attr("file_watcher");
    if (watcher.is_none()) {
        py::dict shown;
        shown["file"] = ide::sanitize_path(self.attr("file"));
        shown["reason"] = "no file is watched";
        logger().attr("error")("Refused to reload a file for the IDE", shown);
        return py::none();
    }
    if (!tk::truthy(watcher.attr("reload_sent_file")(self.attr("file"), self.attr("content")))) return py::none();
    return plain_return();
}

// A file's text never reaches the log.
py::object reload_log_payload(py::object self) {
    py::dict shown = ide::copy_dict(base("FileCommand").attr("log_payload")(self));
    if (shown.contains("content")) PyDict_DelItemString(shown.ptr(), "content");
    return shown;
}

// ---------------------------------------------------------------------------------------------
// UpdateOpenFiles

void open_files_post_init(py::object self) {
    base("IdeCommand").attr("__post_init__")(self);
    self.attr("files") = self.attr("data")["files"];
}

py::object open_files_execute(py::object self) {
    self.attr("ide").attr("set_active_files")(tk::builtin("set")(self.attr("files")));
    return plain_return();
}

py::dict open_files_log_payload(py::object self) {
    py::list files;
    for (auto file : self.attr("files")) files.append(ide::sanitize_path(file));
    py::dict shown;
    shown["files"] = files;
    return shown;
}

// ---------------------------------------------------------------------------------------------
// Frame commands

void frame_post_init(py::object self) { base("FrameCommand").attr("__post_init__")(self); }

[[noreturn]] py::object not_implemented(py::object) {
    PyErr_SetNone(PyExc_NotImplementedError);
    throw py::error_already_set();
}

bool frames_can_be_dropped() {
    try {
        return tk::truthy(vexil::platform_info::fact("is_py310_or_later"));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_AttributeError)) throw;  // a build without the fact
    }
    return py::tuple(tk::module("sys").attr("version_info")).attr("__ge__")(py::make_tuple(3, 10)).cast<bool>();
}

// Drops `frame` and its reloadable callers outward down to the named frame, in that order.
// Only the last drop lets the debugger's suspend notice reach the IDE. A drop that the frame
// refuses (its caller cannot be set back to the call) has told the user why and left the thread
// suspended where it stands: the drops end there, and the command is answered as done.
void drop_frames(py::object self, py::object frame) {
    py::object refused = py::getattr(frame, "FrameError", py::none());
    py::object wanted = self.attr("frame_id");
    py::list chain;
    for (auto f : frame.attr("back_frames")()) {
        chain.append(f);
        if (py::object(f.attr("frame_id")).equal(wanted)) break;
    }
    std::size_t count = py::len(chain);
    try {
        for (std::size_t i = 0; i < count; ++i) chain[i].attr("drop")(py::bool_(i + 1 != count));
    } catch (py::error_already_set& e) {
        if (refused.is_none() || !e.matches(refused)) throw;
    }
}

py::object drop_execute(py::object self) {
    py::object planner = self.attr("core").attr("frame_contexts");
    if (planner.is_none()) {
        PyErr_SetNone(PyExc_AssertionError);
        throw py::error_already_set();
    }
    if (!frames_can_be_dropped()) {
        py::object messages = ide::messages();
        py::object text = messages.attr("drop_frame_unsupported");
        logger().attr("message")(text, py::arg("error") = true);
        py::object dialog = tk::module("tessaly.vexil.ide.events").attr("ShowDialogEvent");
        self.attr("ide").attr("send_event")(dialog(messages.attr("python_version_too_low"), text));
        return plain_return();
    }
    py::object wanted = self.attr("frame_id");
    py::object threads = planner.attr("frame_manager").attr("thread_frames")();
    for (auto item : threads.attr("items")()) {
        py::object frame = py::reinterpret_borrow<py::tuple>(item)[1];
        py::list ids;
        for (auto f : frame.attr("back_frames")()) ids.append(f.attr("frame_id"));
        if (ids.contains(wanted)) {
            self.attr("drop_frames")(frame);
            return plain_return();
        }
    }
    tk::raise_py(PyExc_RuntimeError, "Frame " + py::str(wanted).cast<std::string>() + " not found");
}

tk::RecordBuilder command(py::module_& m, const char* name, const char* base_name, const char* id, const char* doc) {
    tk::RecordBuilder b(m, name, py::make_tuple(base(base_name)));
    b.attr("ID", py::str(id));
    b.doc(doc);
    return b;
}

}  // namespace

TESSALY_MODULE(ide_commands_basic_commands) {
    py::module_ bases = tk::module("tessaly.vexil.ide.commands.command_base");
    g_state.bases = tk::keep(bases);
    g_state.logger = tk::keep(m.attr("logger"));

    auto quick = command(m, "QuickConfigCommand", "IdeCommand", "QuickConfig",
                         "Hands the IDE's quick configuration to the Core's listeners.");
    quick.attr("in_arrival_order", py::bool_(true));
    quick.field(tk::Field::required("content").no_init());
    quick.post_init(&quick_config_post_init);
    quick.def("execute", &quick_config_execute);
    quick.finish();

    auto restart = command(m, "RestartFrameCommand", "FrameCommand", "RestartFrame", "Restarts a running frame.");
    restart.post_init(&frame_post_init);
    restart.def("execute", &not_implemented);
    restart.finish();

    auto restart_all = command(m, "RestartFunctionFramesCommand", "FrameCommand", "RestartFunctionFrames",
                               "Restarts the running frames of a function.");
    restart_all.post_init(&frame_post_init);
    restart_all.def("execute", &not_implemented);
    restart_all.finish();

    auto drop = command(m, "DropFrameCommand", "FrameCommand", "DropFrame",
                        "Drops the frames of a thread down to the named one.");
    drop.post_init(&frame_post_init);
    drop.def("drop_frames", &drop_frames, py::arg("frame"));
    drop.def("execute", &drop_execute);
    drop.finish();

    auto reload = command(m, "ReloadFileCommand", "FileCommand", "ReloadFile",
                          "Reloads a file with the text the IDE holds for it.");
    reload.attr("in_arrival_order", py::bool_(true));
    reload.field(tk::Field::required("content").no_init());
    reload.post_init(&reload_post_init);
    reload.def("execute", &reload_execute);
    reload.def("log_payload", &reload_log_payload);
    reload.finish();

    auto open_files = command(m, "UpdateOpenFilesCommand", "IdeCommand", "UpdateOpenFiles",
                              "Replaces the set of files open in the IDE.");
    open_files.attr("in_arrival_order", py::bool_(true));
    open_files.field(tk::Field::required("files").no_init());
    open_files.post_init(&open_files_post_init);
    open_files.def("execute", &open_files_execute);
    open_files.def("log_payload", &open_files_log_payload);
    open_files.finish();

    py::list all;
    for (const char* name : {"QuickConfigCommand", "RestartFrameCommand", "RestartFunctionFramesCommand",
                             "DropFrameCommand", "ReloadFileCommand", "UpdateOpenFilesCommand"})
        all.append(name);
    m.attr("__all__") = all;
}
