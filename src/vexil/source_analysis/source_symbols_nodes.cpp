// Source nodes: a syntax-tree node with the module's lines and the lines it covers, one kind
// per kind of symbol (part of source_symbols).
#include "vexil/source_analysis/source_symbols_parts.h"
#include "vexil/utils/misc.h"

#include <algorithm>
#include <string>
#include <vector>

namespace py = pybind11;

namespace source_symbols {

// ---------------------------------------------------------------------------------------------
// Source nodes

// The node classes of this module, each with the rule set its methods follow: an instance of
// exactly one of them runs its own steps directly (its methods are known), any other class (a
// kind derived elsewhere) through its attributes, which may replace any step.
enum class Own { none, plain, definition, function, lambda };

// Maps exact type objects to their rule set. The lookup compares addresses, so an entry is valid
// only while its class stays alive. Entries are appended and nothing removes them.
std::vector<std::pair<PyTypeObject*, Own>>& own_types() {
    static auto* table = new std::vector<std::pair<PyTypeObject*, Own>>();  // classes are immortal
    return *table;
}

// Register a class only under a kind whose steps it really follows. A registered class has its
// steps called directly as C++ functions, so a compute_lines or similar method that it overrides
// would be skipped without any error.
void own_type(py::handle cls, Own kind) { own_types().emplace_back(reinterpret_cast<PyTypeObject*>(cls.ptr()), kind); }
void own_plain_node(py::handle cls) { own_type(cls, Own::plain); }

// Matches the exact type, not base classes: an instance of a class derived from FunctionNode
// yields Own::none even though FunctionNode is in the table. That is what lets the derived class's
// overrides take effect.
Own own_kind(py::handle self) {
    PyTypeObject* type = Py_TYPE(self.ptr());
    for (auto& [t, kind] : own_types())
        if (t == type) return kind;
    // A class missing from the table still works; its steps are looked up as attributes by the
    // callers.
    return Own::none;
}

// The syntax node: the `ast_node` property of this module's classes reads `node`.
py::object ast_node_of(py::handle self, Own kind) {
    // For a registered class, reading `node` skips the property call and gives the same object. An
    // unregistered class may define ast_node differently, so it must be asked through the
    // attribute.
    return tk::get_attr(self, kind == Own::none ? n.ast_node : n.node);
}

py::object syntax_node_of(py::handle source_node) {
    // ModuleNode is not in the table: its ast_node reads node as well, through the property.
    if (!n.ast_node) return py::reinterpret_borrow<py::object>(source_node).attr("ast_node");  // no model loaded
    return ast_node_of(source_node, own_kind(source_node));
}

// The end line of a syntax-tree node: its own end position when it has one, else the largest
// line found in its subtree (the shared utilities' rule).
py::object end_line_of(py::handle node) {
    // PyObject_GetAttr returns a new reference: it is handed to the caller by the steal below, or
    // released by hand when it is None. A missing attribute and a None value both lead to the
    // subtree search; an error other than AttributeError is passed on.
    PyObject* e = PyObject_GetAttr(node.ptr(), n.end_lineno.ptr());
    if (e) {
        if (e != Py_None) return py::reinterpret_steal<py::object>(e);
        Py_DECREF(e);
    } else {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
    }
    py::object found = vexil::ast_utils::line_range_visitor(node);
    if (PyLong_Check(found.ptr())) return found;
    // A tree made by hand: its nodes carry None as end line. The largest line in the subtree,
    // and at least 1.
    long last = 1;
    for (py::handle child : tk::module("ast").attr("walk")(node)) {
        for (py::handle name : {n.end_lineno, n.lineno}) {
            PyObject* v = PyObject_GetAttr(child.ptr(), name.ptr());
            if (!v) {
                // Many syntax nodes, such as operators and contexts, have no positions at all, so
                // a failed read is normal here and the error must be cleared before the next
                // Python call.
                PyErr_Clear();
                continue;
            }
            py::object value = py::reinterpret_steal<py::object>(v);
            if (PyLong_Check(value.ptr())) {
                last = std::max(last, value.cast<long>());
                break;
            }
        }
    }
    return py::int_(last);
}

// Declared ahead because the two call in both directions: node_post_init picks this function for
// definitions, and this function falls back to node_compute_lines when there are no decorators.
void definition_compute_lines(py::object self);
void scope_compute_end_line(py::object self);

// The plain rule: the range is the syntax node's own first line to the line end_line_of finds.
// Scopes have their end line set again afterwards by scope_compute_end_line.
void node_compute_lines(py::object self) {
    py::object ast_node = ast_node_of(self, own_kind(self));
    tk::set_attr(self, n.start_line, tk::get_attr(ast_node, n.lineno));
    tk::set_attr(self, n.end_line, end_line_of(ast_node));
}

// Chooses the line rule by kind. An unregistered class goes through its compute_lines attribute;
// functions share the definitions' rule; lambdas and plain nodes take the default branch.
void node_post_init(py::object self) {
    switch (own_kind(self)) {
        case Own::none: tk::call_method(self, n.compute_lines); return;
        case Own::definition:
        case Own::function: definition_compute_lines(self); return;
        default: node_compute_lines(self); return;
    }
}

py::object node_ast_node(py::object self) { return tk::get_attr(self, n.node); }

// The pickled state carries an empty list instead of the module's lines, so the text is not stored
// with every node. The dictionary is copied first, so the live node keeps its lines. A restored
// node gives an empty source_text until its lines are set again, while start_line and end_line
// survive.
py::dict node_getstate(py::object self) {
    py::dict state = py::reinterpret_borrow<py::dict>(tk::get_attr(self, n.dict_)).attr("copy")();
    state[n.lines] = py::list();
    return state;
}

// Lines start_line..end_line joined, trailing white space removed.
py::str block_source_text(py::object self) {
    py::list lines = tk::get_attr(self, n.lines);
    long start = tk::get_attr(self, n.start_line).cast<long>();
    long end = tk::get_attr(self, n.end_line).cast<long>();
    long size = static_cast<long>(PyList_GET_SIZE(lines.ptr()));
    long lo = std::max(0L, start - 1);
    long hi = std::min(size, end);
    py::list part;
    if (hi > lo) part = py::reinterpret_steal<py::list>(PyList_GetSlice(lines.ptr(), lo, hi));
    py::str joined = py::str("").attr("join")(part);
    return joined.attr("rstrip")();
}

// Splits source_text as read through the attribute, so a class that replaces that property changes
// these lines too. Line ends are kept except on the last line, whose trailing white space
// source_text has already removed.
py::object block_lines(py::object self) {
    py::object text = tk::get_attr(self, n.source_text);
    return text.attr("splitlines")(true);
}

// The lines that inspect.getblock finds at the top of lines[start - 1:].
long getblock_count(py::handle lines, long start) {
    long size = static_cast<long>(PyList_GET_SIZE(lines.ptr()));
    long lo = std::max(0L, std::min(size, start - 1));
    py::object rest = py::reinterpret_steal<py::object>(PyList_GetSlice(lines.ptr(), lo, size));
    py::object block = tk::module("inspect").attr("getblock")(rest);
    return static_cast<long>(py::len(block));
}

// Sets the end line of a scope. It needs start_line to be set already, since the block finder
// starts there when the syntax node has no end line.
void scope_compute_end_line(py::object self) {
    py::object ast_node = ast_node_of(self, own_kind(self));
    PyObject* e = PyObject_GetAttr(ast_node.ptr(), n.end_lineno.ptr());
    if (!e) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
    } else {
        py::object end = py::reinterpret_steal<py::object>(e);
        // Both None and 0 count as no end line and fall through to the block finder.
        if (tk::truthy(end)) {
            tk::set_attr(self, n.end_line, end);
            return;
        }
    }
    long start = tk::get_attr(self, n.start_line).cast<long>();
    long count = getblock_count(tk::get_attr(self, n.lines), start);
    tk::set_attr(self, n.end_line, py::int_(start + count - 1));
}

