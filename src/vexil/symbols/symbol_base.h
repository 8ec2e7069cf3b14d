// What the modules of the symbols package share in C++: the classes of symbol_base and the
// namespace operations that every action uses. The classes are Python objects made by the body
// of symbol_base; `base_types()` imports that module first when its body has not run yet.
#pragma once

#include <pybind11/pybind11.h>

namespace vexil::symbols {
namespace py = pybind11;

// Classes made by symbol_base; kept for the life of the process (the module never goes away).
struct BaseTypes {
    py::handle ReloadAction, SymbolActionBase, SymbolError, ExecResult, Symbol, ObjectSymbol, ContainerSymbol;
    py::handle ObjectUpdate, ObjectDelete, DeepUpdate, ReferenceRewrite;
    py::handle ContainerUpdate, ContainerExec, ContainerAdd;
    py::handle not_set;  // the marker of a field that a subclass sets later (NotImplemented)
};
const BaseTypes& base_types();

// A new plain dict with the entries of `mapping` (a shallow copy, whatever the mapping's type).
py::dict copy_mapping(py::handle mapping);

// Makes the live namespace equal to `source`, in place: the names that `source` lacks are
// removed, then every entry of `source` is written. The namespace object stays the same object
// and is never empty in between, so functions whose globals it is, and other threads, see
// either the old or the new binding of each name.
void merge_in_place(py::handle live, py::handle source);

// Statements that a reload runs inside a live container (symbol_base_scope.cpp).
//
// A name log records the names one action wrote in a container: name -> [what the name held
// before the first write, what it holds after the last], either side missing_value() when the
// name was absent. Undoing it puts back each name whose value is still the one the action left;
// a name the program rebound since keeps the program's value.
py::handle missing_value();
// The locals in which a statement runs in `container` (a module, a class, a dictionary's
// symbol): it reads the container's live namespace. With a name log, every name the statement
// binds or deletes is changed in the live container at once and entered in the log; with none,
// the statement's bindings stay in the scope and the live namespace is not touched.
py::object statement_scope(py::handle container, py::handle log);
// The names the scope's statement bound, with their values.
py::dict scope_names(py::handle scope);
// Binds one name of the container (value null: removes it), entered in the log.
void write_name(py::handle container, py::handle log, py::handle key, py::handle value);
void undo_names(py::handle container, py::handle log);
// Runs a statement of the user's source in `container` with `scope` (one of the container's
// statement scopes, which the caller may have given names of its own first) as its locals and
// the module's dictionary as its globals, inside the user-code guard; the result's namespace
// holds the names the statement bound.
py::object run_in_scope(py::handle container, py::object ast_node, py::object source_module, bool register_code,
                        py::handle scope);
// Makes the scope class (the body of symbol_base).
void make_statement_scope(py::module_& m);

// The running Core (core_accessor.core; "Core not ready" when none is installed).
py::object current_core();

// A class of the public hook types handed to the user's hooks (Object, Module, Action, ...).
py::object public_class(const char* name);

// The statement and expression base classes of the interpreter's syntax trees.
bool is_statement(py::handle node);
bool is_expression(py::handle node);

// The last line a syntax node spans (the node's end line, else the largest in its subtree).
py::object node_end_line(py::handle node);

}  // namespace vexil::symbols
