// The start-up that the program's trace and profile functions do not see, and that an interrupt
// waits for (misc.h).
#include <Python.h>

#include "vexil/utils/misc.h"

#include <signal.h>

namespace {

// Touched with the interpreter lock held. g_thread is the starting thread while its start-up is
// untraced; g_lifted is true while a StartUpProgramCode scope of it lets the events through.
PyThreadState* g_thread = nullptr;
bool g_lifted = false;
// True while the start-up keeps SIGINT blocked on the starting thread (it was not blocked before).
bool g_interrupt_held = false;

bool on_start_up_thread() { return g_thread != nullptr && g_thread == PyThreadState_Get(); }

// Blocks or unblocks SIGINT on the calling thread; gives whether it was blocked before.
bool block_interrupt(bool block) {
    sigset_t set, before;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    pthread_sigmask(block ? SIG_BLOCK : SIG_UNBLOCK, &set, &before);
    return sigismember(&before, SIGINT) == 1;
}

// Ends the start-up of the starting thread; gives whether it held the interrupt.
bool end_start_up() {
    if (!on_start_up_thread()) return false;
    if (!g_lifted) PyThreadState_LeaveTracing(g_thread);
    bool held = g_interrupt_held;
    if (held) block_interrupt(false);  // a pending SIGINT reaches the interpreter's handler now
    g_thread = nullptr;
    g_lifted = false;
    g_interrupt_held = false;
    return held;
}

}  // namespace

vexil::misc::UntracedStartUp::UntracedStartUp() : owner_(g_thread == nullptr) {
    if (!owner_) return;
    g_thread = PyThreadState_Get();
    PyThreadState_EnterTracing(g_thread);
    g_interrupt_held = !block_interrupt(true);
}

vexil::misc::UntracedStartUp::~UntracedStartUp() {
    if (owner_) end_start_up();
}

void vexil::misc::end_untraced_start_up() {
    // An interrupt that waited is raised here, where the program's code begins, before any more
    // of the engine's code runs.
    if (end_start_up() && PyErr_CheckSignals() != 0) throw pybind11::error_already_set();
}

vexil::misc::StartUpProgramCode::StartUpProgramCode() : lifted_(on_start_up_thread() && !g_lifted) {
    if (!lifted_) return;
    g_lifted = true;
    PyThreadState_LeaveTracing(g_thread);
}

vexil::misc::StartUpProgramCode::~StartUpProgramCode() {
    // Ended inside the scope: the events stay on.
    if (!lifted_ || !on_start_up_thread()) return;
    g_lifted = false;
    PyThreadState_EnterTracing(g_thread);
}
