// The completion commands that answer from a namespace of the running program: a loaded
// module's globals (with the builtins first, while the switch is on), and those globals with
// the locals of a running frame merged over them, the frame found by thread, file, function
// and the prompt's line ("GetLocalCompletion") or by its identity number ("GetFrameCompletion").
// Every namespace is a new dictionary of the command's own; the thread table is a copy.
#include "common/module_macros.h"
#include "common/py.h"
#include "common/toolkit.h"
#include "vexil/ide/neighbours.h"
#include "vexil/utils/misc.h"

#include <cstdlib>

namespace py = pybind11;

namespace {

// The module's state: handles kept for the life of the process (a body that runs again
// replaces them).
struct State {
    py::handle module;  // this module
};
State g_state;


py::object object_completion() {
    return tk::module("tessaly.vexil.ide.completion.object_completion").attr("ObjectCompletion");
}
py::object frame_command() { return tk::module("tessaly.vexil.ide.commands.command_base").attr("FrameCommand"); }
py::object global_command() { return g_state.module.attr("GetGlobalCompletionCommand"); }

void merge_into(py::dict& target, py::handle source) {
    if (PyDict_Update(target.ptr(), source.ptr()) < 0) throw py::error_already_set();
}

py::object absolute(py::handle path) { return tk::module("pathlib").attr("Path")(path).attr("absolute")(); }

// ---------------------------------------------------------------------------------------------
// Global

void global_post_init(py::object self) {
    self.attr("file") = tk::module("pathlib").attr("Path")(self.attr("data")["file"]);
    object_completion().attr("__post_init__")(self);
}

py::object global_log_payload(py::object self) {
    py::object shown = object_completion().attr("log_payload")(self);
    if (shown.contains("file")) shown["file"] = ide::sanitize_path(shown["file"]);
    return shown;
}

// The live module loaded from `file`: the first module the Core's source registry holds for it,
// or, while the Core keeps no source registry, the module the fast loader made for it.
py::object module_of_file(py::object file) {
    py::object core = ide::core_accessor().attr("core");
    py::object sources = py::getattr(core, "source_registry", py::none());
    if (!sources.is_none()) {
        py::object symbols = sources.attr("get_modules")(file);
        if (!tk::truthy(symbols)) return py::none();
        return symbols[py::int_(0)].attr("py_obj");
    }
    py::object registry = py::getattr(core, "module_registry", py::none());
    if (registry.is_none()) return py::none();
    py::object fast = registry.attr("modules").attr("get")(file);
    if (fast.is_none()) return py::none();
    return tk::module("sys").attr("modules").attr("get")(fast.attr("fullname"));
}

py::dict global_namespace(py::object self) {
    py::dict ns;
    py::object module = module_of_file(self.attr("file"));
    if (module.is_none()) return ns;
    if (tk::truthy(ide::settings().attr("completion").attr("include_builtins")))
        merge_into(ns, tk::module("builtins").attr("__dict__"));
    merge_into(ns, ide::copy_dict(module.attr("__dict__")));
    return ns;
}

// The global namespace with the frame's locals over it; the global one alone without a frame.
py::dict namespace_with_frame(py::object self, py::object frame) {
    py::dict ns = global_command().attr("get_namespace")(self);
    if (frame.is_none()) return ns;
    py::dict merged = ide::copy_dict(ns);
    merge_into(merged, ide::copy_dict(frame.attr("f_locals")));
    return merged;
}

// ---------------------------------------------------------------------------------------------
// Local

void local_post_init(py::object self) {
    py::object data = self.attr("data");
    self.attr("thread_id") = data.attr("get")("thread_id");
    py::object file = data["file"];  // a request without a file fails here
    (void)file;
    self.attr("prompt_line") = data["prompt_line"];
    self.attr("frame_name") = data.attr("get")("frame_name");
    global_command().attr("__post_init__")(self);
}

py::object local_log_payload(py::object self) {
    py::object shown = global_command().attr("log_payload")(self);
    if (shown.contains("frame_name") && PyUnicode_Check(py::object(shown["frame_name"]).ptr()))
        shown["frame_name"] = ide::sanitize_dotted_name(shown["frame_name"]);
    return shown;
}

// The frame of the named function in the file, on the thread the debugger names when the
// request names one; of several, the one standing nearest the prompt's line (the first found
// on equal distance). The engine's own threads are passed over.
py::object local_find_frame(py::object self) {
    py::object frame_name = self.attr("frame_name");
    if (frame_name.is_none() || !tk::truthy(frame_name)) return py::none();
    py::object threading = tk::module("threading");
    py::dict by_ident;
    for (auto thread : threading.attr("enumerate")()) by_ident[thread.attr("ident")] = thread;
    py::dict current = ide::copy_dict(tk::module("sys").attr("_current_frames")());
    py::object wanted_id = self.attr("thread_id");
    bool by_debugger_id = !wanted_id.is_none() && tk::truthy(wanted_id);
    py::str wanted_file = py::str(absolute(self.attr("file")));
    long long line = tk::builtin("int")(self.attr("prompt_line")).cast<long long>();

    py::object best = py::none();
    long long best_distance = 0;
    for (auto item : current) {
        if (!by_ident.contains(item.first)) continue;
        py::object thread = by_ident[item.first];
        if (vexil::threads::is_managed_thread(thread)) continue;
        if (by_debugger_id) {
            if (!vexil::threads::wait_for_debugger_id(py::reinterpret_borrow<py::object>(thread))) continue;
            if (!py::object(thread.attr("__pydevd_id__")).equal(wanted_id)) continue;
        }
        for (auto frame : vexil::frame_utils::iter_frames(py::reinterpret_borrow<py::object>(item.second))) {
            py::object code = frame.attr("f_code");
            if (!py::object(code.attr("co_name")).equal(frame_name)) continue;
            if (!py::str(absolute(code.attr("co_filename"))).equal(wanted_file)) continue;
            long long distance =
                std::llabs(frame.attr("f_lineno").cast<long long>() - line);
            if (best.is_none() || distance < best_distance) {
                best = py::reinterpret_borrow<py::object>(frame);
                best_distance = distance;
            }
        }
    }
    return best;
}

py::dict local_namespace(py::object self) { return namespace_with_frame(self, self.attr("find_frame")()); }

// ---------------------------------------------------------------------------------------------
// Frame

void frame_post_init(py::object self) {
    frame_command().attr("__post_init__")(self);
    global_command().attr("__post_init__")(self);
}

py::dict frame_namespace(py::object self) {
    return namespace_with_frame(self, frame_command().attr("find_frame")(self));
}

}  // namespace

