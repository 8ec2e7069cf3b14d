// The statement marker of the frame injector: a statement that the source marks `no_reload`
// runs the first time its root frame reaches it and is skipped when the frame runs again after
// a restart; an assignment so skipped gives the names it binds the values of the first run.
// Only whole statements of statement lists are wrapped; a statement with a body of its own
// (if, for, with, try, class) is never wrapped itself, its statements are. Functions are left
// out: each function's own statements are marked when the injector instruments it.
#include "common/module_macros.h"
#include "common/node_fields.h"
#include "common/py.h"
#include "common/toolkit.h"
#include "fast/frame_injector_parts.h"

#include <cstdint>
#include <map>
#include <string>

namespace py = pybind11;

namespace frame_injector {

namespace {

bool is_no_reload_at(py::handle model, py::handle node) {
    return tk::truthy(tk::call_method(model, tk::name("is_no_reload_at"), node));
}

bool is_compound(py::handle stmt) { return PyList_Check(field(stmt, "body").ptr()); }

// The names a marked statement binds: those of an assignment's targets (an annotated
// assignment with a value counts as one).
py::list names_bound_by(py::handle stmt) {
    py::list names;
    if (is_type(stmt, ast().Assign)) {
        for (py::handle target : stmt.attr("targets")) bound_names(target, names);
    } else if (is_type(stmt, ast().AnnAssign) && !field(stmt, "value").is_none()) {
        bound_names(stmt.attr("target"), names);
    }
    return names;
}

py::object marked(py::handle stmt, long long id) {
    long line = py::int_(stmt.attr("lineno")).cast<long>();
    py::object end = field(stmt, "end_lineno");
    py::list body;
    body.append(stmt);
    py::list names = names_bound_by(stmt);
    py::object guard;
    if (py::len(names) == 0) {
        guard = copy_block(templates().marker, line, {{"ID", constant(py::int_(id), line)}, {"BODY", body}})[0];
    } else {
        py::list restore;
        for (py::handle name : names)
            for (py::handle assign : copy_block(templates().restore, line,
                                                {{"TARGET", name_node(name, true, line)}, {"TEXT", constant(name, line)}}))
                restore.append(assign);
        guard = copy_block(templates().marker_else, line,
                           {{"ID", constant(py::int_(id), line)}, {"BODY", body}, {"RESTORE", restore}})[0];
    }
    if (!end.is_none()) guard.attr("end_lineno") = end;
    return guard;
}

using Seen = std::map<std::string, long>;

long long next_id(py::handle stmt, Seen& seen) {
    std::string dump = py::str(py::reinterpret_borrow<py::object>(ast().dump)(stmt));
    long occurrence = seen[dump]++;
    return marker_id(stmt, occurrence);
}

void mark_list(py::handle model, py::handle items, Seen& seen) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
        py::object stmt = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(items.ptr(), i));
        if (is_function(stmt)) continue;
        if (is_compound(stmt)) {
            for (py::object& inner : statement_lists(stmt)) mark_list(model, inner, seen);
            continue;
        }
        if (!is_no_reload_at(model, stmt)) continue;
        py::object guard = marked(stmt, next_id(stmt, seen));
        if (PyList_SetItem(items.ptr(), i, guard.release().ptr()) < 0) throw py::error_already_set();
    }
}

std::uint64_t fnv1a(std::string_view bytes, std::uint64_t hash = 1469598103934665603ULL) {
    for (unsigned char c : bytes) {
        hash ^= c;
        hash *= 1099511628211ULL;
    }
    return hash;
}

// ---- the Python-visible classes

void marker_init(py::object self, py::object module, py::object is_function) {
    self.attr("module") = module;
    self.attr("is_function") = py::bool_(tk::truthy(is_function));
}

// A single statement given to the marker: its marked form (or itself) through a list of one.
py::object mark_one(py::handle model, py::handle node) {
    py::list items;
    items.append(node);
    Seen seen;
    mark_list(model, items, seen);
    return items[0];
}

py::object marker_visit(py::object self, py::object tree) {
    py::object model = self.attr("module");
    if (is_function(tree)) {
        if (tk::truthy(self.attr("is_function"))) mark_body(model, tree.attr("body"));
        return tree;
    }
    if (is_type(tree, ast().Module)) {
        mark_body(model, tree.attr("body"));
        return tree;
    }
    return mark_one(model, tree);
}

