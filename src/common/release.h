// Letting go of the engine's own object graphs at once, rather than leaving their reference
// cycles to the interpreter's cyclic collector.
//
// A reload lets go of the previous reload's steps and the source model they replaced: tens of
// thousands of objects tied in cycles (a symbol's parent and its children). Left to the
// collector they pile up in its younger generations until one of its passes walks and frees the
// garbage of many reloads at once, on whatever thread allocates then, with the interpreter lock
// held. `release_unreachable` does for one such graph what a pass does, there and then: it
// walks what the roots reach through the kinds of objects it is told to follow, keeps every
// object that anything outside the walked set still holds (and everything such an object
// reaches), and clears the rest, which then frees itself by reference counting.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <functional>
#include <string_view>
#include <vector>

namespace tk {
namespace py = pybind11;

struct ReleaseKinds {
    // Instances of classes of these modules (or of modules inside these packages) are followed,
    // and so are the builtin containers (list, tuple, dict and its subclasses, set, frozenset)
    // they reach.
    std::vector<std::string_view> module_prefixes;
    // Objects never entered (known to be alive and large, such as the current source models):
    // what they hold is outside the walk.
    std::vector<PyObject*> stop;
    // Objects of these types are entered only when they are in `entered` (the walk keeps to the
    // models being let go rather than every model they lead to).
    std::vector<PyTypeObject*> confined;
    std::vector<PyObject*> entered;
    // A walk that would visit more objects than this is abandoned (left to the collector).
    std::size_t limit = 2'000'000;
};

// Clears what of `root` (a list the caller holds alone, whose items are being let go) and of
// what it reaches, within `kinds`, nothing else holds. Objects with finalizers or with weak
// references to them are kept (as the collector would run those first). Returns the number of
// objects cleared (0 when the walk was abandoned). Hold the interpreter lock; no user code runs
// before the clearing, which may run finalizers of objects outside the walk.
std::size_t release_unreachable(py::list root, const ReleaseKinds& kinds);

// At the process's end: hides from the cyclic collector every object that `root`'s items reach
// within `kinds` (the engine's models, which live until the process ends and hold no object with
// a finalizer), so that the interpreter's last collections do not walk them. What of them is
// not freed by reference counting is left to the process's end. Returns the number hidden (a walk
// past the limit stops there; what it hid stays hidden).
std::size_t untrack_reachable(py::list root, const ReleaseKinds& kinds);

// While the program runs: hides from the cyclic collector what `root`'s items reach within
// `kinds` (the `stop`, `confined` and `entered` fields unused) and that can be part of no
// reference cycle, so that the program's full collections do not walk graphs the engine keeps
// for long (a module's syntax trees). An object is hidden only when it lies on no cycle among
// the walked objects and nothing it reaches leads outside them (to an object the collector
// tracks that the walk does not follow, other than a type): any cycle through it would then
// have to run through the walk, and there is none. Reference counting frees what is hidden, as
// long as nothing later stores into it a reference that closes a cycle (a dict re-tracks itself
// when it is given a container; other objects do not). Returns the number hidden (0 when the
// walk was abandoned).
//
// Only objects of classes of the `hidden` modules (or packages), the builtin containers found
// from them, and tuples, frozensets and plain dicts found anywhere are hidden: the walk may pass
// through other kinds (a model that holds the trees), which the engine changes later and which
// therefore stay with the collector.
//
// With `let_run`, the walk calls it about every half millisecond to let the program's threads run (it
// must let the interpreter lock go, and may run their code). What the program lets go meanwhile
// is never read again: the walk ends there, what it hid so far staying hidden.
std::size_t untrack_acyclic(py::list root, const ReleaseKinds& kinds, const std::vector<std::string_view>& hidden,
                            const std::function<void()>& let_run = {});

// While the program runs: hides from the cyclic collector what `root`'s items reach within
// `kinds` (its `stop`, `confined` and `entered` as for release_unreachable), cycles and all, and
// holds a reference to each object it hides, appended to `held`. The hold is what makes hiding a
// graph with cycles sound: while hidden, no object of it can be freed or become garbage the
// collector cannot see, whatever the engine does to the graph meanwhile (a part cut off from it
// stays alive until expose_held). Only objects of the classes of the `module_prefixes` modules
// and the exact builtin containers are entered and hidden (a subclass of a container may be the
// program's). An object the walk finds untracked is neither entered nor held: what it leads to
// stays with the collector unless reached otherwise. A walk past the limit stops there; what it
// hid stays held. Returns the number hidden.
std::size_t hide_holding(py::list root, const ReleaseKinds& kinds, std::vector<PyObject*>& held);

// Gives every object of `held` back to the collector (each the interpreter did not track again
// itself meanwhile) and drops the hold, leaving `held` empty. What nothing else holds is freed
// here by reference counting, or by the collector's next passes where it lies on cycles. Hold
// the interpreter lock; finalizers of objects the hold kept alive may run.
void expose_held(std::vector<PyObject*>& held);

}  // namespace tk
