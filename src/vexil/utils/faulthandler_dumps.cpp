// faulthandler's dumps made outside a call of the program (faulthandler_dumps.h): the crash dump
// of faulthandler.enable, the dump on a signal given to faulthandler.register, and the timed
// dump of faulthandler.dump_traceback_later. Each walks the interpreter's list of thread states
// from C, in a signal handler or on a thread of its own, without the interpreter lock; the
// engine's states are taken out of the list for the length of the walk (threads_out_of_list.h).
//
// The signal dumps stay faulthandler's own: the engine's handler goes in front of faulthandler's
// on the same signal and calls it with the states out of the list. The list's lock is only tried
// there: the interrupted thread may hold it, and then the dump shows every thread, as it would
// without the engine. faulthandler takes its own handler off as it runs (the crash dump puts back
// the handler that came before it, then raises the signal again; a chained register puts back
// the previous one around the chained call and its own after it): when faulthandler's handler is
// found in place again after the call, the engine's goes in front of it again.
//
// The timed dump cannot be reached in faulthandler (its thread calls the walk itself): the
// engine makes it, as faulthandler does, on a thread of the interpreter's thread primitive that
// touches no Python object and never takes the interpreter lock: it waits for the cancel lock
// for the timeout, writes faulthandler's header and the dump, and ends the process after it when
// asked to. The list's lock is held for the length of the dump (its write to a pipe that nobody
// reads holds it up, as it holds up faulthandler's own thread).
//
// Built without the shared precompiled header (Py_BUILD_CORE before Python.h) and without
// pybind11, like the thread list's file.
#define Py_BUILD_CORE 1
#include <Python.h>
#undef HAVE_STD_ATOMIC
#include "internal/pycore_fileutils.h"
#include "internal/pycore_traceback.h"

#include "vexil/utils/faulthandler_dumps.h"
#include "vexil/utils/threads_out_of_list.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

static_assert(PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030C0000,
              "faulthandler's dumps are CPython 3.11's");

