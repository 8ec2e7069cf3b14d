// The body rewrite of fast debug: from the first breakpoint line of a fast function or fast file
// on, the statements that switch the debugger's tracing on for the running frame, and off around
// each statement that calls something (the called code runs untraced), are written into the
// syntax tree before it is compiled.
//
// Every statement list is rewritten, at every depth: bodies, the else branches of if, for, while
// and try, except handlers, finally blocks and match cases. A list that switches tracing on does
// not switch on the list that holds it; that one switches on at its own next statement. What must
// stay first stays first: a docstring (the function, class or module keeps its __doc__) and a
// module's future imports get nothing written before them.
//
// A plain function leaves the thread's tracing off when it returns (its body is wrapped in a
// try whose finally switches it off): the caller, untraced, goes on at full speed. A generator
// or coroutine is left without it: its finally would run whenever it is closed, in whatever
// thread drops it.
//
// Each rewritten statement is marked, so a node rewritten twice (a function inside a fast file's
// traced body that holds a breakpoint of its own) is not wrapped around the written statements.
#include "common/module_macros.h"
#include "common/py.h"
#include "common/toolkit.h"
#include "vexil/frames/fast_debug_parts.h"
#include "vexil/injected_names.h"
#include "vexil/utils/misc.h"

#include <vector>

namespace py = pybind11;

namespace fast_debug {
namespace {

constexpr const char* kMark = "_qz_fast_written";

py::module_ ast() { return tk::module("ast"); }
bool is_a(py::handle node, const char* kind) { return tk::is_instance(node, ast().attr(kind)); }

py::object set_tree_lines(py::handle tree, py::handle line) {
    return tk::module("tessaly.fast.utils.ast_utils").attr("set_tree_lines")(tree, line);
}

// A fresh copy of a template statement, every line `line`, marked as written here.
py::object written(py::handle self, const char* template_name, py::handle line) {
    py::object copy = tk::module("copy").attr("deepcopy")(tk::get_attr(self, tk::name(template_name)));
    set_tree_lines(copy, line);
    py::setattr(copy, kMark, py::bool_(true));
    return copy;
}

bool is_written(py::handle stmt) { return py::hasattr(stmt, kMark); }

bool is_docstring(py::handle stmt) {
    if (!is_a(stmt, "Expr")) return false;
    py::object value = stmt.attr("value");
    return is_a(value, "Constant") && PyUnicode_Check(value.attr("value").ptr());
}

bool is_future_import(py::handle stmt) {
    return is_a(stmt, "ImportFrom") && py::object(stmt.attr("module")).equal(py::str("__future__"));
}

// How many leading statements of the node's body get nothing before them.
Py_ssize_t head_length(py::handle node, py::list body) {
    bool scope = is_a(node, "Module") || is_a(node, "FunctionDef") || is_a(node, "AsyncFunctionDef") || is_a(node, "ClassDef");
    if (!scope) return 0;
    Py_ssize_t n = py::len(body), i = 0;
    if (i < n && is_docstring(body[i])) ++i;
    if (is_a(node, "Module"))
        while (i < n && is_future_import(body[i])) ++i;
    return i;
}

py::object rewrite_node(py::handle self, py::handle node, long line, bool tracing_on);

py::list rewrite_list(py::handle self, py::list stmts, Py_ssize_t head, long line, bool tracing_on) {
    py::list out;
    Py_ssize_t n = py::len(stmts);
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object stmt = stmts[i];
        if (i < head || is_written(stmt)) {
            out.append(stmt);
            continue;
        }
        py::object at = stmt.attr("lineno");
        long l = at.cast<long>();
        if (!tracing_on && l >= line) {
            out.append(written(self, "enable_trace_stmt", py::int_(l - 1)));
            tracing_on = true;
        }
        if (tracing_on && vexil::ast_utils::contains_call(stmt)) {
            out.append(written(self, "enable_trace_stmt", at));
            out.append(written(self, "pass_stmt", at));
            out.append(written(self, "disable_trace_stmt", at));
            out.append(rewrite_node(self, stmt, line, tracing_on));
            out.append(written(self, "enable_trace_stmt", at));
            continue;
        }
        out.append(rewrite_node(self, stmt, line, tracing_on));
    }
    return out;
}

void rewrite_field(py::handle self, py::handle holder, const char* field, py::handle scope, long line, bool tracing_on) {
    py::object value = py::getattr(holder, field, py::none());
    if (!PyList_Check(value.ptr())) return;
    py::list list = py::reinterpret_borrow<py::list>(value);
    py::setattr(holder, field, rewrite_list(self, list, scope ? head_length(scope, list) : 0, line, tracing_on));
}

py::object rewrite_node(py::handle self, py::handle node, long line, bool tracing_on) {
    rewrite_field(self, node, "body", node, line, tracing_on);
    rewrite_field(self, node, "orelse", py::handle(), line, tracing_on);
    rewrite_field(self, node, "finalbody", py::handle(), line, tracing_on);
    for (const char* parts : {"handlers", "cases"}) {
        py::object list = py::getattr(node, parts, py::none());
        if (!PyList_Check(list.ptr())) continue;
        for (py::handle part : list) rewrite_field(self, part, "body", py::handle(), line, tracing_on);
    }
    return py::reinterpret_borrow<py::object>(node);
}

// Whether the function's own body (not the functions, lambdas or classes inside it) yields.
bool yields(py::handle node, bool top) {
    if (!top && (is_a(node, "FunctionDef") || is_a(node, "AsyncFunctionDef") || is_a(node, "Lambda") || is_a(node, "ClassDef")))
        return false;
    if (is_a(node, "Yield") || is_a(node, "YieldFrom")) return true;
    for (py::handle child : ast().attr("iter_child_nodes")(node))
        if (yields(child, false)) return true;
    return false;
}

// The body of a plain function, past its docstring, inside try/finally that switches the
// thread's tracing off: the try on the first wrapped line, the finally on the function's last.
void switch_off_at_exit(py::handle self, py::handle func_node, py::handle end_line) {
    if (!is_a(func_node, "FunctionDef") || yields(func_node, true)) return;
    py::list body = func_node.attr("body");
    Py_ssize_t head = head_length(func_node, body);
    if (head >= py::len(body)) return;
    py::object wrapper = written(self, "exit_switch_stmt", end_line);
    py::list rest = body[py::slice(head, py::len(body), 1)];
    py::object first = rest[0].attr("lineno");
    wrapper.attr("lineno") = first;
    wrapper.attr("end_lineno") = first;
    wrapper.attr("body") = rest;
    py::list kept = body[py::slice(0, head, 1)];
    kept.append(wrapper);
    func_node.attr("body") = kept;
}

py::object lines_traced_event(py::object file, py::object first, py::object last) {
    py::object events = tk::optional_module("tessaly.vexil.ide.events");
    if (events.is_none()) return py::none();
    return events.attr("LinesTracedEvent")(file, first, last);
}

void add_event(py::object self, py::object file, py::object first, py::object last) {
    py::object event = lines_traced_event(file, first, last);
    if (!event.is_none()) add_pending_event(self, event);
}

py::object smallest_line(const std::vector<py::object>& entries) {
    py::object first = entries.front().attr("line");
    for (const py::object& e : entries)
        if (py::object(e.attr("line")) < first) first = e.attr("line");
    return first;
}

}  // namespace

