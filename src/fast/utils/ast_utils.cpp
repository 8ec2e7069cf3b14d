// tessaly.fast.utils.ast_utils: native walks over the interpreter's syntax trees
// (FastNodeVisitor, FastNodeTransformer, LineNumberSetter), the lazy field iterator, structural
// comparison and the position-free tuple form of a tree. The parts are listed in
// ast_utils_parts.h; this file is the module body.
//
// State: all of it immortal (the interned names, the node-field cache, the method tables, the
// field iterator's type), made on the first run of the body and reused by a later one. The
// walker types are made anew by each run and owned by the module.
#include "common/module_macros.h"
#include "common/py.h"
#include "fast/utils/ast_utils_parts.h"

namespace py = pybind11;

namespace ast_utils {

void init_names() {
    if (N.generic_visit) return;
    N.generic_visit = tk::intern("generic_visit").ptr();
    N.lineno = tk::intern("lineno").ptr();
    N.end_lineno = tk::intern("end_lineno").ptr();
    N.col_offset = tk::intern("col_offset").ptr();
    N.end_col_offset = tk::intern("end_col_offset").ptr();
    N.ctx = tk::intern("ctx").ptr();
    N.parent = tk::intern("parent").ptr();
    N.node = tk::intern("node").ptr();
    N.tuple = tk::intern("tuple").ptr();
    N.frozenset = tk::intern("frozenset").ptr();
}

}  // namespace ast_utils

namespace {

using namespace ast_utils;

py::object steal_or_throw(PyObject* o) {
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}

void check_int(py::handle v) {
    if (check_line(v.ptr()) < 0) throw py::error_already_set();
}

py::object fast_iter_fields(py::handle node) { return steal_or_throw(new_field_iter(node.ptr())); }

void set_lines_of_node(py::handle node, py::handle line) {
    check_int(line);
    if (set_node_lines(node.ptr(), line.ptr()) < 0) throw py::error_already_set();
}

bool ast_equal_of(py::handle a, py::handle b) {
    int r = ast_equal(a.ptr(), b.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

py::object ast_to_dict(py::handle node, py::handle keep_lines) {
    if (!PyBool_Check(keep_lines.ptr())) {
        expected("bool", keep_lines.ptr());
        throw py::error_already_set();
    }
    return steal_or_throw(to_tuple(node.ptr(), keep_lines.ptr() == Py_True, false));
}

}  // namespace

TESSALY_MODULE(utils_ast_utils) {
    tk::nodes::init_node_fields();
    init_names();
    init_field_iter_type();
    py::object setter = define_walker_types(m);

    m.def("fast_iter_fields", &fast_iter_fields, py::arg("node"),
          "A lazy sequence of (field name, value) for the fields the node has.");
    m.def("set_node_lines", &set_lines_of_node, py::arg("node"), py::arg("line"),
          "Sets the node's lineno and end_lineno to the line.");
    // The function owns the setter type it makes its walkers from.
    m.def(
        "set_tree_lines",
        [setter](py::handle tree, py::handle line) {
            check_int(line);
            py::object walker = steal_or_throw(PyObject_CallOneArg(setter.ptr(), line.ptr()));
            return steal_or_throw(do_visit(walker.ptr(), tree.ptr()));
        },
        py::arg("tree"), py::arg("line"), "Gives every node of the tree the line as lineno and end_lineno; returns the tree.");
    m.def("ast_equal", &ast_equal_of, py::arg("a"), py::arg("b"),
          "Structural equality of two nodes, lists or sets of nodes, without positions and context.");
    m.def("ast_to_dict", &ast_to_dict, py::arg("node"), py::arg("keep_lines") = false,
          "The hashable, position-free tuple form of a node or a list of nodes.");

    py::list all;
    for (const char* name :
         {"FastNodeVisitor", "FastNodeTransformer", "LineNumberSetter", "set_tree_lines", "ast_equal", "ast_to_dict"})
        all.append(name);
    m.attr("__all__") = all;
}
