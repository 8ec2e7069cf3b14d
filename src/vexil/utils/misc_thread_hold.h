// The hold of the program's threads while a reload applies its actions (misc_thread_hold.cpp,
// the one file that reads the interpreter's lock). Plain C++ on the C API's types: the file that
// implements it cannot see pybind11. Other modules reach it through misc.h.
//
// Between hold_open and hold_close on the thread that performs a reload, no other thread of the
// program gets the interpreter lock from this thread: forced switches are off. Only when this
// thread itself lets the lock go (its own blocking call: I/O, a sleep, a join, a lock wait,
// which the reload's own code may make) can another thread run; then the hold lets go at once,
// so that this thread gets the lock back as it would without the hold, and it is taken up again
// at the next hold_open of the same thread.
#pragma once

#include <Python.h>

namespace vexil::misc {

// Begins the hold on the calling thread, which holds the interpreter lock; true when this call
// began it, false when the thread holds one already (then it is taken up again where a blocking
// call had let it go) or when the hold is switched off. `codes` (an iterable of code objects,
// those the reload replaces or deletes; may be null): a hold that begins first lets the other
// threads leave those codes, for a short while at most, and keeps them outside until it ends.
// `stopped` (a set of thread idents; may be null): threads that cannot leave them, which the
// wait passes over (the debugger holds them suspended until the user or the engine resumes
// them). Never sets a Python error.
bool hold_open(PyObject* codes = nullptr, PyObject* stopped = nullptr);

// Ends the calling thread's hold (nothing when it has none): forced switches as before, then
// the work put off by hold_defer runs, in order. A failing work is reported as unraisable.
void hold_close();

// Brings the program's other threads to a point between two of their calls and keeps them there
// until output_gate_close (or, should the caller wait for one of them, for a short while at
// most): none is then in the middle of a write of its own (a print of several parts, each a
// write of its own when the stream is unbuffered), so what the caller writes meanwhile lands
// between the program's lines. The threads are waited for briefly: until each is parked or none
// can run (all wait in blocking calls). Opened again by the same thread, it only counts. False
// (nothing to close) when the hold is switched off or inexact, or another thread's hold or gate
// is open.
bool output_gate_open();
void output_gate_close();

// Follows the writes to `stream` (one of the program's standard streams; at most two are
// followed), so that the output gate lets a thread that is writing a line in pieces end it
// first. Never sets a Python error; a stream that cannot be followed is left as it is.
void track_program_lines(PyObject* stream);

// The gate open for the life of the scope (nothing when output_gate_open gives false): the
// engine's prints outside a reload's hold, which the program's threads may be printing beside.
class OutputGateScope {
public:
    OutputGateScope() : opened_(output_gate_open()) {}
    ~OutputGateScope() {
        if (opened_) output_gate_close();
    }
    OutputGateScope(const OutputGateScope&) = delete;
    OutputGateScope& operator=(const OutputGateScope&) = delete;

private:
    bool opened_;
};

// Whether the calling thread holds a hold.
bool hold_is_open();

// Puts `work` (a callable, called without arguments) off to the end of the calling thread's
// hold, so that what the engine writes does not let the lock go in the middle of a reload; false
// (nothing kept) when the thread holds none. `output`: the work writes to the program's streams
// (then it runs inside the output gate).
bool hold_defer(PyObject* work, bool output = true);

// Drops the work put off to the end of the calling thread's hold that writes to the program's
// streams (the lines of a reload that fails and is to be tried again unseen); the rest stays.
void hold_discard_output();

// Whether the hold stops forced switches through the interpreter lock's own state (checked by a
// probe at first use), rather than with a long switch interval alone.
bool thread_hold_exact();

// Switches the hold off (false) or back on; returns the previous switch. Off, hold_open does
// nothing and the program's threads run between a reload's actions.
bool use_thread_hold(bool on);

// How many times the interpreter lock has passed from one thread to another so far (the count
// the lock keeps for its forced switches), for a thread that lets it go and wants to know
// whether another thread took it meanwhile: two readings differ exactly when one did. Called
// with the lock held. Zero always when the lock's state cannot be read (thread_hold_exact).
unsigned long lock_handovers();

// Lets the interpreter lock go until the threads that wait for it have had it, each its turn:
// a zero sleep passes it to one of them only, and the caller, waiting for it too, may well take
// it back before the others (the ones that waited longest keep waiting). Ends once the lock
// goes unclaimed for a moment (a fifth of a millisecond), or at two milliseconds; when the
// lock's state cannot be read, after that one moment. Called with the lock held, by a thread
// that has the lock for long stretches (a reload's steps).
void let_waiting_threads_run();

// Between two steps of work that holds the lock for long (a reload's build): when another
// thread has asked for the lock (it waited a whole switch interval for it), the waiting threads
// get it, each its turn (let_waiting_threads_run); answers whether they did. Not while the
// calling thread holds a hold of the program's threads (they must not run between a reload's
// actions), nor when the lock's state cannot be read.
bool let_asking_threads_run();

// What the holds of this process did: how many were opened, how many a blocking call of the
// holding thread ended early, and the longest one in seconds.
struct HoldStats {
    long long holds = 0;
    long long let_go = 0;
    double longest = 0.0;
};
HoldStats thread_hold_stats();

}  // namespace vexil::misc
