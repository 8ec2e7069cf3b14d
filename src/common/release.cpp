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
#include <chrono>
#include <cstdint>
#include <functional>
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

// The walk of untrack_acyclic, in two parts. The objects that are not of the hidden kinds (a
// model that holds trees) are walked with a table of those seen, only to find the hidden-kind
// objects they lead to; none of them is hidden. From those, and from the roots of the hidden
// kinds, a depth-first walk keeps no table of what it passed: it untracks each object as it
// enters it, which marks it seen, and tracks it again when it finishes it and finds it on a
// cycle or leading outside. A syntax tree is all but a tree (the parser shares only childless
// nodes, such as the context of every name), so the walk enters nearly every object once, and
// only the few found unsafe, or left tracked for the collector, are remembered.
//
// An untracked object of a hidden kind is one the walk hid (its whole reach is known to be
// closed and acyclic) or one it is in: which, only the path from the roots (the walk's stack,
// as deep as the tree) tells. An untracked builtin container may also be one the interpreter
// untracked (its items atoms then); it is entered again, it holds little.
//
// Between its steps the walk lets the program run (`let_run`). Meanwhile a reload may let go of
// what it walks: every object it will read again is held for that moment, and when one of them
// turns out to be held by the walk alone, the walk gives back to the collector what it is in
// the middle of and ends. What it passed and found sound stays hidden (being let go changes
// none of that). The types' decisions are made again (a class may have gone, its address reused).
constexpr std::chrono::microseconds kStep{400};
constexpr std::size_t kCheckEvery = 128;  // objects between looks at the clock

struct AcyclicWalk {
    Walk walk;  // the kinds followed, per type
    const std::vector<std::string_view>& hidden_prefixes;
    const std::function<void()>& let_run;
    std::unordered_map<PyTypeObject*, bool> hidden_types;
    std::vector<py::object> starts;  // objects of the hidden kinds, where the second part starts

    struct Frame {
        PyObject* obj;
        std::size_t begin, next, end;  // its children in `kids`: all, and the next to visit
        bool untracked;                // the walk untracked it on entering
        bool unsafe;                   // on a cycle, or reaching outside, found so far
    };
    std::vector<Frame> stack;
    std::vector<PyObject*> kids;               // the children of the frames, each frame's after its parent's
    std::unordered_set<PyObject*> unsafe;      // finished, and found unsafe (tracked again)
    std::unordered_map<PyObject*, bool> left;  // left tracked for the collector: whether safe, once finished
    std::vector<py::object> left_held;         // those, held: their entries must not outlive them
    std::size_t entered = 0, hidden = 0, until_check = kCheckEvery;
    std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();

    bool of_hidden_kind(PyTypeObject* type) {
        auto found = hidden_types.find(type);
        if (found != hidden_types.end()) return found->second;
        bool yes = of_modules(type, hidden_prefixes);
        hidden_types.emplace(type, yes);
        return yes;
    }

    static bool container(PyObject* obj) {
        return PyList_Check(obj) || PyTuple_Check(obj) || PyDict_Check(obj) || PyAnySet_Check(obj);
    }

    bool on_stack(PyObject* obj) const {
        for (auto frame = stack.rbegin(); frame != stack.rend(); ++frame)
            if (frame->obj == obj) return true;
        return false;
    }

    // Whether the step has lasted long enough to let the program run now.
    bool step_over() {
        if (!let_run || --until_check > 0) return false;
        until_check = kCheckEvery;
        return std::chrono::steady_clock::now() - since >= kStep;
    }

    // Gives back to the collector, unfinished, what the walk is in.
    void drop_stack() {
        for (Frame& frame : stack)
            if (frame.untracked && !PyObject_GC_IsTracked(frame.obj)) PyObject_GC_Track(frame.obj);
        stack.clear();
        kids.clear();
    }

    // Lets the program run with `reread` held. Answers whether the walk may go on: false when
    // one of them was let go meanwhile (the walk's hold is the last).
    bool hand_back(std::vector<PyObject*> reread) {
        // One hold per object: a count above one then means another holder.
        std::sort(reread.begin(), reread.end());
        reread.erase(std::unique(reread.begin(), reread.end()), reread.end());
        std::vector<py::object> held;
        held.reserve(reread.size());
        for (PyObject* obj : reread) held.push_back(py::reinterpret_borrow<py::object>(obj));
        let_run();
        walk.followed.clear();
        walk.confines.clear();
        hidden_types.clear();
        since = std::chrono::steady_clock::now();
        bool alive = std::all_of(held.begin(), held.end(), [](const py::object& obj) { return Py_REFCNT(obj.ptr()) > 1; });
        if (!alive) {
            walk.abandoned = true;
            drop_stack();  // while the hold keeps its objects
        }
        return alive;
    }

