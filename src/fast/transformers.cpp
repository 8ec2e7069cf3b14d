// The source transformers that run over a watched module's syntax tree before it is compiled:
//   - SuperCellInjector gives every method a never-run `super()` call, so the compiler gives the
//     method the `__class__` cell that a bare super() needs once the method's body is replaced;
//   - InstanceTrackingInjector makes __init__ and __post_init__ record each new instance, by a
//     weak reference, in a table kept on its class;
//   - HandledExceptionWrapper (frame contexts only) tells the engine which exception types each
//     try statement handles.
// Each changes the tree in place and returns it.
#include "common/module_macros.h"
#include "common/modules.h"
#include "common/node_fields.h"
#include "common/py.h"
#include "common/toolkit.h"
#include "fast/transformers_text.h"

#include <string>

namespace py = pybind11;

namespace fast::transformers {

// The instance table's name, from the injected names' table (a constant of it), as the reload
// of a class reads it back: once read it is kept for the process (the text road asks for it for
// every module it compiles).
std::string tracker_attribute() {
    static const std::string* known = new std::string(py::str(  // for the process
        tk::module("tessaly.vexil.injected_names").attr("InjectedNames").attr("instance_table")));
    return *known;
}

// The tracking block: one call of the engine's recorder through the injected-names holder (a
// builtin, so that neither a local nor a global name of the method is added), inside a handler:
// any failure, the holder's absence included, leaves the instance untracked and the method as
// it was.
std::string tracking_text(const std::string& self_name) {
    // The recorder's name in the holder, from the injected names' table (a constant of it).
    static const std::string* recorder = new std::string(py::str(  // for the process
        tk::module("tessaly.vexil.injected_names").attr("InjectedNames").attr("track_instance")));
    return "try:\n"
           "    __qz__." + *recorder + "(" + self_name + ")\n"
           "except Exception:\n"
           "    pass\n";
}

// What the tracking block's call does, as its statements did when they were written into the
// method: the instance's class (`instance.__class__`: a subclass's instance is recorded in the
// subclass's table, or in the table it inherits) gets the table when it has none, and the table
// maps the instance's id to a weak reference to it. The builtins and the weakref module are
// read at the call, as the block's own import read them; any Exception leaves the instance
// untracked.
void track_instance(py::handle instance) {
    try {
        py::str attribute(tracker_attribute());
        py::object cls = instance.attr("__class__");
        if (!tk::truthy(tk::builtin("hasattr")(cls, attribute))) py::setattr(cls, attribute, py::dict());
        py::object table = py::getattr(instance.attr("__class__"), attribute);
        table[tk::builtin("id")(instance)] = tk::module("weakref").attr("ref")(instance);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
}

}  // namespace fast::transformers

namespace {

using fast::transformers::tracking_text;


py::module_ ast_module() { return tk::module("ast"); }

py::object set_lines(py::handle node, py::handle line) {
    return tk::module("tessaly.fast.utils.ast_utils").attr("set_tree_lines")(node, line);
}

struct Nodes;
const Nodes& nodes();

bool is_function_def(py::handle node);

bool is_docstring(py::handle stmt);
bool plain_walker(py::handle self);
void walk_statements(py::handle self, PyObject* node, bool plain);

py::list body_of(const std::string& text) {
    return tk::module("tessaly.vexil.utils.ast_utils").attr("body_of")(py::str(text));
}

// The line a generated block is placed at: the node's last line, else its first.
py::object end_line_of(py::handle node) {
    py::object end = py::getattr(node, "end_lineno", py::none());
    return end.is_none() ? py::object(node.attr("lineno")) : end;
}

// ---------------------------------------------------------------------------------------------
// SuperCellInjector

// The names under which the module can reach typing's NamedTuple: the plain name, and any alias
// bound by `from typing import NamedTuple as X` (typing_extensions too). Such classes are built
// by a metaclass that does not hand the `__class__` cell on, so their methods get no cell.
py::set named_tuple_names(py::handle tree) {
    py::set names;
    names.add(py::str("NamedTuple"));
    py::object ImportFrom = ast_module().attr("ImportFrom");
    // Imports of typing sit at the module's top level.
    for (py::handle node : tree.attr("body")) {
        if (!tk::is_instance(node, ImportFrom)) continue;
        py::object source = node.attr("module");
        if (source.is_none()) continue;
        std::string from = py::str(source);
        if (from != "typing" && from != "typing_extensions") continue;
        for (py::handle alias : node.attr("names")) {
            if (!py::str(alias.attr("name")).equal(py::str("NamedTuple"))) continue;
            py::object as = alias.attr("asname");
            if (!as.is_none()) names.add(as);
        }
    }
    return names;
}

// A base written as one of the NamedTuple names, or as an attribute `<anything>.NamedTuple`.
bool is_named_tuple_base(py::handle base, py::handle names) {
    py::module_ ast = ast_module();
    if (tk::is_instance(base, ast.attr("Name"))) return names.contains(base.attr("id"));
    if (tk::is_instance(base, ast.attr("Attribute")))
        return py::str(base.attr("attr")).equal(py::str("NamedTuple"));
    return false;
}

// The node classes and names the generated blocks are built from (kept for the process).
struct Nodes {
    py::handle If, Expr, Call, Name, Constant, load, FunctionDef, AsyncFunctionDef, ClassDef;
    py::handle lineno, end_lineno, col_offset, end_col_offset;
};

const Nodes& nodes() {
    static const Nodes* n = [] {
        py::module_ ast = ast_module();
        auto* made = new Nodes{tk::keep(ast.attr("If")),        tk::keep(ast.attr("Expr")),
                               tk::keep(ast.attr("Call")),      tk::keep(ast.attr("Name")),
                               tk::keep(ast.attr("Constant")),  tk::keep(ast.attr("Load")()),
                               tk::keep(ast.attr("FunctionDef")), tk::keep(ast.attr("AsyncFunctionDef")),
                               tk::keep(ast.attr("ClassDef")),
                               tk::intern("lineno"),            tk::intern("end_lineno"),
                               tk::intern("col_offset"),        tk::intern("end_col_offset")};
        return made;
    }();
    return *n;
}

// A docstring is an expression statement of a text constant. The plain cases of a parsed tree
// are answered here (a statement that is no expression at all, a constant value); any other
// value is asked of the general helper.
bool is_docstring(py::handle stmt) {
    const Nodes& n = nodes();
    if (!tk::is_instance(stmt, n.Expr)) return false;
    py::object value = stmt.attr("value");
    if (reinterpret_cast<PyObject*>(Py_TYPE(value.ptr())) == n.Constant.ptr())
        return PyUnicode_Check(py::object(value.attr("value")).ptr());
    return tk::truthy(tk::module("tessaly.vexil.utils.ast_utils").attr("is_docstring")(stmt));
}

py::object placed(py::object node, py::handle line) {
    const Nodes& n = nodes();
    static py::handle zero = tk::keep(py::int_(0));
    tk::set_attr(node, n.lineno, line);
    tk::set_attr(node, n.end_lineno, line);
    tk::set_attr(node, n.col_offset, zero);
    tk::set_attr(node, n.end_col_offset, zero);
    return node;
}

// `if False: super()`, placed at the function's first line.
py::object never_run_super_block(py::handle line) {
    const Nodes& n = nodes();
    py::object name = placed(n.Name(py::str("super"), n.load), line);
    py::object call = placed(n.Call(name, py::list(), py::list()), line);
    py::list body;
    body.append(placed(n.Expr(call), line));
    py::object test = placed(n.Constant(py::bool_(false)), line);
    return placed(n.If(test, body, py::list()), line);
}

py::object super_inject_cell(py::object self, py::object function) {
    py::set handled = self.attr("handled");
    if (handled.contains(function)) return function;
    handled.add(function);
    py::list body = function.attr("body");
    py::object docstring = py::none();
    if (py::len(body) > 0 && is_docstring(body[0])) {
        docstring = body[0];
        body.attr("pop")(0);
    }
    py::list fresh;
    fresh.append(never_run_super_block(function.attr("lineno")));
    for (py::handle stmt : body) fresh.append(stmt);
    if (!docstring.is_none()) fresh.insert(0, docstring);
    function.attr("body") = fresh;
    return function;
}

py::object super_visit_class(py::object self, py::object node) {
    py::set handled = self.attr("handled");
    if (handled.contains(node)) return node;
    handled.add(node);
    py::object names = self.attr("named_tuple_names");
    for (py::handle base : node.attr("bases"))
        if (is_named_tuple_base(base, names)) return node;
    bool plain = plain_walker(self);
    for (py::handle stmt : node.attr("body")) {
        if (!is_function_def(stmt)) continue;
        if (plain)
            super_inject_cell(self, py::reinterpret_borrow<py::object>(stmt));
        else
            self.attr("inject_super_cell")(stmt);
    }
    // Classes nested in this one, or in its methods, are classes too.
    if (!plain) return self.attr("generic_visit")(node);
    walk_statements(self, node.ptr(), true);
    return node;
}

py::object super_visit_module(py::object self, py::object node) {
    self.attr("named_tuple_names") = named_tuple_names(node);
    return self.attr("generic_visit")(node);
}

bool is_class_def(PyObject* node) { return reinterpret_cast<PyObject*>(Py_TYPE(node)) == nodes().ClassDef.ptr(); }

bool is_function_def(py::handle node) {
    PyTypeObject* type = Py_TYPE(node.ptr());
    return reinterpret_cast<PyObject*>(type) == nodes().FunctionDef.ptr() ||
           reinterpret_cast<PyObject*>(type) == nodes().AsyncFunctionDef.ptr();
}

// The two walkers of this module's own classes (immortal; set by the module body). Their only
// visit methods are visit_Module and visit_ClassDef, and a module node never stands in a
// statement list: for such a walker itself (not a subclass, which may visit more), the visit of
// any statement but a class statement is this walk again, taken directly instead of through the
// walker's dispatch.
struct Walkers {
    PyObject* super_cells = nullptr;
    PyObject* tracking = nullptr;
};
Walkers walkers;

bool plain_walker(py::handle self) {
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(self.ptr()));
    return type == walkers.super_cells || type == walkers.tracking;
}

void walk_statements(py::handle self, PyObject* node, bool plain);

// What the visit of one statement-list item gives: the item itself when the walk went on
// directly, else what the walker's visit returned.
py::object visit_item(py::handle self, PyObject* item, bool plain) {
    static py::handle visit_name = tk::keep(py::str("visit"));
    if (plain && !is_class_def(item)) {
        walk_statements(self, item, plain);
        return py::reinterpret_borrow<py::object>(item);
    }
    PyObject* r = PyObject_CallMethodOneArg(self.ptr(), visit_name.ptr(), item);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// The class statements these injectors look for sit only in statement lists: an expression never
// holds a statement. Their walk descends through statements, except handlers and match cases
// only, which skips the bulk of a tree (its expressions). What a visit returns takes the visited
// statement's place, as in the full walk; a list is replaced only when some visit changed it.
void walk_statements(py::handle self, PyObject* node, bool plain) {
    static py::handle kinds = tk::keep(py::make_tuple(ast_module().attr("stmt"), ast_module().attr("excepthandler"),
                                                      ast_module().attr("match_case")));
    static py::handle ast_type = tk::keep(ast_module().attr("AST"));
    if (Py_EnterRecursiveCall(" while walking a syntax tree")) throw py::error_already_set();
    struct Leave {
        ~Leave() { Py_LeaveRecursiveCall(); }
    } leave;
    tk::nodes::FieldPlan plan;
    if (tk::nodes::fields_plan(node, plan) < 0) throw py::error_already_set();
    for (Py_ssize_t f = 0; f < PyTuple_GET_SIZE(plan.fields.ptr()); ++f) {
        py::object value;
        int got = tk::nodes::read_planned(node, plan, f, value);
        if (got < 0) PyErr_Clear();
        if (got <= 0 || !PyList_Check(value.ptr())) continue;
        PyObject* items = value.ptr();
        py::object fresh;  // made at the first item whose visit changed it
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items); ++i) {
            py::object item = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(items, i));
            int kind = PyObject_IsInstance(item.ptr(), kinds.ptr());
            if (kind < 0) throw py::error_already_set();
            py::object result = kind ? visit_item(self, item.ptr(), plain) : item;
            if (!fresh && result.is(item)) continue;
            if (!fresh) {
                fresh = py::reinterpret_steal<py::object>(PyList_GetSlice(items, 0, i));
                if (!fresh) throw py::error_already_set();
            }
            if (result.is(item)) {
                if (PyList_Append(fresh.ptr(), item.ptr()) < 0) throw py::error_already_set();
                continue;
            }
            if (result.is_none()) continue;
            if (PyObject_IsInstance(result.ptr(), ast_type.ptr()) == 1) {
                if (PyList_Append(fresh.ptr(), result.ptr()) < 0) throw py::error_already_set();
            } else {
                for (py::handle piece : result)
                    if (PyList_Append(fresh.ptr(), piece.ptr()) < 0) throw py::error_already_set();
            }
        }
        if (fresh && PyList_SetSlice(items, 0, PyList_GET_SIZE(items), fresh.ptr()) < 0) throw py::error_already_set();
    }
}

