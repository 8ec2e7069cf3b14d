// The fork hook: os.fork is replaced by a function that forks through the fork function found at
// installation and then, in the process that returns from the call (parent and child alike),
// has the debugger bridge and the IDE client set up their hooks again.
//
// It also keeps the fork gate: an engine thread that does work a fork must not cut in half (the
// import of the watches' modules, whose import locks a child would inherit held by a thread it
// does not have) does it through between_forks, and a fork through os.fork waits for that work
// to end before anything of the fork runs. The wait comes before the interpreter's at-fork
// handlers: those take locks of their own (logging's handler takes logging's lock), which the
// work may need, so waiting after them could wait for ever.
#include "common/calls.h"
#include "common/module_macros.h"
#include "common/py.h"
#include "common/toolkit.h"

namespace py = pybind11;

namespace {

// What one installed hook keeps: the Core and the fork function it wraps. Both are kept for
// the life of the process (the hook is never removed), so the state is leaked on purpose.
struct ForkHookState {
    py::handle core;        // the Core given to install_fork_hook
    py::handle saved_fork;  // os.fork as it was when the hook was installed
};

// The fork gate, a lock of the interpreter's own kind (its acquire lets go of the interpreter
// lock while it waits). Immortal; a child is given a new, free one (renew_gate): a fork that did
// not come through os.fork may have found it held by a thread the child does not have.
struct GateState {
    py::handle gate;
};
GateState g;

py::object new_lock() { return tk::module("_thread").attr("allocate_lock")(); }

py::object gate() {
    if (!g.gate) g.gate = tk::keep(new_lock());
    return py::reinterpret_borrow<py::object>(g.gate);
}

void renew_gate() { g.gate = tk::keep(new_lock()); }  // the old one is left as it is, leaked

// Runs work while no fork through os.fork can begin; such a fork waits until it is done. The
// work must not fork, nor wait for a thread that forks.
py::object between_forks(py::object work) {
    py::object held = gate();
    tk::call_parking(held.attr("acquire"));
    try {
        py::object result = tk::call_parking(work);
        held.attr("release")();
        return result;
    } catch (...) {
        held.attr("release")();
        throw;
    }
}

// One service's after-fork step: its hooks are installed again. The fork itself has happened
// by now, so an engine failure here is logged by the defensive guard and the user's os.fork
// still returns its process id. A service the Core does not have (none) has nothing to redo.
void reinstall_hooks_of(py::handle service) {
    if (service.is_none()) return;
    py::object guard = tk::module("tessaly.vexil.errors").attr("defensive_guard")();
    tk::within(guard, [&] { service.attr("reinstall_hooks")(); });
}

py::object forked(const ForkHookState& state) {
    // The engine's ending signals are held back across the fork by the Core's own fork
    // handlers (registered with os.register_at_fork), which every fork runs.
    py::object held = gate();
    tk::call_parking(held.attr("acquire"));
    py::object pid;
    try {
        pid = py::reinterpret_borrow<py::object>(state.saved_fork)();
    } catch (...) {
        held.attr("release")();
        throw;
    }
    // In the child the gate is a new one by now: this releases the parent's copy, unused there.
    held.attr("release")();
    if (!PyLong_Check(pid.ptr())) tk::raise_py(PyExc_TypeError, "the fork function must give an int");
    // The Core's field of the debugger bridge is `debugger`.
    reinstall_hooks_of(state.core.attr("debugger"));
    reinstall_hooks_of(state.core.attr("ide"));
    return pid;
}

void install_fork_hook(py::object core) {
    py::module_ os = tk::module("os");
    auto* state = new ForkHookState{tk::keep(core), tk::keep(os.attr("fork"))};  // for the process
    py::cpp_function body([state](py::args) { return forked(*state); }, py::name("forked"));
    // Stored on a class the replacement binds like a method; as the attribute of os it is
    // called without arguments.
    PyObject* bound = PyInstanceMethod_New(body.ptr());
    if (!bound) throw py::error_already_set();
    os.attr("fork") = py::reinterpret_steal<py::object>(bound);
}

}  // namespace

TESSALY_MODULE(fork_hook) {
    py::module_ os = tk::module("os");
    m.attr("os") = os;
    static bool renewed_in_children = false;  // the process's one handler, whatever runs the body again
    if (!renewed_in_children && py::hasattr(os, "register_at_fork")) {
        os.attr("register_at_fork")(py::arg("after_in_child") = py::cpp_function(&renew_gate, py::name("renew_fork_gate")));
        renewed_in_children = true;
    }
    m.def("install_fork_hook", &install_fork_hook, py::arg("core"));
    m.def("between_forks", &between_forks, py::arg("work"));
    py::list all;
    all.append("install_fork_hook");
    m.attr("__all__") = all;
}
