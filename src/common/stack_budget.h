// The recursion budget of code that the engine starts in the interpreter's place: the engine's
// own depth below it is not counted against the program's recursion limit, so that a deep
// recursion fails at the depth it fails at under the interpreter. Header only.
#pragma once

#include <Python.h>

namespace tk {

// While alive, the current thread's depth counts from the depth the scope sets. When the scope
// ends, the depth below it is counted again, under the limit that the program may have set
// meanwhile (a limit set below that depth leaves the budget the scope found).
class RecursionScope {
public:
    RecursionScope(const RecursionScope&) = delete;
    RecursionScope& operator=(const RecursionScope&) = delete;
    ~RecursionScope() {
        int remaining = state_->recursion_limit - depth_below_;
        state_->recursion_remaining = remaining > 0 ? remaining : saved_remaining_;
    }

protected:
    // `fresh`: the depth counts from zero; else from the present depth.
    RecursionScope(bool fresh, int levels)
        : state_(PyThreadState_Get()),
          saved_remaining_(state_->recursion_remaining),
          depth_below_(state_->recursion_limit - state_->recursion_remaining) {
        state_->recursion_remaining = (fresh ? state_->recursion_limit : state_->recursion_remaining) + levels;
    }

private:
    PyThreadState* state_;
    int saved_remaining_;
    int depth_below_;
};

// The bottom of a program's stack (the main module's body): the depth counts from zero, less the
// levels of the calls that the engine makes between the scope and the body (a builtin's C call
// counts one).
class FreshRecursionBudget : public RecursionScope {
public:
    explicit FreshRecursionBudget(int calls_between = 0) : RecursionScope(true, calls_between) {}
};

// Code the engine reaches through more calls than the interpreter would: the depth counts
// `extra_calls` fewer.
class RecursionCredit : public RecursionScope {
public:
    explicit RecursionCredit(int extra_calls) : RecursionScope(false, extra_calls) {}
};

}  // namespace tk
