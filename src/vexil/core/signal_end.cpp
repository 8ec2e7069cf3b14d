// The Core's signal handler is a Python handler: the interpreter runs it in the main thread once
// that thread is back in the interpreter. A main thread blocked in a C wait (a pool worker
// waiting for work in a semaphore) sees a signal only when the wait is interrupted, which
// happens only when the signal reaches that thread while it waits: one that comes just before
// the wait begins, or reaches another thread, is seen when the wait ends, perhaps never. Under
// python the default action of such a signal ends the process at once, wherever it lands.
//
// For each signal whose action before the engine was the default, a native handler is put in
// front of the interpreter's own: it passes the signal on to the interpreter and wakes a native
// thread, which ends the process by the default action when the Core's handler has not begun
// within a short grace. Nothing here touches Python: the handler only posts a semaphore
// (async-signal-safe), and the thread never takes the interpreter lock.
#include "vexil/core/signal_end.h"
#include "vexil/core/native_signals.h"

#include <semaphore.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

namespace {

// How long the Core's handler may take to begin before the default action is taken natively.
constexpr long kGraceMilliseconds = 1000;
// Once begun, the handler logs and ends the process itself; this bounds a handler that stalls.
constexpr long kBegunGraceMilliseconds = 10000;

// Process state, never released (the thread outlives every Python object).
struct State {
    struct sigaction interpreter[NSIG];  // the interpreter's handler each native one passes to
    std::atomic<bool> begun[NSIG];
    std::atomic<int> arrived{0};  // the latest guarded signal to arrive
    sem_t wake;
    bool started = false;
};
State g;

void native_handler(int number, siginfo_t* info, void* context);

void pause_ms(long ms) {
    timespec left{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

void end_by_default_action(int number) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(number, &dfl, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, number);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    kill(getpid(), number);
}

bool in_front(int number) {
    struct sigaction now {};
    if (sigaction(number, nullptr, &now) != 0) return false;
    return (now.sa_flags & SA_SIGINFO) && now.sa_sigaction == &native_handler;
}

void watch_for_lost_signals() {
    while (true) {
        if (sem_wait(&g.wake) != 0) continue;  // EINTR
        int number = g.arrived.load();
        if (number <= 0 || number >= NSIG) continue;
        pause_ms(kGraceMilliseconds);
        if (g.begun[number].load()) pause_ms(kBegunGraceMilliseconds);
        // A handler the program put in place meanwhile (or the default action the Core's handler
        // restored on its way out) takes the signal from here.
        if (in_front(number)) end_by_default_action(number);
    }
}

void native_handler(int number, siginfo_t* info, void* context) {
    int saved = errno;
    core::pass_on(g.interpreter[number], number, info, context);
    g.arrived.store(number);
    sem_post(&g.wake);
    errno = saved;
}

}  // namespace

void core::guarantee_default_end(int number) {
    if (number <= 0 || number >= NSIG) return;
    if (in_front(number)) return;
    if (!g.started) {
        if (sem_init(&g.wake, 0, 0) != 0) return;
        // The thread takes no signal itself: each reaches a thread that runs the program.
        sigset_t all, before;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &before);
        std::thread(watch_for_lost_signals).detach();
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        g.started = true;
    }
    core::put_in_front(number, &native_handler, g.interpreter[number]);
}

void core::default_end_begun(int number) {
    if (number > 0 && number < NSIG) g.begun[number].store(true);
}