py::object marker_mark(py::object self, py::object node) {
    if (!is_no_reload_at(self.attr("module"), node)) return node;
    return marked(node, marker_id(node, 0));
}

py::object marker_id_of(py::object, py::object node, py::object occurrence) {
    return py::int_(marker_id(node, py::int_(occurrence).cast<long>()));
}

void name_walk(py::handle node, py::list& names) {
    if (PyList_Check(node.ptr())) {
        for (py::handle item : node) name_walk(item, names);
        return;
    }
    if (!tk::nodes::is_node(node.ptr())) return;
    if (is_type(node, ast().Name)) names.append(node.attr("id"));
    for_each_field(node, [&](py::handle, py::handle value) { name_walk(value, names); });
}

void name_finder_init(py::object self) { self.attr("names") = py::list(); }

py::object name_finder_visit(py::object self, py::object node) {
    py::list names = self.attr("names");
    name_walk(node, names);
    return py::none();
}

}  // namespace

// Read from the model's own dictionary: a model the import road left for later (made full by
// any other attribute's read) has none, as its text holds no option comment.
bool has_options(py::handle model) {
    py::object dict = py::reinterpret_steal<py::object>(PyObject_GenericGetDict(model.ptr(), nullptr));
    if (!dict) {
        PyErr_Clear();
        return true;  // a model of another shape is asked statement by statement
    }
    PyObject* found = PyDict_GetItemWithError(dict.ptr(), tk::name("option_groups").ptr());
    if (!found && PyErr_Occurred()) throw py::error_already_set();
    py::object groups = py::reinterpret_borrow<py::object>(found ? found : Py_None);
    if (groups.is_none()) return false;
    py::object table = tk::get_attr_or(groups, tk::name("groups"), Py_None);
    // An option table of another shape is asked statement by statement.
    if (table.is_none() || !PyDict_Check(table.ptr())) return true;
    return PyDict_GET_SIZE(table.ptr()) > 0;
}

void mark_body(py::handle model, py::handle body) {
    if (!has_options(model)) return;
    Seen seen;
    mark_list(model, body, seen);
}

void bound_names(py::handle target, py::list& names) {
    if (is_type(target, ast().Name)) {
        names.append(target.attr("id"));
    } else if (is_type(target, ast().Tuple) || is_type(target, ast().List)) {
        for (py::handle element : target.attr("elts")) bound_names(element, names);
    } else if (is_type(target, ast().Starred)) {
        bound_names(target.attr("value"), names);
    }
}

long long marker_id(py::handle node, long occurrence) {
    std::string dump = py::str(py::reinterpret_borrow<py::object>(ast().dump)(node));
    std::uint64_t hash = fnv1a(dump);
    hash = fnv1a("#" + std::to_string(occurrence), hash);
    return static_cast<long long>(hash & 0x7fffffffffffffffULL);
}

void define_marker(py::module_& m) {
    py::object transformer = tk::module("tessaly.fast.utils.ast_utils").attr("FastNodeTransformer");
    py::object visitor = tk::module("tessaly.fast.utils.ast_utils").attr("FastNodeVisitor");

    tk::ClassBuilder name_finder(m, "NameFinder", py::make_tuple(visitor));
    name_finder.doc("Every name (ast.Name id) under a node, in visit order, repeats kept.");
    name_finder.def("__init__", &name_finder_init);
    name_finder.def("visit", &name_finder_visit, py::arg("node"));
    name_finder.finish();

    tk::ClassBuilder marker(m, "StatementMarker", py::make_tuple(transformer));
    marker.doc("Wraps the no_reload statements of a function's or a module's body in the guard that runs them "
               "once per root frame.");
    marker.def("__init__", &marker_init, py::arg("module"), py::arg("is_function") = true);
    marker.def("visit", &marker_visit, py::arg("tree"));
    marker.def("mark_statement", &marker_mark, py::arg("node"));
    marker.def("mark_assign", &marker_mark, py::arg("node"));
    marker.def("marker_id", &marker_id_of, py::arg("node"), py::arg("occurrence") = 0);
    marker.finish();
}

}  // namespace frame_injector
