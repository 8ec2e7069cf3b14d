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


TESSALY_MODULE(source_analysis_source_symbols) {
    tk::make_logger_now(m);
    init_names();
    t.NotImplemented = tk::builtin("NotImplemented").release();

    Classes classes;
    define_nodes(m, classes);
    define_symbols(m, classes);
    define_module(m, classes);
    define_cache_entries(m, classes);

    // The classes t points to are kept for the process.
    for (py::handle h : {t.SourceNode, t.BlockNode, t.ScopeNode, t.ModuleNode, t.SourceSymbol, t.SourceContainer,
                         t.SourceModule, t.SourceVariable, t.CachedCode})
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