// The order matters: the first step sets start_line, which the second may read. For a decorated
// definition the first step sets no end line, so the second is the one that supplies it.
void scope_post_init(py::object self) {
    node_post_init(self);
    if (own_kind(self) == Own::none)
        tk::call_method(self, n.compute_end_line);
    else
        scope_compute_end_line(self);
}

// Definitions start at their first decorator.
void definition_compute_lines(py::object self) {
    py::object ast_node = ast_node_of(self, own_kind(self));
    py::object decorators = tk::get_attr(ast_node, n.decorator_list);
    if (tk::truthy(decorators)) {
        tk::set_attr(self, n.start_line, tk::get_attr(decorators[py::int_(0)], n.lineno));
        return;
    }
    node_compute_lines(self);
}

// For `def f(a, b, *rest, c, **kw)` this leaves arg_names as "*rest", "a", "b", kwonly_arg_names
// as "c" and kwarg_name as "kw". The starred name comes first and keeps its star; the keyword name
// has none.
void function_collect_arguments(py::object self) {
    py::object args = tk::get_attr(ast_node_of(self, own_kind(self)), n.args);
    // These handles share the lists stored on the node, so the appends below change the node's
    // fields directly. A second call on the same node would therefore add every name again.
    py::list arg_names = tk::get_attr(self, n.arg_names);
    py::list kwonly = tk::get_attr(self, n.kwonly_arg_names);
    py::object vararg = tk::get_attr(args, n.vararg);
    if (!vararg.is_none()) arg_names.append(py::str("*") + py::str(tk::get_attr(vararg, n.arg)));
    for (py::handle a : tk::get_attr(args, n.args)) arg_names.append(tk::get_attr(a, n.arg));
    for (py::handle a : tk::get_attr(args, n.kwonlyargs)) kwonly.append(tk::get_attr(a, n.arg));
    py::object kwarg = tk::get_attr(args, n.kwarg);
    if (!kwarg.is_none()) tk::set_attr(self, n.kwarg_name, tk::get_attr(kwarg, n.arg));
}

