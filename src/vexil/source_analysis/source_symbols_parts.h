// The parts of tessaly.vexil.source_analysis.source_symbols and what they share: the interned
// names, the module's classes, the neighbours reached by name, the hot-path method adapters and
// the class-building helpers. source_symbols.cpp is the module body; the parts are:
//   source_symbols_nodes.cpp    source nodes: a syntax-tree node with the lines it covers
//   source_symbols_symbols.cpp  source symbols, containers and the symbol kinds
//   source_symbols_module.cpp   the module symbol and the cache entries
#pragma once

#include "common/calls.h"
#include "common/modules.h"
#include "common/py.h"
#include "common/toolkit.h"
#include "vexil/report_sanitizer.h"
#include "vexil/path_map.h"
#include "vexil/utils/misc.h"

#include <optional>
#include <vector>
#include <string>

namespace source_symbols {
namespace py = pybind11;

// ---------------------------------------------------------------------------------------------
// State. Names: interned, immortal. Types: the classes of this module and the few outside
// objects the hot paths compare against, immortal too (each class is given one reference that is
// never released, below the class definitions), except `module`, borrowed: the module object,
// which outlives every call made into it. A body that runs again (a new module object after a
// failed import of the package) sets every field anew; the classes of the failed attempt stay
// alive, unused.

struct Names {
    py::handle node, lines, start_line, end_line, options, lineno, end_lineno, col_offset, end_col_offset,
        ast_node, typed_node, source_node, key, trace, relative_trace, parent, linked, kind, initial_trace,
        initial_type, children, compute_lines, compute_end_line, decorator_list, value, link, add_child,
        source_lines, sort_children, name, path, registry, dotted_name, module, fullname, option_groups,
        get, args, vararg, kwonlyargs, kwarg, arg, body, source_text, body_text, accessor, dict_,
        read_source_text, read_body_text, collect_arguments, arg_names, kwonly_arg_names, kwarg_name;
};
inline Names n;

struct Types {
    py::handle SourceNode, BlockNode, ScopeNode, ModuleNode;
    py::handle SourceSymbol, SourceContainer, SourceModule, SourceVariable, CachedCode;
    py::handle NotImplemented;
    // SourceSymbol's dotted_name property and the function of SourceContainer's sort_children (kept).
    PyObject* dotted_name_property = nullptr;
    PyObject* sort_children_function = nullptr;
};
inline Types t;

// The two syntax-tree classes the hot paths compare against, read from the ast module when first
// needed: a run whose models all come from the caches, or that models nothing, never loads the
// ast module for them. Immortal once read.
inline py::handle ast_async_function_def() {
    return tk::made_once([] { return py::object(tk::module("ast").attr("AsyncFunctionDef")); });
}
inline py::handle ast_lambda() {
    return tk::made_once([] { return py::object(tk::module("ast").attr("Lambda")); });
}

inline void init_names() {
#define N(field, text) n.field = tk::intern(text)
    N(node, "node"); N(lines, "lines"); N(start_line, "start_line"); N(end_line, "end_line");
    N(options, "options"); N(lineno, "lineno"); N(end_lineno, "end_lineno"); N(col_offset, "col_offset");
    N(end_col_offset, "end_col_offset"); N(ast_node, "ast_node"); N(typed_node, "typed_node");
    N(source_node, "source_node"); N(key, "key"); N(trace, "trace"); N(relative_trace, "relative_trace");
    N(parent, "parent"); N(linked, "linked"); N(kind, "kind"); N(initial_trace, "initial_trace");
    N(initial_type, "initial_type"); N(children, "children"); N(compute_lines, "compute_lines");
    N(compute_end_line, "compute_end_line"); N(decorator_list, "decorator_list"); N(value, "value");
    N(link, "link"); N(add_child, "add_child"); N(source_lines, "source_lines");
    N(sort_children, "sort_children"); N(name, "name"); N(path, "path"); N(registry, "registry");
    N(dotted_name, "dotted_name"); N(module, "module"); N(fullname, "fullname");
    N(option_groups, "option_groups"); N(get, "get"); N(args, "args"); N(vararg, "vararg");
    N(kwonlyargs, "kwonlyargs"); N(kwarg, "kwarg"); N(arg, "arg"); N(body, "body");
    N(source_text, "source_text"); N(body_text, "body_text"); N(accessor, "accessor");
    N(dict_, "__dict__"); N(read_source_text, "read_source_text"); N(read_body_text, "read_body_text");
    N(collect_arguments, "collect_arguments"); N(arg_names, "arg_names");
    N(kwonly_arg_names, "kwonly_arg_names"); N(kwarg_name, "kwarg_name");
#undef N
}

// Neighbours reached by name when they are used.
inline py::object symbol_trace_module() {
    return py::reinterpret_borrow<py::object>(
        tk::made_once([] { return py::object(tk::module("tessaly.fast.source_analysis.symbol_trace")); }));
}
inline py::object SymbolKey() { return symbol_trace_module().attr("SymbolKey"); }
inline py::object SymbolTrace() { return symbol_trace_module().attr("SymbolTrace"); }

inline py::object ast_equal() {
    return py::reinterpret_borrow<py::object>(
        tk::made_once([] { return py::object(tk::module("tessaly.fast.utils.ast_utils").attr("ast_equal")); }));
}

inline py::object sanitizer() { return vexil::report_sanitizer::sanitizer(); }
inline py::object md5_hex(py::handle value) {
    return vexil::hashing::md5_hex(value);
}
inline py::object path_map_get(py::handle path) { return vexil::path_map::text_of(path); }
inline py::object options_module() { return tk::module("tessaly.vexil.source_analysis.options"); }

// Shared between the parts (defined in source_symbols_nodes.cpp and source_symbols_symbols.cpp).
py::object node_ast_node(py::object self);
// A node class made by this module whose methods are those of SourceNode (its steps run directly).
void own_plain_node(py::handle cls);
// A source node's syntax node (its ast_node), read directly from the node classes of this module.
py::object syntax_node_of(py::handle source_node);
py::object symbol_typed_node(py::object self);
bool symbol_eq(py::object self, py::object other);
Py_hash_t symbol_hash(py::object self);
py::str symbol_str(py::object self);
py::str symbol_repr(py::object self);

// ---------------------------------------------------------------------------------------------
// Methods on the hot path of building a model, as plain C functions (no argument conversion
// layer): instance methods taking only self, or self and one argument, and property getters.

template <void (*F)(py::object)>
inline PyObject* fast0(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 1) {
        PyErr_SetString(PyExc_TypeError, "expected no arguments");
        return nullptr;
    }
    return tk::c_entry([&] {
        F(py::reinterpret_borrow<py::object>(args[0]));
        Py_RETURN_NONE;
    });
}

