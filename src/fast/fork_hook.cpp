// The fork hook: os.fork is replaced by a function that forks through the fork function found at
// installation and then, in the process that returns from the call (parent and child alike),
// has the debugger bridge and the IDE client set up their hooks again.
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
    py::object pid = py::reinterpret_borrow<py::object>(state.saved_fork)();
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
    m.attr("os") = tk::module("os");
    m.def("install_fork_hook", &install_fork_hook, py::arg("core"));
    py::list all;
    all.append("install_fork_hook");
    m.attr("__all__") = all;
}