py::object statements_generic_visit(py::object self, py::object node) {
    walk_statements(self, node.ptr(), plain_walker(self));
    return node;
}

// ---------------------------------------------------------------------------------------------
// InstanceTrackingInjector

py::object first_parameter(py::handle function) {
    py::object arguments = function.attr("args");
    py::list positional = arguments.attr("posonlyargs");
    if (py::len(positional) == 0) positional = arguments.attr("args");
    if (py::len(positional) == 0) return py::none();
    return positional[0].attr("arg");
}

void add_tracking(py::handle function) {
    py::object self_name = first_parameter(function);
    if (self_name.is_none()) return;
    py::list block = body_of(tracking_text(py::str(self_name)));
    py::object line = end_line_of(function);
    py::list body = function.attr("body");
    for (py::handle stmt : block) {
        set_lines(stmt, line);
        body.append(stmt);
    }
}

py::object tracking_visit_class(py::object self, py::object node) {
    for (py::handle stmt : node.attr("body")) {
        if (!is_function_def(stmt)) continue;
        std::string name = py::str(stmt.attr("name"));
        if (name != "__init__" && name != "__post_init__") continue;
        py::object guard = tk::module("tessaly.vexil.errors").attr("defensive_guard")();
        tk::within(guard, [&] { add_tracking(stmt); });
    }
    if (!plain_walker(self)) return self.attr("generic_visit")(node);
    walk_statements(self, node.ptr(), true);
    return node;
}

