// FrameInjector: the function and module templates put into a tree, and the compile of it.
//
// A function `def f(...)` whose first line is F (its first decorator's, else the def's) and
// whose last line is E becomes
//     def f(...):
//         """its docstring, first as before"""
//         try:                                                       # F .. E + 10001
//             with __qz__.__frame_context__(PATH, F, E, 'f'):
//                 <its body>
//                 return                                             # E + 10001
//         except Exception as __qz_exception__:                      # F
//             <offered to the guard; held, or re-raised by a bare `raise`>
//         <the dispatch block, at F + 10000, reached only by a jump of the frame machinery>
// A module body gets the module dispatch and the module-frame start at line 1, and its
// statements in the same try (no context).
#include "common/injected_code.h"
#include "common/module_macros.h"
#include "common/node_fields.h"
#include "common/py.h"
#include "common/toolkit.h"
#include "fast/frame_injector_parts.h"
#include "fast/running_core.h"

#include <chrono>
#include <cstdio>
#include <string>

namespace py = pybind11;

namespace frame_injector {

namespace {

// Every position of a subtree set to one line.
void place_tree(py::handle tree, long line) {
    each_node(tree, [&](py::handle node) {
        if (has_line(node)) place(node, line, line);
    });
}

// No position at all: the compiler takes the location of the code before.
void unplace(py::handle node) {
    static py::handle none = tk::keep(py::int_(-1));
    for (const char* name : {"lineno", "end_lineno", "col_offset", "end_col_offset"}) node.attr(name) = none;
}

bool is_docstring(py::handle stmt) {
    if (!is_type(stmt, ast().Expr)) return false;
    py::object value = stmt.attr("value");
    return is_type(value, ast().Constant) && PyUnicode_Check(py::object(value.attr("value")).ptr());
}

long line_of(py::handle node, const char* name) { return py::int_(node.attr(name)).cast<long>(); }

// Calls visit(node) for every node of a function's own body (nested functions, lambdas and
// classes are scopes of their own and are not entered), parents first, in source order.
template <class Visit>
void each_own_node(py::handle body, Visit&& visit) {
    const Ast& a = ast();
    each_node_where(body, [&](py::handle node) {
        return !is_function(node) && !is_type(node, a.Lambda) && !is_type(node, a.ClassDef);
    }, visit);
}

// What a function's own body holds: whether it yields, and its first return or yield.
struct OwnScope {
    bool yields = false;
    py::object first;  // a Return or Yield, or unset

    void scan(py::handle body) {
        const Ast& a = ast();
        each_own_node(body, [&](py::handle node) {
            bool yield = is_type(node, a.Yield);
            if (yield || is_type(node, a.YieldFrom)) yields = true;
            if (!first && (yield || is_type(node, a.Return))) first = py::reinterpret_borrow<py::object>(node);
        });
    }

