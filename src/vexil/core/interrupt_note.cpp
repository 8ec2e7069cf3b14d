// Python's SIGINT handler is kept: asyncio's runner (and any code like it) replaces only the
// default handler with its own, which cancels the main task on Ctrl-C; a Python handler of the
// engine's in its place would leave the program an interrupt raised wherever it was. The
// engine's own note of the signal is made beside it: a native handler in front of the
// interpreter's passes the signal on and schedules a pending call. A handler the program sets
// later (asyncio's runner among them) replaces both, as it would replace any handler.
//
// The pending call is scheduled at most once at a time: the flag is cleared only by the call
// itself, after the interpreter has taken it from its queue under the queue's lock, so a second
// interrupt never waits for that lock in a thread that holds it. The interpreter puts the
// default action back at its finalisation, which takes this handler out before the queue goes.
#include "vexil/core/interrupt_note.h"
#include "vexil/core/native_signals.h"

#include "common/py.h"

#include <signal.h>

#include <atomic>
#include <cerrno>

namespace {

// Process state, never released.
struct State {
    struct sigaction interpreter {};
    void (*note)(void*) = nullptr;
    void* argument = nullptr;
    std::atomic<bool> scheduled{false};
};
State g;

void native_handler(int number, siginfo_t* info, void* context);

bool in_front() {
    struct sigaction now {};
    if (sigaction(SIGINT, nullptr, &now) != 0) return false;
    return (now.sa_flags & SA_SIGINFO) && now.sa_sigaction == &native_handler;
}

int run_note(void*) {
    g.scheduled.store(false);
    // A failing note must not raise into the program's code where the call ran.
    try {
        g.note(g.argument);
    } catch (...) {
    }
    PyErr_Clear();
    return 0;
}

void native_handler(int number, siginfo_t* info, void* context) {
    int saved = errno;
    core::pass_on(g.interpreter, number, info, context);
    if (!g.scheduled.exchange(true) && Py_AddPendingCall(&run_note, nullptr) != 0) g.scheduled.store(false);
    errno = saved;
}

}  // namespace

void core::note_interrupts(void (*note)(void*), void* argument) {
    if (in_front()) return;
    g.note = note;
    g.argument = argument;
    core::put_in_front(SIGINT, &native_handler, g.interpreter);
}

void core::stop_noting_interrupts() {
    if (in_front()) sigaction(SIGINT, &g.interpreter, nullptr);
}
