// The base of the runtime symbol model: the action protocol (ReloadAction, SymbolActionBase,
// SymbolError, ExecResult), the runtime symbol (Symbol), the object symbol with its default
// actions (ObjectSymbol.Update, .Delete, .DeepUpdate) and the container symbol with its own
// (ContainerSymbol.Update, .Exec, .Add).
//
// Every class here is a real data class made in C++, so that the kinds of the module-level and
// class-level symbols derive from them (in C++ or Python) as from any data class. A kind
// replaces an action by defining a nested class of the same name; the makers look the action
// classes up through the symbol (`self.Update`, `parent.Add`), never by a fixed class.
//
// State of the instances lives in their __dict__ (data-class fields), so the cycles between
// symbols, their parents and the actions are visible to the collector.
#include "vexil/symbols/symbol_base.h"
#include "vexil/symbols/symbols.h"

#include "common/calls.h"
#include "common/py.h"
#include "common/module_macros.h"
#include "common/paths.h"
#include "common/toolkit.h"
#include "vexil/symbols/deep_update.h"
#include "vexil/report_sanitizer.h"
#include "vexil/errors.h"
#include "vexil/core_access.h"
#include "vexil/utils/misc.h"
#include "vexil/source_analysis/source_analysis.h"
#include "vexil/public.h"

#include <string>
#include <unordered_set>
#include <vector>

namespace py = pybind11;
using tk::Field;

namespace vexil::symbols {

namespace {

// Module state: the classes this module makes, its logger and the interpreter classes used on
// hot paths. Filled once by the module body; kept for the life of the process.
struct State {
    BaseTypes types;
    py::handle module;   // this module
    py::handle logger;   // this module's Logger
    py::handle ast_stmt, ast_expr;
    bool ready = false;
};
State S;


py::object logger() { return py::reinterpret_borrow<py::object>(S.logger); }
py::object sanitizer() { return vexil::report_sanitizer::sanitizer(); }
py::object cls_of(py::handle obj) { return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr()))); }
py::object handle_obj(py::handle h) { return py::reinterpret_borrow<py::object>(h); }



py::object changes_class(const char* name) {
    return vexil::source_analysis::changes(name);
}

// "first" or "first-last".
std::string line_range(py::handle first, py::handle last) {
    std::string text = py::str(first);
    if (!py::reinterpret_borrow<py::object>(first).equal(last)) text += "-" + std::string(py::str(last));
    return text;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Shared helpers (symbol_base.h)

const BaseTypes& base_types() {
    if (!S.ready) tk::module("tessaly.vexil.symbols.symbol_base");
    return S.types;
}

py::dict copy_mapping(py::handle mapping) {
    if (PyDict_Check(mapping.ptr())) return py::reinterpret_steal<py::dict>(PyDict_Copy(mapping.ptr()));
    py::dict copy;
    PyObject* r = PyObject_CallMethod(copy.ptr(), "update", "O", mapping.ptr());
    if (!r) throw py::error_already_set();
    Py_DECREF(r);
    return copy;
}

void merge_in_place(py::handle live, py::handle source) {
    py::dict wanted = PyDict_Check(source.ptr()) ? py::reinterpret_borrow<py::dict>(source) : copy_mapping(source);
    // The names to remove are computed before anything changes.
    py::list removed;
    if (PyDict_Check(live.ptr())) {
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(live.ptr(), &pos, &key, &value)) {
            int has = PyDict_Contains(wanted.ptr(), key);
            if (has < 0) throw py::error_already_set();
            if (!has) removed.append(key);
        }
    } else {
        for (py::handle key : py::list(py::reinterpret_borrow<py::object>(live).attr("keys")())) {
            int has = PyDict_Contains(wanted.ptr(), key.ptr());
            if (has < 0) throw py::error_already_set();
            if (!has) removed.append(key);
        }
    }
    for (py::handle key : removed)
        if (PyObject_DelItem(live.ptr(), key.ptr()) < 0) {
            // Gone already (another thread removed it): the goal is met.
            if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
            PyErr_Clear();
        }
    if (PyDict_Check(live.ptr())) {
        if (PyDict_Update(live.ptr(), wanted.ptr()) < 0) throw py::error_already_set();
    } else {
        py::reinterpret_borrow<py::object>(live).attr("update")(wanted);
    }
}

py::object current_core() { return vexil::core_access::core_accessor().attr("core"); }

py::object public_class(const char* name) { return vexil::public_types::public_class(name); }

bool is_statement(py::handle node) { return tk::is_instance(node, S.ast_stmt); }
bool is_expression(py::handle node) { return tk::is_instance(node, S.ast_expr); }

py::object node_end_line(py::handle node) {
    return vexil::ast_utils::line_range_visitor(node);
}

