// release_unreachable: a collector's pass over one graph (see release.h).
//
// As the collector does: every walked object starts with its reference count, less one for each
// reference a walked object holds to it (what its tp_traverse reports). What is left counts the
// references from outside the walk; an object with any, and everything it reaches, stays. The
// rest only hold each other: each is kept alive by the walk while tp_clear drops its references,
// and frees itself when the walk lets go of it. The walk itself creates no Python object and
// runs no Python code, so nothing changes the counts while it reads them.
#include "common/release.h"

#include <algorithm>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>

namespace tk {

namespace {

// Whether `type` is a class of one of these modules (or of a module inside these packages).
bool of_modules(PyTypeObject* type, const std::vector<std::string_view>& prefixes) {
    if (!PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE) || !type->tp_dict) return false;
    PyObject* module = PyDict_GetItemString(type->tp_dict, "__module__");  // borrowed, no error set
    Py_ssize_t size = 0;
    const char* text = module && PyUnicode_Check(module) ? PyUnicode_AsUTF8AndSize(module, &size) : nullptr;
    if (!text) {
        PyErr_Clear();
        return false;
    }
    std::string_view name(text, static_cast<size_t>(size));
    for (std::string_view prefix : prefixes)
        if (name.starts_with(prefix) && (name.size() == prefix.size() || name[prefix.size()] == '.')) return true;
    return false;
}

struct Walk {
    const ReleaseKinds& kinds;
    std::unordered_map<PyTypeObject*, bool> followed;  // the decision per type
    std::unordered_set<PyObject*> stop;
    std::unordered_set<PyObject*> entered;
    std::unordered_map<PyObject*, Py_ssize_t> outside;  // walked object -> references from outside
    std::vector<PyObject*> order;                       // walked objects, in the order found
    std::unordered_set<PyTypeObject*> confines;
    bool abandoned = false;

    bool follows(PyTypeObject* type) {
        auto found = followed.find(type);
        if (found != followed.end()) return found->second;
        bool yes = type == &PyList_Type || type == &PyTuple_Type || type == &PySet_Type || type == &PyFrozenSet_Type ||
                   PyType_IsSubtype(type, &PyDict_Type);
        if (!yes) yes = of_modules(type, kinds.module_prefixes);
        for (PyTypeObject* confined : kinds.confined)
            if (yes && PyType_IsSubtype(type, confined)) confines.insert(type);
        followed.emplace(type, yes);
        return yes;
    }

    void enter(PyObject* obj) {
        if (abandoned || !PyObject_IS_GC(obj) || outside.count(obj) || stop.count(obj) || !follows(Py_TYPE(obj))) return;
        if (confines.count(Py_TYPE(obj)) && !entered.count(obj)) return;
        if (order.size() >= kinds.limit) {
            abandoned = true;
            return;
        }
        outside.emplace(obj, Py_REFCNT(obj));
        order.push_back(obj);
    }
};

int visit_enter(PyObject* obj, void* walk) {
    static_cast<Walk*>(walk)->enter(obj);
    return 0;
}

int visit_inside(PyObject* obj, void* walk) {
    auto& refs = static_cast<Walk*>(walk)->outside;
    auto found = refs.find(obj);
    if (found != refs.end()) --found->second;
    return 0;
}

struct Reach {
    Walk& walk;
    std::unordered_set<PyObject*>& kept;
    std::vector<PyObject*>& pending;
};

int visit_keep(PyObject* obj, void* reach) {
    auto* r = static_cast<Reach*>(reach);
    if (r->walk.outside.count(obj) && r->kept.insert(obj).second) r->pending.push_back(obj);
    return 0;
}

// Whether the collector would have to run something first: a finalizer, or the callbacks and
// clearing of weak references (a weak reference could otherwise hand out an object half cleared).
bool needs_collector(PyObject* obj) {
    PyTypeObject* type = Py_TYPE(obj);
    if (type->tp_finalize || type->tp_del) return true;
    if (type->tp_weaklistoffset > 0) {
        auto** list = reinterpret_cast<PyObject**>(reinterpret_cast<char*>(obj) + type->tp_weaklistoffset);
        if (*list) return true;
    }
    return false;
}

// Enters what `top` reaches within the walk's kinds (top itself first).
void walk_from(Walk& walk, PyObject* top) {
    walk.outside.emplace(top, Py_REFCNT(top) - 1);  // the caller's hold
    walk.order.push_back(top);
    for (std::size_t i = 0; i < walk.order.size() && !walk.abandoned; ++i) {
        PyObject* obj = walk.order[i];
        traverseproc traverse = Py_TYPE(obj)->tp_traverse;
        if (traverse) traverse(obj, &visit_enter, &walk);
    }
}

}  // namespace