template <void (*F)(py::object, py::object)>
inline PyObject* fast1(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 2) {
        PyErr_SetString(PyExc_TypeError, "expected one argument");
        return nullptr;
    }
    return tk::c_entry([&] {
        F(py::reinterpret_borrow<py::object>(args[0]), py::reinterpret_borrow<py::object>(args[1]));
        Py_RETURN_NONE;
    });
}

template <py::object (*F)(py::object)>
inline PyObject* fast_get(PyObject*, PyObject* self) {
    return tk::c_entry([&] { return F(py::reinterpret_borrow<py::object>(self)).release().ptr(); });
}

inline py::object c_function(PyMethodDef* def) {
    PyObject* f = PyCFunction_New(def, nullptr);
    if (!f) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(f);
}

// An instance method of a class (binds self), made from a C function.
template <void (*F)(py::object)>
inline py::object fast_method0(const char* name) {
    static PyMethodDef def = {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fast0<F>)),
                              METH_FASTCALL, nullptr};
    PyObject* m = PyInstanceMethod_New(c_function(&def).ptr());
    if (!m) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(m);
}

template <void (*F)(py::object, py::object)>
inline py::object fast_method1(const char* name) {
    static PyMethodDef def = {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fast1<F>)),
                              METH_FASTCALL, nullptr};
    PyObject* m = PyInstanceMethod_New(c_function(&def).ptr());
    if (!m) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(m);
}