namespace {

// ---------------------------------------------------------------------------------------------
// ReloadAction

void action_post_init(py::object self) {
    self.attr("start_line") = self.attr("get_start_line")();
    self.attr("end_line") = self.attr("get_end_line")();
}

void action_rollback(py::object) {}

void action_apply(py::object) { tk::raise_py(PyExc_NotImplementedError, ""); }

// An action whose apply (or the printing after it) fails has changed part of what it meant to
// change and is not recorded among the executed steps, so no later rollback reaches it: it puts
// back its own partial effects here before the error leaves. Every rollback of this model can
// run after a partial apply (namespace snapshots, recorded rewrites, rebinding a name).
void undo_partial(py::object self) {
    try {
        self.attr("rollback")();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        tk::HandledError handled(e.value());
        py::dict data;
        data["action"] = sanitizer().attr("sanitize_symbol")(self);
        logger().attr("warning")("Could not undo a partly applied action", data, py::arg("exc_info") = true);
    }
}

void action_execute(py::object self) {
    self.attr("before_apply")();
    try {
        self.attr("apply")();
        self.attr("after_apply")();
    } catch (py::error_already_set&) {
        // The error is held by the exception object; the undo cannot replace it.
        undo_partial(self);
        throw;
    }
}

void action_before_apply(py::object self) {
    py::object text = sanitizer().attr("sanitize_symbol")(self);
    logger().attr("info")(py::str("Executing action ") + py::str(text));
}

void action_after_apply(py::object self) { current_core().attr("print_action")(self); }

py::object action_str(py::object self) { return self.attr("describe")(); }

py::object action_get_start_line(py::object self) {
    return self.attr("symbol").attr("symbol").attr("typed_node").attr("start_line");
}
py::object action_get_end_line(py::object self) {
    return self.attr("symbol").attr("symbol").attr("typed_node").attr("end_line");
}

py::object action_describe(py::object self, py::object sanitize) {
    return cls_of(self).attr("describe_symbol")(self.attr("symbol"), self.attr("start_line"), self.attr("end_line"),
                                               sanitize);
}

py::object action_describe_symbol(py::object cls, py::object symbol, py::object first, py::object last,
                                  py::object sanitize) {
    std::string text = py::str(cls.attr("name"));
    text += " ";
    text += py::str(symbol.attr("describe_short")(sanitize));
    text += "(" + line_range(first, last) + ")";
    return py::str(text);
}

py::object action_describe_source_symbol(py::object cls, py::object source, py::object first, py::object last,
                                         py::object sanitize) {
    py::object name = source.attr("dotted_name");
    if (tk::truthy(sanitize)) name = sanitizer().attr("sanitize_dotted_name")(name);
    std::string text = py::str(cls.attr("name"));
    text += " " + std::string(py::str(source.attr("kind"))) + ": " + std::string(py::str(name));
    text += "(" + line_range(first, last) + ")";
    return py::str(text);
}

py::object action_build_public(py::object self, py::object kind) {
    return kind(py::arg("obj") = self.attr("symbol").attr("to_public")());
}

py::object action_to_public(py::object self) { return self.attr("build_public")(public_class("Action")); }

py::object action_order(py::object) { return py::int_(0); }

// ---------------------------------------------------------------------------------------------
// SymbolActionBase

// old_namespace is the action's name log (symbol_base.h): the names its apply wrote in the
// container, with what they held before. Only those are put back.
void base_action_before_apply(py::object self) {
    action_before_apply(self);
    self.attr("old_namespace") = py::dict();
}

void base_action_rollback(py::object self) { undo_names(self.attr("container"), self.attr("old_namespace")); }

// ---------------------------------------------------------------------------------------------
// Symbol

py::object symbol_describe(py::object self, py::object sanitize) {
    py::object name = self.attr("symbol").attr("fullname");
    if (tk::truthy(sanitize)) name = sanitizer().attr("sanitize_dotted_name")(name);
    return self.attr("format_label")(name);
}

py::object symbol_describe_short(py::object self, py::object sanitize) {
    py::object name = self.attr("symbol").attr("dotted_name");
    if (tk::truthy(sanitize)) name = sanitizer().attr("sanitize_dotted_name")(name);
    return self.attr("format_label")(name);
}

py::object symbol_format_label(py::object self, py::object text) {
    return py::str(self.attr("type_name")()) + py::str(": ") + py::str(text);
}

py::object symbol_type_name(py::object self) {
    py::str space(self.attr("namespace"));
    py::str kind(self.attr("public_type"));
    if (py::len(space)) return space + py::str(".") + kind;
    return std::move(kind);
}

py::object symbol_build_public(py::object self, py::object kind, py::kwargs extra) {
    py::dict kw;
    kw["py_obj"] = self.attr("py_obj");
    kw["module"] = self.attr("module").attr("to_public")();
    py::object source = self.attr("symbol");
    kw["name"] = source.attr("name");
    kw["fullname"] = py::str(source);
    kw["namespace"] = self.attr("namespace");
    for (auto item : extra) kw[item.first] = item.second;
    return kind(**kw);
}

py::object symbol_to_public(py::object self) { return self.attr("build_public")(public_class("Object")); }

py::object symbol_str(py::object self) { return self.attr("describe")(); }

// ---------------------------------------------------------------------------------------------
// ObjectSymbol

void object_post_init(py::object) {}

py::object object_create(py::object cls, py::object symbol, py::object py_obj, py::object parent, py::object key) {
    return cls(py::arg("module") = parent.attr("module"), py::arg("symbol") = symbol, py::arg("py_obj") = py_obj,
               py::arg("parent") = parent, py::arg("key") = key);
}

py::object object_priority(py::object) { return py::int_(1); }

py::object object_allowed_containers(py::object) {
    py::list kinds;
    kinds.append(S.types.ContainerSymbol);
    return std::move(kinds);
}

py::object object_make_actions(py::object self, py::object change) {
    if (tk::is_instance(change, changes_class("MoveChange"))) return self.attr("make_move")(change);
    if (tk::is_instance(change, changes_class("HardUpdateChange"))) return self.attr("make_hard_update")(change);
    if (tk::is_instance(change, changes_class("UpdateChange"))) return self.attr("make_update")(change);
    if (tk::is_instance(change, changes_class("DeleteChange"))) return self.attr("make_delete")(change);
    return py::list();
}

py::object object_make_update(py::object self, py::object change) {
    py::list actions;
    actions.append(self.attr("Update")(self, change.attr("new_symbol")));
    return std::move(actions);
}

py::object object_make_hard_update(py::object self, py::object change) {
    py::list actions;
    actions.append(self.attr("Delete")(self));
    py::object parent = self.attr("parent");
    py::list added;
    added.append(change.attr("new_symbol"));
    actions.append(parent.attr("Add")(py::arg("symbol") = parent, py::arg("old_symbol") = self.attr("symbol"),
                                      py::arg("new_symbol") = change.attr("new_symbol"),
                                      py::arg("ast_node") = change.attr("node"), py::arg("added") = added));
    return std::move(actions);
}

py::object object_make_delete(py::object self, py::object) {
    py::list actions;
    actions.append(self.attr("Delete")(py::arg("symbol") = self));
    return std::move(actions);
}

py::object object_make_move(py::object, py::object) { return py::list(); }

bool object_is_same_object(py::object self, py::object obj) { return obj.is(self.attr("py_obj")); }

py::object object_matches(py::object, py::object, py::object, py::object) {
    tk::raise_py(PyExc_NotImplementedError, "");
}

// ObjectSymbol.Update

py::object container_of(py::object symbol) {
    py::object parent = symbol.attr("parent");
    return parent.is_none() ? py::object(symbol.attr("module")) : parent;
}

void update_post_init(py::object self) {
    action_post_init(self);
    py::object symbol = self.attr("symbol");
    self.attr("parent") = symbol.attr("parent");
    self.attr("container") = container_of(symbol);
    // The name log of the statement's writes (filled by apply).
    self.attr("old_namespace") = py::dict();
}

// The new definition runs in the container itself: the names it binds change there, every other
// name keeps what the program gave it.
void update_apply(py::object self) {
    py::object new_symbol = self.attr("new_symbol");
    py::object node = new_symbol.attr("typed_node").attr("ast_node");
    self.attr("container").attr("run_stmt")(node, self.attr("old_namespace"), new_symbol.attr("module"));
}

void update_rollback(py::object self) { undo_names(self.attr("container"), self.attr("old_namespace")); }

py::object update_to_public(py::object self) { return self.attr("build_public")(public_class("Update")); }

py::object update_get_start_line(py::object self) {
    return self.attr("new_symbol").attr("typed_node").attr("start_line");
}
py::object update_get_end_line(py::object self) { return self.attr("new_symbol").attr("typed_node").attr("end_line"); }

// ObjectSymbol.Delete

void delete_post_init(py::object self) {
    action_post_init(self);
    self.attr("parent") = self.attr("symbol").attr("parent");
}

bool is_unbound(py::handle symbol) { return tk::truthy(py::getattr(symbol, "unbound", py::bool_(false))); }

void delete_apply(py::object self) {
    if (!is_unbound(self.attr("symbol"))) self.attr("parent").attr("delete_attr")(self.attr("symbol"));
}

void delete_rollback(py::object self) {
    action_rollback(self);
    if (!is_unbound(self.attr("symbol"))) self.attr("parent").attr("set_attr")(self.attr("symbol"));
}

py::object delete_describe(py::object self, py::object sanitize) {
    py::object symbol = self.attr("symbol");
    py::object node = symbol.attr("symbol").attr("typed_node");
    return cls_of(self).attr("describe_symbol")(symbol, node.attr("start_line"), node_end_line(node.attr("ast_node")),
                                               sanitize);
}

}  // namespace