// Runs the scope steps, then the arguments, then the name. An unregistered class may replace
// collect_arguments, but the name is still read here from its syntax node.
void function_node_post_init(py::object self) {
    scope_post_init(self);
    Own kind = own_kind(self);
    if (kind == Own::none)
        tk::call_method(self, n.collect_arguments);
    else
        function_collect_arguments(self);
    tk::set_attr(self, n.name, tk::get_attr(ast_node_of(self, kind), n.name));
}

// The text of a part of the source between two positions (lines from 1, UTF-8 columns).
std::optional<std::string> segment(py::handle lines, py::handle node) {
    auto read = [&](py::handle name) -> std::optional<long> {
        PyObject* v = PyObject_GetAttr(node.ptr(), name.ptr());
        if (!v) {
            PyErr_Clear();
            return std::nullopt;
        }
        py::object o = py::reinterpret_steal<py::object>(v);
        if (!PyLong_Check(o.ptr())) return std::nullopt;
        return o.cast<long>();
    };
    auto l1 = read(n.lineno), c1 = read(n.col_offset), l2 = read(n.end_lineno), c2 = read(n.end_col_offset);
    if (!l1 || !c1 || !l2 || !c2) return std::nullopt;
    long size = static_cast<long>(PyList_GET_SIZE(lines.ptr()));
    if (*l1 < 1 || *l2 < *l1 || *l2 > size) return std::nullopt;
    std::string out;
    for (long i = *l1; i <= *l2; ++i) {
        py::handle line = PyList_GET_ITEM(lines.ptr(), i - 1);
        if (!PyUnicode_Check(line.ptr())) return std::nullopt;
        Py_ssize_t len = 0;
        const char* data = PyUnicode_AsUTF8AndSize(line.ptr(), &len);
        if (!data) {
            PyErr_Clear();
            return std::nullopt;
        }
        // Syntax-tree columns count UTF-8 bytes, so the cut is made on the encoded line, not on
        // characters. The end column is exclusive: in `f = lambda x: x[1:2]` the body spans
        // columns 14 to 20, which gives `x[1:2]`.
        std::string s(data, static_cast<size_t>(len));
        long from = (i == *l1) ? *c1 : 0;
        long to = (i == *l2) ? *c2 : static_cast<long>(s.size());
        if (from < 0 || to > static_cast<long>(s.size()) || from > to) return std::nullopt;
        out.append(s, static_cast<size_t>(from), static_cast<size_t>(to - from));
    }
    return out;
}

