// faulthandler's dumps made outside a call of the program, with the engine's threads left out
// (faulthandler_dumps.cpp, a file built on CPython's internal headers). Plain C API; the
// program's copies of faulthandler's functions (threads.cpp) reach it through misc.h.
#pragma once

#include <Python.h>

namespace vexil::threads {

// Puts the engine's handler of `signum` in front of the one faulthandler has just installed
// there (by enable or register): the engine's handler takes the left-out states out of the
// list (set_left_out), calls faulthandler's, and puts them back. Nothing when the signal's
// handler is the default, ignored, or the engine's already. Called with the interpreter lock.
void leave_out_on_signal(int signum);

// faulthandler.dump_traceback_later's dump of every thread but the left-out ones, after
// `timeout_us` microseconds, into `fd`, preceded by faulthandler's header, again after each
// further `timeout_us` when `repeat`, and the process ended with _exit(1) after it when `exit`.
// A dump due already is cancelled first. False with a Python error when no thread could be
// started. Called with the interpreter lock.
bool dump_later(int fd, long long timeout_us, bool repeat, bool exit);

// Cancels the dump that dump_later made due (nothing when none is), and waits for its thread
// to end. Called with the interpreter lock, which the thread never needs.
void cancel_dump_later();

}  // namespace vexil::threads
