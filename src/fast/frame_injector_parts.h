// The parts of tessaly.fast.frame_injector and what they share. frame_injector.cpp is the
// module body (node classes, the native copy of a template, the templates); the parts are:
//   frame_injector_marker.cpp    StatementMarker (no_reload statements), NameFinder, marker ids
//   frame_injector_visitors.cpp  the walks that hand functions and the module body to the
//                                injector, ScopeLocator, LoopGuardInjector, BreakFinder
//   frame_injector_inject.cpp    FrameInjector: the function and module templates, compile
#pragma once

#include <pybind11/pybind11.h>

#include "common/node_fields.h"

#include <string>
#include <string_view>
#include <vector>

namespace frame_injector {
namespace py = pybind11;

// The syntax-tree classes the rewrites make and test (immortal).
struct Ast {
    py::handle Name, Constant, List, Dict, Starred, Call, Attribute, Expr, Assign, AnnAssign, Return, Pass, If, Try,
        TryStar, For, FunctionDef, AsyncFunctionDef, ClassDef, Lambda, Module, ImportFrom, Yield, YieldFrom, Await,
        Break, Tuple, ListComp, SetComp, DictComp, GeneratorExp, arguments, arg, ExceptHandler, stmt;
    py::handle load, store;
    py::handle dump, unparse;
};
const Ast& ast();

bool is_type(py::handle node, py::handle type);
bool is_function(py::handle node);
// A field of a node, or None when the node lacks it.
py::object field(py::handle node, const char* name);
// The statement lists of a compound statement (body, else and finally blocks, the bodies of
// its handlers and match cases), in order; empty for a simple statement.
std::vector<py::object> statement_lists(py::handle stmt);
// Calls visit(name, value) for each field the node holds, in its class's field order.
template <class Visit>
void for_each_field(py::handle node, Visit&& visit) {
    py::object names = tk::nodes::fields_of(node.ptr());
    if (!names) throw py::error_already_set();
    for (py::handle name : names) {
        py::object value;
        int got = tk::nodes::read_field(node.ptr(), name.ptr(), value);
        if (got < 0) throw py::error_already_set();
        if (got) visit(name, value);
    }
}

// Calls visit(node) for every node of a tree (a node, or a list of them) for which enter(node)
// holds, parents first; a node that is not entered is not walked either. A field that visit
// replaces is walked as it is after the visit.
template <class Enter, class Visit>
void each_node_where(py::handle tree, Enter&& enter, Visit&& visit) {
    if (PyList_Check(tree.ptr())) {
        for (py::handle item : tree) each_node_where(item, enter, visit);
        return;
    }
    if (!tk::nodes::is_node(tree.ptr()) || !enter(tree)) return;
    visit(tree);
    for_each_field(tree, [&](py::handle, py::handle value) { each_node_where(value, enter, visit); });
}

template <class Visit>
void each_node(py::handle tree, Visit&& visit) {
    each_node_where(tree, [](py::handle) { return true; }, visit);
}

// Sets a node's lines (columns 0).
void place(py::handle node, long line, long end_line);
// Whether a node holds a line of its own (what hasattr(node, "lineno") answers: the node classes
// give no class default for it), read from its dictionary.
bool has_line(py::handle node);

// A template's placeholder `__qz_T_<key>__` and what takes its place: a node (put in as it is,
// not copied), or a list of statements (spliced into the statement list where the placeholder
// stands alone as a statement).
struct Fill {
    std::string_view key;
    py::object value;
};
using Fills = std::vector<Fill>;

// A copy of a template node, every position set to `line`, the placeholders filled.
py::object copy_node(py::handle node, long line, const Fills& fills);
// The copy of a template's statements.
py::list copy_block(py::handle block, long line, const Fills& fills);
py::object constant(py::handle value, long line);
py::object name_node(py::handle id, bool store, long line);

// The attribute of the injected holder that a generator's own `yield` (`delegation` false) or
// `yield from` calls with its value, so that its restart knows the items it handed out.
const std::string& yield_call_name(bool delegation);

// The templates, parsed once (statement lists, immortal).
struct Templates {
    py::handle capture_sync, capture_async, capture_module;
    py::handle dispatch_plain, dispatch_coroutine, dispatch_generator, dispatch_async_generator;
    py::handle module_start, module_dispatch;
    py::handle marker, marker_else, restore;
    py::handle pass_statement, scope_call, loop_guard;
};
const Templates& templates();

long injected_line_offset();

// ---- marker (frame_injector_marker.cpp)

// Wraps the no_reload statements of a body (a function's own statements, or a module body's
// outside its functions) in the marker's guard. `model` answers is_no_reload_at(node).
void mark_body(py::handle model, py::handle body);
// Whether the model holds any source option at all (nothing to mark otherwise).
bool has_options(py::handle model);
// The names an assignment target binds (plain names, in tuples, lists and starred targets).
void bound_names(py::handle target, py::list& names);
// A 63-bit id of a statement, stable across processes: of its position-free dump and its
// occurrence among identical statements of one body.
long long marker_id(py::handle node, long occurrence);
void define_marker(py::module_& m);

// ---- visitors (frame_injector_visitors.cpp)

// Instruments every function of the tree at any depth (each nested one before the one holding
// it), through the injector's inject_function; a module node's own body is left to the caller.
void instrument_functions(py::handle injector, py::handle node);
py::object locate_scopes(py::handle tree);
py::object guard_loops(py::handle tree);
void define_visitors(py::module_& m);

// ---- injector (frame_injector_inject.cpp)

void define_injector(py::module_& m);

}  // namespace frame_injector