    // The number of values of the first return or yield: the elements of a tuple display, else 1.
    long arity() const {
        if (!first) return 1;
        py::object value = field(first, "value");
        if (!value.is_none() && is_type(value, ast().Tuple)) return static_cast<long>(py::len(value.attr("elts")));
        return 1;
    }
};

// The function's own `yield V` (V None when bare) becomes `yield __qz__.<passed>(V)` and its own
// `yield from X` becomes `yield from __qz__.<through>(X)`: the engine counts the items the
// generator hands out, which a restart passes over in the new call. The new nodes take the position of
// the value they wrap (of the yield for a bare one), so the code's lines stay the user's.
void count_yields(py::handle body) {
    const Ast& a = ast();
    each_own_node(body, [&](py::handle node) {
        bool yield = is_type(node, a.Yield);
        if (!yield && !is_type(node, a.YieldFrom)) return;
        py::object value = field(node, "value");
        py::handle at = value.is_none() ? node : value;
        if (value.is_none()) value = a.Constant(py::none());
        py::object counter = a.Name(py::str("__qz__"), a.load);
        py::object method = a.Attribute(counter, py::str(yield_call_name(!yield)), a.load);
        py::list args;
        args.append(value);
        py::object call = a.Call(method, args, py::list());
        for (py::handle made : {value.ptr() == at.ptr() ? py::handle() : py::handle(value), py::handle(counter),
                                py::handle(method), py::handle(call)}) {
            if (!made) continue;
            for (const char* position : {"lineno", "col_offset", "end_lineno", "end_col_offset"})
                made.attr(position) = at.attr(position);
        }
        node.attr("value") = call;
    });
}

// The call's whole signature as the restart branch passes it on: every positional parameter
// (positional-only ones included) and the `*args` items as the list, the keyword-only
// parameters and the `**kwargs` items as the mapping.
py::object positional_values(py::handle arguments, long line) {
    py::list elements;
    for (const char* group : {"posonlyargs", "args"})
        for (py::handle parameter : arguments.attr(group)) elements.append(name_node(parameter.attr("arg"), false, line));
    py::object vararg = arguments.attr("vararg");
    if (!vararg.is_none()) {
        py::object starred = ast().Starred(name_node(vararg.attr("arg"), false, line), ast().load);
        place(starred, line, line);
        elements.append(starred);
    }
    py::object list = ast().List(elements, ast().load);
    place(list, line, line);
    return list;
}

py::object keyword_values(py::handle arguments, long line) {
    py::list keys, values;
    for (py::handle parameter : arguments.attr("kwonlyargs")) {
        keys.append(constant(parameter.attr("arg"), line));
        values.append(name_node(parameter.attr("arg"), false, line));
    }
    py::object kwarg = arguments.attr("kwarg");
    if (!kwarg.is_none()) {
        keys.append(py::none());
        values.append(name_node(kwarg.attr("arg"), false, line));
    }
    py::object dict = ast().Dict(keys, values);
    place(dict, line, line);
    return dict;
}

// The fast-debug service while it is on; None otherwise (no Core, no service, or off).
py::object fast_debug_on() {
    PyObject* core = fast::running_core_or_null();
    if (!core) {
        PyErr_Clear();
        return py::none();
    }
    py::object held = py::reinterpret_steal<py::object>(core);
    py::object service = tk::get_attr_or(held, tk::name("fast_debug"), Py_None);
    if (service.is_none() || !tk::truthy(tk::get_attr_or(service, tk::name("enabled"), Py_False))) return py::none();
    return service;
}

py::object model_path(py::handle self) { return self.attr("module").attr("path"); }

// The module's absolute path as text, made once per injector.
py::object path_text(py::handle self) {
    static py::handle key = tk::intern("_path_text");
    py::object known = tk::get_attr_or(self, key, Py_None);
    if (!known.is_none()) return known;
    py::object text = py::str(model_path(self).attr("resolve")());
    tk::set_attr(self, key, text);
    return text;
}

py::list wrap(py::handle self, py::handle body, py::handle name, long first, long last, bool context, bool is_async) {
    if (py::len(body) == 0) return py::reinterpret_borrow<py::list>(body);
    const Templates& t = templates();
    long tail_line = last + injected_line_offset() + 1;
    py::object tail = context ? ast().Return(py::none()) : ast().Pass();
    place(tail, tail_line, tail_line);
    py::list tails;
    tails.append(tail);
    py::handle block = context ? (is_async ? t.capture_async : t.capture_sync) : t.capture_module;
    py::list wrapped = copy_block(block, first,
                                  {{"PATH", constant(path_text(self), first)},
                                   {"F", constant(py::int_(first), first)},
                                   {"E", constant(py::int_(last), first)},
                                   {"NAME", constant(name, first)},
                                   {"BODY", py::list(py::reinterpret_borrow<py::object>(body))},
                                   {"TAIL", tails}});
    py::object statement = wrapped[0];
    statement.attr("end_lineno") = py::int_(tail_line);
    if (context) {
        // A traced call sees the line events of its own statements only, as the original gives
        // them. The entry into the try and the context takes no location (the code is settled
        // so): no event on the def line. The context statement and the written return have no
        // position at all (-1): the compiler gives their code, the context's exit on each way
        // out, the location of the statement before it, so a return's exit runs on the return's
        // line and the return event reports that line, as python's. The capture keeps line F:
        // that is where a held frame waits.
        py::object with = statement.attr("body")[py::int_(0)];
        statement.attr("lineno") = py::int_(tk::injected_code::kUnlocatedLine);
        for (py::handle item : with.attr("items")) place_tree(item, tk::injected_code::kUnlocatedLine);
        unplace(with);
        unplace(tail);
    }
    return wrapped;
}

// ---- methods

void injector_init(py::object self, py::object module) {
    self.attr("module") = module;
    self.attr("indent") = py::str("    ");
    self.attr("pass_statement") = copy_block(templates().pass_statement, 1, {})[0];
}

py::object injector_quoted_path(py::object self) { return py::repr(path_text(self)); }

py::object injector_wrap_exceptions(py::object self, py::object body, py::object name, py::object lines,
                                    py::object add_frame_context, py::object is_async) {
    long first = py::int_(lines[py::int_(0)]).cast<long>(), last = py::int_(lines[py::int_(1)]).cast<long>();
    return wrap(self, body, py::str(name), first, last, tk::truthy(add_frame_context), tk::truthy(is_async));
}

py::object injector_inject_function(py::object self, py::object node) {
    py::str name = node.attr("name");
    if (tk::text_view(name).substr(0, 6) == "__qz__") return node;
    if (py::len(node.attr("body")) == 0) return node;
    mark_body(self.attr("module"), node.attr("body"));
    py::object fast_debug = fast_debug_on();
    if (!fast_debug.is_none()) {
        py::object rewritten = fast_debug.attr("instrument_fast_function")(node, model_path(self));
        if (!tk::truthy(rewritten)) return node;
        node = rewritten;
    }
    py::list body = py::list(node.attr("body"));
    py::object docstring;
    if (py::len(body) > 0 && is_docstring(body[0])) {
        docstring = body[0];
        PySequence_DelItem(body.ptr(), 0);
    }
    bool is_async = is_type(node, ast().AsyncFunctionDef);
    OwnScope own;
    own.scan(body);
    long first = line_of(node, "lineno");
    for (py::handle decorator : node.attr("decorator_list")) first = std::min(first, line_of(decorator, "lineno"));
    py::object end = field(node, "end_lineno");
    long last = end.is_none() ? first : py::int_(end).cast<long>();
    const Templates& t = templates();
    py::handle dispatch = is_async ? (own.yields ? t.dispatch_async_generator : t.dispatch_coroutine)
                                   : (own.yields ? t.dispatch_generator : t.dispatch_plain);
    long dispatch_line = first + injected_line_offset();
    py::object arguments = node.attr("args");
    py::list block = copy_block(dispatch, dispatch_line,
                                {{"ARGS", positional_values(arguments, dispatch_line)},
                                 {"KW", keyword_values(arguments, dispatch_line)},
                                 {"N", constant(py::int_(own.arity()), dispatch_line)}});
    if (own.yields) count_yields(body);
    py::list fresh;
    if (docstring) fresh.append(docstring);
    for (py::handle stmt : wrap(self, body, name, first, last, true, is_async)) fresh.append(stmt);
    for (py::handle stmt : block) fresh.append(stmt);
    node.attr("body") = fresh;
    return node;
}

bool is_future_import(py::handle stmt) {
    if (!is_type(stmt, ast().ImportFrom)) return false;
    py::object module = stmt.attr("module");
    return !module.is_none() && py::str(module).cast<std::string>() == "__future__";
}

py::object injector_inject_module(py::object self, py::object node) {
    py::object fast_debug = fast_debug_on();
    if (!fast_debug.is_none()) {
        py::object rewritten = fast_debug.attr("instrument_fast_file")(node, model_path(self));
        if (!tk::truthy(rewritten)) return node;
        node = rewritten;
    }
    mark_body(self.attr("module"), node.attr("body"));
    py::list body = py::list(node.attr("body"));
    long last = 1;
    if (py::len(body) > 0) {
        py::object end = field(body[py::int_(-1)], "end_lineno");
        last = end.is_none() ? line_of(body[py::int_(-1)], "lineno") : py::int_(end).cast<long>();
    }
    py::list fresh;
    std::size_t at = 0, size = py::len(body);
    if (at < size && is_docstring(body[at])) fresh.append(body[at++]);
    // Only the leading future imports go before the written statements: one further down is the
    // compile error it is under python.
    while (at < size && is_future_import(body[at])) fresh.append(body[at++]);
    py::list rest = py::reinterpret_steal<py::list>(PyList_GetSlice(body.ptr(), static_cast<Py_ssize_t>(at), static_cast<Py_ssize_t>(size)));
    const Templates& t = templates();
    for (py::handle stmt : copy_block(t.module_dispatch, 1, {})) fresh.append(stmt);
    for (py::handle stmt : copy_block(t.module_start, 1, {{"PATH", constant(path_text(self), 1)}, {"E", constant(py::int_(last), 1)}}))
        fresh.append(stmt);
    for (py::handle stmt : wrap(self, rest, py::str("None"), 1, last, false, false)) fresh.append(stmt);
    node.attr("body") = fresh;
    return node;
}

bool platform_fact(const char* name) {
    py::object facts = tk::module("tessaly.vexil.utils.platform_info");
    return tk::truthy(py::getattr(facts, name, py::bool_(false)));
}

py::object injector_run_scope_locator(py::object, py::object tree) { return locate_scopes(tree); }
py::object injector_run_loop_guard(py::object, py::object tree) { return guard_loops(tree); }

py::object injector_prepare(py::object self, py::object tree) {
    if (platform_fact("locate_comprehension_scopes")) {
        tree = self.attr("run_scope_locator")(tree);
        if (!tk::truthy(tree)) tk::raise_py(PyExc_AssertionError, "the scope locator gave no tree");
    }
    if (platform_fact("guard_for_loops")) {
        tree = self.attr("run_loop_guard")(tree);
        if (!tk::truthy(tree)) tk::raise_py(PyExc_AssertionError, "the loop guard gave no tree");
    }
    return tree;
}

py::object injector_inject(py::object self, py::object tree) {
    auto started = std::chrono::steady_clock::now();
    tree = self.attr("prepare")(tree);
    if (is_type(tree, ast().Module)) self.attr("inject_module")(tree);
    instrument_functions(self, tree);
    py::object logger = tk::module("tessaly.fast.frame_injector").attr("logger");
    if (tk::truthy(tk::call_method(logger, tk::name("debug_on")))) {
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        char text[64];
        std::snprintf(text, sizeof text, "Injecting took %.4fs", seconds);
        logger.attr("debug")(py::str(text));
    }
    if (!tk::truthy(tree)) tk::raise_py(PyExc_AssertionError, "the injection gave no tree");
    return tree;
}

py::object injector_compile(py::object self, py::object tree) {
    py::object settings = tk::call_method(tk::module("tessaly.vexil.settings"), tk::name("get_settings"));
    if (tk::truthy(py::getattr(settings.attr("testing"), "fail_injection", py::none())))
        tk::module("tessaly.vexil.testing").attr("test_probe").attr("raise_error")("Injection Error");
    tree = self.attr("inject")(tree);
    py::object path = model_path(self);
    py::object guard = tk::module("tessaly.vexil.errors").attr("user_code_guard")(path, py::bool_(false));
    py::object compile = tk::module("tessaly.vexil.utils.code_utils").attr("compile_untraced");
    py::object code = tk::within(guard, [&]() -> py::object { return compile(tree, py::str(path), "exec"); });
    // The transformers' written blocks take no location, as on the road without frame contexts.
    tk::injected_code::settle(code.ptr(), tk::injected_code::kUnlocate);
    return code;
}

}  // namespace

void define_injector(py::module_& m) {
    tk::ClassBuilder injector(m, "FrameInjector");
    injector.doc("Writes the frame guard's context, the exception capture and the frame dispatch into a "
                 "module's functions and body.");
    injector.def("__init__", &injector_init, py::arg("module"));
    injector.def("compile", &injector_compile, py::arg("tree"));
    injector.def("inject", &injector_inject, py::arg("tree"));
    injector.def("prepare", &injector_prepare, py::arg("tree"));
    injector.def("run_scope_locator", &injector_run_scope_locator, py::arg("tree"));
    injector.def("run_loop_guard", &injector_run_loop_guard, py::arg("tree"));
    injector.def("inject_function", &injector_inject_function, py::arg("node"));
    injector.def("inject_module", &injector_inject_module, py::arg("node"));
    injector.def("wrap_exceptions", &injector_wrap_exceptions, py::arg("body"), py::arg("name"), py::arg("lines"),
                 py::arg("add_frame_context") = false, py::arg("is_async") = false);
    injector.def("quoted_path", &injector_quoted_path);
    injector.finish();
}

}  // namespace frame_injector