// ---------------------------------------------------------------------------------------------
// HandledExceptionWrapper

void wrapper_set_defaults(py::object self) {
    py::module_ ast = ast_module();
    py::module_ names = tk::module("tessaly.vexil.injected_names");
    py::object load = ast.attr("Load")();
    py::object holder = ast.attr("Name")(py::arg("id") = "__qz__", py::arg("ctx") = load);
    self.attr("tracking_function") =
        ast.attr("Attribute")(py::arg("value") = holder,
                              py::arg("attr") = names.attr("InjectedNames").attr("track_exceptions"),
                              py::arg("ctx") = load);
    self.attr("base_exception") = ast.attr("Name")(py::arg("id") = "BaseException", py::arg("ctx") = load);
}

py::object wrapper_visit_try(py::object self, py::object node) {
    py::module_ ast = ast_module();
    py::object copy = tk::module("copy").attr("deepcopy");
    py::list types;
    for (py::handle handler : node.attr("handlers")) {
        py::object type = handler.attr("type");
        if (type.is_none())
            types.append(copy(self.attr("base_exception")));
        else if (tk::is_instance(type, ast.attr("Tuple")))
            for (py::handle element : type.attr("elts")) types.append(copy(element));
        else
            types.append(copy(type));
    }
    py::object call = ast.attr("Call")(py::arg("func") = copy(self.attr("tracking_function")), py::arg("args") = types,
                                       py::arg("keywords") = py::list());
    py::object item = ast.attr("withitem")(py::arg("context_expr") = call);
    set_lines(item.attr("context_expr"), node.attr("lineno"));
    py::list body = node.attr("body");
    py::list items;
    items.append(item);
    py::object with = ast.attr("With")(py::arg("items") = items, py::arg("body") = body);
    if (py::len(body) > 0) {
        py::object first = body[0];
        py::object last = body[py::int_(-1)];
        with.attr("lineno") = first.attr("lineno");
        with.attr("col_offset") = first.attr("col_offset");
        with.attr("end_lineno") = end_line_of(last);
        with.attr("end_col_offset") = py::getattr(last, "end_col_offset", py::int_(0));
    }
    py::list wrapped;
    wrapped.append(with);
    node.attr("body") = wrapped;
    ast.attr("fix_missing_locations")(node);
    return self.attr("generic_visit")(node);
}