namespace {

// A statement of a reload is rewritten as its module's loader asked the engine to rewrite the
// module's compiled tree (pytest's assertions in a test module): an updated test keeps the
// failure texts it had. The loader's transform takes a module: the statement is handed over in
// one of its own, and the rewriter changes it in place. The names the rewritten code reads (the
// rewriter's imports) are the module's since its load; a module whose load was not rewritten
// (its text asked pytest not to) has none of them, and neither is a reload. A top-level assert,
// which the rewriter replaces by several statements, keeps its plain form.
py::object loader_rewritten(py::handle container, py::object ast_node) {
    py::handle module_kind = tk::made_once([] { return py::object(tk::module("ast").attr("Module")); });
    py::handle assert_kind = tk::made_once([] { return py::object(tk::module("ast").attr("Assert")); });
    py::object registry = py::getattr(current_core(), "module_registry", py::none());
    if (registry.is_none() || !py::hasattr(registry, "get_module") || tk::is_instance(ast_node, assert_kind))
        return ast_node;
    py::object module = container.attr("module");
    py::object path = module.attr("path");
    py::object fast_module = registry.attr("get_module")(path);
    py::object transform = py::getattr(fast_module, "code_transform", py::none());
    if (transform.is_none()) return ast_node;
    py::object globals = module.attr("get_namespace")();
    if (!PyDict_Check(globals.ptr()) || !PyDict_GetItemString(globals.ptr(), "@pytest_ar")) return ast_node;
    py::list body;
    body.append(ast_node);
    transform(py::reinterpret_borrow<py::object>(module_kind)(body, py::list()), tk::path_text(path));
    return ast_node;
}

}  // namespace

// Runs a statement with the module's own dictionary as its globals and a statement scope of this
// container as its locals: the statement reads the container's names as the container's body
// does (a class's attributes before the module's globals), and the module's globals never hold
// a name that is not the module's own. With a name log the statement's bindings are made in the
// container itself (and logged); without one they stay in the scope. The result's namespace
// holds the names the statement bound. (symbol_base.h)
py::object run_in_scope(py::handle container, py::object ast_node, py::object source_module, bool register_code,
                        py::handle scope) {
    if (!is_statement(ast_node)) tk::raise_py(PyExc_AssertionError, "");
    ast_node = loader_rewritten(container, ast_node);
    ast_node = container.attr("inject_frames")(ast_node, source_module);
    py::object module = container.attr("module");
    py::object path = module.attr("path");
    py::object globals = module.attr("get_namespace")();
    py::object code;
    tk::within(vexil::errors::user_code_guard(path), [&]() -> py::object {
        code = vexil::ast_utils::exec_module_source(ast_node, path, globals, py::reinterpret_borrow<py::object>(scope),
                                                    tk::truthy(module.attr("future_annotations")));
        if (register_code) module.attr("code_lookup").attr("codes")(code, py::arg("namespace") = scope_names(scope));
        return py::none();
    });
    return handle_obj(S.types.ExecResult)(py::arg("code") = code, py::arg("namespace") = scope_names(scope));
}

