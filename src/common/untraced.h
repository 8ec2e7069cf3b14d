// Scopes in which the program's trace and profile functions (sys.settrace, sys.setprofile) see
// none of the engine's Python calls, and in them the program's own code that the engine runs,
// which they see again. Header only: each library keeps its own depth per thread.
#pragma once

#include <Python.h>

namespace tk {

// How deep the current thread is in EngineSteps scopes of this library that no ProgramCode
// scope has lifted.
inline thread_local int engine_steps_depth = 0;

class EngineSteps {
public:
    EngineSteps() : thread_(PyThreadState_Get()) {
        PyThreadState_EnterTracing(thread_);
        ++engine_steps_depth;
    }
    ~EngineSteps() {
        --engine_steps_depth;
        PyThreadState_LeaveTracing(thread_);
    }
    EngineSteps(const EngineSteps&) = delete;
    EngineSteps& operator=(const EngineSteps&) = delete;

private:
    PyThreadState* thread_;
};

// Outside every EngineSteps scope it changes nothing.
class ProgramCode {
public:
    ProgramCode() : thread_(PyThreadState_Get()), lifted_(engine_steps_depth > 0) {
        if (!lifted_) return;
        saved_ = engine_steps_depth;
        for (int i = 0; i < saved_; ++i) PyThreadState_LeaveTracing(thread_);
        engine_steps_depth = 0;
    }
    ~ProgramCode() {
        if (!lifted_) return;
        for (int i = 0; i < saved_; ++i) PyThreadState_EnterTracing(thread_);
        engine_steps_depth = saved_;
    }
    ProgramCode(const ProgramCode&) = delete;
    ProgramCode& operator=(const ProgramCode&) = delete;

private:
    PyThreadState* thread_;
    bool lifted_;
    int saved_ = 0;
};

}  // namespace tk
