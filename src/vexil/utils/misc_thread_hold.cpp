// The hold of the program's threads while a reload applies its actions (misc_thread_hold.h).
//
// How the interpreter lock changes hands (CPython 3.11, Python/ceval_gil.h): a thread that
// wants the lock waits on the lock's condition variable for `interval` microseconds at a time
// (the switch interval); when a wait times out while the lock is still taken and no switch
// happened meanwhile (`switch_number` unchanged), it sets the drop request, and the holder lets
// the lock go at its next check in the evaluation loop. Otherwise the holder keeps the lock
// until it blocks (releases it around a blocking call). Everything the waiters read there is
// read under the lock's mutex.
//
// So the hold, taken by the thread that holds the interpreter lock, under the lock's mutex:
//   - sets the interval to an hour: a wait begun from now on does not time out;
//   - counts one switch: a waiter whose wait has just timed out, or does so before it sees the
//     new interval, finds a switch and waits again instead of asking for the lock;
//   - clears a drop request already made, which the holder would otherwise obey at its next
//     check;
//   - wakes every waiter, so that each begins a new wait with the new interval (a woken waiter
//     that finds the lock still taken simply waits again).
// Invariant while the hold is up: no thread asks the holder to let the lock go, so no other
// thread runs Python code unless the holder blocks.
//
// When the holder blocks, another thread takes the lock and may keep it for as long as it runs
// without blocking: the holder, waiting with the hour-long interval, would never ask for it
// back. A watcher thread (a plain OS thread: it touches no Python object and never takes the
// interpreter lock) looks at the lock every half millisecond while a hold is up; once the
// holder does not have it (it is free, or another thread took it), it puts the interval back
// and wakes the waiters under the lock's mutex, and the holder asks for the lock back after one
// ordinary interval. The holding thread takes the hold up again at its next hold_open (the
// reload's next action).
//
// A thread held in the middle of a call of code that the reload replaces or deletes would go
// on, after the reload, in a frame that runs the old code against the new names (a name the
// reload deleted, a function it changed). So before the first hold of a reload the other
// threads are brought to a point outside that code: each gets a profile function (chained to
// the one it had) that parks it, on its own condition with the interpreter lock let go, at its
// next call, return or built-in call where no frame of that code is on its stack; the
// reloading thread lets the lock go until no thread that is not parked has such a frame, for
// at most kSettleLimit (a thread that waits in such a call, or loops in it, is then held where
// it is). Threads park only during that wait: one that runs later, inside the hold (the holder
// let the lock go), may be in a call begun on the half-made version. The parked threads
// go on when the hold ends, and their profile functions are put back (the one each had).
// When the holding thread blocks, the watcher lets the parked threads go too: one of them may
// hold what the holder waits for.
//
// The lock's state is read from the interpreter's private runtime structure, from the internal
// headers that CPython installs. The version is checked at compile time, and at run time, at the
// first hold, the running interpreter's version and a probe: the calling thread holds the lock
// and is its last holder, and the interval read there is what the interpreter's own switch
// interval functions read and write. Should the probe fail, the hold only raises the switch
// interval (sys.setswitchinterval) to a tenth of a second, which no watcher needs: a waiter
// already waiting may still ask once, and a blocking holder waits at most that long.
//
// Built without the shared precompiled header (Py_BUILD_CORE before Python.h) and without
// pybind11, like the heap walk.
#define Py_BUILD_CORE 1
#include <Python.h>
// The internal atomics header includes <stdatomic.h>, which is C only; the compiler builtins it
// falls back on give the same layout (a plain word per atomic value).
#undef HAVE_STD_ATOMIC
#include "internal/pycore_interp.h"
#include "internal/pycore_runtime.h"

#include "vexil/utils/misc_thread_hold.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

static_assert(PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030C0000,
              "the thread hold reads CPython 3.11's interpreter lock");