namespace {


// ---------------------------------------------------------------------------------------------
// ContainerSymbol

void container_post_init(py::object self) { object_post_init(self); }

py::object container_allowed_child_kinds(py::object self) {
    return current_core().attr("index").attr("child_kinds")[cls_of(self)];
}

py::object container_find_child_kind(py::object self, py::object symbol, py::object py_obj) {
    // A copy: the registry may rebuild its lists while the walk runs.
    py::list kinds(self.attr("allowed_child_kinds"));
    for (py::handle kind : kinds) {
        py::object answer = kind.attr("matches")(py::arg("symbol") = symbol, py::arg("py_obj") = py_obj,
                                                 py::arg("container") = self);
        if (tk::truthy(answer)) return py::reinterpret_borrow<py::object>(kind);
    }
    return py::none();
}

py::object container_make_actions(py::object self, py::object change) {
    if (tk::is_instance(change, changes_class("ExecChange"))) return self.attr("make_exec")(change);
    if (tk::is_instance(change, changes_class("AddChange"))) return self.attr("make_add")(change);
    return object_make_actions(self, change);
}

py::object container_make_exec(py::object self, py::object change) {
    py::list actions;
    actions.append(self.attr("Exec")(self, py::arg("ast_node") = change.attr("node")));
    return std::move(actions);
}

py::object container_make_add(py::object self, py::object change) {
    py::list actions;
    actions.append(self.attr("Add")(py::arg("ast_node") = change.attr("node"), py::arg("symbol") = self,
                                    py::arg("old_symbol") = change.attr("symbol"),
                                    py::arg("added") = change.attr("added"),
                                    py::arg("new_symbol") = change.attr("new_symbol")));
    return std::move(actions);
}

py::object container_make_update(py::object, py::object) { return py::list(); }

// A function whose name the program deleted may still be alive, held elsewhere: the code index
// finds it by its definition's first line and name, and an update of the definition reaches it. Its symbol is marked `unbound`: no name of the container
// holds it, so a delete has nothing to remove.
py::object unbound_function(py::handle container, py::handle symbol) {
    py::object node = symbol.attr("typed_node").attr("ast_node");
    py::module_ ast = tk::module("ast");
    if (!py::isinstance(node, ast.attr("FunctionDef")) && !py::isinstance(node, ast.attr("AsyncFunctionDef"))) return py::none();
    py::object index = py::getattr(container.attr("module"), "code_lookup", py::none());
    if (index.is_none()) return py::none();
    return index.attr("function_for_definition")(symbol.attr("typed_node").attr("start_line"), node.attr("name"));
}

// Whether a class member is the function `fn`, or what decorators made of it: a static or class
// method, a property, a wrapper that keeps it as `__wrapped__` (an lru cache), a cached property
// or partial method (`func`), a few of those in turn.
bool member_made_of(PyObject* value, PyObject* fn, int depth = 3) {
    if (value == fn) return true;
    if (depth == 0) return false;
    for (const char* name : {"__func__", "fget", "fset", "fdel", "__wrapped__", "func"}) {
        py::object inner = py::reinterpret_steal<py::object>(PyObject_GetAttrString(value, name));
        if (!inner) PyErr_Clear();
        else if (inner.ptr() != value && member_made_of(inner.ptr(), fn, depth - 1)) return true;
    }
    return false;
}

// A class whose name the program deleted or bound to something else (`KK = K; K = None`) may
// still be alive, held elsewhere. The engine knows it through the functions its body made, which
// the code index keeps by their first lines: the class of the definition's module and qualified
// name whose own dictionary holds one of them is the live class (several such: none, which one
// the definition made cannot be told). None where no function of its body lives on, and for a
// decorated class: what its name holds is the decorator's, whose statement runs again.
py::object unbound_class(py::handle container, py::handle symbol) {
    py::object node = symbol.attr("typed_node").attr("ast_node");
    py::module_ ast = tk::module("ast");
    if (!py::isinstance(node, ast.attr("ClassDef")) || py::len(node.attr("decorator_list")) != 0) return py::none();
    py::object module = container.attr("module");
    py::object index = py::getattr(module, "code_lookup", py::none());
    if (index.is_none()) return py::none();
    std::vector<py::object> made;
    for (py::handle stmt : node.attr("body")) {
        if (!py::isinstance(stmt, ast.attr("FunctionDef")) && !py::isinstance(stmt, ast.attr("AsyncFunctionDef"))) continue;
        py::list decorators = stmt.attr("decorator_list");
        py::object line = py::len(decorators) ? py::object(decorators[0].attr("lineno")) : stmt.attr("lineno");
        py::object fn = index.attr("function_for_definition")(line, stmt.attr("name"));
        if (!fn.is_none()) made.push_back(fn);
    }
    if (made.empty()) return py::none();
    py::object owner = container.attr("py_obj");
    py::str qualname = PyType_Check(owner.ptr()) ? py::str(owner.attr("__qualname__")) + py::str(".") + py::str(node.attr("name"))
                                                 : py::str(node.attr("name"));
    py::object module_name = module.attr("py_obj").attr("__name__");
    // The classes of the process, from type.__subclasses__ (those of another module or name are
    // passed over at once).
    py::object subclasses = tk::builtin("type").attr("__subclasses__");
    std::vector<py::object> stack{tk::builtin("object")};
    std::unordered_set<PyObject*> seen;
    py::object found;
    while (!stack.empty()) {
        py::object cls = std::move(stack.back());
        stack.pop_back();
        if (!seen.insert(cls.ptr()).second) continue;
        for (py::handle sub : subclasses(cls)) stack.push_back(py::reinterpret_borrow<py::object>(sub));
        PyObject* dict = reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dict;
        if (!dict || !py::getattr(cls, "__qualname__", py::none()).equal(qualname) ||
            !py::getattr(cls, "__module__", py::none()).equal(module_name))
            continue;
        bool holds = false;
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (!holds && PyDict_Next(dict, &pos, &key, &value))
            for (const py::object& fn : made) holds = holds || member_made_of(value, fn.ptr());
        if (!holds) continue;
        if (found) return py::none();
        found = cls;
    }
    return found ? found : py::object(py::none());
}

py::object container_get_child(py::object self, py::object symbol) {
    py::object pair;
    bool unbound = false;
    try {
        pair = self.attr("get_live_object")(symbol);
    } catch (py::error_already_set& e) {
        if (!e.matches(S.types.SymbolError)) throw;
        py::object fn = unbound_function(self, symbol);
        if (fn.is_none()) fn = unbound_class(self, symbol);
        if (fn.is_none()) return py::none();
        pair = py::make_tuple(symbol.attr("key").attr("normalised"), fn);
        unbound = true;
    }
    py::object key = pair[py::int_(0)], live = pair[py::int_(1)];
    if (!unbound && !PyType_Check(live.ptr())) {
        // The name holds no class now: the class its definition made may live on elsewhere.
        py::object cls = unbound_class(self, symbol);
        if (!cls.is_none()) {
            live = cls;
            unbound = true;
        }
    }
    py::object kind = self.attr("find_child_kind")(symbol, live);
    if (!tk::truthy(kind)) return py::none();
    py::object guard = vexil::errors::defensive_guard();
    py::object made = tk::within(guard, [&]() -> py::object {
        return kind.attr("create")(py::arg("py_obj") = live, py::arg("symbol") = symbol, py::arg("parent") = self,
                                   py::arg("key") = key);
    });
    if (unbound && !made.is_none()) made.attr("unbound") = py::bool_(true);
    return made;
}

py::object container_get_live_object(py::object self, py::object symbol) {
    py::object key = symbol.attr("key").attr("normalised");
    py::object namespace_ = self.attr("get_namespace")();
    if (!namespace_.contains(key)) {
        py::dict kw;
        kw["parent"] = self;
        PyObject* error = PyObject_Call(S.types.SymbolError.ptr(), py::make_tuple(key).ptr(), kw.ptr());
        if (!error) throw py::error_already_set();
        tk::raise_instance(py::reinterpret_steal<py::object>(error));
    }
    return py::make_tuple(key, self.attr("get_namespace")()[key]);
}

py::object container_get_namespace(py::object self) {
    PyObject* d = PyObject_GenericGetDict(self.attr("py_obj").ptr(), nullptr);
    if (!d) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(d);
}

void container_merge_namespace(py::object self, py::object namespace_) {
    merge_in_place(self.attr("get_namespace")(), namespace_);
}

py::str attribute_name(py::object child) { return py::str(child.attr("symbol").attr("key").attr("value")); }

void container_set_attr(py::object self, py::object child) {
    py::setattr(self.attr("py_obj"), attribute_name(child), child.attr("py_obj"));
}

void container_delete_attr(py::object self, py::object child) {
    py::str name = attribute_name(child);
    if (PyObject_DelAttr(self.attr("py_obj").ptr(), name.ptr()) == 0) return;
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    py::error_already_set e;
    tk::attach_traceback(e);
    tk::HandledError handled(e.value());
    py::object sanitize = sanitizer().attr("sanitize_dotted_name");
    py::dict data;
    data["fullname"] = sanitize(self.attr("symbol").attr("fullname"));
    data["obj"] = sanitize(child.attr("symbol").attr("fullname"));
    logger().attr("warning")("Could not delete attr", data, py::arg("exc_info") = true);
}

py::object container_priority(py::object) { return py::int_(50); }

py::object container_to_public(py::object self) { return self.attr("build_public")(public_class("Container")); }

// A statement of a reload is instrumented as the loader instruments a module: only while frame
// contexts are on (the frame guard then publishes what the written code calls), its try
// statements registered as the loader's transformer registers them, then the injector's templates.
py::object container_inject_frames(py::object self, py::object ast_node, py::object source_module) {
    py::object contexts = py::getattr(current_core(), "frame_contexts", py::none());
    if (contexts.is_none() || !tk::truthy(contexts)) return ast_node;
    py::object model = tk::truthy(source_module) ? source_module : py::object(self.attr("module").attr("symbol"));
    // Frame contexts need the frame injector; a build without it runs the new code as it is.
    py::object injectors = tk::optional_module("tessaly.fast.frame_injector");
    if (injectors.is_none()) return ast_node;
    py::object handled = tk::module("tessaly.fast.transformers").attr("HandledExceptionWrapper")();
    handled.attr("visit")(ast_node);
    py::object injector = injectors.attr("FrameInjector")(model);
    injector.attr("inject")(ast_node);
    return ast_node;
}

py::object container_eval_expr(py::object self, py::object ast_node, py::object source_module) {
    if (!is_expression(ast_node)) tk::raise_py(PyExc_AssertionError, "");
    ast_node = self.attr("inject_frames")(ast_node, source_module);
    py::object module = self.attr("module");
    py::object path = module.attr("path");
    py::object globals = module.attr("get_namespace")();
    py::dict locals = copy_mapping(self.attr("get_namespace")());
    return tk::within(vexil::errors::user_code_guard(path), [&]() -> py::object {
        return vexil::ast_utils::eval_node(ast_node, path, globals, locals);
    });
}

py::object container_exec_stmt(py::object self, py::object ast_node, py::object source_module, bool register_code) {
    return run_in_scope(self, ast_node, source_module, register_code, statement_scope(self, py::handle()));
}

py::object container_run_stmt(py::object self, py::object ast_node, py::object log, py::object source_module,
                              bool register_code) {
    return run_in_scope(self, ast_node, source_module, register_code, statement_scope(self, log));
}


// ContainerSymbol.Exec

void exec_post_init(py::object self) {
    action_post_init(self);
    self.attr("old_namespace") = py::dict();  // the name log of the statement's writes
}

void exec_apply(py::object self) {
    self.attr("symbol").attr("run_stmt")(self.attr("ast_node"), self.attr("old_namespace"));
}

py::object node_start(py::object self) { return self.attr("ast_node").attr("lineno"); }
py::object node_end(py::object self) { return node_end_line(self.attr("ast_node")); }

void exec_rollback(py::object self) { undo_names(self.attr("symbol"), self.attr("old_namespace")); }

py::object exec_describe(py::object self, py::object sanitize) {
    py::object node = self.attr("ast_node");
    return cls_of(self).attr("describe_symbol")(self.attr("symbol"), node.attr("lineno"), node_end_line(node),
                                               sanitize);
}

// ContainerSymbol.Add

void add_post_init(py::object self) {
    action_post_init(self);
    self.attr("container") = self.attr("symbol");
}

// The statement runs in the container itself (run_stmt records the new code in the module's code
// index, register on).
void add_apply(py::object self) {
    self.attr("container").attr("run_stmt")(self.attr("ast_node"), self.attr("old_namespace"),
                                            self.attr("new_symbol").attr("module"));
}

py::object add_describe(py::object self, py::object sanitize) {
    py::object cls = cls_of(self);
    std::string text;
    bool first = true;
    for (py::handle source : self.attr("added")) {
        py::object node = source.attr("typed_node").attr("ast_node");
        py::object line = cls.attr("describe_source_symbol")(source, node.attr("lineno"), node_end_line(node), sanitize);
        if (!first) text += "\n";
        text += py::str(line);
        first = false;
    }
    return py::str(text);
}

// ---------------------------------------------------------------------------------------------
// Building the classes

py::object abc() { return tk::module("abc").attr("ABC"); }

tk::RecordOptions action_options() {
    tk::RecordOptions o;
    o.repr = false;  // the text form is the description
    return o;
}

tk::RecordOptions symbol_options() {
    tk::RecordOptions o;
    o.repr = false;
    o.eq = false;  // symbols compare and hash by identity
    return o;
}

Field no_init(const char* name) { return Field::required(name).no_init(); }

// Fields of ReloadAction that subclasses inherit.
void action_methods(tk::RecordBuilder& b) {
    b.post_init(&action_post_init);
    b.def("rollback", &action_rollback);
    b.def("apply", &action_apply);
    b.def("execute", &action_execute);
    b.def("before_apply", &action_before_apply);
    b.def("after_apply", &action_after_apply);
    b.def("__str__", &action_str);
    b.def("get_start_line", &action_get_start_line);
    b.def("get_end_line", &action_get_end_line);
    b.def("describe", &action_describe, py::arg("sanitize") = false);
    b.def_classmethod("describe_symbol", &action_describe_symbol, py::arg("cls"), py::arg("symbol"),
                      py::arg("start_line"), py::arg("end_line"), py::arg("sanitize") = false);
    b.def_classmethod("describe_source_symbol", &action_describe_source_symbol, py::arg("cls"), py::arg("symbol"),
                      py::arg("start_line"), py::arg("end_line"), py::arg("sanitize") = false);
    b.def("build_public", &action_build_public, py::arg("kind"));
    b.def("to_public", &action_to_public);
    b.def("order", &action_order);
}

py::object make_reload_action(py::module_& m) {
    tk::RecordBuilder b(m, "ReloadAction", py::make_tuple(abc()));
    b.options(action_options());
    b.doc("A change to the running program: applied through execute, undone through rollback.");
    b.field(Field::required("symbol"));
    b.field(no_init("start_line"));
    b.field(no_init("end_line"));
    b.field(Field::with_default("blink", py::bool_(true)).no_init());
    b.attr("name", py::str("Action"));
    action_methods(b);
    return b.finish();
}

py::object make_symbol_action_base(py::module_& m, py::object reload_action) {
    tk::RecordBuilder b(m, "SymbolActionBase", py::make_tuple(reload_action));
    b.options(action_options());
    b.doc("An action that logs the names it writes in a container and puts back only those on rollback.");
    b.field(no_init("parent"));
    b.field(no_init("old_namespace"));
    b.field(Field::with_default("container", handle_obj(S.types.not_set)).no_init());
    b.attr("name", py::str("Update"));
    b.post_init(&action_post_init);
    b.def("before_apply", &base_action_before_apply);
    b.def("rollback", &base_action_rollback);
    return b.finish();
}

py::object make_symbol_error(py::module_& m) {
    tk::ClassBuilder b(m, "SymbolError", py::make_tuple(py::handle(PyExc_Exception)));
    b.doc("A name is missing from a container's namespace; the message is the name.");
    b.def("__init__", [](py::object self, py::object key, py::object parent) {
        PyObject* r = PyObject_CallMethod(PyExc_Exception, "__init__", "OO", self.ptr(), key.ptr());
        if (!r) throw py::error_already_set();
        Py_DECREF(r);
        self.attr("key") = key;
        self.attr("parent") = parent;
    }, py::arg("key"), py::arg("parent") = py::none());
    return b.finish();
}

py::object make_exec_result(py::module_& m) {
    tk::RecordBuilder b(m, "ExecResult");
    b.doc("The code that a statement ran and the namespace it left.");
    b.field(Field::required("code"));
    b.field(Field::required("namespace"));
    return b.finish();
}

py::object make_symbol(py::module_& m) {
    tk::RecordBuilder b(m, "Symbol", py::make_tuple(abc()));
    b.options(symbol_options());
    b.doc("A live object of the user's program tied to the source symbol that defines it.");
    b.field(Field::required("module"));
    b.field(Field::required("py_obj"));
    b.field(Field::required("symbol"));
    b.attr("namespace", py::str(""));
    b.attr("public_type", py::str("BaseObject"));
    b.def("describe", &symbol_describe, py::arg("sanitize") = false);
    b.def("describe_short", &symbol_describe_short, py::arg("sanitize") = false);
    b.def("format_label", &symbol_format_label, py::arg("text"));
    b.def("type_name", &symbol_type_name);
    b.def("build_public", &symbol_build_public, py::arg("kind"));
    b.def("to_public", &symbol_to_public);
    b.def("__str__", &symbol_str);
    return b.finish();
}

py::object make_object_update(py::module_& m) {
    tk::RecordBuilder b(m, "Update", py::make_tuple(S.types.ReloadAction));
    b.qualname("ObjectSymbol.Update");
    b.options(action_options());
    b.doc("Runs the new definition in the container, which changes the names it binds and no other.");
    b.field(Field::required("new_symbol"));
    b.field(no_init("parent"));
    b.field(no_init("old_namespace"));
    b.field(no_init("container"));
    b.attr("name", py::str("Update"));
    b.post_init(&update_post_init);
    b.def("apply", &update_apply);
    b.def("rollback", &update_rollback);
    b.def("to_public", &update_to_public);
    b.def("get_start_line", &update_get_start_line);
    b.def("get_end_line", &update_get_end_line);
    return b.finish(false);  // bound on its symbol class
}

py::object make_object_delete(py::module_& m) {
    tk::RecordBuilder b(m, "Delete", py::make_tuple(S.types.ReloadAction));
    b.qualname("ObjectSymbol.Delete");
    b.options(action_options());
    b.doc("Removes the object's name from its container.");
    b.field(no_init("parent"));
    b.attr("name", py::str("Delete"));
    b.post_init(&delete_post_init);
    b.def("apply", &delete_apply);
    b.def("rollback", &delete_rollback);
    b.def("describe", &delete_describe, py::arg("sanitize") = false);
    return b.finish(false);  // bound on its symbol class
}

py::object make_object_symbol(py::module_& m) {
    tk::RecordBuilder b(m, "ObjectSymbol", py::make_tuple(S.types.Symbol, abc()));
    b.options(symbol_options());
    b.doc("The runtime symbol of one live object that a container holds under a key; base of every kind.");
    b.field(Field::required("parent"));
    b.field(Field::required("key"));
    b.attr("public_type", py::str("Object"));
    b.attr("Update", handle_obj(S.types.ObjectUpdate));
    b.attr("Delete", handle_obj(S.types.ObjectDelete));
    b.attr("DeepUpdate", handle_obj(S.types.DeepUpdate));
    b.post_init(&object_post_init);
    b.def_classmethod("create", &object_create, py::arg("cls"), py::arg("symbol"), py::arg("py_obj"),
                      py::arg("parent"), py::arg("key"));
    b.def_classmethod("priority", &object_priority, py::arg("cls"));
    b.def_classmethod("allowed_containers", &object_allowed_containers, py::arg("cls"));
    b.def("make_actions", &object_make_actions, py::arg("change"));
    b.def("make_update", &object_make_update, py::arg("change"));
    b.def("make_hard_update", &object_make_hard_update, py::arg("change"));
    b.def("make_delete", &object_make_delete, py::arg("change"));
    b.def("make_move", &object_make_move, py::arg("change"));
    b.def("is_same_object", &object_is_same_object, py::arg("obj"));
    b.def_classmethod("matches", &object_matches, py::arg("cls"), py::arg("symbol"), py::arg("py_obj"),
                      py::arg("container"));
    return b.finish();
}

py::object make_container_update(py::module_& m) {
    tk::RecordBuilder b(m, "Update", py::make_tuple(S.types.ObjectUpdate));
    b.qualname("ContainerSymbol.Update");
    b.options(action_options());
    b.doc("The update action of the container kinds: the object update unchanged.");
    return b.finish(false);  // bound on its symbol class
}

py::object make_container_exec(py::module_& m) {
    tk::RecordBuilder b(m, "Exec", py::make_tuple(S.types.ReloadAction));
    b.qualname("ContainerSymbol.Exec");
    b.options(action_options());
    b.doc("Runs one new or changed statement of the container's body in the container.");
    b.field(Field::required("ast_node"));
    b.field(no_init("old_namespace"));
    b.attr("name", py::str("Exec"));
    b.post_init(&exec_post_init);
    b.def("apply", &exec_apply);
    b.def("get_start_line", &node_start);
    b.def("get_end_line", &node_end);
    b.def("rollback", &exec_rollback);
    b.def("describe", &exec_describe, py::arg("sanitize") = false);
    return b.finish(false);  // bound on its symbol class
}

py::object make_container_add(py::module_& m) {
    tk::RecordBuilder b(m, "Add", py::make_tuple(S.types.SymbolActionBase));
    b.qualname("ContainerSymbol.Add");
    b.options(action_options());
    b.doc("Runs the statement that makes new definitions in the container.");
    b.field(Field::required("old_symbol"));
    b.field(Field::required("new_symbol"));
    b.field(Field::required("ast_node"));
    b.field(Field::required("added"));
    b.attr("name", py::str("Add"));
    b.post_init(&add_post_init);
    b.def("apply", &add_apply);
    b.def("describe", &add_describe, py::arg("sanitize") = false);
    b.def("to_public", &update_to_public);
    b.def("get_start_line", &node_start);
    b.def("get_end_line", &node_end);
    return b.finish(false);  // bound on its symbol class
}

py::object make_container_symbol(py::module_& m) {
    tk::RecordBuilder b(m, "ContainerSymbol", py::make_tuple(S.types.ObjectSymbol, abc()));
    b.options(symbol_options());
    b.doc("The runtime symbol of a live object whose named members are runtime symbols themselves.");
    b.attr("public_type", py::str("Container"));
    b.attr("Update", handle_obj(S.types.ContainerUpdate));
    b.attr("Exec", handle_obj(S.types.ContainerExec));
    b.attr("Add", handle_obj(S.types.ContainerAdd));
    b.post_init(&container_post_init);
    b.def("find_child_kind", &container_find_child_kind, py::arg("symbol"), py::arg("py_obj"));
    b.def("make_actions", &container_make_actions, py::arg("change"));
    b.def("make_exec", &container_make_exec, py::arg("change"));
    b.def("make_add", &container_make_add, py::arg("change"));
    b.def("make_update", &container_make_update, py::arg("change"));
    b.def("get_child", &container_get_child, py::arg("symbol"));
    b.def("get_live_object", &container_get_live_object, py::arg("symbol"));
    b.def("get_namespace", &container_get_namespace);
    b.def("merge_namespace", &container_merge_namespace, py::arg("namespace"));
    b.def("set_attr", &container_set_attr, py::arg("symbol"));
    b.def("delete_attr", &container_delete_attr, py::arg("symbol"));
    b.def_classmethod("priority", &container_priority, py::arg("cls"));
    b.def("to_public", &container_to_public);
    b.def_property("allowed_child_kinds", &container_allowed_child_kinds);
    b.def("inject_frames", &container_inject_frames, py::arg("ast_node"), py::arg("source_module"));
    b.def("eval_expr", &container_eval_expr, py::arg("ast_node"), py::arg("source_module") = py::none());
    b.def("exec_stmt", &container_exec_stmt, py::arg("ast_node"), py::arg("source_module") = py::none(),
          py::arg("register") = true);
    b.def("run_stmt", &container_run_stmt, py::arg("ast_node"), py::arg("log"), py::arg("source_module") = py::none(),
          py::arg("register") = true);
    return b.finish();
}

}  // namespace
}  // namespace vexil::symbols