// The three transformer classes, made when first asked for: they derive from the fast node
// transformer, whose module loads the ast module, and the import road of a module whose text
// needs no tree (or whose code comes from the cache) never uses them.
py::object make_transformer(py::str name) {
    tk::nodes::init_node_fields();
    py::module_ m = tk::module("tessaly.fast.transformers");
    py::object transformer = tk::module("tessaly.fast.utils.ast_utils").attr("FastNodeTransformer");
    std::string which = name;
    if (which == "SuperCellInjector") {
        if (walkers.super_cells) return py::reinterpret_borrow<py::object>(walkers.super_cells);
        tk::ClassBuilder super_cells(m, "SuperCellInjector", py::make_tuple(transformer));
        super_cells.doc("Gives every method of a class the __class__ cell that a bare super() needs.");
        super_cells.def("__init__", [](py::object self) {
            self.attr("handled") = py::set();
            self.attr("named_tuple_names") = py::set(py::make_tuple(py::str("NamedTuple")));
        });
        super_cells.def("visit_Module", &super_visit_module, py::arg("node"));
        super_cells.def("visit_ClassDef", &super_visit_class, py::arg("node"));
        super_cells.def("inject_super_cell", &super_inject_cell, py::arg("function"));
        super_cells.def("generic_visit", &statements_generic_visit, py::arg("node"));
        walkers.super_cells = tk::keep(super_cells.finish(false)).ptr();
        return py::reinterpret_borrow<py::object>(walkers.super_cells);
    }
    if (which == "InstanceTrackingInjector") {
        if (walkers.tracking) return py::reinterpret_borrow<py::object>(walkers.tracking);
        tk::ClassBuilder tracking(m, "InstanceTrackingInjector", py::make_tuple(transformer));
        tracking.doc("Makes __init__ and __post_init__ record each new instance in a table on its class.");
        tracking.def("visit_ClassDef", &tracking_visit_class, py::arg("node"));
        tracking.def("generic_visit", &statements_generic_visit, py::arg("node"));
        walkers.tracking = tk::keep(tracking.finish(false)).ptr();
        return py::reinterpret_borrow<py::object>(walkers.tracking);
    }
    tk::ClassBuilder handled(m, "HandledExceptionWrapper", py::make_tuple(transformer));
    handled.doc("Wraps the body of every try statement in a scope that names the types it handles.");
    handled.def("__init__", &wrapper_set_defaults);
    handled.def("visit_Try", &wrapper_visit_try, py::arg("node"));
    handled.def("visit_TryStar", &wrapper_visit_try, py::arg("node"));
    return handled.finish(false);
}

}  // namespace

TESSALY_MODULE(transformers) {
    py::list all;
    for (const char* name : {"SuperCellInjector", "InstanceTrackingInjector", "HandledExceptionWrapper"}) {
        tk::lazy_module_value(m, name, py::cpp_function(&make_transformer, py::arg("name") = py::str(name)));
        all.append(name);
    }

    m.def("track_instance", &fast::transformers::track_instance, py::arg("instance"),
          "Records a new instance in the table on its class, by a weak reference (the tracking block's call).");
    m.def("compile_transformed_text", &fast::transformers::compile_transformed_text, py::arg("text"), py::arg("filename"),
          "The text's code as the super-cell and tracking transformers and the compiler would make it, "
          "compiled from the text; None where the text holds what this road does not follow.");
    m.attr("__all__") = all;
}
