// Small helpers over the interpreter's syntax trees: parsing, naming attribute chains, reading
// constants, evaluating and executing nodes of new source in a live namespace, line ranges,
// and two visitors that look for a return/yield and for a call.
#include "common/injected_code.h"
#include "common/module_macros.h"
#include "common/toolkit.h"
#include "common/py.h"
#include "vexil/utils/debugger_tracing.h"
#include "vexil/constants.h"
#include "vexil/utils/misc.h"

#include <string>

namespace py = pybind11;

namespace {

// Interpreter classes used on every call, taken once when the module loads.
struct AstNames {
    py::handle ast;             // the ast module
    py::handle AST, Attribute, Name, Call, Return, Yield, Expr, Constant, Num, Str, NameConstant,
        Bytes, ImportFrom, Expression, FunctionDef, AsyncFunctionDef, Lambda, ClassDef;
    py::handle node_visitor_generic_visit;  // ast.NodeVisitor.generic_visit
    py::handle compile, eval, exec;         // builtins
    py::handle unsupported_node_error;      // this module's error class
    py::handle path_class;                  // pathlib.PurePath
};
AstNames N;

bool class_is(py::handle obj, py::handle cls) {
    return reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr())) == cls.ptr();
}

// getattr that tells a missing attribute (AttributeError) from other failures.
std::optional<py::object> attr_if_present(py::handle obj, const char* name) {
    PyObject* value = PyObject_GetAttrString(obj.ptr(), name);
    if (!value) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            return std::nullopt;
        }
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(value);
}

// A path object becomes its text; anything else is passed on as it is.
py::object path_text(py::handle path) {
    if (tk::is_instance(path, N.path_class)) return py::str(path);
    return py::reinterpret_borrow<py::object>(path);
}

py::object builtin_compile(py::handle source, py::handle filename, const char* mode, py::handle flags) {
    // dont_inherit: the caller's own future imports must not change how this source compiles.
    return py::reinterpret_borrow<py::object>(N.compile)(source, filename, mode, flags, true);
}

// Visits the node and every node below it, depth first in field order, the way the standard
// NodeVisitor walk does (fields that are missing on the node are skipped).
template <class F>
void walk(py::handle node, F& visit) {
    visit(node);
    py::object fields = py::getattr(node, "_fields", py::tuple());
    for (py::handle field : fields) {
        std::optional<py::object> value = attr_if_present(node, py::str(field).cast<std::string>().c_str());
        if (!value) continue;
        if (PyList_Check(value->ptr())) {
            py::list items = py::reinterpret_borrow<py::list>(*value);
            for (py::handle item : items)
                if (tk::is_instance(item, N.AST)) walk(item, visit);
        } else if (tk::is_instance(*value, N.AST)) {
            walk(*value, visit);
        }
    }
}

// An integer position attribute (lineno, end_lineno) when the node holds one.
std::optional<py::object> position(py::handle node, const char* name) {
    std::optional<py::object> value = attr_if_present(node, name);
    if (!value || value->is_none()) return std::nullopt;
    return value;
}

py::object parse_source(py::object source, py::object filename, py::object mode) {
    py::object flags = tk::module("_ast").attr("PyCF_ONLY_AST");
    return builtin_compile(source, path_text(filename), py::str(mode).cast<std::string>().c_str(), flags);
}

py::object body_of(py::object source) {
    return parse_source(source, py::str("<unknown>"), py::str("exec")).attr("body");
}

// The parse of a text whose load already showed the parser's warnings (invalid escapes): the
// engine's later readings of it (models, transforms built ahead) would show them again, as no
// registry keeps a parser warning's place. While the parse runs the warnings module's filters
// are one that ignores every warning; the parse runs no Python code and keeps the interpreter
// lock (the collector paused: no finaliser runs), so no other code sees the swapped list, and
// the program's registries are left as they were (no filter change is announced).
py::object parse_source_again(py::object source, py::object filename) {
    py::object modules = tk::module("sys").attr("modules");
    py::object warnings = modules.attr("get")("warnings");
    if (warnings.is_none()) return parse_source(source, filename, py::str("exec"));
    py::object filters = warnings.attr("filters");
    py::list ignore_all;
    ignore_all.append(py::make_tuple("ignore", py::none(), py::handle(PyExc_Warning), py::none(), 0));
    tk::GcPause pause;
    warnings.attr("filters") = ignore_all;
    try {
        py::object tree = parse_source(source, filename, py::str("exec"));
        warnings.attr("filters") = filters;
        return tree;
    } catch (...) {
        warnings.attr("filters") = filters;
        throw;
    }
}