namespace vexil::threads {

namespace {

// ---- the signal dumps

// faulthandler's action on each signal the engine's handler stands in front of. Written with
// the interpreter lock held, or by the handler itself (the same signal, which is not delivered
// again meanwhile unless the action says so); read by the handler.
struct sigaction g_inner[NSIG];

void dump_handler(int signum, siginfo_t* info, void* context);

bool same_handler(const struct sigaction& a, const struct sigaction& b) {
    bool info = (a.sa_flags & SA_SIGINFO) != 0;
    if (info != ((b.sa_flags & SA_SIGINFO) != 0)) return false;
    return info ? a.sa_sigaction == b.sa_sigaction : a.sa_handler == b.sa_handler;
}

bool is_ours(const struct sigaction& a) { return (a.sa_flags & SA_SIGINFO) && a.sa_sigaction == &dump_handler; }

// The engine's handler in front of `inner`, with inner's mask and flags (faulthandler's crash
// handler runs with the signal unblocked, so that the signal it raises again ends the process).
// Only async-signal-safe calls: the handler does this too.
void put_in_front(int signum, const struct sigaction& inner) {
    g_inner[signum] = inner;
    struct sigaction ours = inner;
    ours.sa_flags |= SA_SIGINFO;
    ours.sa_sigaction = &dump_handler;
    sigaction(signum, &ours, nullptr);
}

void dump_handler(int signum, siginfo_t* info, void* context) {
    int saved_errno = errno;
    struct sigaction inner = g_inner[signum];
    {
        // A crash's thread stays in its dump, whosever it is: the signal is the fault of the
        // thread it came to. A signal sent to the process may come to any thread.
        bool fault = signum == SIGSEGV || signum == SIGFPE || signum == SIGABRT || signum == SIGBUS || signum == SIGILL;
        OutOfList out(fault ? PyGILState_GetThisThreadState() : nullptr, false);
        errno = saved_errno;
        if (inner.sa_flags & SA_SIGINFO) {
            inner.sa_sigaction(signum, info, context);
        } else if (inner.sa_handler != SIG_DFL && inner.sa_handler != SIG_IGN) {
            inner.sa_handler(signum);
        }
    }
    struct sigaction now;
    if (sigaction(signum, nullptr, &now) == 0 && same_handler(now, inner)) put_in_front(signum, now);
    errno = saved_errno;
}

// ---- the timed dump

// The dump that is due (the program's side under the interpreter lock; the thread reads the
// fields, which do not change until it has ended). `cancel` is held by the program's side
// while a dump is due; `running` by the thread while it runs.
struct Later {
    PyThread_type_lock cancel = nullptr;
    PyThread_type_lock running = nullptr;
    bool due = false;
    int fd = -1;
    long long timeout_us = 0;
    bool repeat = false;
    bool exit = false;
    char header[100] = {};
    int header_length = 0;
    PyInterpreterState* interp = nullptr;
};
Later g_later;

// faulthandler's header of the timed dump: "Timeout (h:mm:ss)!" or with the microseconds.
void write_header(Later& later) {
    long long us = later.timeout_us;
    unsigned long sec = static_cast<unsigned long>(us / 1000000);
    us %= 1000000;
    unsigned long min = sec / 60;
    sec %= 60;
    unsigned long hour = min / 60;
    min %= 60;
    int length = us != 0 ? std::snprintf(later.header, sizeof later.header, "Timeout (%lu:%02lu:%02lu.%06u)!\n", hour, min,
                                         sec, static_cast<unsigned>(us))
                         : std::snprintf(later.header, sizeof later.header, "Timeout (%lu:%02lu:%02lu)!\n", hour, min, sec);
    later.header_length = length < 0 ? 0 : std::min<int>(length, sizeof later.header - 1);
}

void later_thread(void*) {
    // No signal is for this thread.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, nullptr);
    Later& later = g_later;
    bool ok = true;
    do {
        PyLockStatus status = PyThread_acquire_lock_timed(later.cancel, later.timeout_us, 0);
        if (status == PY_LOCK_ACQUIRED) {
            PyThread_release_lock(later.cancel);
            break;
        }
        _Py_write_noraise(later.fd, later.header, later.header_length);
        {
            OutOfList out(nullptr, true);
            ok = _Py_DumpTracebackThreads(later.fd, later.interp, nullptr) == nullptr;
        }
        if (later.exit) _exit(1);
    } while (ok && later.repeat);
    PyThread_release_lock(later.running);
}

// The child of a fork has no thread of the parent's timed dump (nor has it under python): a
// dump due there is forgotten, with locks of its own for the next.
void forget_dump_in_child() {
    if (!g_later.due) return;
    g_later = Later();
}
[[maybe_unused]] const int g_fork_handler = pthread_atfork(nullptr, nullptr, &forget_dump_in_child);

}  // namespace

void leave_out_on_signal(int signum) {
    if (signum <= 0 || signum >= NSIG) return;
    struct sigaction now;
    if (sigaction(signum, nullptr, &now) != 0 || is_ours(now)) return;
    if (!(now.sa_flags & SA_SIGINFO) && (now.sa_handler == SIG_DFL || now.sa_handler == SIG_IGN)) return;
    put_in_front(signum, now);
}

bool dump_later(int fd, long long timeout_us, bool repeat, bool exit) {
    cancel_dump_later();
    Later& later = g_later;
    if (!later.cancel) later.cancel = PyThread_allocate_lock();
    if (!later.running) later.running = PyThread_allocate_lock();
    if (!later.cancel || !later.running) {
        PyErr_NoMemory();
        return false;
    }
    later.fd = fd;
    later.timeout_us = timeout_us;
    later.repeat = repeat;
    later.exit = exit;
    later.interp = PyThreadState_Get()->interp;
    write_header(later);
    PyThread_acquire_lock(later.cancel, WAIT_LOCK);
    PyThread_acquire_lock(later.running, WAIT_LOCK);
    if (PyThread_start_new_thread(&later_thread, nullptr) == PYTHREAD_INVALID_THREAD_ID) {
        PyThread_release_lock(later.running);
        PyThread_release_lock(later.cancel);
        PyErr_SetString(PyExc_RuntimeError, "unable to start watchdog thread");
        return false;
    }
    later.due = true;
    return true;
}

void cancel_dump_later() {
    Later& later = g_later;
    if (!later.due) return;
    later.due = false;
    PyThread_release_lock(later.cancel);
    PyThread_acquire_lock(later.running, WAIT_LOCK);
    PyThread_release_lock(later.running);
}

}  // namespace vexil::threads