// The statement's first logical line. When the statement ends its line (only blanks or a
// comment follow it), that is the statement's own lines; otherwise the interpreter's block
// finder decides.
void lambda_read_source_text(py::object self) {
    py::object ast_node = ast_node_of(self, own_kind(self));
    py::list lines = tk::get_attr(self, n.lines);
    long size = static_cast<long>(PyList_GET_SIZE(lines.ptr()));
    long start = tk::get_attr(ast_node, n.lineno).cast<long>();
    // A negative count means undecided and sends the work to the block finder below.
    long count = -1;
    PyObject* e = PyObject_GetAttr(ast_node.ptr(), n.end_lineno.ptr());
    PyObject* ec = e ? PyObject_GetAttr(ast_node.ptr(), n.end_col_offset.ptr()) : nullptr;
    if (!e || !ec) PyErr_Clear();
    // A missing position becomes None, so both objects are valid and the integer test below
    // rejects them.
    py::object end = py::reinterpret_steal<py::object>(e ? e : Py_NewRef(Py_None));
    py::object end_col = py::reinterpret_steal<py::object>(ec ? ec : Py_NewRef(Py_None));
    if (PyLong_Check(end.ptr()) && PyLong_Check(end_col.ptr())) {
        long last = end.cast<long>();
        long col = end_col.cast<long>();
        if (start >= 1 && last >= start && last <= size) {
            py::handle line = PyList_GET_ITEM(lines.ptr(), last - 1);
            Py_ssize_t len = 0;
            const char* data = PyUnicode_Check(line.ptr()) ? PyUnicode_AsUTF8AndSize(line.ptr(), &len) : nullptr;
            if (!data) PyErr_Clear();
            if (data && col <= len) {
                std::string rest(data + col, static_cast<size_t>(len - col));
                size_t i = rest.find_first_not_of(" \t\f\r\n");
                if (i == std::string::npos || rest[i] == '#') count = last - start + 1;
            }
        }
    }
    if (count < 0) count = getblock_count(lines, start);
    long lo = std::max(0L, std::min(size, start - 1));
    long hi = std::min(size, lo + std::max(0L, count));
    py::list part = py::reinterpret_steal<py::list>(PyList_GetSlice(lines.ptr(), lo, hi));
    // Whole lines are kept, so the text includes the assignment before the lambda and any comment
    // after it.
    tk::set_attr(self, n.source_text, py::str("").attr("join")(part).attr("rstrip")());
}

// The lambda's body: the source text of the body expression itself, so that colons inside the
// body (slices, dictionary displays, nested lambdas) stay in it. Without positions, the text
// after the colon that ends the lambda's parameters.
void lambda_read_body_text(py::object self) {
    py::object ast_node = ast_node_of(self, own_kind(self));
    PyObject* v = PyObject_GetAttr(ast_node.ptr(), n.value.ptr());
    if (!v) PyErr_Clear();
    py::object value = py::reinterpret_steal<py::object>(v ? v : Py_NewRef(Py_None));
    // The exact path applies only when the statement's value is itself a lambda. One nested
    // deeper, for instance as a call's argument, takes the text search below.
    if (!value.is_none() && tk::is_instance(value, ast_lambda())) {
        auto text = segment(tk::get_attr(self, n.lines), tk::get_attr(value, n.body));
        if (text) {
            tk::set_attr(self, n.body_text, py::str(*text).attr("strip")());
            return;
        }
    }
    // The fallback reads the stored source_text, so read_source_text must have run before.
    std::string text = tk::get_attr(self, n.source_text).cast<std::string>();
    size_t at = text.find("lambda");
    // The search starts at the word `lambda`, so a colon before it, as in an annotated assignment,
    // is passed over: `f: T = lambda: 0` gives `0`. Without the word it starts at the beginning,
    // and without a colon the whole text becomes the body.
    size_t colon = text.find(':', at == std::string::npos ? 0 : at);
    std::string body = colon == std::string::npos ? text : text.substr(colon + 1);
    tk::set_attr(self, n.body_text, py::str(body).attr("strip")());
}

// source_text and body_text are fields without a default, so they do not exist until these steps
// set them, source_text first. Being stored rather than computed from the lines, they stay
// available after pickling has dropped the lines.
void lambda_post_init(py::object self) {
    node_post_init(self);
    if (own_kind(self) == Own::none) {
        tk::call_method(self, n.read_source_text);
        tk::call_method(self, n.read_body_text);
    } else {
        lambda_read_source_text(self);
        lambda_read_body_text(self);
    }
}

// Returns the syntax tree's own list, not a copy, so a change to it changes the tree.
py::object definition_decorators(py::object self) { return tk::get_attr(tk::get_attr(self, n.ast_node), n.decorator_list); }