std::string dotted_attribute_name(py::handle node) {
    py::object value = node.attr("value");
    std::string attr = py::str(node.attr("attr"));
    if (tk::is_instance(value, N.Attribute)) return dotted_attribute_name(value) + "." + attr;
    if (tk::is_instance(value, N.Name)) return py::str(value.attr("id")).cast<std::string>() + "." + attr;
    PyErr_SetNone(N.unsupported_node_error.ptr());
    throw py::error_already_set();
}

bool is_constant_node(py::handle node) {
    for (py::handle cls : {N.Constant, N.Num, N.Str, N.NameConstant, N.Bytes})
        if (class_is(node, cls)) return true;
    return false;
}

// Texts are joined as Python texts: a constant may hold lone surrogates, which have no UTF-8 form.
py::str quoted(py::handle text) { return py::str("\"{}\"").format(text); }

py::str bytes_text(py::handle data) {
    py::object encoding = vexil::constants::get("BYTES_TEXT_ENCODING");
    py::object text = data.attr("decode")(encoding);
    return py::str("b\"{}\"").format(text);
}

py::str constant_text(py::handle node) {
    if (!is_constant_node(node)) tk::raise_py(PyExc_RuntimeError, "Not a Constant");
    if (tk::is_instance(node, N.Constant)) {
        py::object value = node.attr("value");
        if (PyUnicode_Check(value.ptr())) return quoted(value);
        if (PyBytes_Check(value.ptr())) return bytes_text(value);
        return py::str(value);
    }
    if (tk::is_instance(node, N.Num)) return py::str(node.attr("n"));
    if (tk::is_instance(node, N.Str)) return quoted(node.attr("s"));
    if (tk::is_instance(node, N.NameConstant)) return py::str(node.attr("value"));
    if (tk::is_instance(node, N.Bytes)) return bytes_text(node.attr("s"));
    std::string name = py::str(py::type::handle_of(node).attr("__name__"));
    tk::raise_py(PyExc_RuntimeError, "Unsupported Constant type \"" + name + "\"");
}

py::str node_kind_name(py::handle node) {
    if (is_constant_node(node)) return py::str("Constant");
    return py::str(py::type::handle_of(node).attr("__name__"));
}

bool is_string_expression(py::handle node) {
    if (!tk::is_instance(node, N.Expr)) return false;
    py::object value = node.attr("value");
    if (tk::is_instance(value, N.Constant) && PyUnicode_Check(value.attr("value").ptr())) return true;
    if (tk::is_instance(value, N.Str) && PyUnicode_Check(value.attr("s").ptr())) return true;
    return false;
}

py::object eval_node(py::object node, py::object path, py::object globals, py::object locals) {
    py::str filename(path);
    N.ast.attr("fix_missing_locations")(node);
    py::object expression = py::reinterpret_borrow<py::object>(N.Expression)(py::arg("body") = node);
    py::object code = builtin_compile(expression, filename, "eval", py::int_(0));
    return vexil::debugger_tracing::untraced(
        [&]() -> py::object { return py::reinterpret_borrow<py::object>(N.eval)(code, globals, locals); });
}

py::object exec_module_source(py::object node, py::object path, py::object globals, py::object locals,
                              bool future_annotations) {
    py::str filename(path);
    py::object module = N.ast.attr("parse")(py::str(""));
    py::list body;
    body.append(node);
    module.attr("body") = body;
    if (future_annotations) {
        py::object future = body_of(py::str("from __future__ import annotations"))[py::int_(0)];
        body.insert(0, future);
    }
    py::object code = builtin_compile(module, filename, "exec", py::int_(0));
    // The statement's methods may hold the loader's written statements (a source model's tree
    // is the rewritten one): settled as the module's own code was.
    tk::injected_code::settle(code.ptr(), tk::injected_code::kUnlocate);
    vexil::debugger_tracing::untraced(
        [&]() { py::reinterpret_borrow<py::object>(N.exec)(code, globals, locals); });
    return code;
}