std::size_t release_unreachable(py::list root, const ReleaseKinds& kinds) {
    Walk walk{kinds, {}, {kinds.stop.begin(), kinds.stop.end()}, {kinds.entered.begin(), kinds.entered.end()}};
    PyObject* top = root.ptr();
    walk_from(walk, top);
    if (walk.abandoned) return 0;
    for (PyObject* obj : walk.order) {
        traverseproc traverse = Py_TYPE(obj)->tp_traverse;
        if (traverse) traverse(obj, &visit_inside, &walk);
    }
    std::unordered_set<PyObject*> kept;
    std::vector<PyObject*> pending;
    for (PyObject* obj : walk.order)
        if ((walk.outside[obj] > 0 || needs_collector(obj)) && kept.insert(obj).second) pending.push_back(obj);
    Reach reach{walk, kept, pending};
    while (!pending.empty()) {
        PyObject* obj = pending.back();
        pending.pop_back();
        traverseproc traverse = Py_TYPE(obj)->tp_traverse;
        if (traverse) traverse(obj, &visit_keep, &reach);
    }
    std::vector<PyObject*> garbage;
    for (PyObject* obj : walk.order)
        if (obj != top && !kept.count(obj)) garbage.push_back(obj);
    for (PyObject* obj : garbage) Py_INCREF(obj);
    for (PyObject* obj : garbage) {
        inquiry clear = Py_TYPE(obj)->tp_clear;
        if (clear) clear(obj);
    }
    PyErr_Clear();  // as the collector does: a failing clear leaves nothing to report to
    for (PyObject* obj : garbage) Py_DECREF(obj);
    return garbage.size();
}

namespace {

// The hiding walk keeps no table of the objects it has seen: one it hid is no longer tracked,
// which tells it apart, and it does not enter a container the interpreter stopped tracking (one
// whose items were all untracked then; the few tracked objects such a container has come to
// reach since stay for the last collections, which cost less to walk than a table of every
// object hidden). Only the objects it must leave tracked (a finalizer, weak references) are
// remembered.
struct Hide {
    Walk& walk;
    std::vector<PyObject*> pending;
    std::unordered_set<PyObject*> left;  // walked, and left to the collector
    std::size_t walked = 0, hidden = 0;
};

int visit_hide(PyObject* obj, void* arg) {
    auto& h = *static_cast<Hide*>(arg);
    Walk& walk = h.walk;
    if (walk.abandoned || !PyObject_IS_GC(obj) || !PyObject_GC_IsTracked(obj) || walk.stop.count(obj) ||
        !walk.follows(Py_TYPE(obj)))
        return 0;
    if (walk.confines.count(Py_TYPE(obj)) && !walk.entered.count(obj)) return 0;
    if (h.walked >= walk.kinds.limit) {
        walk.abandoned = true;
        return 0;
    }
    if (needs_collector(obj)) {
        if (!h.left.insert(obj).second) return 0;
    } else {
        PyObject_GC_UnTrack(obj);
        ++h.hidden;
    }
    ++h.walked;
    h.pending.push_back(obj);
    return 0;
}

}  // namespace

std::size_t untrack_reachable(py::list root, const ReleaseKinds& kinds) {
    Walk walk{kinds, {}, {kinds.stop.begin(), kinds.stop.end()}, {kinds.entered.begin(), kinds.entered.end()}};
    Hide hide{walk};
    hide.pending.push_back(root.ptr());
    while (!hide.pending.empty()) {
        PyObject* obj = hide.pending.back();
        hide.pending.pop_back();
        traverseproc traverse = Py_TYPE(obj)->tp_traverse;
        if (traverse) traverse(obj, &visit_hide, &hide);
    }
    return hide.hidden;
}

namespace {

// The walked graph of untrack_acyclic: objects in the order found, each one's edges to walked
// objects (contiguous, as objects are expanded in order), and whether it leads outside.
struct Graph {
    Walk walk;
    std::unordered_map<PyObject*, std::uint32_t> index;
    std::vector<std::uint32_t> edges;
    std::vector<std::size_t> first_edge;  // per object, then one past the last edge
    std::vector<char> leads_out;
    std::vector<char> hideable;  // of a hidden kind, or a container found from such an object
    const std::vector<std::string_view>* hidden_prefixes = nullptr;
    std::size_t current = 0;

