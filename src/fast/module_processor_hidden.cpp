// The current source models, hidden from the program's full collections while nothing changes
// them.
//
// A full model is tens of thousands of objects (symbols, their nodes, their dicts and lists)
// tied in cycles: a symbol's parent holds its children and each child its parent. Left tracked,
// every full collection of the program walks all of them, for as long as the program runs. Once
// the imports (or a reload) have quietened, the import watcher's idle step hides one module's
// model at a time, holding every object it hides (tk::hide_holding): a hidden object can then
// neither be freed early nor be lost as an untracked cycle. The hold ends, and every object goes
// back to the collector, when the registry replaces the model (a reload commits, rolls back or
// reads a related module again, a module is imported anew): from then on the model is let go as
// every replaced model is (the reload road's release, else the collector). Between, a part the
// engine cuts off a hidden model stays alive, held, until the model is replaced.
//
// The walk enters the model's own objects only: another module's model it links to (a package's
// children, a child's package) is a group of its own, and nothing outside the model's kinds (the
// registry, runtime symbols, anything of the program) is entered or hidden.
#include "fast/module_processor_parts.h"
#include "fast/module_processor.h"

#include "common/release.h"
#include "common/toolkit.h"

#include <unordered_set>
#include <vector>

namespace module_processor {

namespace {

struct HiddenModel {
    PyObject* model;                // one of the held objects: the group's root
    std::vector<PyObject*> held;    // owned references, each to an object hidden by this group
};

// Touched only under the interpreter lock. Raw references: nothing here is released at the
// interpreter's end (the process ends with the models).
std::vector<HiddenModel>& hidden_models() {
    static auto* groups = new std::vector<HiddenModel>();
    return *groups;
}

}  // namespace

bool hide_model(py::handle model) {
    auto& groups = hidden_models();
    for (const HiddenModel& group : groups)
        if (group.model == model.ptr()) return false;
    const tk::ReleaseKinds& model_kinds = tk::value_made_once([] {
        tk::ReleaseKinds kinds{{"tessaly.vexil.source_analysis", "tessaly.fast.source_analysis", "ast"}, {}};
        kinds.confined.push_back(reinterpret_cast<PyTypeObject*>(
            tk::keep(tk::module("tessaly.vexil.source_analysis.source_symbols").attr("SourceModule")).ptr()));
        return kinds;
    });
    tk::ReleaseKinds kinds = model_kinds;
    kinds.entered.push_back(model.ptr());
    HiddenModel group{model.ptr(), {}};
    py::list roots;
    roots.append(model);
    tk::hide_holding(std::move(roots), kinds, group.held);
    // The root is held whether or not it was tracked: the group is found by it.
    group.held.push_back(Py_NewRef(model.ptr()));
    groups.push_back(std::move(group));
    return true;
}

bool expose_model(py::handle model) {
    auto& groups = hidden_models();
    for (auto it = groups.begin(); it != groups.end(); ++it) {
        if (it->model != model.ptr()) continue;
        std::vector<PyObject*> held = std::move(it->held);
        groups.erase(it);
        tk::expose_held(held);
        return true;
    }
    return false;
}

void expose_all_but(const std::unordered_set<PyObject*>& current) {
    auto& groups = hidden_models();
    std::vector<PyObject*> held;
    for (auto it = groups.begin(); it != groups.end();) {
        if (current.count(it->model)) {
            ++it;
            continue;
        }
        held.insert(held.end(), it->held.begin(), it->held.end());
        it = groups.erase(it);
    }
    tk::expose_held(held);
}

std::size_t hidden_object_count() {
    std::size_t count = 0;
    for (const HiddenModel& group : hidden_models()) count += group.held.size();
    return count;
}

}  // namespace module_processor

namespace fast::module_processor {

void model_replaced(pybind11::handle previous) { ::module_processor::expose_model(previous); }

}  // namespace fast::module_processor
