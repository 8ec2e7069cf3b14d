// The source transformers that run over a watched module's syntax tree before it is compiled:
//   - InstanceTrackingInjector makes __init__ and __post_init__ record each new instance, by a
//     weak reference, in a table kept on its class;
//   - HandledExceptionWrapper (frame contexts only) tells the engine, by one callable per handler
//     that evaluates the handler's expression when asked, which exception types each try
//     statement handles.
// Each changes the tree in place and returns it. The written blocks emit no trace event of their
// own: the tracking block's units get no location once the code is settled
// (common/injected_code.h). A method compiles as its text does: no __class__ cell is written into
// it; a reload that gives it code needing one builds its closure then (vexil symbols).
#include "common/module_macros.h"
#include "common/modules.h"
#include "common/node_fields.h"
#include "common/py.h"
#include "common/toolkit.h"
#include "fast/transformers_text.h"
#include "common/injected_code.h"

#include <cstdint>
#include <functional>
#include <string>

namespace py = pybind11;

namespace fast::transformers {

// The instance table's name, from the injected names' table (a constant of it), as the reload
// of a class reads it back: once read it is kept for the process (the text road asks for it for
// every module it compiles).
std::string tracker_attribute() {
    return tk::value_made_once([] {
        return std::string(py::str(tk::module("tessaly.vexil.injected_names").attr("InjectedNames").attr("instance_table")));
    });
}

// The tracking block: one call of the engine's recorder, a builtin (so that neither a local nor
// a global name of the method is added) that is a C function taking one argument: the
// interpreter reads it from its specialised global slot and calls the C function directly, with
// no attribute read by name and no text made per call. Inside a handler: any failure, the
// builtin's absence included, leaves the instance untracked and the method as it was.
std::string tracking_text(const std::string& self_name) {
    return "try:\n"
           "    " + recorder_name() + "(" + self_name + ")\n"
           "except Exception:\n"
           "    pass\n";
}

// The recorder's name, from the injected names' table (a constant of it).
const std::string& recorder_name() {
    return tk::value_made_once([] {
        return std::string(py::str(tk::module("tessaly.vexil.injected_names").attr("InjectedNames").attr("track_instance")));
    });
}

namespace {

// The instance table's name as an interned text, made once for the process (the recorder runs
// at every new instance and reads nothing by name).
PyObject* table_attribute() {
    return tk::made_once([] { return py::reinterpret_borrow<py::object>(tk::intern(tracker_attribute().c_str())); }).ptr();
}

// A failure of the recorder: an Exception leaves the instance untracked; anything else
// (KeyboardInterrupt raised by a program's own table) goes on.
PyObject* settle_failure() {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return nullptr;
    PyErr_Clear();
    Py_RETURN_NONE;
}

// The id of the instance as the table's key, with its hash. Instances are mostly made where
// one of the same type was just let go, at the same few addresses: the key made last for each
// of a few addresses is kept (ints are immutable, so sharing one is safe), which saves making
// and freeing an int per instance, and the table, which keeps the first key it was given for
// an id, then mostly finds the very key object it holds, with no comparison of values.
struct IdKey {
    PyObject* address = nullptr;
    PyObject* key = nullptr;  // owned, for the process
    Py_hash_t hash = -1;
};

IdKey& id_slot(PyObject* instance) {
    static IdKey slots[64];  // the GIL guards them
    return slots[(reinterpret_cast<std::uintptr_t>(instance) >> 4) % 64];
}

// The key kept for the instance's address, or null when none is (made by id_key).
const IdKey* peek_id_key(PyObject* instance) {
    const IdKey& slot = id_slot(instance);
    return slot.address == instance && slot.key ? &slot : nullptr;
}

const IdKey* id_key(PyObject* instance) {
    IdKey& slot = id_slot(instance);
    if (slot.address != instance || !slot.key) {
        py::object key = py::reinterpret_steal<py::object>(PyLong_FromVoidPtr(instance));
        Py_hash_t hash = key ? PyObject_Hash(key.ptr()) : -1;
        if (hash == -1) return nullptr;
        Py_XSETREF(slot.key, key.release().ptr());
        slot.address = instance;
        slot.hash = hash;
    }
    return &slot;
}

// The table's entry for the id of a new instance, when it is the dead weak reference of an
// instance that lived at the same address, only the table holds it, and the new instance has
// no weak reference yet, is made the new instance's reference in place: the entry then is what
// a new reference would have made it, without making one, freeing the old and replacing the
// entry (most instances are made where one of their type was just let go). The reference is
// set as the interpreter sets up a plain reference without a callback (referent, no hash yet,
// first in the referent's list, which is empty). Answers whether the instance is recorded so;
// no code of the program runs, and nothing is changed when it answers false.
bool revive_entry(PyTypeObject* type, PyObject* instance) {
    PyObject* table = _PyType_Lookup(type, table_attribute());  // borrowed
    if (!table || !PyDict_CheckExact(table) || type->tp_weaklistoffset <= 0) return false;
    auto** list = reinterpret_cast<PyWeakReference**>(reinterpret_cast<char*>(instance) + type->tp_weaklistoffset);
    if (*list) return false;
    const IdKey* id = peek_id_key(instance);
    if (!id) return false;
    PyObject* entry = _PyDict_GetItem_KnownHash(table, id->key, id->hash);  // borrowed, no error
    if (!entry || !PyWeakref_CheckRefExact(entry) || Py_REFCNT(entry) != 1) return false;
    auto* ref = reinterpret_cast<PyWeakReference*>(entry);
    if (ref->wr_object != Py_None || ref->wr_callback || ref->wr_prev || ref->wr_next) return false;
    ref->wr_object = instance;
    ref->hash = -1;
    *list = ref;
    return true;
}

// What the tracking block's call does: the instance's type (a subclass's instance is recorded
// in the subclass's table, or in the table it inherits) gets the table when it has none, and
// the table maps the instance's id to a weak reference to it. Everything is read from the type
// itself, as the interpreter's own lookup finds a class attribute (no attribute of the instance
// or its class is asked for, so no __getattribute__, __getattr__ or metaclass of the program
// runs), and the table is set as type.__setattr__ sets it. An instance of a type without weak
// references is not recorded. The weak reference has no callback: the interpreter shares one
// such reference among all who ask, so an __init__ run again on the same instance (or a
// subclass's and its base's both) makes no second one.
PyObject* record_instance(PyObject*, PyObject* instance) {
    PyTypeObject* type = Py_TYPE(instance);
    if (!PyType_SUPPORTS_WEAKREFS(type)) Py_RETURN_NONE;
    if (revive_entry(type, instance)) Py_RETURN_NONE;
    // Made first: making it may run a collection, and so any code, which may change the table.
    py::object ref = py::reinterpret_steal<py::object>(PyWeakref_NewRef(instance, nullptr));
    if (!ref) return settle_failure();
    // A plain reference without a callback holds nothing the collector could find in a cycle
    // (its referent is weak, and it takes no attributes): the one made here is left out of the
    // collector's lists, so that it costs the program's collections and heap walks nothing.
    // One the instance already had (it is shared) stays as it is.
    if (Py_REFCNT(ref.ptr()) == 1 && PyWeakref_CheckRefExact(ref.ptr())) PyObject_GC_UnTrack(ref.ptr());
    const IdKey* id = id_key(instance);  // runs no code of the program
    if (!id) return settle_failure();
    py::object key = py::reinterpret_borrow<py::object>(id->key);  // a later call may replace the slot's
    PyObject* table = _PyType_Lookup(type, table_attribute());  // borrowed; the type's cache knows it
    // An exact dict runs no code of the program while it takes the entry, so the borrowed
    // table holds; any other table is held for its __setitem__.
    if (table && PyDict_CheckExact(table)) {
        if (_PyDict_SetItem_KnownHash(table, key.ptr(), ref.ptr(), id->hash) < 0) return settle_failure();
        Py_RETURN_NONE;
    }
    py::object held = py::reinterpret_borrow<py::object>(table);
    if (!held) {
        held = py::reinterpret_steal<py::object>(PyDict_New());
        if (!held) return settle_failure();
        if (PyType_Type.tp_setattro(reinterpret_cast<PyObject*>(type), table_attribute(), held.ptr()) < 0)
            return settle_failure();
    }
    if (PyObject_SetItem(held.ptr(), key.ptr(), ref.ptr()) < 0) return settle_failure();
    Py_RETURN_NONE;
}

// The signature leads the text, as the interpreter's own functions give theirs: a builtin
// answers inspect.signature as python's builtins do.
PyMethodDef g_recorder_def = {
    "track_instance", &record_instance, METH_O,
    "track_instance(instance, /)\n--\n\n"
    "Records a new instance in the table on its class, by a weak reference (the tracking block's call)."};

}  // namespace

py::object recorder() {
    static PyObject* made = nullptr;  // for the process
    if (!made && !(made = PyCFunction_NewEx(&g_recorder_def, nullptr, nullptr))) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(made);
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
// The walk shared by the injectors

// The node classes and names the generated blocks are built from (kept for the process).
struct Nodes {
    py::handle Expr, Constant, FunctionDef, AsyncFunctionDef, ClassDef;
    py::handle lineno, end_lineno, col_offset, end_col_offset;
};

const Nodes& nodes() {
    return tk::value_made_once([] {
        py::module_ ast = ast_module();
        Nodes made{tk::keep(ast.attr("Expr")),      tk::keep(ast.attr("Constant")),
                               tk::keep(ast.attr("FunctionDef")), tk::keep(ast.attr("AsyncFunctionDef")),
                               tk::keep(ast.attr("ClassDef")),
                               tk::intern("lineno"),            tk::intern("end_lineno"),
                               tk::intern("col_offset"),        tk::intern("end_col_offset")};
        return made;
    });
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

py::object placed(py::object node, py::handle line, py::handle column) {
    const Nodes& n = nodes();
    tk::set_attr(node, n.lineno, line);
    tk::set_attr(node, n.end_lineno, line);
    tk::set_attr(node, n.col_offset, column);
    tk::set_attr(node, n.end_col_offset, column);
    return node;
}

}  // namespace

namespace fast::transformers {

// Where a block goes into a method's body: after its docstring and its leading global and
// nonlocal statements (which must come before any use of their names).
std::size_t insertion_point(py::handle function) {
    py::handle scoped = tk::made_once([] { return py::object(py::make_tuple(ast_module().attr("Global"), ast_module().attr("Nonlocal"))); });
    py::list body = function.attr("body");
    std::size_t at = 0, size = py::len(body);
    if (at < size && is_docstring(body[at])) ++at;
    while (at < size && PyObject_IsInstance(py::object(body[at]).ptr(), scoped.ptr()) == 1) ++at;
    return at;
}

}  // namespace fast::transformers

namespace {

using fast::transformers::insertion_point;

bool is_class_def(PyObject* node) { return reinterpret_cast<PyObject*>(Py_TYPE(node)) == nodes().ClassDef.ptr(); }

bool is_function_def(py::handle node) {
    PyTypeObject* type = Py_TYPE(node.ptr());
    return reinterpret_cast<PyObject*>(type) == nodes().FunctionDef.ptr() ||
           reinterpret_cast<PyObject*>(type) == nodes().AsyncFunctionDef.ptr();
}

// The walker of this module's own class (immortal; set by the module body). Its only
// visit methods are visit_Module and visit_ClassDef, and a module node never stands in a
// statement list: for such a walker itself (not a subclass, which may visit more), the visit of
// any statement but a class statement is this walk again, taken directly instead of through the
// walker's dispatch.
struct Walkers {
    PyObject* tracking = nullptr;
};
Walkers walkers;

bool plain_walker(py::handle self) {
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(self.ptr()));
    return type == walkers.tracking;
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
    py::handle kinds = tk::made_once([] { return py::object(py::make_tuple(ast_module().attr("stmt"), ast_module().attr("excepthandler"),
                                                      ast_module().attr("match_case"))); });
    py::handle ast_type = tk::made_once([] { return py::object(ast_module().attr("AST")); });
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

// The function's first line as the compiler numbers its code: its first decorator's, else
// its own.
py::object first_code_line(py::handle function) {
    py::object line = function.attr("lineno");
    for (py::handle decorator : function.attr("decorator_list")) {
        py::object at = decorator.attr("lineno");
        if (at < line) line = at;
    }
    return line;
}

// The tracking block goes first into the method (after its docstring and leading global and
// nonlocal statements): it runs at every
// call, early returns and all, and its code units get no location (kUnlocatedLine), so it emits
// no line event, and the line event of the first statement follows the call event as it does
// in the original. A method with nothing to run after it has its implicit return numbered from
// the line before (the block's): there the block takes the code's first line, which the call
// event and the original's return have.
void add_tracking(py::handle function) {
    py::object self_name = first_parameter(function);
    if (self_name.is_none()) return;
    py::list block = body_of(tracking_text(py::str(self_name)));
    py::list body = function.attr("body");
    std::size_t at = insertion_point(function);
    bool follows = false;
    for (std::size_t i = at; i < py::len(body); ++i)
        if (py::object(body[i].attr("lineno")).cast<long>() >= 0) follows = true;
    py::object line = follows ? py::object(py::int_(tk::injected_code::kUnlocatedLine)) : first_code_line(function);
    // With nothing after it, it goes last.
    if (!follows) at = py::len(body);
    py::handle walk = tk::made_once([] { return py::object(ast_module().attr("walk")); });
    // At the first line, the columns the interpreter gives the code's first unit there.
    py::object column = py::int_(follows ? -1 : 0);
    for (py::handle stmt : block) {
        for (py::handle node : py::reinterpret_borrow<py::object>(walk)(stmt))
            if (py::hasattr(node, nodes().lineno)) placed(py::reinterpret_borrow<py::object>(node), line, column);
        body.insert(static_cast<Py_ssize_t>(at++), stmt);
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

// `__qz__.<the injected name of table_attr>`, read.
py::object injected_node(const char* table_attr) {
    py::module_ ast = ast_module();
    py::object load = ast.attr("Load")();
    py::object holder = ast.attr("Name")(py::arg("id") = "__qz__", py::arg("ctx") = load);
    py::object names = tk::module("tessaly.vexil.injected_names").attr("InjectedNames");
    return ast.attr("Attribute")(py::arg("value") = holder, py::arg("attr") = names.attr(table_attr),
                                 py::arg("ctx") = load);
}

void wrapper_set_defaults(py::object self) {
    self.attr("tracking_function") = injected_node("track_exceptions");
    self.attr("base_exception") = ast_module().attr("Name")(py::arg("id") = "BaseException",
                                                            py::arg("ctx") = ast_module().attr("Load")());
}

py::object copied(py::handle tree) {
    PyObject* copy = tk::nodes::copy_tree(tree.ptr());
    if (!copy) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(copy);
}

// Whether an expression awaits or yields: it cannot be put into a lambda.
bool suspends(py::handle expr) {
    py::handle walk = tk::made_once([] { return py::object(ast_module().attr("walk")); });
    py::handle kinds = tk::made_once([] { return py::object(py::make_tuple(ast_module().attr("Await"), ast_module().attr("Yield"),
                                                      ast_module().attr("YieldFrom"))); });
    for (py::handle node : py::reinterpret_borrow<py::object>(walk)(expr))
        if (PyObject_IsInstance(node.ptr(), kinds.ptr()) == 1) return true;
    return false;
}

py::object no_arguments(py::list args = py::list(), py::list defaults = py::list()) {
    return ast_module().attr("arguments")(py::arg("posonlyargs") = py::list(), py::arg("args") = args,
                                          py::arg("vararg") = py::none(), py::arg("kwonlyargs") = py::list(),
                                          py::arg("kw_defaults") = py::list(), py::arg("kwarg") = py::none(),
                                          py::arg("defaults") = defaults);
}

py::object load_name(const char* id) { return ast_module().attr("Name")(py::arg("id") = id, py::arg("ctx") = ast_module().attr("Load")()); }

// What the scope is given for one handler: a callable that evaluates the handler's expression
// when the engine asks, never at the try (python evaluates it only when an exception reaches
// the handler: it may name what the try body binds, or fail). In a class body the class's
// namespace is where the expression's names are looked up first, which a lambda does not see:
// there the callable evaluates the expression's text in that namespace. An expression that
// awaits or yields stands for BaseException (counted as handled: its frame is never held).
py::object handler_entry(py::object self, py::handle type, py::handle line) {
    py::module_ ast = ast_module();
    auto copy = [](py::handle tree) { return copied(tree); };
    if (suspends(type)) return copy(self.attr("base_exception"));
    py::object lambda;
    if (tk::truthy(py::getattr(self, "in_class", py::bool_(false)))) {
        py::list parameters, defaults, args;
        parameters.append(ast.attr("arg")(py::arg("arg") = "__qz_ns__"));
        // The interpreter's own locals, globals and eval: the class body or the module may
        // bind those names.
        defaults.append(ast.attr("Call")(injected_node("locals"), py::list(), py::list()));
        args.append(ast.attr("Constant")(ast.attr("unparse")(type)));
        args.append(ast.attr("Call")(injected_node("globals"), py::list(), py::list()));
        args.append(load_name("__qz_ns__"));
        py::object body = ast.attr("Call")(injected_node("eval"), args, py::list());
        lambda = ast.attr("Lambda")(no_arguments(parameters, defaults), body);
    } else {
        lambda = ast.attr("Lambda")(no_arguments(), copy(type));
    }
    set_lines(lambda, line);
    return lambda;
}

// The scope a try sits in, for handler_entry: a class body's own statements, or not.
py::object wrapper_enter_scope(py::object self, py::object node, bool in_class) {
    py::object before = py::getattr(self, "in_class", py::bool_(false));
    self.attr("in_class") = py::bool_(in_class);
    py::object result;
    try {
        result = self.attr("generic_visit")(node);
    } catch (...) {
        self.attr("in_class") = before;
        throw;
    }
    self.attr("in_class") = before;
    return result;
}

py::object wrapper_visit_class(py::object self, py::object node) { return wrapper_enter_scope(self, node, true); }
py::object wrapper_visit_function(py::object self, py::object node) { return wrapper_enter_scope(self, node, false); }

py::object wrapper_visit_try(py::object self, py::object node) {
    py::module_ ast = ast_module();
    auto copy = [](py::handle tree) { return copied(tree); };
    py::list types;
    for (py::handle handler : node.attr("handlers")) {
        py::object type = handler.attr("type");
        if (type.is_none())
            types.append(copy(self.attr("base_exception")));
        else
            types.append(handler_entry(self, type, node.attr("lineno")));
    }
    py::object call = ast.attr("Call")(py::arg("func") = copy(self.attr("tracking_function")), py::arg("args") = types,
                                       py::arg("keywords") = py::list());
    py::object item = ast.attr("withitem")(py::arg("context_expr") = call);
    set_lines(item.attr("context_expr"), node.attr("lineno"));
    ast.attr("fix_missing_locations")(item.attr("context_expr"));  // the columns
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
    // Every node made here has its position: the with statement its body's, the call and what
    // it holds the try's line.
    return self.attr("generic_visit")(node);
}

// The two transformer classes, made when first asked for: they derive from the fast node
// transformer, whose module loads the ast module, and the import road of a module whose text
// needs no tree (or whose code comes from the cache) never uses them.
py::object make_transformer(py::str name) {
    tk::nodes::init_node_fields();
    py::module_ m = tk::module("tessaly.fast.transformers");
    py::object transformer = tk::module("tessaly.fast.utils.ast_utils").attr("FastNodeTransformer");
    std::string which = name;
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
    handled.def("visit_ClassDef", &wrapper_visit_class, py::arg("node"));
    handled.def("visit_FunctionDef", &wrapper_visit_function, py::arg("node"));
    handled.def("visit_AsyncFunctionDef", &wrapper_visit_function, py::arg("node"));
    handled.def("visit_Lambda", &wrapper_visit_function, py::arg("node"));
    // A try is a statement, and a lambda holds none: the walk goes through statement lists only.
    handled.def("generic_visit", &statements_generic_visit, py::arg("node"));
    return handled.finish(false);
}

}  // namespace

TESSALY_MODULE(transformers) {
    py::list all;
    for (const char* name : {"InstanceTrackingInjector", "HandledExceptionWrapper"}) {
        tk::lazy_module_value(m, name, py::cpp_function(&make_transformer, py::arg("name") = py::str(name)));
        all.append(name);
    }

    m.attr("track_instance") = fast::transformers::recorder();
    m.def("settle_code", [](py::object code) {
        tk::injected_code::settle(code.ptr(), tk::injected_code::kUnlocate);
        return code;
    }, py::arg("code"),
          "The step after compiling a transformed tree, in place: the written statements' code units get "
          "no location.");
    m.def("compile_transformed_text", &fast::transformers::compile_transformed_text, py::arg("text"), py::arg("filename"),
          "The text's code as the tracking transformer and the compiler would make it, "
          "compiled from the text; None where the text holds what this road does not follow.");
    m.attr("__all__") = all;
}
