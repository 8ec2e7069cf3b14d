// The deep update of live references: ObjectSymbol.DeepUpdate and its undo record, and the
// batch in which a reload run lets several deep updates share one walk of the heap.
#pragma once

#include <pybind11/pybind11.h>

namespace vexil::symbols {
namespace py = pybind11;

// Makes the class ObjectSymbol.DeepUpdate (with its nested ReferenceRewrite) on module `m`.
py::object make_deep_update(py::module_& m, py::object reload_action, py::handle logger);

// While a batch is open on the reloading thread, replace_references of every deep update
// queues its replacement; flush() rewrites all queued replacements with one walk of the heap
// and records each rewrite on the action that asked for it. A batch closed without flush()
// drops what is queued (the run failed; nothing was rewritten for those actions).
class ReferenceBatch {
public:
    ReferenceBatch();
    ~ReferenceBatch();
    ReferenceBatch(const ReferenceBatch&) = delete;
    ReferenceBatch& operator=(const ReferenceBatch&) = delete;
    void flush();
};

}  // namespace vexil::symbols
