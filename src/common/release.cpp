// release_unreachable: a collector's pass over one graph (see release.h).
//
// As the collector does: every walked object starts with its reference count, less one for each
// reference a walked object holds to it (what its tp_traverse reports). What is left counts the
// references from outside the walk; an object with any, and everything it reaches, stays. The
// rest only hold each other: each is kept alive by the walk while tp_clear drops its references,
// and frees itself when the walk lets go of it. The walk itself creates no Python object and
// runs no Python code, so nothing changes the counts while it reads them.
#include "common/release.h"

#include <unordered_map>
#include <unordered_set>

namespace tk {

namespace {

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
        if (!yes && PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE) && type->tp_dict) {
            PyObject* module = PyDict_GetItemString(type->tp_dict, "__module__");  // borrowed, no error set
            Py_ssize_t size = 0;
            const char* text = module && PyUnicode_Check(module) ? PyUnicode_AsUTF8AndSize(module, &size) : nullptr;
            if (!text) PyErr_Clear();
            std::string_view name = text ? std::string_view(text, static_cast<size_t>(size)) : std::string_view();
            for (std::string_view prefix : kinds.module_prefixes)
                if (text && name.starts_with(prefix) && (name.size() == prefix.size() || name[prefix.size()] == '.')) yes = true;
        }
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

}  // namespace tk