py::object line_range_visitor(py::handle node) {
    if (std::optional<py::object> end = attr_if_present(node, "end_lineno")) return *end;
    py::object line = py::int_(1);
    auto raise_to = [&](py::handle n) {
        // A position that is not set (none) counts as absent.
        std::optional<py::object> end = position(n, "end_lineno");
        if (end && line < *end) {
            line = *end;
            return;
        }
        std::optional<py::object> start = position(n, "lineno");
        if (start && line < *start) line = *start;
    };
    walk(node, raise_to);
    return line;
}

py::object shift_node_lines(py::object node, py::object offset) {
    if (offset.equal(py::int_(0))) return node;
    py::object copy = tk::module("copy").attr("deepcopy")(node);
    auto shift = [&](py::handle n) {
        for (const char* name : {"lineno", "end_lineno"})
            if (std::optional<py::object> value = position(n, name)) n.attr(name) = *value + offset;
    };
    walk(copy, shift);
    return copy;
}

py::object apply_decorator_source(py::object decorator_text, py::object obj, py::object globals,
                                  py::object locals) {
    py::object dedented = tk::module("textwrap").attr("dedent")(decorator_text);
    py::str source = py::str("{}\nclass klass:\n   pass").format(dedented);
    py::list decorators = body_of(source)[py::int_(0)].attr("decorator_list");
    for (Py_ssize_t i = static_cast<Py_ssize_t>(decorators.size()) - 1; i >= 0; --i) {
        py::object call = body_of(py::str("decor(__obj__)"))[py::int_(0)].attr("value");
        call.attr("func") = decorators[static_cast<size_t>(i)];
        py::dict scope;
        if (!locals.is_none()) scope.attr("update")(locals);
        scope["__obj__"] = obj;
        obj = eval_node(call, py::str("<string>"), globals, scope);
    }
    return obj;
}

bool is_star_import(py::handle node) {
    if (!tk::is_instance(node, N.ImportFrom)) return false;
    py::object names = node.attr("names");
    return py::str(names[py::int_(0)].attr("name")).cast<std::string>() == "*";
}

bool line_in_node(py::object line, py::handle node) {
    std::optional<py::object> start = attr_if_present(node, "lineno");
    if (!start) return false;
    if (!(*start <= line)) return false;
    return line <= line_range_visitor(node);
}

py::object first_body_line(py::handle function_node) {
    py::list body = function_node.attr("body");
    if (body.size() > 0) return body[0].attr("lineno");
    return py::object(function_node.attr("lineno")) + py::int_(1);
}

}  // namespace

// The entries for other modules: the module's body sets the state these use (the ast classes,
// the builtins), so each makes sure it has run.
namespace {
void loaded() { tk::module("tessaly.vexil.utils.ast_utils"); }
}  // namespace

py::object vexil::ast_utils::parse_source(py::object source, py::object filename) {
    loaded();
    return ::parse_source(std::move(source), std::move(filename), py::str("exec"));
}
py::object vexil::ast_utils::parse_source_again(py::object source, py::object filename) {
    loaded();
    return ::parse_source_again(std::move(source), std::move(filename));
}
py::object vexil::ast_utils::body_of(py::object source) {
    loaded();
    return ::body_of(std::move(source));
}
py::object vexil::ast_utils::eval_node(py::object node, py::object path, py::object globals, py::object locals) {
    loaded();
    return ::eval_node(std::move(node), std::move(path), std::move(globals), std::move(locals));
}
py::object vexil::ast_utils::exec_module_source(py::object node, py::object path, py::object globals,
                                                py::object locals, bool future_annotations) {
    loaded();
    return ::exec_module_source(std::move(node), std::move(path), std::move(globals), std::move(locals),
                                future_annotations);
}
py::object vexil::ast_utils::line_range_visitor(py::handle node) {
    loaded();
    return ::line_range_visitor(node);
}
bool vexil::ast_utils::contains_call(py::handle node) {
    return tk::truthy(tk::module("tessaly.vexil.utils.ast_utils").attr("contains_call")(node));
}

