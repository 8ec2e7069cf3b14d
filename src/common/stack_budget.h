// The recursion budget of code that the engine starts as the bottom of a program's stack (the
// main module's body): the engine's own depth below it is not counted against the program's
// recursion limit, so that a deep recursion fails at the depth it fails at under the
// interpreter. Header only.
#pragma once

#include <Python.h>

namespace tk {

// While alive, the current thread's depth counts from zero, less the levels of the calls that
// the engine makes between the scope and the body (a builtin's C call counts one). When the
// scope ends, the depth
// below it is counted again, under the limit that the program may have set meanwhile (a limit
// set below that depth leaves the budget the scope found).
class FreshRecursionBudget {
public:
    explicit FreshRecursionBudget(int calls_between = 0)
        : state_(PyThreadState_Get()),
          saved_remaining_(state_->recursion_remaining),
          depth_below_(state_->recursion_limit - state_->recursion_remaining) {
        state_->recursion_remaining = state_->recursion_limit + calls_between;
    }
    ~FreshRecursionBudget() {
        int remaining = state_->recursion_limit - depth_below_;
        state_->recursion_remaining = remaining > 0 ? remaining : saved_remaining_;
    }
    FreshRecursionBudget(const FreshRecursionBudget&) = delete;
    FreshRecursionBudget& operator=(const FreshRecursionBudget&) = delete;

private:
    PyThreadState* state_;
    int saved_remaining_;
    int depth_below_;
};

}  // namespace tk
