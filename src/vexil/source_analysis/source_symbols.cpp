// The source model of one parsed version of a user's module: source nodes (a syntax-tree node
// with the module's lines and the lines it covers) and the tree of source symbols built on them
// (module, classes, functions, methods, properties, lambdas, variables, dictionaries and their
// items, imports), plus the module's entries of the on-disk analysis cache.
//
// Every class is a real dataclass whose methods are C++. Instance state lives in the instance
// __dict__, so the parent <-> child cycles are seen by the garbage collector, and the default
// pickling of the cache restores that state without running any set-up again.
//
// This file is the module body; source_symbols_parts.h lists the parts.
#include "common/module_macros.h"
#include "vexil/source_analysis/source_symbols_parts.h"

namespace py = pybind11;
using namespace source_symbols;


namespace {

// The kinds of symbol below the module and their nodes: made together when one of them is first
// asked for (a model is built, or one that holds such a symbol is read from the cache). The
// import road of a module whose model waits needs only the module's own classes.
constexpr const char* kKindNames[] = {
    "VariableNode", "DefinitionNode", "FunctionNode", "LambdaNode", "ImportNode", "StarImportNode", "ImportedNode",
    "ClassNode", "DictionaryNode", "SourceVariable", "SourceDefinition", "SourceFunction", "SourceMethod",
    "SourceLambda", "SourceProperty", "SourceDictionaryItem", "SourceDictionary", "SourceImport", "SourceStarImport",
    "SourceImported", "SourceClass"};

py::object kind_named(py::str name) {
    py::module_ m = tk::module("tessaly.vexil.source_analysis.source_symbols");
    // Made for this module object already (a body that ran again makes them anew).
    PyObject* made = PyDict_GetItemWithError(PyModule_GetDict(m.ptr()), name.ptr());
    if (made) return py::reinterpret_borrow<py::object>(made);
    if (PyErr_Occurred()) throw py::error_already_set();
    Classes c;
    for (auto [slot, own] : {std::pair{&c.SourceNode, "SourceNode"}, {&c.BlockNode, "BlockNode"}, {&c.ScopeNode, "ScopeNode"},
                             {&c.SourceSymbol, "SourceSymbol"}, {&c.SourceContainer, "SourceContainer"},
                             {&c.SourceCodeSymbol, "SourceCodeSymbol"}, {&c.SourceScope, "SourceScope"}})
        *slot = m.attr(own);
    define_node_kinds(m, c);
    define_symbol_kinds(m, c);
    return m.attr(name);
}

}  // namespace

TESSALY_MODULE(source_analysis_source_symbols) {
    tk::make_logger_now(m);
    init_names();
    t.NotImplemented = tk::builtin("NotImplemented").release();

    Classes classes;
    define_nodes(m, classes);
    define_symbols(m, classes);
    define_module(m, classes);
    define_cache_entries(m, classes);
    for (const char* name : kKindNames)
        tk::lazy_module_value(m, name, py::cpp_function(&kind_named, py::arg("name") = py::str(name)));

    // The classes t points to are kept for the process.
    for (py::handle h : {t.SourceNode, t.BlockNode, t.ScopeNode, t.ModuleNode, t.SourceSymbol, t.SourceContainer,
                         t.SourceModule, t.CachedCode})
        h.inc_ref();

    py::list all;
    for (const char* name :
         {"SourceSymbol", "SourceContainer", "SourceCodeSymbol", "SourceScope", "SourceVariable", "SourceDefinition",
          "SourceFunction", "SourceMethod", "SourceLambda", "SourceProperty", "SourceDictionaryItem",
          "SourceDictionary", "SourceImport", "SourceStarImport", "SourceImported", "SourceClass", "SourceModule",
          "ScopeNode", "ModuleNode", "SourceModuleCache"})
        all.append(name);
    m.attr("__all__") = all;
}