namespace vexil::misc {

namespace {

constexpr unsigned long kHeldInterval = 3600UL * 1000 * 1000;  // microseconds: an hour
constexpr double kFallbackInterval = 0.1;                      // seconds
constexpr auto kWatchPeriod = std::chrono::microseconds(500);
constexpr auto kSettleLimit = std::chrono::milliseconds(50);
constexpr auto kSettleStep = std::chrono::microseconds(500);
// The output gate (output_gate_open): the interpreter lock unclaimed for kOutputQuiet while the
// writer lets it go means that no other thread can run (each is parked or waits in a blocking
// call); the wait ends then, or at kOutputLimit. A thread parked for the output goes on by
// itself after kOutputParkLimit: the writer may wait for what it holds (a lock of the program's
// own stream object).
constexpr auto kOutputQuiet = std::chrono::microseconds(200);
constexpr auto kOutputLimit = std::chrono::milliseconds(20);
constexpr auto kOutputParkLimit = std::chrono::milliseconds(200);
// A turn for the waiting threads (let_waiting_threads_run): the lock is let go for kTurnQuiet at
// a time, until one such wait passes with no thread taking it, or kTurnLimit has passed.
constexpr auto kTurnQuiet = std::chrono::microseconds(200);
constexpr auto kTurnLimit = std::chrono::milliseconds(2);

using Clock = std::chrono::steady_clock;
enum class Layout { unknown, expected, other };

// The state of the hold. `mutex` guards the fields the watcher reads or writes (owner, raised,
// saved_interval, let_go) and is only ever held for a few instructions, by a thread that may
// hold the interpreter lock and by the watcher, which never waits for the interpreter lock: so
// the holder takes it without letting the interpreter lock go. The lock order is this mutex,
// then the interpreter lock's mutex. `deferred` and the statistics are the owner's, under the
// interpreter lock.
struct Hold {
    std::mutex mutex;
    std::condition_variable wake;
    PyThreadState* owner = nullptr;   // the thread whose hold is open, null when none is
    bool raised = false;              // the interval is the hold's
    unsigned long saved_interval = 0; // the interval to put back (exact layout)
    double saved_seconds = 0.0;       // the switch interval to put back (fallback)
    bool watcher_started = false;
    Clock::time_point opened;
    std::vector<std::pair<PyObject*, bool>> deferred;  // new references; whether each writes to the program's streams
    HoldStats stats;
    // The gate: while `settling`, threads with the gate's profile function park at a point
    // outside `codes`, and stay parked while `gating`; `parked` are the threads parked now (all
    // under `mutex`). No thread parks once the hold is up: one that runs then (the holder let
    // the lock go) may have begun a call of code the hold is replacing, and must not be kept in
    // it past the hold. `codes` (new references) and `profiles` (what each other thread had,
    // its object a new reference) are the owner's, under the interpreter lock.
    bool gating = false;
    bool settling = false;
    std::vector<PyThreadState*> parked;
    std::condition_variable gate_opened, parked_changed;
    std::vector<PyObject*> codes;
    std::unordered_set<PyObject*> code_set;
    struct Profile {
        PyThreadState* thread;
        Py_tracefunc function;
        PyObject* object;
    };
    std::vector<Profile> profiles;
    // The output gate: the thread that opened it and how often (under `mutex`); while it is
    // open, a parked thread waits at most until `park_until`.
    PyThreadState* output_owner = nullptr;
    int output_depth = 0;
    bool park_limited = false;
    Clock::time_point park_until;
    // Counts the openings of the gate: a thread parked before one goes on after it, even when
    // the gate closes again before the thread wakes (an output gate just before a reload's gate).
    unsigned long gate_round = 0;
    // The thread the output gate lets go on, parked or not, until it ends the line it is writing
    // (see ProgramLine); null when none.
    std::atomic<PyThreadState*> let_through{nullptr};
};

// Made once and never destroyed (the watcher may still wait on it at exit); made anew in the
// child of a fork, where the watcher thread does not exist and the mutex may have been taken.
Hold* g_hold = new Hold;
bool g_switched_on = true;
Layout g_layout = Layout::unknown;

_gil_runtime_state& gil() { return _PyRuntime.ceval.gil; }

PyThreadState* last_holder() {
    return reinterpret_cast<PyThreadState*>(_Py_atomic_load_relaxed(&gil().last_holder));
}

bool lock_state_expected() {
    if ((Py_Version >> 16) != (PY_VERSION_HEX >> 16)) return false;
    _gil_runtime_state& state = gil();
    if (_Py_atomic_load_relaxed(&state.locked) != 1 || last_holder() != PyThreadState_Get()) return false;
    unsigned long interval = _PyEval_GetSwitchInterval();
    if (state.interval != interval) return false;
    _PyEval_SetSwitchInterval(interval + 1);
    bool follows = state.interval == interval + 1;
    _PyEval_SetSwitchInterval(interval);
    int request = _Py_atomic_load_relaxed(&PyInterpreterState_Get()->ceval.gil_drop_request);
    return follows && state.interval == interval && (request == 0 || request == 1);
}

bool layout_expected() {
    if (g_layout == Layout::unknown) {
        g_layout = lock_state_expected() ? Layout::expected : Layout::other;
    }
    return g_layout == Layout::expected;
}

// Raises the interval (see the top of the file). Under the hold's mutex, by the thread that
// holds the interpreter lock.
void raise_interval(Hold& h) {
    _gil_runtime_state& state = gil();
    pthread_mutex_lock(&state.mutex);
    h.saved_interval = state.interval;
    state.interval = kHeldInterval;
    ++state.switch_number;
    _Py_atomic_store_relaxed(&PyInterpreterState_Get()->ceval.gil_drop_request, 0);
    pthread_cond_broadcast(&state.cond);
    pthread_mutex_unlock(&state.mutex);
    h.raised = true;
}

// Puts the interval back and wakes the waiters, so that each waits with it from now on. Under
// the hold's mutex, by any thread (the watcher holds no interpreter lock).
void lower_interval(Hold& h) {
    _gil_runtime_state& state = gil();
    pthread_mutex_lock(&state.mutex);
    if (state.interval == kHeldInterval) state.interval = h.saved_interval;
    pthread_cond_broadcast(&state.cond);
    pthread_mutex_unlock(&state.mutex);
    h.raised = false;
}

// Whether the owner has the interpreter lock now: it is taken and no other thread took it since
// the owner did.
bool owner_holds_lock(Hold& h) {
    return _Py_atomic_load_relaxed(&gil().locked) == 1 && last_holder() == h.owner;
}

void watch(Hold* h) {
    std::unique_lock<std::mutex> guard(h->mutex);
    while (true) {
        h->wake.wait(guard, [h] { return h->raised; });
        while (h->raised) {
            h->wake.wait_for(guard, kWatchPeriod);
            if (h->raised && !owner_holds_lock(*h)) {
                lower_interval(*h);
                h->gating = false;
                h->gate_opened.notify_all();
                ++h->stats.let_go;
            }
        }
    }
}

// The fallback's switch interval, through the interpreter's own functions.
void set_switch_seconds(double seconds) { _PyEval_SetSwitchInterval(static_cast<unsigned long>(seconds * 1e6)); }

// The child of a fork made while a hold was up (a statement of the reload forked) has none of
// the threads the hold kept waiting, nor the watcher that would put the interval back: it gets
// the program's interval back at once, and a hold of its own only when its thread opens one.
// Its old hold, with the work it put off (the parent's report of the reload), is left as it is.
// Only the forking thread runs here, holding the interpreter lock; the old hold's mutex is not
// taken (another thread may have held it at the fork).
void forget_hold_in_child() {
    Hold* old = g_hold;
    g_hold = new Hold;
    if (!old->raised) return;
    if (g_layout != Layout::expected) {
        set_switch_seconds(old->saved_seconds);
    } else if (gil().interval == kHeldInterval) {
        gil().interval = old->saved_interval;
    }
}

// Registered when the library loads, before any other at-fork handler of the engine: child
// handlers run in the order they were registered, and the prompt hand-over's (threads.cpp)
// must see the interval the hold replaced, which may be its own.
[[maybe_unused]] const int g_fork_handler = pthread_atfork(nullptr, nullptr, &forget_hold_in_child);

// ---------------------------------------------------------------------------------------------
// The program's open lines
//
// A program may write a line in pieces (print(..., end=""), several writes): a thread parked
// between two of them by the output gate would have the engine's line cut its own. The write of
// each standard stream goes through tracked_write (its instance attribute `write`, which print
// and every other caller find before the stream type's method), which notes whether the stream's
// last write left a line open and which thread wrote it; the gate lets that thread go on until it
// ends the line. A write that bypasses the attribute (the type's method called itself) is not
// seen; the gate's time limits bound the wait that a stale note can cause.

struct ProgramLine {
    // Borrowed: the stream's own attribute holds the shim, which holds the stream, so the stream
    // is alive whenever its shim notes a write; the engine does not keep it past the program (at
    // exit its end flushes what the program's last finalisers printed).
    PyObject* stream = nullptr;
    bool open = false;           // its last write did not end with a line end
    unsigned long writer = 0;    // the ident of the thread that made that write
    // The stream type's own write when it is a C method of one argument (a standard stream's),
    // called straight while the type's version tag is the one it was found under: the type's
    // attributes are then those of that look-up. Every piece of every print passes here, so
    // the shim costs no more than the bound method the interpreter would make for it.
    PyTypeObject* type = nullptr;  // borrowed: compared only, never followed
    unsigned int version = 0;
    PyCFunction direct = nullptr;
};
ProgramLine g_lines[2];  // read and written under the interpreter lock

bool line_open_by(unsigned long ident) {
    for (const ProgramLine& line : g_lines)
        if (line.stream && line.open && line.writer == ident) return true;
    return false;
}

void note_write(ProgramLine& line, PyObject* text) {
    if (!PyUnicode_Check(text) || PyUnicode_READY(text) < 0) {
        PyErr_Clear();
        return;
    }
    Py_ssize_t size = PyUnicode_GET_LENGTH(text);
    if (size == 0) return;
    line.open = PyUnicode_READ_CHAR(text, size - 1) != '\n';
    line.writer = PyThread_get_thread_ident();
    if (line.open) return;
    Hold& h = *g_hold;
    // Set and cleared only by threads that hold the interpreter lock, as this one does: the
    // mutex is needed only to clear it.
    if (!h.let_through.load(std::memory_order_relaxed)) return;
    std::lock_guard<std::mutex> guard(h.mutex);
    PyThreadState* through = h.let_through;
    if (through && through->thread_id == line.writer) h.let_through = nullptr;
}

ProgramLine* line_of(PyObject* stream) {
    for (ProgramLine& line : g_lines)
        if (line.stream == stream) return &line;
    return nullptr;
}

PyObject* type_write(PyObject* stream, PyObject* text, ProgramLine* line) {
    static PyObject* name = PyUnicode_InternFromString("write");  // immortal
    if (!name) return nullptr;
    PyTypeObject* type = Py_TYPE(stream);
    PyObject* method = _PyType_Lookup(type, name);  // borrowed
    if (!method) {
        PyErr_SetString(PyExc_AttributeError, "write");
        return nullptr;
    }
    if (line) {
        line->direct = nullptr;
        if (Py_IS_TYPE(method, &PyMethodDescr_Type) && PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG)) {
            PyMethodDef* def = reinterpret_cast<PyMethodDescrObject*>(method)->d_method;
            if (def->ml_flags == METH_O) {
                line->type = type;
                line->version = type->tp_version_tag;
                line->direct = def->ml_meth;
            }
        }
    }
    Py_INCREF(method);
    PyObject* args[2] = {stream, text};
    PyObject* result = PyObject_Vectorcall(method, args, 2, nullptr);
    Py_DECREF(method);
    return result;
}

PyObject* tracked_write(PyObject* stream, PyObject* text) {
    ProgramLine* line = line_of(stream);
    PyTypeObject* type = Py_TYPE(stream);
    PyObject* result = nullptr;
    if (line && line->direct && line->type == type && line->version == type->tp_version_tag &&
        PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG)) {
        if (Py_EnterRecursiveCall(" while calling a Python object")) return nullptr;
        result = line->direct(stream, text);
        Py_LeaveRecursiveCall();
    } else {
        result = type_write(stream, text, line);
    }
    if (result && line) note_write(*line, text);
    return result;
}

