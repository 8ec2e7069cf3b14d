// The end of a thread that the interpreter ends while it runs this library's code.
//
// At shutdown the interpreter ends every daemon thread that wants the interpreter lock again
// with pthread_exit, a forced unwind through the thread's whole stack. Each C++ frame of this
// library on the way would run its clean-ups: pybind11's destructors release Python objects
// without the lock while the main thread runs the interpreter's last collections, which breaks
// the collector's counts and crashes the process. Such a thread only has to disappear with the
// process, so it stops for good where the unwind first reaches a frame of this library, before
// any of its clean-ups runs. The library is linked with --wrap=__gxx_personality_v0, so that
// every C++ frame of the library asks this routine first. Ordinary C++ exceptions go on to
// the usual routine unchanged.
//
// Each library links its own copy of the unwinder (static libgcc), which sets itself up on the
// first C++ throw the library makes; a forced unwind that reaches the copy before that aborts
// the process. prime_unwinder makes one throw when the library loads (modules.cpp calls it from
// the package body, before any thread of the library's code can run).
//
// Code elsewhere neither catches abi::__forced_unwind nor parks threads itself: a frame of the
// library never sees the unwind. tk::call_parking (calls.h) marks the calls where it can start.
#include "common/calls.h"

#include <unistd.h>
#include <unwind.h>

extern "C" _Unwind_Reason_Code __real___gxx_personality_v0(int version, _Unwind_Action actions,
                                                           _Unwind_Exception_Class exception_class,
                                                           _Unwind_Exception* exception,
                                                           _Unwind_Context* context);

extern "C" __attribute__((visibility("hidden"))) _Unwind_Reason_Code __wrap___gxx_personality_v0(
    int version, _Unwind_Action actions, _Unwind_Exception_Class exception_class,
    _Unwind_Exception* exception, _Unwind_Context* context) {
    if (actions & _UA_FORCE_UNWIND) {
        for (;;) pause();
    }
    return __real___gxx_personality_v0(version, actions, exception_class, exception, context);
}

namespace tk {

void prime_unwinder() {
    static bool primed = [] {
        try {
            throw 0;
        } catch (int) {
        }
        return true;
    }();
    (void)primed;
}

}  // namespace tk
