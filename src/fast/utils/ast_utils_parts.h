// The parts of tessaly.fast.utils.ast_utils and what they share. ast_utils.cpp is the module
// body; the parts are:
//   ast_utils_walks.cpp       the walks of FastNodeVisitor, FastNodeTransformer, LineNumberSetter
//   ast_utils_types.cpp       the Python-visible types and their method tables
//   ast_utils_field_iter.cpp  the lazy (name, value) iterator over a node's fields
//   ast_utils_compare.cpp     structural comparison (ast_equal) and the tuple form (ast_to_dict)
// Node fields are read through common/node_fields.h, whose per-class cache the walks share.
//
// Everything here follows the C API: a function returns null or -1 with a Python error set.
#pragma once

#include <pybind11/pybind11.h>

#include "common/node_fields.h"

namespace ast_utils {
namespace py = pybind11;

using tk::nodes::expected;
using tk::nodes::is_node;

// Attribute names, interned; immortal (made once by init_names).
struct Names {
    PyObject* generic_visit;
    PyObject* lineno;
    PyObject* end_lineno;
    PyObject* col_offset;
    PyObject* end_col_offset;
    PyObject* ctx;
    PyObject* parent;
    PyObject* node;
    PyObject* tuple;
    PyObject* frozenset;
};
inline Names N;
void init_names();

// The __name__ of a class: a new reference.
PyObject* type_name(PyTypeObject* t);

// ---- walks (ast_utils_walks.cpp)

// visit(node): dispatches to visit_<class name>, or to generic_visit.
PyObject* do_visit(PyObject* self, PyObject* node);
PyObject* visitor_generic(PyObject* self, PyObject* node);
PyObject* visitor_default(PyObject* self, PyObject* node);
PyObject* transformer_generic(PyObject* self, PyObject* node);
PyObject* transformer_default(PyObject* self, PyObject* node);
PyObject* setter_generic(PyObject* self, PyObject* node);
int set_node_lines(PyObject* node, PyObject* line);

// ---- types (ast_utils_types.cpp)

// The instance layout of LineNumberSetter.
struct SetterObject {
    PyObject_HEAD
    PyObject* line;  // owned
};

// The C functions behind the Python-visible methods; the walks compare method descriptors
// against them to call the defaults directly.
PyObject* m_visit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* m_visitor_generic(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* m_visitor_default(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* m_transformer_generic(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* m_transformer_default(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* m_setter_generic(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

int check_line(PyObject* line);

// The three walker types, made for the module `m` (FastNodeVisitor, FastNodeTransformer,
// LineNumberSetter are set on it); returns LineNumberSetter.
py::object define_walker_types(py::module_& m);

// ---- field iterator (ast_utils_field_iter.cpp)

void init_field_iter_type();
PyObject* new_field_iter(PyObject* node);

// ---- comparison (ast_utils_compare.cpp)

// 1 when two nodes, lists or sets of nodes are structurally equal, 0 when not, -1 on error.
int ast_equal(PyObject* a, PyObject* b);
// The hashable, position-free tuple form of a node or a list of nodes.
PyObject* to_tuple(PyObject* v, bool keep_lines, bool nested);

}  // namespace ast_utils
