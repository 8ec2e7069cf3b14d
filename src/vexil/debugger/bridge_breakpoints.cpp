// Breakpoints: the record of one line breakpoint, the bridge's questions about pydevd's table
// and the adding and removing of the engine's own breakpoints through pydevd's commands.
//
// The engine's breakpoints never replace or remove one of the IDE's. In the by-id form (the one
// a real IDE's handshake chooses) the engine's ids come from a range far above any the IDE
// hands out; in the by-line form the line is the id, so a line the IDE already holds is left as
// it is. Removal takes only what the engine itself added (`own_breakpoints`).
//
// Conditions, log expressions and hit conditions are the user's text: log records say only
// whether each is set. In the command text the fields are tab separated: tabs and line breaks
// of a condition or expression go as pydevd's escapes; a field pydevd does not unescape (the
// file, the function name, the hit condition) that holds one is refused, never split.
#include "common/calls.h"
#include "common/py.h"
#include "common/toolkit.h"
#include "vexil/debugger/bridge_parts.h"
#include "vexil/report_sanitizer.h"
#include "vexil/utils/misc.h"

#include <string>

namespace py = pybind11;

namespace bridge {
namespace {

constexpr long kFirstEngineBreakpointId = 1L << 30;

py::object record_cls() { return py::reinterpret_borrow<py::object>(state().record_cls); }

py::object path_of(py::handle text) { return tk::module("pathlib").attr("Path")(text); }

// ---------------------------------------------------------------------------------------------
// BreakpointRecord

py::object record_eq(py::object self, py::object other) {
    if (!tk::is_instance(other, record_cls())) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
    if (!self.attr("line").equal(other.attr("line"))) return py::bool_(false);
    return py::bool_(path_of(self.attr("file")).equal(path_of(other.attr("file"))));
}

py::object resolved(py::handle file) { return path_of(file).attr("resolve")(); }

// The debugger's LineBreakpoint for the record, or None.
py::object find_line_breakpoint(py::handle record, py::handle debugger) {
    py::object wanted = resolved(record.attr("file"));
    py::object line = record.attr("line");
    py::dict table = vexil::pydevd::breakpoint_table(debugger);
    for (auto [file, lines] : table) {
        py::dict by_line = py::reinterpret_borrow<py::dict>(lines);
        if (!by_line.contains(line)) continue;
        if (path_of(file).equal(wanted)) return by_line[line];
    }
    return py::none();
}

py::object record_find_in_debugger(py::object self, py::object debugger) {
    py::object found = find_line_breakpoint(self, debugger);
    if (found.is_none()) {
        py::str text = py::str("Can't find breakpoint (file:{}, line:{})").format(self.attr("file"), self.attr("line"));
        PyErr_SetObject(state().not_found.ptr(), text.ptr());
        throw py::error_already_set();
    }
    return found;
}

py::object record_to_line_breakpoint(py::object self) {
    py::object debugger = vexil::pydevd::global_debugger();
    return vexil::pydevd::make_line_breakpoint(debugger, self.attr("line"), self.attr("line"), self.attr("condition"),
                                               self.attr("func_name"), self.attr("expression"),
                                               self.attr("suspend_policy"), self.attr("hit_condition"),
                                               self.attr("is_logpoint"));
}

py::object sanitized_name(py::handle name, const char* how) {
    if (!tk::truthy(name)) return py::str("None");
    return vexil::report_sanitizer::sanitizer().attr(how)(name);
}

py::dict record_log_payload(py::object self) {
    py::dict d;
    d["file"] = vexil::report_sanitizer::sanitize_path(self.attr("file"));
    d["line"] = self.attr("line");
    d["func_name"] = sanitized_name(self.attr("func_name"), "sanitize_dotted_name");
    return d;
}

// ---------------------------------------------------------------------------------------------
// The table

py::object make_record(py::handle file, py::handle bp) {
    return record_cls()(path_of(file), bp.attr("line"), py::arg("func_name") = bp.attr("func_name"),
                        py::arg("condition") = bp.attr("condition"), py::arg("expression") = bp.attr("expression"),
                        py::arg("hit_condition") = bp.attr("hit_condition"),
                        py::arg("is_logpoint") = bp.attr("is_logpoint"),
                        py::arg("suspend_policy") = bp.attr("suspend_policy"));
}

py::list bridge_breakpoints(py::object self) {
    py::list out;
    py::dict table = vexil::pydevd::breakpoint_table(debugger_of(self));
    for (auto [file, lines] : table)
        for (auto [line, bp] : py::reinterpret_borrow<py::dict>(lines)) out.append(make_record(file, bp));
    return out;
}

py::list breakpoints_at(py::object self, py::object file, py::object line) {
    py::list out;
    py::object wanted = path_of(file);
    for (py::handle r : bridge_breakpoints(self))
        if (py::object(r.attr("line")).equal(line) && py::object(r.attr("file")).equal(wanted)) out.append(r);
    return out;
}

// Asked on every call of an instrumented function (the frame contexts' test).
bool breakpoints_in_file(py::object self, py::object file, py::object first_line, py::object last_line,
                         py::object func_name) {
    return vexil::misc::pydevd_breakpoint_in(file, first_line, last_line, func_name);
}

// ---------------------------------------------------------------------------------------------
// Commands

bool has_break(const std::string& text) { return text.find_first_of("\t\n\r") != std::string::npos; }

// A field pydevd takes as it comes: None when it holds a character that would split the text.
py::object plain_field(py::handle value) {
    py::str text = value.is_none() ? py::str("None") : py::str(value);
    if (has_break(std::string(text))) return py::none();
    return text;
}

py::list own_entries(py::handle self) { return self.attr("own_breakpoints"); }

// The engine's entry for an equal record: (record, breakpoint id), or None.
py::object own_entry(py::handle self, py::handle record) {
    for (py::handle entry : own_entries(self))
        if (tk::truthy(py::reinterpret_borrow<py::tuple>(entry)[0].attr("__eq__")(record))) return py::reinterpret_borrow<py::object>(entry);
    return py::none();
}

void refuse(py::handle record, const char* field) {
    py::dict data = record_log_payload(py::reinterpret_borrow<py::object>(record));
    data["field"] = field;
    logger().attr("error")(py::str("Breakpoint refused: a field holds a tab or line break"), py::arg("data") = data);
}

void send_within_proxy(py::handle self, long cmd_id, py::handle text) {
    tk::within(vexil::misc::stderr_proxy(true), [&] { send(self, cmd_id, text); });
}

void add_breakpoints(py::object self, py::object record) {
    if (!tk::truthy(self.attr("enabled"))) return;
    logger().attr("debug")(py::str("Adding breakpoints"), py::arg("data") = record_log_payload(record));
    py::object debugger = debugger_of(self);
    if (debugger.is_none()) return;
    if (!own_entry(self, record).is_none()) return;  // already set by the engine
    py::object file = plain_field(py::str(record.attr("file")));
    py::object func = plain_field(record.attr("func_name"));
    py::object condition = vexil::pydevd::encode_field(record.attr("condition"));
    py::object expression = vexil::pydevd::encode_field(record.attr("expression"));
    py::object hit = plain_field(record.attr("hit_condition"));
    py::object policy = plain_field(record.attr("suspend_policy"));
    const std::pair<const py::object*, const char*> checked[] = {
        {&file, "file"}, {&func, "func_name"}, {&condition, "condition"},
        {&expression, "expression"}, {&hit, "hit_condition"}, {&policy, "suspend_policy"}};
    for (auto [value, name] : checked)
        if (value->is_none()) return refuse(record, name);
    py::str line = py::str(record.attr("line"));
    bool by_id = vexil::pydevd::breakpoints_by_id(debugger);
    py::object id = py::none();
    py::list fields;
    if (by_id) {
        id = py::int_(kFirstEngineBreakpointId + py::len(own_entries(self)) + next_seq(self));
        fields = py::list(py::make_tuple(py::str(id), "python-line", file, line, func, condition, expression, hit,
                                         tk::truthy(record.attr("is_logpoint")) ? "True" : "False", policy));
    } else {
        // The line is the id: a line the IDE holds would be replaced, so it is left alone.
        if (!find_line_breakpoint(record, debugger).is_none()) return;
        fields = py::list(py::make_tuple("python-line", file, line, func, policy, condition, expression));
    }
    send_within_proxy(self, CMD_SET_BREAK, py::str("\t").attr("join")(fields));
    own_entries(self).append(py::make_tuple(record, id));
    py::object bp = record_find_in_debugger(record, debugger);
    if (!by_id) bp.attr("hit_condition") = record.attr("hit_condition");
}

void add_all_breakpoints(py::object self, py::object records) {
    for (py::handle r : records) add_breakpoints(self, py::reinterpret_borrow<py::object>(r));
}

void remove_breakpoint(py::object self, py::object record) {
    py::object entry = own_entry(self, record);
    if (entry.is_none()) return;
    logger().attr("debug")(py::str("Deleting breakpoint"), py::arg("data") = record_log_payload(record));
    py::tuple t = entry;
    own_entries(self).attr("remove")(entry);
    py::object id = t[1].is_none() ? py::object(py::str(record.attr("line"))) : py::object(py::str(t[1]));
    py::str text = py::str("\t").attr("join")(py::make_tuple("python-line", py::str(record.attr("file")), id));
    send_within_proxy(self, CMD_REMOVE_BREAK, text);
}

py::list remove_all_breakpoints(py::object self) {
    py::list removed;
    while (py::len(own_entries(self)) > 0) {
        py::object record = py::reinterpret_borrow<py::tuple>(own_entries(self)[0])[0];
        removed.append(record);
        remove_breakpoint(self, record);
    }
    return removed;
}

// The temporary breakpoint goes also when adding, resuming or waiting failed: no stray
// breakpoint is left for the IDE.
void run_and_break(py::object self, py::object line, py::object thread, py::object path, py::object func_name) {
    py::dict data;
    data["thread_id"] = thread.attr("ident");
    logger().attr("info")(py::str("Run and break in line \"{}\"").format(line), py::arg("data") = data);
    py::object record = record_cls()(path_of(path).attr("resolve")(), line, py::arg("func_name") = func_name);
    try {
        add_breakpoints(self, record);
        self.attr("resume_thread")(thread);
        self.attr("wait_until_suspended")(thread);
    } catch (...) {
        remove_breakpoint(self, record);
        throw;
    }
    remove_breakpoint(self, record);
}

// ---------------------------------------------------------------------------------------------
// Log payloads: the table with the user's texts reduced to whether each is set.

py::dict breakpoints_payload(py::object self) {
    py::dict out;
    py::dict table = vexil::pydevd::breakpoint_table(debugger_of(self));
    for (auto [file, lines] : table) {
        py::object key = vexil::report_sanitizer::sanitize_path(file);
        if (!out.contains(key)) out[key] = py::dict();
        py::dict inner = out[key];
        for (auto [line, bp] : py::reinterpret_borrow<py::dict>(lines)) {
            py::dict entry;
            entry["func_name"] = sanitized_name(bp.attr("func_name"), "sanitize_name");
            for (const char* field : {"condition", "expression", "hit_condition"})
                entry[field] = py::bool_(tk::truthy(py::getattr(bp, field, py::none())));
            inner[line] = entry;
        }
    }
    return out;
}

void log_initial_breakpoints(py::object self) {
    if (py::len(self.attr("breakpoints_snapshot")) != 0 || debugger_of(self).is_none()) return;
    logger().attr("info")(py::str("Initial breakpoints"), py::arg("data") = breakpoints_payload(self));
}

// A copy two levels deep: pydevd changes the inner tables in place.
py::dict table_copy(py::dict table) {
    py::dict out;
    for (auto [file, lines] : table) out[file] = py::dict(py::reinterpret_borrow<py::dict>(lines));
    return out;
}

void log_breakpoints_changed(py::object self) {
    py::dict table = vexil::pydevd::breakpoint_table(debugger_of(self));
    if (py::object(self.attr("breakpoints_snapshot")).equal(table)) return;
    self.attr("breakpoints_snapshot") = table_copy(table);
    logger().attr("debug")(py::str("Breakpoints changed"), py::arg("data") = breakpoints_payload(self));
}

}  // namespace

py::object make_record_class(py::module_& m) {
    tk::RecordOptions options;
    options.eq = false;
    tk::RecordBuilder b(m, "BreakpointRecord");
    b.options(options)
        .field(tk::Field::required("file"))
        .field(tk::Field::required("line"))
        .field(tk::Field::with_default("func_name", py::none()))
        .field(tk::Field::with_default("condition", py::none()))
        .field(tk::Field::with_default("expression", py::none()))
        .field(tk::Field::with_default("hit_condition", py::none()))
        .field(tk::Field::with_default("is_logpoint", py::bool_(false)))
        .field(tk::Field::with_default("suspend_policy", py::str("THREAD")))
        .def("__eq__", &record_eq, py::arg("other"))
        .attr("__hash__", py::none())
        .def("find_in_debugger", &record_find_in_debugger, py::arg("debugger"))
        .def("to_line_breakpoint", &record_to_line_breakpoint)
        .def("log_payload", &record_log_payload);
    return b.finish();
}

void define_breakpoints(py::module_&, tk::RecordBuilder& b) {
    b.def("breakpoints", &bridge_breakpoints)
        .def("breakpoints_at", &breakpoints_at, py::arg("file"), py::arg("line"))
        .def("breakpoints_in_file", &breakpoints_in_file, py::arg("file"), py::arg("first_line"), py::arg("last_line"),
             py::arg("func_name"))
        .def("add_breakpoints", &add_breakpoints, py::arg("record"))
        .def("add_all_breakpoints", &add_all_breakpoints, py::arg("records"))
        .def("remove_breakpoint", &remove_breakpoint, py::arg("record"))
        .def("remove_all_breakpoints", &remove_all_breakpoints)
        .def("run_and_break", &run_and_break, py::arg("line"), py::arg("thread"), py::arg("path"), py::arg("func_name"))
        .def("breakpoints_payload", &breakpoints_payload)
        .def("log_initial_breakpoints", &log_initial_breakpoints)
        .def("log_breakpoints_changed", &log_breakpoints_changed);
}

}  // namespace bridge
