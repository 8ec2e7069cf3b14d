// The C++ header of the frames package (tessaly.vexil.frames), for its own modules and the
// modules of the core library that sit beside it: the helpers its modules share to make their
// types, and the awaitables of the coroutine frame contexts and mementos.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <memory>

namespace vexil::frames {

// A heap type made from `spec` (its name the full dotted name of the class), owned by the
// caller (a module body keeps it for the process).
PyTypeObject* make_type(PyType_Spec* spec);

// The object that an `await` of nothing completes at once with None: stateless, one for the
// process (borrowed; immortal).
PyObject* done_awaitable();

// What an awaitable made by `await_steps` does: `next` is called first with None, then with the
// result of each awaitable it returned, and returns the next awaitable to wait for, or an empty
// object when the steps are done. An awaited one that raises goes to `failed` (with the error
// as the one fetched): it rethrows to end the steps with that error, or returns true to go on
// (`next` is then called with None) or false to end them at once with no result.
class AwaitPlan {
public:
    virtual ~AwaitPlan() = default;
    virtual pybind11::object next(pybind11::object last) = 0;
    virtual bool failed(pybind11::error_already_set& error) = 0;
    // What the awaitable completes with once `next` has ended the steps (None unless a plan
    // says otherwise).
    virtual pybind11::object result() { return pybind11::none(); }
    // Called as each resumption of the awaitable begins and as it ends (what the awaited ones
    // run, runs in between; a plan whose steps end is deleted before the end is called).
    // Neither may raise.
    virtual void resuming() noexcept {}
    virtual void paused() noexcept {}
};

// An awaitable that runs `plan` when it is awaited: every value that an inner awaitable yields
// passes out to the awaiting coroutine's driver, and what is sent or thrown in passes to it.
pybind11::object await_steps(std::unique_ptr<AwaitPlan> plan);

// An awaitable that runs `step` when it is awaited and completes with None; `step` runs at most
// once, and not at all when the awaitable is never awaited.
pybind11::object awaitable_step(std::function<void()> step);

}  // namespace vexil::frames