// symbols.h: for the layers above.
py::object vexil::symbols::symbol_class() {
    return tk::module("tessaly.vexil.symbols.symbol_base").attr(tk::name("Symbol"));
}

TESSALY_MODULE(symbols_symbol_base) {
    using namespace vexil::symbols;
    S.module = m.ptr();
    S.logger = tk::keep(m.attr("logger"));
    py::module_ ast = tk::module("ast");
    S.ast_stmt = tk::keep(ast.attr("stmt"));
    S.ast_expr = tk::keep(ast.attr("expr"));
    S.types.not_set = tk::keep(py::reinterpret_borrow<py::object>(Py_NotImplemented));

    // The keyword options with which the model declares its records: actions generate no text
    // form; symbols generate neither text form nor equality (they compare by identity).
    py::dict action_preset, symbol_preset;
    action_preset["repr"] = false;
    symbol_preset["repr"] = false;
    symbol_preset["eq"] = false;
    m.attr("symbol_dataclass") = action_preset;
    m.attr("symbol_dataclass_noeq") = symbol_preset;

    make_statement_scope(m);
    BaseTypes& t = S.types;
    t.ReloadAction = tk::keep(make_reload_action(m));
    t.SymbolActionBase = tk::keep(make_symbol_action_base(m, handle_obj(t.ReloadAction)));
    t.SymbolError = tk::keep(make_symbol_error(m));
    t.ExecResult = tk::keep(make_exec_result(m));
    t.Symbol = tk::keep(make_symbol(m));
    t.ObjectUpdate = tk::keep(make_object_update(m));
    t.ObjectDelete = tk::keep(make_object_delete(m));
    t.DeepUpdate = tk::keep(make_deep_update(m, handle_obj(t.ReloadAction), S.logger));
    t.ReferenceRewrite = tk::keep(t.DeepUpdate.attr("ReferenceRewrite"));
    t.ObjectSymbol = tk::keep(make_object_symbol(m));
    t.ContainerUpdate = tk::keep(make_container_update(m));
    t.ContainerExec = tk::keep(make_container_exec(m));
    t.ContainerAdd = tk::keep(make_container_add(m));
    t.ContainerSymbol = tk::keep(make_container_symbol(m));
    S.ready = true;

    py::list all;
    for (const char* name : {"ReloadAction", "ObjectSymbol", "ContainerSymbol", "symbol_dataclass_noeq",
                             "symbol_dataclass"})
        all.append(name);
    m.attr("__all__") = all;
}