// Bound to each stream, it reads as the stream's own method does ("built-in method write of
// _io.TextIOWrapper object").
PyMethodDef g_tracked_write_def = {"write", reinterpret_cast<PyCFunction>(tracked_write), METH_O, nullptr};

// ---------------------------------------------------------------------------------------------
// The gate

// Whether a frame from `frame` outwards runs one of the codes. `frame` is a new reference,
// released here.
bool stack_in_codes(PyFrameObject* frame, const std::unordered_set<PyObject*>& codes) {
    bool found = false;
    while (frame && !found) {
        PyCodeObject* code = PyFrame_GetCode(frame);
        found = codes.count(reinterpret_cast<PyObject*>(code)) > 0;
        Py_DECREF(code);
        PyFrameObject* back = PyFrame_GetBack(frame);
        Py_DECREF(frame);
        frame = back;
    }
    Py_XDECREF(frame);
    return found;
}

bool is_parked(Hold& h, PyThreadState* thread) {
    return std::find(h.parked.begin(), h.parked.end(), thread) != h.parked.end();
}

// Parks the calling thread until the gate opens, the interpreter lock let go meanwhile.
void park(Hold& h) {
    PyThreadState* self = PyThreadState_Get();
    PyThreadState* saved = PyEval_SaveThread();
    {
        std::unique_lock<std::mutex> guard(h.mutex);
        if (h.gating && h.settling) {
            h.parked.push_back(self);
            h.parked_changed.notify_all();
            unsigned long round = h.gate_round;
            while (h.gating && h.gate_round == round && h.let_through != self) {
                if (!h.park_limited) {
                    h.gate_opened.wait(guard);
                } else if (h.gate_opened.wait_until(guard, h.park_until) == std::cv_status::timeout &&
                           h.park_limited && Clock::now() >= h.park_until) {
                    break;
                }
            }
            // The gate's opening empties the list.
            auto entry = std::find(h.parked.begin(), h.parked.end(), self);
            if (entry != h.parked.end()) h.parked.erase(entry);
        }
    }
    PyEval_RestoreThread(saved);
}