    // A tracked tuple of objects the collector does not track (a model's keys): untracked as the
    // interpreter's full collections untrack it, here before the first of them walks it.
    static bool atoms_only(PyObject* obj) {
        if (!PyTuple_CheckExact(obj) || !PyObject_GC_IsTracked(obj)) return false;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(obj); ++i) {
            PyObject* item = PyTuple_GET_ITEM(obj, i);
            if (PyObject_IS_GC(item) && (PyObject_GC_IsTracked(item) || PyTuple_CheckExact(item))) return false;
        }
        return true;
    }

    // The first part: the objects of other kinds, from `roots`; only tuples of atoms are hidden.
    void find_starts(py::list roots) {
        std::vector<PyObject*> pending;
        std::unordered_set<PyObject*> seen;
        auto reach = [&](PyObject* obj) {
            if (!PyObject_IS_GC(obj) || PyType_Check(obj) || !walk.follows(Py_TYPE(obj))) return;
            if (of_hidden_kind(Py_TYPE(obj))) {
                if (PyObject_GC_IsTracked(obj)) starts.push_back(py::reinterpret_borrow<py::object>(obj));
            } else if (atoms_only(obj)) {
                PyObject_GC_UnTrack(obj);
                ++hidden;
            } else if (seen.insert(obj).second) {
                pending.push_back(obj);
            }
        };
        for (py::handle item : roots) reach(item.ptr());
        while (!pending.empty() && seen.size() < walk.kinds.limit) {
            if (step_over() && !hand_back(pending)) return;
            PyObject* obj = pending.back();
            pending.pop_back();
            traverseproc traverse = Py_TYPE(obj)->tp_traverse;
            if (traverse)
                traverse(
                    obj,
                    [](PyObject* child, void* arg) {
                        (*static_cast<decltype(reach)*>(arg))(child);
                        return 0;
                    },
                    &reach);
        }
    }

    void enter(PyObject* obj, bool untrack) {
        ++entered;
        if (untrack) PyObject_GC_UnTrack(obj);
        std::size_t begin = kids.size();
        traverseproc traverse = Py_TYPE(obj)->tp_traverse;
        if (traverse)
            traverse(
                obj,
                [](PyObject* child, void* arg) {
                    static_cast<AcyclicWalk*>(arg)->kids.push_back(child);
                    return 0;
                },
                this);
        stack.push_back(Frame{obj, begin, begin, kids.size(), untrack, false});
    }

    // What the walk does with `obj`, a child of the top frame (or a start, with no frame): enters
    // it, or answers whether reaching it is unsafe.
    bool reach(PyObject* obj) {
        if (!PyObject_IS_GC(obj) || PyType_Check(obj)) return false;
        PyTypeObject* type = Py_TYPE(obj);
        bool tracked = PyObject_GC_IsTracked(obj);
        bool followed = walk.follows(type);
        bool hidden_kind = followed && of_hidden_kind(type);
        if (!hidden_kind && !(followed && container(obj)))
            return tracked;  // outside the walk: a way out, unless nothing tracks what it holds
        if (!unsafe.empty() && unsafe.count(obj)) return true;
        if (!left.empty()) {
            auto found = left.find(obj);
            if (found != left.end()) return !found->second;  // false while it is being walked: a cycle
        }
        if (tracked) {
            bool keep = needs_collector(obj);
            if (keep) {
                left.emplace(obj, false);
                left_held.push_back(py::reinterpret_borrow<py::object>(obj));
            }
            enter(obj, !keep);
            return false;
        }
        if (on_stack(obj)) return true;  // a cycle
        if (!hidden_kind) enter(obj, false);
        return false;
    }

    // What the second part reads again after a hand-back: the objects it is in, the children it
    // has yet to visit.
    std::vector<PyObject*> in_hand() const {
        std::vector<PyObject*> objs;
        for (const Frame& frame : stack) {
            objs.push_back(frame.obj);
            objs.insert(objs.end(), kids.begin() + static_cast<std::ptrdiff_t>(frame.next),
                        kids.begin() + static_cast<std::ptrdiff_t>(frame.end));
        }
        return objs;
    }

    // Walks from one start until the stack is empty again. Past the limit, what is being walked
    // is given back to the collector unfinished; what was finished stays hidden.
    void walk_from(PyObject* start) {
        reach(start);
        while (!stack.empty()) {
            if (entered > walk.kinds.limit) walk.abandoned = true;
            if (!walk.abandoned && step_over()) hand_back(in_hand());
            if (walk.abandoned) {
                drop_stack();  // a no-op when the hand-back found the walk's objects let go
                return;
            }
            std::size_t top = stack.size() - 1;
            if (stack[top].next < stack[top].end) {
                PyObject* child = kids[stack[top].next++];
                if (reach(child)) stack[top].unsafe = true;
                continue;
            }
            Frame done = stack.back();
            stack.pop_back();
            kids.resize(done.begin);
            if (done.unsafe) {
                // A dict given a container meanwhile (a hand-back) tracked itself again.
                if (done.untracked && !PyObject_GC_IsTracked(done.obj)) PyObject_GC_Track(done.obj);
                unsafe.insert(done.obj);
                if (!stack.empty()) stack.back().unsafe = true;
            } else if (done.untracked) {
                ++hidden;
            }
            auto found = left.find(done.obj);
            if (found != left.end()) found->second = !done.unsafe;
        }
    }
};

}  // namespace

std::size_t untrack_acyclic(py::list root, const ReleaseKinds& kinds, const std::vector<std::string_view>& hidden,
                            const std::function<void()>& let_run) {
    ReleaseKinds plain{kinds.module_prefixes, {}, {}, {}, kinds.limit};
    AcyclicWalk walk{Walk{plain, {}, {}, {}}, hidden, let_run};
    walk.find_starts(std::move(root));
    walk.walk.abandoned = false;  // the starts found are held: those can still be walked
    for (const py::object& start : walk.starts) {
        if (walk.walk.abandoned) break;
        // A start an earlier one led to is hidden by now (or left, or found unsafe).
        if (PyObject_GC_IsTracked(start.ptr())) walk.walk_from(start.ptr());
    }
    return walk.hidden;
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