// A read-only property whose getter is a C function.
template <py::object (*F)(py::object)>
inline py::object fast_property(const char* name) {
    static PyMethodDef def = {name, reinterpret_cast<PyCFunction>(&fast_get<F>), METH_O, nullptr};
    return tk::property(c_function(&def));
}

// ---------------------------------------------------------------------------------------------
// Building the classes

using tk::Field;

inline tk::RecordOptions node_opts() {
    tk::RecordOptions o;
    o.repr = false;
    return o;
}
inline tk::RecordOptions symbol_opts() {
    tk::RecordOptions o;
    o.repr = false;
    o.eq = false;  // equality and hash are declared by each kind
    return o;
}

// Equality, hash and text forms shared by every symbol kind.
inline void symbol_protocol(tk::RecordBuilder& b) {
    b.def("__eq__", &symbol_eq, py::arg("other"));
    b.def("__hash__", &symbol_hash);
}

inline Field kind_word(const char* word) { return Field::with_default("kind", py::str(word), tk::builtin("str")).no_init(); }

// The classes the define_ steps make and hand on to the later ones (owned by the module: each
// is also a module attribute).
struct Classes {
    py::object SourceNode, VariableNode, BlockNode, ScopeNode, DefinitionNode, FunctionNode, LambdaNode, ImportNode,
        StarImportNode, ImportedNode, ClassNode;
    py::object SourceSymbol, SourceContainer, SourceCodeSymbol, SourceScope, SourceDefinition, SourceFunction;
    py::object CacheEntry, SourceModule, CachedCode;
};

// Builtin types the class definitions annotate their fields with.
struct FieldTypes {
    py::object list_t = tk::builtin("list"), set_t = tk::builtin("set"), dict_t = tk::builtin("dict"),
               int_t = tk::builtin("int"), str_t = tk::builtin("str");
};

inline tk::RecordBuilder node_kind(py::module_& m, const char* name, py::object base) {
    tk::RecordBuilder b(m, name, py::make_tuple(base));
    b.options(node_opts());
    b.ns()["ast_node"] = fast_property<&node_ast_node>("ast_node");
    return b;
}

inline tk::RecordBuilder symbol_kind(py::module_& m, const char* name, py::tuple bases, py::object node_class) {
    tk::RecordBuilder b(m, name, bases);
    b.options(symbol_opts());
    if (!node_class.is_none()) b.attr("node_class", node_class);
    symbol_protocol(b);
    return b;
}

// The typed_node properties this module made (each reads source_node), kept for the process.
inline std::vector<PyObject*>& typed_properties() {
    static auto* made = new std::vector<PyObject*>();
    return *made;
}

inline void typed(tk::RecordBuilder& b) {
    py::object property = fast_property<&symbol_typed_node>("typed_node");
    typed_properties().push_back(property.inc_ref().ptr());
    b.ns()["typed_node"] = property;
}

// A symbol's typed node: its source_node where its class's typed_node is this module's.
inline py::object typed_node_of(py::handle symbol) {
    if (!n.typed_node) return py::reinterpret_borrow<py::object>(symbol).attr("typed_node");  // no model loaded
    PyObject* found = _PyType_Lookup(Py_TYPE(symbol.ptr()), n.typed_node.ptr());
    for (PyObject* p : typed_properties())
        if (p == found) return tk::get_attr(symbol, n.source_node);
    return tk::get_attr(symbol, n.typed_node);
}


// The define steps (one per part), in the order the body runs them.
void define_nodes(py::module_& m, Classes& c);
void define_symbols(py::module_& m, Classes& c);
void define_node_kinds(py::module_& m, Classes& c);
void define_symbol_kinds(py::module_& m, Classes& c);
void define_module(py::module_& m, Classes& c);
void define_cache_entries(py::module_& m, Classes& c);

}  // namespace source_symbols