int gate_profile(PyObject*, PyFrameObject* frame, int what, PyObject* arg) {
    Hold& h = *g_hold;
    PyThreadState* self = PyThreadState_Get();
    for (const Hold::Profile& profile : h.profiles) {
        if (profile.thread != self || !profile.function) continue;
        if (profile.function(profile.object, frame, what, arg) < 0) return -1;
        break;
    }
    {
        std::lock_guard<std::mutex> guard(h.mutex);
        if (!h.gating || !h.settling) return 0;
    }
    if (line_open_by(self->thread_id)) return 0;  // parked at the end of its line
    // A returning frame is done with its code: only the frames it returns to count.
    PyFrameObject* from = nullptr;
    if (what == PyTrace_RETURN) {
        from = PyFrame_GetBack(frame);
    } else {
        Py_XINCREF(frame);
        from = frame;
    }
    if (!stack_in_codes(from, h.code_set)) park(h);
    return 0;
}

bool thread_alive(PyThreadState* thread) {
    for (PyThreadState* t = PyInterpreterState_ThreadHead(PyInterpreterState_Get()); t; t = PyThreadState_Next(t))
        if (t == thread) return true;
    return false;
}

// Whether the thread's ident is in `stopped` (a set of idents, or null).
bool is_stopped(PyObject* stopped, PyThreadState* thread) {
    if (!stopped) return false;
    PyObject* ident = PyLong_FromUnsignedLong(thread->thread_id);
    if (!ident) {
        PyErr_Clear();
        return false;
    }
    int found = PySet_Contains(stopped, ident);
    Py_DECREF(ident);
    if (found < 0) PyErr_Clear();
    return found == 1;
}

