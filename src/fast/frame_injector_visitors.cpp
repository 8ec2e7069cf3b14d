// The walks of the frame injector: the one that hands every function (at any depth, in
// functions, classes and compound statements) to the injector, and the two passes that older
// interpreters need and this one does not (the platform facts keep them off): the scope locator,
// which evaluates a comprehension in the namespace of its enclosing frames, and the loop guard.
#include "common/module_macros.h"
#include "common/node_fields.h"
#include "common/py.h"
#include "common/toolkit.h"
#include "fast/frame_injector_parts.h"

#include <string>
#include <vector>

namespace py = pybind11;

namespace frame_injector {

namespace {

void instrument_list(py::handle injector, py::handle items) {
    // A copy: the injector may replace items of the list it is handed.
    py::list statements = py::reinterpret_steal<py::list>(PySequence_List(items.ptr()));
    if (!statements) throw py::error_already_set();
    for (py::handle stmt : statements) instrument_functions(injector, stmt);
}

// Each child of a node (a node, or the nodes of a list) replaced by what `visit` gives it.
template <class Visit>
void transform_children(py::handle node, Visit&& visit) {
    for_each_field(node, [&](py::handle name, py::handle value) {
        if (PyList_Check(value.ptr())) {
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value.ptr()); ++i) {
                py::object item = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(value.ptr(), i));
                if (!tk::nodes::is_node(item.ptr())) continue;
                py::object result = visit(item);
                if (!result.is(item) && PyList_SetItem(value.ptr(), i, result.release().ptr()) < 0)
                    throw py::error_already_set();
            }
        } else if (tk::nodes::is_node(value.ptr())) {
            py::object result = visit(value);
            if (!result.is(value) && PyObject_SetAttr(node.ptr(), name.ptr(), result.ptr()) < 0)
                throw py::error_already_set();
        }
    });
}

// ---- scope locator

struct Locator {
    std::vector<std::string> scopes;
    bool in_function = false;

    py::object visit(py::handle node) {
        const Ast& a = ast();
        py::object self = py::reinterpret_borrow<py::object>(node);
        if (is_type(node, a.Module) || is_type(node, a.ClassDef)) {
            scopes.push_back(is_type(node, a.Module) ? "<module>" : py::str(node.attr("name")).cast<std::string>());
            transform_children(node, [&](py::handle child) { return visit(child); });
            scopes.pop_back();
            return self;
        }
        if (is_function(node)) {
            if (in_function) return self;
            in_function = true;
            py::list body = node.attr("body");
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(body.ptr()); ++i) {
                py::object stmt = body[i];
                if (is_function(stmt)) continue;
                scopes.push_back(py::str(node.attr("name")));
                body[i] = visit(stmt);
                scopes.pop_back();
            }
            in_function = false;
            return self;
        }
        if (is_type(node, a.ListComp) || is_type(node, a.SetComp) || is_type(node, a.DictComp) ||
            is_type(node, a.GeneratorExp))
            return rewrite(node, py::str(scopes.back()));
        transform_children(node, [&](py::handle child) { return visit(child); });
        return self;
    }

    // `eval(<the comprehension's text, a constant>, __qz__.__get_frame_scope__(<scope>))`: the
    // text reaches eval as a constant node, whatever quotes or backslashes it holds.
    static py::object rewrite(py::handle node, py::str scope) {
        const Ast& a = ast();
        long line = py::int_(node.attr("lineno")).cast<long>();
        py::object text = py::reinterpret_borrow<py::object>(a.unparse)(node);
        return copy_block(templates().scope_call, line,
                          {{"TEXT", constant(text, line)}, {"SCOPE", constant(scope, line)}})[0].attr("value");
    }
};

// ---- loop guard

bool holds_break(py::handle node) {
    if (PyList_Check(node.ptr())) {
        for (py::handle item : node)
            if (holds_break(item)) return true;
        return false;
    }
    if (!tk::nodes::is_node(node.ptr())) return false;
    if (is_type(node, ast().Break)) return true;
    bool found = false;
    for_each_field(node, [&](py::handle, py::handle value) { found = found || holds_break(value); });
    return found;
}

