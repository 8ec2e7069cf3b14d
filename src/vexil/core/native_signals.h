// A native signal handler put in front of the interpreter's own one (signal_end.cpp,
// interrupt_note.cpp): both steps are async-signal-safe.
#pragma once

#include <signal.h>

namespace core {

// Hands the signal to the handler that was in place before (the interpreter's).
inline void pass_on(const struct sigaction& next, int number, siginfo_t* info, void* context) {
    if (next.sa_flags & SA_SIGINFO) {
        if (next.sa_sigaction) next.sa_sigaction(number, info, context);
    } else if (next.sa_handler != SIG_DFL && next.sa_handler != SIG_IGN && next.sa_handler) {
        next.sa_handler(number);
    }
}

// Installs `handler` for `number` with the interrupts and masks of the handler in place, which
// is kept in `before`. False when the handler in place cannot be read.
inline bool put_in_front(int number, void (*handler)(int, siginfo_t*, void*), struct sigaction& before) {
    if (sigaction(number, nullptr, &before) != 0) return false;
    struct sigaction mine {};
    mine.sa_sigaction = handler;
    mine.sa_flags = SA_SIGINFO | (before.sa_flags & (SA_ONSTACK | SA_RESTART));
    mine.sa_mask = before.sa_mask;
    return sigaction(number, &mine, nullptr) == 0;
}

}  // namespace core
