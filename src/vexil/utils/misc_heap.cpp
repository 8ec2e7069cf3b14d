// The engine's start-up objects set aside from the collector while the program runs (misc.h).
//
// Before the program's first line the process holds some twenty thousand objects of the engine
// and of the standard modules it loaded. Every full collection of the cyclic collector walks
// them all, and the interpreter makes three such walks at exit, which cost more than running an
// empty program. Frozen (gc.freeze), they sit in the collector's permanent generation, which no
// collection walks; the objects the program makes afterwards are tracked, collected and
// finalised as ever. The engine's own heap walks must see every object: gc.get_referrers sees
// no frozen object, so they thaw first (referrers_of does, and so does the deep update before
// its own walk, misc_heap_walk.cpp), giving the frozen objects back to the collector, once for
// the process. They thaw at exit too, once the program's exit functions are done: under python
// the collection that follows the emptying of sys.modules finalises the program's module
// globals, their namespaces whole, and a frozen namespace (the main module's, made before the
// freeze) or one that a frozen module reaches (a spawn child's main namespace, through
// multiprocessing's current process) would be finalised only once the modules are wiped and the
// streams flushed for the last time, or never.
#include "vexil/utils/misc.h"

#include "common/py.h"
#include "vexil/utils/misc_parts.h"

namespace py = pybind11;

namespace vexil::misc {

namespace {

// Process state, C++ only, set from the main thread under the interpreter lock.
struct HeapState {
    bool paused = false;  // the collector paused by pause_collector_for_start_up, not yet resumed
    bool frozen = false;  // the start-up objects frozen by this engine and not thawed since
};
HeapState g_heap;

}  // namespace

void pause_collector_for_start_up() {
    if (g_heap.paused) return;
    g_heap.paused = PyGC_Disable() == 1;
}

void resume_collector() {
    if (!g_heap.paused) return;
    g_heap.paused = false;
    PyGC_Enable();
}

void freeze_start_up_heap() {
    if (!g_heap.frozen) {
        tk::module("gc").attr("freeze")();
        g_heap.frozen = true;
        // Registered before the program's code runs, it runs after the program's exit functions.
        static bool thaw_registered = false;
        if (!thaw_registered) {
            tk::module("atexit").attr("register")(py::cpp_function(&thaw_heap, py::name("thaw_heap")));
            thaw_registered = true;
        }
    }
    resume_collector();
}

void thaw_heap() {
    if (!g_heap.frozen) return;
    g_heap.frozen = false;
    tk::module("gc").attr("unfreeze")();
}

py::list referrers_of(const py::tuple& objects) {
    thaw_heap();
    return tk::module("gc").attr("get_referrers")(*objects);
}

void define_heap(py::module_& m) {
    m.def("thaw_heap", &thaw_heap, "Gives the start-up objects frozen before the program back to the collector.");
    m.def("value_holder_walks", &value_holder_walks,
          "How many walks of the collector's objects for the holders of replaced objects were made.");
    m.def("heap_walk_available", &heap_walk_available,
          "Whether deep updates walk the collector's objects with the engine's own walk (else gc.get_referrers).");
    m.def("use_heap_walk", &use_heap_walk, py::arg("on"),
          "Switches the engine's own heap walk on or off; returns the previous switch.");
}

}  // namespace vexil::misc
