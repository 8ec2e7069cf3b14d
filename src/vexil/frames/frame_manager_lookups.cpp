// What ties a record to its surroundings: the source symbol of its code, its instrumented
// callers, the debugger's breakpoints inside it; and the hand-over of a user error raised in it.
#include "common/calls.h"
#include "common/paths.h"
#include "common/py.h"
#include "common/toolkit.h"
#include "vexil/constants.h"
#include "vexil/core_access.h"
#include "vexil/frames/frame_manager_parts.h"
#include "vexil/report_sanitizer.h"
#include "vexil/utils/misc.h"

#include <cstdlib>
#include <string>
#include <string_view>

namespace py = pybind11;

namespace frames {
namespace {

py::object sanitizer() { return vexil::report_sanitizer::sanitizer(); }

// The qualified name of a code as the source model writes dotted names: a function nested in a
// function is "outer.inner" there, "outer.<locals>.inner" in the code.
std::string model_qualname(py::handle code) {
    std::string qualname(tk::text_view(code.attr(tk::name("co_qualname"))));
    static constexpr std::string_view kLocals = ".<locals>";
    for (std::size_t at = qualname.find(kLocals); at != std::string::npos; at = qualname.find(kLocals, at))
        qualname.erase(at, kLocals.size());
    return qualname;
}

// The symbol of `candidates` whose definition line is nearest `line`; the first of equally near.
py::object nearest(const py::list& candidates, long line) {
    py::object best = candidates[0];
    long best_distance = -1;
    for (py::handle symbol : candidates) {
        long start = py::cast<long>(symbol.attr(tk::name("typed_node")).attr(tk::name("start_line")));
        long distance = std::labs(start - line);
        if (best_distance < 0 || distance < best_distance) {
            best = py::reinterpret_borrow<py::object>(symbol);
            best_distance = distance;
        }
    }
    return best;
}

py::object lookup_find_symbol(py::object frame) { return find_symbol(frame); }

py::object lookup_back_frame(py::object self, py::object skip_stale) { return back_frame(self, tk::truthy(skip_stale)); }

py::object lookup_back_frames(py::object self, py::object skip_stale) {
    bool skip = tk::truthy(skip_stale);
    auto current = std::make_shared<py::object>(self);
    return tk::make_lazy_iterator([current, skip]() -> std::optional<py::object> {
        if (current->is_none()) return std::nullopt;
        py::object record = *current;
        *current = back_frame(record, skip);
        return record;
    });
}

// The text of a breakpoint's function name: pydevd writes "None" for one that names no function
// (and some releases keep None itself).
bool names_no_function(py::handle breakpoint) {
    py::object name = py::getattr(breakpoint, "func_name", py::none());
    return name.is_none() || (PyUnicode_Check(name.ptr()) && tk::text_view(name) == "None");
}

py::object lookup_breakpoints(py::object self) {
    py::object code = self.attr(tk::name("py_obj")).attr(tk::name("f_code"));
    py::object resolved = tk::module("pathlib").attr("Path")(code.attr(tk::name("co_filename"))).attr("resolve")();
    py::str key = py::str(resolved);
    if (vexil::platform_info::is_windows()) key = key.attr("lower")();
    py::list taken;
    py::object table = self.attr(tk::name("debugger")).attr("debugger_breakpoints")();
    if (!PyDict_Check(table.ptr())) return taken;
    PyObject* file_table = PyDict_GetItemWithError(table.ptr(), key.ptr());
    if (!file_table) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return taken;
    }
    py::object node = self.attr(tk::name("symbol")).attr(tk::name("typed_node"));
    long start = py::cast<long>(node.attr(tk::name("start_line"))), end = py::cast<long>(node.attr(tk::name("end_line")));
    bool module_frame = is_module_frame(self);
    for (auto item : py::reinterpret_borrow<py::dict>(file_table)) {
        long line = py::cast<long>(item.first);
        if (line < start || line > end) continue;
        if (module_frame && !names_no_function(item.second)) continue;
        taken.append(item.second);
    }
    return taken;
}

// A class of the IDE's events, or none in a build without them.
py::object ide_event(const char* name) {
    py::object events = tk::optional_module("tessaly.vexil.ide.events");
    return events.is_none() ? events : py::getattr(events, name, py::none());
}

void send_to_ide(py::handle core, py::object event) {
    py::object ide = py::getattr(core, "ide", py::none());
    if (!ide.is_none()) ide.attr("send_event")(event);
}

// The frame-error record for the current run of the core's run session (none without one).
void add_frame_error_telemetry(py::handle core, py::dict fields) {
    py::object session = py::getattr(core, "run_session", py::none());
    if (session.is_none() || !tk::truthy(session)) return;
    py::object run = py::getattr(session, "run", py::none());
    if (run.is_none()) return;
    py::object telemetry = tk::optional_module("tessaly.vexil.telemetry");
    if (telemetry.is_none()) return;
    run.attr("add_event")(telemetry.attr("FrameErrorTelemetry")(**fields));
}

void lookup_handle_exception(py::object self, py::object error) {
    self.attr(tk::name("logger")).attr("info")("Handling exception.");
    py::object module_name = sanitizer().attr("sanitize_dotted_name")(self.attr(tk::name("module")).attr("fullname"));
    py::object path = sanitizer().attr("sanitize_path")(self.attr(tk::name("path")));
    py::object frame_name = sanitizer().attr("sanitize_dotted_name")(self.attr("fullname"));
    py::object core = self.attr(tk::name("core"));

    bool syntax = tk::is_instance(error.attr("exception"), PyExc_SyntaxError);
    py::object event_cls = ide_event(syntax ? "UserErrorEvent" : "ThreadErrorEvent");
    if (!event_cls.is_none())
        send_to_ide(core, syntax ? event_cls(py::arg("exception") = error)
                                 : event_cls(py::arg("exception") = error, py::arg("frame") = self));
    self.attr("mark_errored")(error);
    py::dict fields;
    fields["path"] = path;
    fields["module"] = module_name;
    fields["line"] = error.attr("line");
    fields["fullname"] = frame_name;
    add_frame_error_telemetry(core, fields);
    self.attr("suspend")();
    py::object message = vexil::constants::messages().attr("frame_reload_exception");
    vexil::terminal::print_warning(py::str(message) + py::str("\n"));
}

}  // namespace