py::object make_template(const std::string& which) {
    py::object names = vexil::injected_names::names();
    auto dotted = [&](const char* name) { return py::str(names.attr("get")(names.attr(name))).cast<std::string>(); };
    std::string text;
    if (which == "enable_trace_stmt") text = dotted("enable_trace_for_frame") + "(0)";
    else if (which == "disable_trace_stmt") text = dotted("disable_trace") + "()";
    else if (which == "pass_stmt") text = "__qz_pass__ = True";
    else text = "try:\n    pass\nfinally:\n    " + dotted("disable_trace") + "()\n";  // exit_switch_stmt
    return vexil::ast_utils::body_of(py::str(text))[py::int_(0)];
}

py::object rewrite_body(py::object self, py::object node, py::object line, py::object tracing_on) {
    return rewrite_node(self, node, line.cast<long>(), tk::truthy(tracing_on));
}

py::object instrument_fast_file(py::object self, py::object module_tree, py::object file) {
    std::vector<py::object> entries;
    for (py::handle e : self.attr("fast_files"))
        if (py::object(e.attr("file")).equal(file)) entries.push_back(py::reinterpret_borrow<py::object>(e));
    if (entries.empty()) return py::none();
    py::object first = smallest_line(entries);
    rewrite_node(self, module_tree, first.cast<long>(), false);
    add_event(self, file, first, vexil::ast_utils::line_range_visitor(module_tree));
    return module_tree;
}

py::object instrument_fast_function(py::object self, py::object func_node, py::object file) {
    py::object start = func_node.attr("lineno");
    py::object end = vexil::ast_utils::line_range_visitor(func_node);
    py::object name = func_node.attr("name");
    std::vector<py::object> entries;
    for (py::handle e : self.attr("fast_functions")) {
        if (!py::object(e.attr("file")).equal(file) || !py::object(e.attr("name")).equal(name)) continue;
        py::object line = e.attr("line");
        if (line >= start && line <= end) entries.push_back(py::reinterpret_borrow<py::object>(e));
    }
    if (entries.empty()) return py::none();
    py::object first = smallest_line(entries);
    rewrite_node(self, func_node, first.cast<long>(), false);
    switch_off_at_exit(self, func_node, end);
    add_event(self, file, first, end);
    return func_node;
}

void instrument_tree(py::object self, py::object tree, py::object file) {
    py::list functions;
    for (py::handle node : ast().attr("walk")(tree))
        if (is_a(node, "FunctionDef") || is_a(node, "AsyncFunctionDef")) functions.append(node);
    instrument_fast_file(self, tree, file);
    for (py::handle node : functions) instrument_fast_function(self, py::reinterpret_borrow<py::object>(node), file);
}

}  // namespace fast_debug