    void add(PyObject* obj, bool from_hideable) {
        if (index.size() >= walk.kinds.limit) {
            walk.abandoned = true;
            return;
        }
        index.emplace(obj, static_cast<std::uint32_t>(walk.order.size()));
        walk.order.push_back(obj);
        leads_out.push_back(0);
        // A tuple or frozenset cannot change; a plain dict tracks itself again when it is given a
        // container: neither can later close a cycle the collector would not see, wherever found.
        PyTypeObject* type = Py_TYPE(obj);
        bool fixed = type == &PyTuple_Type || type == &PyFrozenSet_Type || type == &PyDict_Type;
        bool container = fixed || PyList_Check(obj) || PyTuple_Check(obj) || PyDict_Check(obj) || PyAnySet_Check(obj);
        hideable.push_back(fixed || of_modules(type, *hidden_prefixes) || (container && from_hideable));
    }
};

int visit_edge(PyObject* obj, void* graph) {
    auto* g = static_cast<Graph*>(graph);
    if (g->walk.abandoned || !PyObject_IS_GC(obj) || PyType_Check(obj)) return 0;
    if (!g->walk.follows(Py_TYPE(obj))) {
        // An untracked object outside the walk is no way back to it: nothing tracks what it holds.
        if (PyObject_GC_IsTracked(obj)) g->leads_out[g->current] = 1;
        return 0;
    }
    auto found = g->index.find(obj);
    if (found == g->index.end()) {
        g->add(obj, g->hideable[g->current]);
        if (g->walk.abandoned) return 0;
        found = g->index.find(obj);
    }
    g->edges.push_back(found->second);
    return 0;
}

// Tarjan's strongly connected components, without recursion. A component is emitted only after
// every component it reaches, so whether one leads out is known from those already emitted.
// Marks `safe` for the objects of single-object components with no edge to themselves that lead
// out neither themselves nor through what they reach.
std::vector<char> acyclic_and_closed(const Graph& g) {
    const std::size_t n = g.walk.order.size();
    constexpr std::uint32_t kNone = UINT32_MAX;
    std::vector<std::uint32_t> number(n, kNone), low(n, 0), component(n, kNone);
    std::vector<char> on_stack(n, 0), safe(n, 0), component_out;
    std::vector<std::uint32_t> stack;
    std::vector<std::pair<std::uint32_t, std::size_t>> calls;  // object, next edge
    std::uint32_t counter = 0;
    for (std::uint32_t start = 0; start < n; ++start) {
        if (number[start] != kNone) continue;
        calls.emplace_back(start, g.first_edge[start]);
        number[start] = low[start] = counter++;
        stack.push_back(start);
        on_stack[start] = 1;
        while (!calls.empty()) {
            auto& [v, next] = calls.back();
            if (next < g.first_edge[v + 1]) {
                std::uint32_t w = g.edges[next++];
                if (number[w] == kNone) {
                    number[w] = low[w] = counter++;
                    stack.push_back(w);
                    on_stack[w] = 1;
                    calls.emplace_back(w, g.first_edge[w]);
                } else if (on_stack[w]) {
                    low[v] = std::min(low[v], number[w]);
                }
                continue;
            }
            std::uint32_t done = v;
            calls.pop_back();
            if (!calls.empty()) low[calls.back().first] = std::min(low[calls.back().first], low[done]);
            if (low[done] != number[done]) continue;
            const auto id = static_cast<std::uint32_t>(component_out.size());
            std::vector<std::uint32_t> members;
            std::uint32_t w;
            do {
                w = stack.back();
                stack.pop_back();
                on_stack[w] = 0;
                component[w] = id;
                members.push_back(w);
            } while (w != done);
            bool out = members.size() > 1;
            for (std::uint32_t m : members) {
                if (g.leads_out[m]) out = true;
                for (std::size_t e = g.first_edge[m]; e < g.first_edge[m + 1] && !out; ++e) {
                    std::uint32_t target = component[g.edges[e]];
                    if (target == id || component_out[target]) out = true;  // a self-edge, or a way out
                }
            }
            component_out.push_back(out);
            if (!out) safe[done] = 1;
        }
    }
    return safe;
}

}  // namespace