py::object guard_loop(py::handle node) {
    if (!is_type(node, ast().For)) {
        transform_children(node, [](py::handle child) { return guard_loop(child); });
        return py::reinterpret_borrow<py::object>(node);
    }
    if (!holds_break(node)) return py::reinterpret_borrow<py::object>(node);
    py::list body;
    body.append(node);
    return copy_block(templates().loop_guard, py::int_(node.attr("lineno")).cast<long>(), {{"BODY", body}})[0];
}

// ---- the Python-visible classes

void state_init(py::object self, py::object injector) { self.attr("frame_injector") = injector; }

py::object function_visitor_visit(py::object self, py::object node) {
    instrument_functions(self.attr("frame_injector"), node);
    return node;
}

py::object module_visitor_visit(py::object self, py::object node) {
    if (!is_type(node, ast().Module)) return node;
    return self.attr("frame_injector").attr("inject_module")(node);
}

void locator_init(py::object self) {
    self.attr("scopes") = py::list();
    self.attr("in_function") = false;
}

py::object locator_visit(py::object, py::object tree) { return locate_scopes(tree); }

py::object locator_rewrite(py::object, py::object node, py::object scope) { return Locator::rewrite(node, py::str(scope)); }

py::object loop_guard_visit(py::object, py::object tree) { return guard_loops(tree); }

void break_finder_init(py::object self) { self.attr("found") = false; }

py::object break_finder_visit(py::object self, py::object node) {
    if (holds_break(node)) self.attr("found") = true;
    return py::none();
}

}  // namespace

void instrument_functions(py::handle injector, py::handle node) {
    if (!tk::nodes::is_node(node.ptr()) || !PyObject_TypeCheck(node.ptr(), reinterpret_cast<PyTypeObject*>(ast().stmt.ptr()))) {
        if (is_type(node, ast().Module)) instrument_list(injector, node.attr("body"));
        return;
    }
    // The statements of the original body first: once instrumented, a function's body is the
    // written block, whose statements hold the original ones one level down.
    for (py::object& inner : statement_lists(node)) instrument_list(injector, inner);
    if (is_function(node)) tk::call_method(injector, tk::name("inject_function"), node);
}

py::object locate_scopes(py::handle tree) {
    Locator locator;
    if (!is_type(tree, ast().Module)) locator.scopes.push_back("<module>");
    return locator.visit(tree);
}

py::object guard_loops(py::handle tree) { return guard_loop(tree); }

void define_visitors(py::module_& m) {
    py::object transformer = tk::module("tessaly.fast.utils.ast_utils").attr("FastNodeTransformer");

    tk::ClassBuilder state(m, "InjectionState", py::make_tuple(transformer));
    state.doc("A walk made by a frame injector, which it hands what it finds.");
    state.def("__init__", &state_init, py::arg("frame_injector"));
    py::object state_cls = state.finish();

    tk::ClassBuilder functions(m, "FunctionInjectionVisitor", py::make_tuple(state_cls));
    functions.doc("Hands every function of a tree, at any depth, to the frame injector.");
    functions.def("visit", &function_visitor_visit, py::arg("node"));
    functions.finish();

    tk::ClassBuilder module(m, "ModuleInjectionVisitor", py::make_tuple(state_cls));
    module.doc("Hands a module's body to the frame injector.");
    module.def("visit", &module_visitor_visit, py::arg("node"));
    module.finish();

    tk::ClassBuilder locator(m, "ScopeLocator", py::make_tuple(transformer));
    locator.doc("Evaluates each comprehension in a namespace made of its enclosing frames.");
    locator.def("__init__", &locator_init);
    locator.def("visit", &locator_visit, py::arg("tree"));
    locator.def("rewrite_comprehension", &locator_rewrite, py::arg("node"), py::arg("scope"));
    locator.finish();

    tk::ClassBuilder breaks(m, "BreakFinder", py::make_tuple(tk::module("ast").attr("NodeVisitor")));
    breaks.doc("Whether a break lies anywhere inside a node.");
    breaks.def("__init__", &break_finder_init);
    breaks.def("visit", &break_finder_visit, py::arg("node"));
    breaks.finish();

    tk::ClassBuilder loops(m, "LoopGuardInjector", py::make_tuple(transformer));
    loops.doc("Puts each for loop holding a break inside a try whose only handler catches IndentationError.");
    loops.def("visit", &loop_guard_visit, py::arg("tree"));
    loops.finish();
}

}  // namespace frame_injector