// The source symbol of a frame's code. A module body's is the module's. A function's is the
// definition whose dotted name is the code's qualified name (methods of two classes, or a nested
// function, share a plain name, never a qualified one); only when no definition has that name,
// the definitions of the code's plain name. Between candidates (two definitions of one name in
// one body) the nearest definition line decides: after an edit the running code's lines are no
// longer the file's, so a line alone would pick another class's method of the same name.
py::object symbol_in(py::handle module_symbol, py::handle code) {
    py::object name = code.attr(tk::name("co_name"));
    if (tk::text_view(name) == kModuleName) return py::reinterpret_borrow<py::object>(module_symbol);
    py::str qualname(model_qualname(code));
    py::list named, qualified;
    for (py::handle symbol : module_symbol.attr("iter_symbols")()) {
        if (!py::object(symbol.attr(tk::name("name"))).equal(name)) continue;
        // a later definition of the same name in the same body is linked to the first
        py::list definitions;
        definitions.append(symbol);
        for (py::handle later : symbol.attr(tk::name("linked"))) definitions.append(later);
        for (py::handle definition : definitions) {
            named.append(definition);
            if (py::object(definition.attr(tk::name("dotted_name"))).equal(qualname)) qualified.append(definition);
        }
    }
    long first_line = py::cast<long>(code.attr(tk::name("co_firstlineno")));
    if (py::len(named) == 0) {
        py::object sanitized = sanitizer().attr("sanitize_name")(name);
        raise_frame_error("Cannot retrieve symbol for frame \"" + std::string(tk::text_view(sanitized)) + ":" +
                          std::to_string(first_line) + "\"");
    }
    return nearest(py::len(qualified) ? qualified : named, first_line);
}

py::object module_symbol_of(py::handle code) {
    py::object path = tk::absolute_path(code.attr(tk::name("co_filename")));
    py::object core = vexil::core_access::core_accessor().attr(tk::name("core"));
    return core.attr(tk::name("module_registry")).attr(tk::name("get_module_symbol"))(path);
}

py::object find_symbol(py::handle frame) {
    py::object code = frame.attr(tk::name("f_code"));
    return symbol_in(module_symbol_of(code), code);
}

// The record of the nearest instrumented caller (stale callers passed over when asked); None
// when the nearest caller that the frame walk does not pass over runs uninstrumented code. A
// caller's record made here is given this frame's thread, not the asking one (an IDE command
// walks a user thread's frames from its own thread).
py::object back_frame(py::object self, bool skip_stale) {
    py::object back = self.attr(tk::name("py_obj")).attr(tk::name("f_back"));
    if (back.is_none()) return py::none();
    py::object manager = self.attr(tk::name("frame_manager"));
    for (py::handle frame : vexil::frame_utils::iter_frames(back)) {
        if (!is_reloadable_code(frame.attr(tk::name("f_code")))) return py::none();
        // the caller runs on the frame's own thread, whichever thread asks
        py::object record = manager.attr("get_or_create")(frame, self.attr(tk::name("thread")));
        if (!skip_stale || !is_stale(record)) return record;
    }
    return py::none();
}

void define_lookups(tk::RecordBuilder& b) {
    b.def_staticmethod("find_symbol", &lookup_find_symbol, py::arg("frame"));
    b.def("back_frame", &lookup_back_frame, py::arg("skip_stale") = true);
    b.def("back_frames", &lookup_back_frames, py::arg("skip_stale") = true);
    b.def("breakpoints", &lookup_breakpoints);
    b.def("handle_exception", &lookup_handle_exception, py::arg("exception"));
}

}  // namespace frames