// Gives every other thread the gate's profile function (chained to the one it had). A thread
// that has it already keeps the entry it got then: an entry that saved the gate's own function
// would chain the function to itself without end, and one put back after the thread's own
// would leave the gate's function on the thread once the gate opens.
void give_gate_profiles(Hold& h, PyThreadState* self) {
    for (PyThreadState* t = PyInterpreterState_ThreadHead(self->interp); t; t = PyThreadState_Next(t)) {
        if (t == self || t->c_profilefunc == gate_profile) continue;
        Py_XINCREF(t->c_profileobj);
        h.profiles.push_back({t, t->c_profilefunc, t->c_profileobj});
        if (_PyEval_SetProfile(t, gate_profile, nullptr) < 0) PyErr_Clear();
    }
}

// Gives every other thread the gate's profile function, then lets the interpreter lock go until
// no thread that is not parked or stopped is inside the codes, for at most kSettleLimit.
void close_gate(Hold& h, PyObject* codes, PyObject* stopped) {
    PyObject* iterator = PyObject_GetIter(codes);
    if (!iterator) {
        PyErr_Clear();
        return;
    }
    while (PyObject* code = PyIter_Next(iterator)) {
        if (PyCode_Check(code) && h.code_set.insert(code).second) {
            h.codes.push_back(code);
        } else {
            Py_DECREF(code);
        }
    }
    Py_DECREF(iterator);
    if (PyErr_Occurred()) PyErr_Clear();
    if (h.codes.empty()) return;
    PyThreadState* self = PyThreadState_Get();
    {
        std::lock_guard<std::mutex> guard(h.mutex);
        h.gating = true;
        h.settling = true;
    }
    give_gate_profiles(h, self);
    auto deadline = Clock::now() + kSettleLimit;
    while (true) {
        bool in_flight = false;
        for (PyThreadState* t = PyInterpreterState_ThreadHead(self->interp); t && !in_flight; t = PyThreadState_Next(t)) {
            if (t == self || is_stopped(stopped, t)) continue;
            bool parked;
            {
                std::lock_guard<std::mutex> guard(h.mutex);
                parked = is_parked(h, t);
            }
            if (!parked && stack_in_codes(PyThreadState_GetFrame(t), h.code_set)) in_flight = true;
        }
        if (!in_flight || Clock::now() >= deadline) break;
        PyThreadState* saved = PyEval_SaveThread();
        {
            std::unique_lock<std::mutex> guard(h.mutex);
            h.parked_changed.wait_for(guard, kSettleStep);
        }
        PyEval_RestoreThread(saved);
    }
    std::lock_guard<std::mutex> guard(h.mutex);
    h.settling = false;
}

