// The start-up that the program's trace and profile functions do not see (misc.h).
#include <Python.h>

#include "vexil/utils/misc.h"

namespace {

// Touched with the interpreter lock held. g_thread is the starting thread while its start-up is
// untraced; g_lifted is true while a StartUpProgramCode scope of it lets the events through.
PyThreadState* g_thread = nullptr;
bool g_lifted = false;

bool on_start_up_thread() { return g_thread != nullptr && g_thread == PyThreadState_Get(); }

}  // namespace

vexil::misc::UntracedStartUp::UntracedStartUp() : owner_(g_thread == nullptr) {
    if (!owner_) return;
    g_thread = PyThreadState_Get();
    PyThreadState_EnterTracing(g_thread);
}

vexil::misc::UntracedStartUp::~UntracedStartUp() {
    if (owner_) end_untraced_start_up();
}

void vexil::misc::end_untraced_start_up() {
    if (!on_start_up_thread()) return;
    if (!g_lifted) PyThreadState_LeaveTracing(g_thread);
    g_thread = nullptr;
    g_lifted = false;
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