std::size_t untrack_acyclic(py::list root, const ReleaseKinds& kinds, const std::vector<std::string_view>& hidden) {
    ReleaseKinds plain{kinds.module_prefixes, {}, {}, {}, kinds.limit};
    Graph g{Walk{plain, {}, {}, {}}};
    g.hidden_prefixes = &hidden;
    // The root list itself is the caller's: its items are where the walk starts.
    for (py::handle item : root) {
        PyObject* obj = item.ptr();
        if (PyObject_IS_GC(obj) && !PyType_Check(obj) && g.walk.follows(Py_TYPE(obj)) && !g.index.count(obj)) g.add(obj, false);
    }
    for (g.current = 0; g.current < g.walk.order.size() && !g.walk.abandoned; ++g.current) {
        g.first_edge.push_back(g.edges.size());
        PyObject* obj = g.walk.order[g.current];
        traverseproc traverse = Py_TYPE(obj)->tp_traverse;
        if (traverse) traverse(obj, &visit_edge, &g);
    }
    if (g.walk.abandoned) return 0;
    g.first_edge.push_back(g.edges.size());
    std::vector<char> safe = acyclic_and_closed(g);
    std::size_t count = 0;
    for (std::size_t i = 0; i < safe.size(); ++i) {
        PyObject* obj = g.walk.order[i];
        if (safe[i] && g.hideable[i] && PyObject_GC_IsTracked(obj) && !needs_collector(obj)) {
            PyObject_GC_UnTrack(obj);
            ++count;
        }
    }
    return count;
}

namespace {

// The walk of hide_holding: what it reaches of its kinds (the classes of the walk's modules and
// the exact builtin containers, never a type object) that the collector tracks. An object is
// untracked, and held, as it is found: being untracked is what marks it seen, so the walk keeps
// no table of the objects it passed. It enters no object it finds untracked: one the interpreter
// untracked (a tuple or dict of atoms), one an earlier walk hid. What such an object leads to
// stays with the collector unless reached otherwise: less hidden, never unsound.
struct HoldingWalk {
    const ReleaseKinds& kinds;
    std::vector<PyObject*>& held;
    std::unordered_map<PyTypeObject*, bool> entered_types;
    std::unordered_set<PyObject*> stop, entered;
    std::unordered_set<PyTypeObject*> confines;
    std::vector<PyObject*> pending;
    std::size_t hidden = 0;

    bool enters(PyTypeObject* type) {
        auto found = entered_types.find(type);
        if (found != entered_types.end()) return found->second;
        bool yes = type == &PyList_Type || type == &PyTuple_Type || type == &PyDict_Type || type == &PySet_Type ||
                   type == &PyFrozenSet_Type || of_modules(type, kinds.module_prefixes);
        for (PyTypeObject* confined : kinds.confined)
            if (yes && PyType_IsSubtype(type, confined)) confines.insert(type);
        entered_types.emplace(type, yes);
        return yes;
    }

    void visit(PyObject* obj) {
        if (!PyObject_IS_GC(obj) || PyType_Check(obj) || !PyObject_GC_IsTracked(obj) || hidden >= kinds.limit ||
            stop.count(obj) || !enters(Py_TYPE(obj)))
            return;
        if (confines.count(Py_TYPE(obj)) && !entered.count(obj)) return;
        held.push_back(Py_NewRef(obj));
        PyObject_GC_UnTrack(obj);
        ++hidden;
        pending.push_back(obj);
    }
};

int visit_holding(PyObject* obj, void* walk) {
    static_cast<HoldingWalk*>(walk)->visit(obj);
    return 0;
}

}  // namespace

std::size_t hide_holding(py::list root, const ReleaseKinds& kinds, std::vector<PyObject*>& held) {
    HoldingWalk walk{kinds, held, {}, {kinds.stop.begin(), kinds.stop.end()}, {kinds.entered.begin(), kinds.entered.end()}};
    for (py::handle item : root) walk.visit(item.ptr());
    while (!walk.pending.empty()) {
        PyObject* obj = walk.pending.back();
        walk.pending.pop_back();
        traverseproc traverse = Py_TYPE(obj)->tp_traverse;
        if (traverse) traverse(obj, &visit_holding, &walk);
    }
    return walk.hidden;
}

void expose_held(std::vector<PyObject*>& held) {
    std::vector<PyObject*> taken;
    taken.swap(held);
    // Every object tracked again before any is let go: freeing one may free others of the list
    // only once their own hold is dropped, so none is touched after it was freed.
    for (PyObject* obj : taken)
        if (!PyObject_GC_IsTracked(obj)) PyObject_GC_Track(obj);
    for (PyObject* obj : taken) Py_DECREF(obj);
}

}  // namespace tk