// Puts back every other thread's own profile function and lets the parked threads go.
void open_gate(Hold& h) {
    for (const Hold::Profile& profile : h.profiles) {
        if (thread_alive(profile.thread) && _PyEval_SetProfile(profile.thread, profile.function, profile.object) < 0)
            PyErr_Clear();
        Py_XDECREF(profile.object);
    }
    h.profiles.clear();
    for (PyObject* code : h.codes) Py_DECREF(code);
    h.codes.clear();
    h.code_set.clear();
    std::lock_guard<std::mutex> guard(h.mutex);
    h.gating = false;
    h.settling = false;
    ++h.gate_round;
    h.let_through = nullptr;
    h.parked.clear();
    h.gate_opened.notify_all();
}

}  // namespace

bool hold_open(PyObject* codes, PyObject* stopped) {
    if (!g_switched_on) return false;
    PyThreadState* self = PyThreadState_Get();
    Hold& h = *g_hold;
    bool exact = layout_expected();
    bool gate = false;
    {
        std::lock_guard<std::mutex> guard(h.mutex);
        if (h.owner && h.owner != self) return false;
        // Without the watcher, nothing would let parked threads go should the holder wait for
        // one of them: the gate is for the exact hold only. Nor while another thread's output
        // gate is open: its close opens the gate, and would let the threads go mid-reload.
        gate = !h.owner && (!h.output_owner || h.output_owner == self) && codes && exact;
    }
    if (gate) close_gate(h, codes, stopped && PyAnySet_Check(stopped) ? stopped : nullptr);
    std::lock_guard<std::mutex> guard(h.mutex);
    if (h.owner && h.owner != self) return false;
    bool began = h.owner == nullptr;
    if (began) {
        h.owner = self;
        h.opened = Clock::now();
        ++h.stats.holds;
    }
    if (h.raised) return began;
    if (!exact) {
        if (began) {
            h.saved_seconds = static_cast<double>(_PyEval_GetSwitchInterval()) / 1e6;
            set_switch_seconds(std::max(kFallbackInterval, h.saved_seconds));
            h.raised = true;
        }
        return began;
    }
    if (!h.watcher_started) {
        std::thread(watch, &h).detach();
        h.watcher_started = true;
    }
    raise_interval(h);
    h.wake.notify_all();
    return began;
}