TESSALY_MODULE(utils_ast_utils) {
    py::module_ ast = tk::module("ast");
    py::module_ typing = tk::module("typing");
    py::module_ builtins = tk::module("builtins");
    N.ast = tk::keep(ast);
    for (auto [slot, name] : std::initializer_list<std::pair<py::handle*, const char*>>{
             {&N.AST, "AST"}, {&N.Attribute, "Attribute"}, {&N.Name, "Name"}, {&N.Call, "Call"},
             {&N.Return, "Return"}, {&N.Yield, "Yield"}, {&N.Expr, "Expr"}, {&N.Constant, "Constant"},
             {&N.Num, "Num"}, {&N.Str, "Str"}, {&N.NameConstant, "NameConstant"}, {&N.Bytes, "Bytes"},
             {&N.ImportFrom, "ImportFrom"}, {&N.Expression, "Expression"},
             {&N.FunctionDef, "FunctionDef"}, {&N.AsyncFunctionDef, "AsyncFunctionDef"},
             {&N.Lambda, "Lambda"}, {&N.ClassDef, "ClassDef"}})
        *slot = tk::keep(ast.attr(name));
    py::object node_visitor = ast.attr("NodeVisitor");
    N.node_visitor_generic_visit = tk::keep(node_visitor.attr("generic_visit"));
    N.compile = tk::keep(builtins.attr("compile"));
    N.eval = tk::keep(builtins.attr("eval"));
    N.exec = tk::keep(builtins.attr("exec"));
    N.path_class = tk::keep(tk::module("pathlib").attr("PurePath"));
    py::object Union = typing.attr("Union");

    py::dict bound;
    bound["bound"] = ast.attr("AST");
    m.attr("AstNodeT") = typing.attr("TypeVar")("AstNodeT", **bound);
    py::tuple function_defs = py::make_tuple(ast.attr("FunctionDef"), ast.attr("AsyncFunctionDef"));
    m.attr("FUNCTION_DEF_TYPES") = function_defs;
    m.attr("FUNCTION_NODE_TYPES") = function_defs;
    py::object function_def_node = Union[function_defs];
    m.attr("FunctionDefNode") = function_def_node;
    m.attr("FunctionNode") = function_def_node;
    py::object return_or_yield = Union[py::make_tuple(ast.attr("Return"), ast.attr("Yield"))];
    m.attr("ReturnOrYield") = return_or_yield;

    m.def("parse_source", &parse_source, py::arg("source"), py::arg("filename") = "<unknown>",
          py::arg("mode") = "exec");
    m.def("parse_source_again", &parse_source_again, py::arg("source"), py::arg("filename") = "<unknown>");
    m.def("body_of", &body_of, py::arg("source"));

    // Raised for an attribute chain that does not start at a plain name. Both names are in use.
    py::object error = tk::make_exception(m, "UnsupportedNodeError", PyExc_Exception);
    N.unsupported_node_error = tk::keep(error);
    m.attr("UnexpectedNodeError") = error;

    m.def("dotted_attribute_name", [](py::object node) { return dotted_attribute_name(node); },
          py::arg("node"));
    m.attr("attribute_chain_name") = m.attr("dotted_attribute_name");
    m.def("is_constant_node", [](py::object node) { return is_constant_node(node); }, py::arg("node"));
    m.def("constant_text", [](py::object node) { return constant_text(node); }, py::arg("node"));
    m.attr("constant_source_text") = m.attr("constant_text");
    m.def("node_kind_name", [](py::object node) { return node_kind_name(node); }, py::arg("node"));
    m.attr("constant_kind_name") = m.attr("node_kind_name");

    m.def("apply_decorator_source", &apply_decorator_source, py::arg("decorator_text"), py::arg("obj"),
          py::arg("globals"), py::arg("locals"));
    py::object ast_list = typing.attr("List")[Union[py::make_tuple(ast.attr("AST"), ast.attr("expr"),
                                                                  ast.attr("stmt"))]];
    m.attr("NodeOrNodes") = Union[py::make_tuple(ast.attr("AST"), ast.attr("expr"), ast.attr("stmt"), ast_list)];
    m.def("shift_node_lines", &shift_node_lines, py::arg("node"), py::arg("offset"));
    m.def("exec_module_source", &exec_module_source, py::arg("ast_node"), py::arg("path"),
          py::arg("globals") = py::none(), py::arg("locals") = py::none(),
          py::arg("future_annotations") = false);
    m.def("eval_node", &eval_node, py::arg("ast_node"), py::arg("path"), py::arg("globals") = py::none(),
          py::arg("locals") = py::none());
    m.def("line_range_visitor", [](py::object node) { return line_range_visitor(node); }, py::arg("node"));
    m.attr("end_line") = m.attr("line_range_visitor");
    m.def("is_star_import", [](py::object node) { return is_star_import(node); }, py::arg("node"));
    m.def("line_in_node", [](py::object line, py::object node) { return line_in_node(line, node); },
          py::arg("line"), py::arg("node"));
    m.attr("spans_line") = m.attr("line_in_node");
    m.def("is_string_expression", [](py::object node) { return is_string_expression(node); }, py::arg("node"));
    m.attr("is_docstring") = m.attr("is_string_expression");
    m.def("first_body_line", [](py::object node) { return first_body_line(node); }, py::arg("function_node"));

    py::dict annotations;
    py::object optional = typing.attr("Optional");

    // The last return or yield met in a walk over the nodes of one scope; neither is entered.
    // The scope is the visited node's own: a function given is walked through its body (its
    // decorators and defaults belong to the scope around it), and a function, lambda or class
    // met inside is a scope of its own, not entered.
    tk::ClassBuilder finder(m, "ReturnYieldFinder", py::make_tuple(node_visitor));
    annotations["found"] = optional[return_or_yield];
    finder.attr("__annotations__", annotations);
    finder.def("__init__", [](py::object self) {
        self.attr("found") = py::none();
        self.attr("entered") = false;
    });
    finder.def("visit", [](py::object self, py::object node) {
        bool scope = tk::is_instance(node, N.FunctionDef) || tk::is_instance(node, N.AsyncFunctionDef) ||
                     tk::is_instance(node, N.Lambda) || tk::is_instance(node, N.ClassDef);
        if (scope && tk::truthy(self.attr("entered"))) return;
        self.attr("entered") = true;
        if (scope && !tk::is_instance(node, N.Lambda)) {
            for (py::handle stmt : node.attr("body")) self.attr("visit")(stmt);
            return;
        }
        if (tk::is_instance(node, N.Lambda)) {
            self.attr("visit")(node.attr("body"));
            return;
        }
        self.attr("generic_visit")(node);
    }, py::arg("node"));
    finder.def(
        "generic_visit",
        [](py::object self, py::object node) {
            if (tk::is_instance(node, N.Return) || tk::is_instance(node, N.Yield)) {
                self.attr("found") = node;
                return;
            }
            py::reinterpret_borrow<py::object>(N.node_visitor_generic_visit)(self, node);
        },
        py::arg("node"));
    py::object return_yield_finder = finder.finish();

    // Whether a call is met; the walk descends into nothing once the first call is found.
    tk::ClassBuilder call_finder(m, "CallFinder", py::make_tuple(node_visitor));
    py::dict call_annotations;
    call_annotations["found"] = builtins.attr("bool");
    call_finder.attr("__annotations__", call_annotations);
    call_finder.def("__init__", [node_visitor](py::object self) {
        node_visitor.attr("__init__")(self);
        self.attr("found") = false;
    });
    call_finder.def(
        "generic_visit",
        [](py::object self, py::object node) {
            int found = PyObject_IsTrue(self.attr("found").ptr());
            if (found < 0) throw py::error_already_set();
            if (found) return;
            py::reinterpret_borrow<py::object>(N.node_visitor_generic_visit)(self, node);
        },
        py::arg("node"));
    call_finder.def("visit_Call", [](py::object self, py::object node) { self.attr("found") = true; },
                    py::arg("node"));
    py::object call_finder_class = call_finder.finish();

    m.def(
        "find_return_or_yield",
        [return_yield_finder](py::object node) -> py::object {
            py::object finder = return_yield_finder();
            finder.attr("visit")(node);
            return py::object(finder.attr("found"));
        },
        py::arg("node"));
    m.def(
        "contains_call",
        [call_finder_class](py::object node) -> py::object {
            if (tk::is_instance(node, N.Call)) return py::bool_(true);
            py::object finder = call_finder_class();
            finder.attr("visit")(node);
            return finder.attr("found");
        },
        py::arg("node"));
}