// The source nodes every model has: SourceNode, BlockNode and ScopeNode (the module's node
// derives from it).
void define_nodes(py::module_& m, Classes& c) {
    FieldTypes ft;
    auto& [list_t, set_t, dict_t, int_t, str_t] = ft;
    tk::RecordBuilder source_node(m, "SourceNode");
    source_node.field(Field::required("node"));
    source_node.field(Field::required("lines", list_t));
    source_node.field(Field::required("start_line", int_t).no_init());
    source_node.field(Field::required("end_line", int_t).no_init());
    source_node.field(Field::with_factory("options", set_t, set_t).no_init());
    source_node.options(node_opts());
    source_node.ns()["__post_init__"] = fast_method0<&node_post_init>("__post_init__");
    source_node.ns()["compute_lines"] = fast_method0<&node_compute_lines>("compute_lines");
    source_node.ns()["ast_node"] = fast_property<&node_ast_node>("ast_node");
    source_node.def("__getstate__", &node_getstate);
    py::object SourceNode = source_node.finish();
    // t holds a bare pointer without a reference of its own; the module body adds the references
    // that keep these classes alive.
    t.SourceNode = SourceNode.ptr();

    auto block = node_kind(m, "BlockNode", SourceNode);
    block.def_property("source_text", &block_source_text);
    block.def_property("block_lines", &block_lines);
    py::object BlockNode = block.finish();
    t.BlockNode = BlockNode.ptr();

    auto scope = node_kind(m, "ScopeNode", BlockNode);
    scope.ns()["__post_init__"] = fast_method0<&scope_post_init>("__post_init__");
    scope.ns()["compute_end_line"] = fast_method0<&scope_compute_end_line>("compute_end_line");
    py::object ScopeNode = scope.finish();
    t.ScopeNode = ScopeNode.ptr();
    // ScopeNode counts as plain because the kind selects only the line rule of node_post_init; its
    // end-line step comes from its own __post_init__.
    for (py::handle cls : {SourceNode, BlockNode, ScopeNode}) own_type(cls, Own::plain);
    c.SourceNode = SourceNode;
    c.BlockNode = BlockNode;
    c.ScopeNode = ScopeNode;
}

// The nodes of the kinds of symbol (define_symbol_kinds), made with them.
void define_node_kinds(py::module_& m, Classes& c) {
    FieldTypes ft;
    auto& [list_t, set_t, dict_t, int_t, str_t] = ft;
    py::object SourceNode = c.SourceNode, ScopeNode = c.ScopeNode;

    py::object VariableNode = node_kind(m, "VariableNode", SourceNode).finish();

    auto definition = node_kind(m, "DefinitionNode", ScopeNode);
    definition.ns()["compute_lines"] = fast_method0<&definition_compute_lines>("compute_lines");
    definition.def_property("decorators", &definition_decorators);
    py::object DefinitionNode = definition.finish();

    auto function = node_kind(m, "FunctionNode", DefinitionNode);
    function.field(Field::with_factory("arg_names", list_t, list_t).no_init());
    function.field(Field::with_factory("kwonly_arg_names", list_t, list_t).no_init());
    function.field(Field::with_default("kwarg_name", py::none()).no_init());
    function.field(Field::with_default("name", py::none(), str_t).no_init());
    function.ns()["__post_init__"] = fast_method0<&function_node_post_init>("__post_init__");
    function.ns()["collect_arguments"] = fast_method0<&function_collect_arguments>("collect_arguments");
    py::object FunctionNode = function.finish();

    // Derives from SourceNode and not BlockNode, so source_text is a stored field here instead of
    // a property cut from the lines.
    auto lambda = node_kind(m, "LambdaNode", SourceNode);
    lambda.field(Field::required("source_text", str_t).no_init());
    lambda.field(Field::required("body_text", str_t).no_init());
    lambda.ns()["__post_init__"] = fast_method0<&lambda_post_init>("__post_init__");
    lambda.ns()["read_source_text"] = fast_method0<&lambda_read_source_text>("read_source_text");
    lambda.ns()["read_body_text"] = fast_method0<&lambda_read_body_text>("read_body_text");
    py::object LambdaNode = lambda.finish();

    py::object ImportNode = node_kind(m, "ImportNode", SourceNode).finish();
    py::object StarImportNode = node_kind(m, "StarImportNode", SourceNode).finish();
    py::object ImportedNode = node_kind(m, "ImportedNode", SourceNode).finish();
    py::object ClassNode = node_kind(m, "ClassNode", DefinitionNode).finish();
    for (py::handle cls : {VariableNode, ImportNode, StarImportNode, ImportedNode}) own_type(cls, Own::plain);
    own_type(DefinitionNode, Own::definition);
    // ClassNode adds no steps of its own and inherits those of DefinitionNode, so it shares that
    // kind. A class that gains its own version of a step needs a matching kind, or must stay out
    // of the table.
    own_type(ClassNode, Own::definition);
    own_type(FunctionNode, Own::function);
    own_type(LambdaNode, Own::lambda);
    c.VariableNode = VariableNode;
    c.DefinitionNode = DefinitionNode;
    c.FunctionNode = FunctionNode;
    c.LambdaNode = LambdaNode;
    c.ImportNode = ImportNode;
    c.StarImportNode = StarImportNode;
    c.ImportedNode = ImportedNode;
    c.ClassNode = ClassNode;
}

}  // namespace source_symbols