void hold_close() {
    Hold& h = *g_hold;
    if (!hold_is_open()) return;
    std::vector<std::pair<PyObject*, bool>> deferred;
    {
        std::lock_guard<std::mutex> guard(h.mutex);
        if (!h.owner || h.owner != PyThreadState_Get()) return;
        if (h.raised) {
            if (g_layout == Layout::expected) {
                lower_interval(h);
            } else {
                set_switch_seconds(h.saved_seconds);
                h.raised = false;
            }
        }
        h.owner = nullptr;
        double seconds = std::chrono::duration<double>(Clock::now() - h.opened).count();
        h.stats.longest = std::max(h.stats.longest, seconds);
        deferred.swap(h.deferred);
        h.wake.notify_all();
    }
    // The work runs after the hold, with no error of the caller's pending during it. Its writes
    // to the program's streams (mostly the reload's report) go out with the other threads
    // outside their own writes: from the first such work to the last the output gate is open,
    // and the threads that the reload's gate parked stay parked until then.
    std::size_t first = deferred.size(), last = 0;
    for (std::size_t i = 0; i < deferred.size(); ++i)
        if (deferred[i].second) {
            first = std::min(first, i);
            last = i;
        }
    bool gated = false;
    if (first == deferred.size()) open_gate(h);
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    for (std::size_t i = 0; i < deferred.size(); ++i) {
        PyObject* work = deferred[i].first;
        if (i == first) {
            gated = output_gate_open();
            if (!gated) open_gate(h);
        }
        PyObject* result = PyObject_CallNoArgs(work);
        if (result) {
            Py_DECREF(result);
        } else {
            PyErr_WriteUnraisable(work);
        }
        Py_DECREF(work);
        if (i == last && gated) {
            output_gate_close();
            gated = false;
        }
    }
    PyErr_Restore(type, value, trace);
}

namespace {

// The other thread whose write left a program's stream in the middle of a line, or null.
PyThreadState* open_line_writer(PyThreadState* self) {
    for (const ProgramLine& line : g_lines) {
        if (!line.stream || !line.open) continue;
        for (PyThreadState* t = PyInterpreterState_ThreadHead(self->interp); t; t = PyThreadState_Next(t))
            if (t != self && t->thread_id == line.writer) return t;
    }
    return nullptr;
}

}  // namespace

void track_program_lines(PyObject* stream) {
    if (!stream || stream == Py_None) return;
    for (ProgramLine& line : g_lines)
        if (line.stream == stream) return;
    for (ProgramLine& line : g_lines) {
        if (line.stream) continue;
        PyObject* write = PyCFunction_NewEx(&g_tracked_write_def, stream, nullptr);
        if (!write || PyObject_SetAttrString(stream, "write", write) < 0) {
            Py_XDECREF(write);
            PyErr_Clear();  // a stream that takes no attribute of its own is not tracked
            return;
        }
        Py_DECREF(write);
        line.stream = stream;
        return;
    }
}

