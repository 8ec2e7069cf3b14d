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

}  // namespace tk