TESSALY_MODULE(ide_completion_namespace_completion) {
    g_state.module = tk::keep(py::reinterpret_borrow<py::object>(m));
    py::object base = object_completion();

    tk::RecordBuilder global(m, "GetGlobalCompletionCommand", py::make_tuple(base));
    global.doc("Completes against the globals of a loaded module.");
    global.attr("ID", py::str("GetGlobalCompletion"));
    global.field(tk::Field::required("file").no_init());
    global.post_init(&global_post_init);
    global.def("log_payload", &global_log_payload);
    global.def("get_namespace", &global_namespace);
    py::object global_cls = global.finish();

    tk::RecordBuilder local(m, "GetLocalCompletionCommand", py::make_tuple(global_cls));
    local.doc("Completes against the locals of a running function of a file, over its globals.");
    local.attr("ID", py::str("GetLocalCompletion"));
    local.field(tk::Field::required("thread_id").no_init());
    local.field(tk::Field::required("prompt_line").no_init());
    local.field(tk::Field::required("frame_name").no_init());
    local.post_init(&local_post_init);
    local.def("log_payload", &local_log_payload);
    local.def("get_namespace", &local_namespace);
    local.def("find_frame", &local_find_frame);
    local.finish();

    tk::RecordBuilder frame(m, "GetFrameCompletionCommand", py::make_tuple(global_cls, frame_command()));
    frame.doc("Completes against the locals of the running frame the IDE names, over its file's globals.");
    frame.attr("ID", py::str("GetFrameCompletion"));
    frame.post_init(&frame_post_init);
    frame.def("get_namespace", &frame_namespace);
    frame.finish();

    m.attr("__all__") = py::list(
        py::make_tuple("GetGlobalCompletionCommand", "GetLocalCompletionCommand", "GetFrameCompletionCommand"));
}