bool output_gate_open() {
    if (!g_switched_on || !layout_expected()) return false;
    Hold& h = *g_hold;
    PyThreadState* self = PyThreadState_Get();
    {
        std::lock_guard<std::mutex> guard(h.mutex);
        if (h.output_owner == self) {
            ++h.output_depth;
            return true;
        }
        // Another thread's hold or gate: its own end lets the threads go.
        if (h.output_owner || (h.owner && h.owner != self)) return false;
    }
    if (h.profiles.empty()) give_gate_profiles(h, self);
    // Parked anywhere now: the codes of a reload that stands no longer matter.
    h.code_set.clear();
    {
        std::lock_guard<std::mutex> guard(h.mutex);
        h.output_owner = self;
        h.output_depth = 1;
        h.gating = true;
        h.settling = true;
        h.park_limited = true;
        h.park_until = Clock::now() + kOutputParkLimit;
        // Threads parked by the reload's gate wait from now on with the limit; the one writing
        // an open line goes on to its end.
        h.let_through = open_line_writer(self);
        h.gate_opened.notify_all();
    }
    auto deadline = Clock::now() + kOutputLimit;
    while (Clock::now() < deadline) {
        bool all_parked = true;
        for (PyThreadState* t = PyInterpreterState_ThreadHead(self->interp); t && all_parked; t = PyThreadState_Next(t)) {
            if (t == self) continue;
            std::lock_guard<std::mutex> guard(h.mutex);
            all_parked = is_parked(h, t);
        }
        if (all_parked) break;
        // Counted by a thread that takes the lock after another held it; read while this thread
        // holds the lock, so that no other thread changes it meanwhile.
        unsigned long before = gil().switch_number;
        PyThreadState* saved = PyEval_SaveThread();
        {
            std::unique_lock<std::mutex> guard(h.mutex);
            h.parked_changed.wait_for(guard, kOutputQuiet);
        }
        PyEval_RestoreThread(saved);
        if (gil().switch_number == before) break;
    }
    return true;
}

void output_gate_close() {
    Hold& h = *g_hold;
    {
        std::lock_guard<std::mutex> guard(h.mutex);
        if (h.output_owner != PyThreadState_Get()) return;
        if (--h.output_depth > 0) return;
        h.output_owner = nullptr;
        h.park_limited = false;
    }
    open_gate(h);
}

bool hold_is_open() {
    Hold& h = *g_hold;
    std::lock_guard<std::mutex> guard(h.mutex);
    return h.owner && h.owner == PyThreadState_Get();
}

void hold_discard_output() {
    if (!hold_is_open()) return;
    std::vector<std::pair<PyObject*, bool>> kept;
    for (const auto& item : g_hold->deferred) {
        if (item.second)
            Py_DECREF(item.first);
        else
            kept.push_back(item);
    }
    g_hold->deferred.swap(kept);
}

bool hold_defer(PyObject* work, bool output) {
    if (!hold_is_open()) return false;
    Py_INCREF(work);
    g_hold->deferred.emplace_back(work, output);
    return true;
}

bool thread_hold_exact() { return layout_expected(); }

unsigned long lock_handovers() {
    if (!layout_expected()) return 0;
    _gil_runtime_state& state = gil();
    pthread_mutex_lock(&state.mutex);
    unsigned long count = state.switch_number;
    pthread_mutex_unlock(&state.mutex);
    return count;
}

void let_waiting_threads_run() {
    // Read while this thread holds the lock: no other thread changes the count meanwhile.
    auto switches = [] { return layout_expected() ? gil().switch_number : 0UL; };
    auto deadline = Clock::now() + kTurnLimit;
    do {
        unsigned long before = switches();
        PyThreadState* saved = PyEval_SaveThread();
        std::this_thread::sleep_for(kTurnQuiet);
        PyEval_RestoreThread(saved);
        if (switches() == before) return;
    } while (Clock::now() < deadline);
}

bool let_asking_threads_run() {
    if (!layout_expected() || hold_is_open()) return false;
    if (_Py_atomic_load_relaxed(&PyInterpreterState_Get()->ceval.gil_drop_request) == 0) return false;
    let_waiting_threads_run();
    return true;
}

bool use_thread_hold(bool on) {
    bool was = g_switched_on;
    g_switched_on = on;
    return was;
}

HoldStats thread_hold_stats() {
    std::lock_guard<std::mutex> guard(g_hold->mutex);
    return g_hold->stats;
}

}  // namespace vexil::misc
