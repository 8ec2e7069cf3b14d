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
