// Package tessaly.vexil.ide.completion: the code completion commands, answered from the live
// program, and their suggestions. The commands package takes every name of this package's
// export list.
#include "common/module_macros.h"
#include "common/modules.h"

namespace py = pybind11;

TESSALY_MODULE(ide_completion) {
    for (const char* child : {"tessaly.vexil.ide.completion.completer", "tessaly.vexil.ide.completion.object_completion",
                              "tessaly.vexil.ide.completion.namespace_completion",
                              "tessaly.vexil.ide.completion.import_completion"})
        tk::star_import(m, child);
    py::list all;
    for (const char* name : {"CompletionItem", "ObjectCompletion", "GetGlobalCompletionCommand",
                             "GetLocalCompletionCommand", "GetFrameCompletionCommand", "GetImportCompletionCommand",
                             "GetFromImportCompletionCommand", "CompletionMode"})
        all.append(name);
    m.attr("__all__") = all;
}
