// The parts of the line profiler (tessaly.vexil.profiler.line_profiler), for its own files only:
// the per-line arithmetic and the per-thread state (line_profiler_stats.cpp), the sampling state
// of the manager that the hooks write in the user's threads (line_profiler_sampler.cpp), the
// publishing pass (line_profiler_publish.cpp) and the reading of a frame's mode local
// (line_profiler_frames.cpp).
#pragma once

#include <pybind11/pybind11.h>

#include "common/toolkit.h"

#include <cstdint>
#include <map>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace profiler {
namespace py = pybind11;

// ---------------------------------------------------------------------------------------------
// Per-line arithmetic (Python class LineStats): the change of a value between two consecutive
// samples is charged to the line of the earlier one.
struct LineStats {
    std::map<long, long long> values;  // line -> amount since the last clear
    std::optional<long long> last_value;
    long last_line = -1;

    void add(long line, long long value, long first_line);
    // A new baseline without a charge: what ran since the last sample is not known to be on
    // its line. Line -1: the next sample charges nothing either.
    void restart(long line, long long value) {
        last_value = value;
        last_line = line;
    }
    void clear() { values.clear(); }
    py::dict values_dict() const;
};

// A thread's profiling time without its suspensions in the debugger (Python class ThreadClock).
struct ThreadClock {
    py::object clock;  // the manager's nanosecond clock
    long long offset = 0;
    std::optional<long long> paused_at;

    void pause();
    void resume();
};

// A reading of a nanosecond clock: the monotonic clock itself when `clock` is the interpreter's
// perf_counter_ns (the same reading, without a call), else the callable's result.
long long read_clock(py::handle clock);

// ---------------------------------------------------------------------------------------------
// The manager's sampling state, written by the hooks in the user's threads and read by the
// pass. Every member is touched only with the interpreter lock held, and no operation keeps an
// iterator of it across a call into Python (which may let another thread run).

// One sample: the code (a strong reference, so that its file name and first line outlive the
// frame), the line, the frame's number, the pause-free time and the traced memory. `restart`:
// the time since the frame's previous sample is not known to have been spent on that sample's
// line, so it is charged nowhere and this sample is the new baseline.
struct Sample {
    PyObject* code;
    long line;
    long long number;
    long long time;
    long long memory;
    bool restart = false;
};

struct ThreadRecord {
    PyObject* thread = nullptr;       // the threading.Thread (strong)
    PyObject* clock_object = nullptr; // its ThreadClock (strong); `clock` points into it
    ThreadClock* clock = nullptr;
};

// A numbered frame, by the frame object's address: its number and the code it ran (compared by
// address only: a frame at that address with other code is another frame).
struct FrameRecord {
    long long number;
    std::uintptr_t code;
    PyObject* path;       // the code's file name (strong)
    // Since the frame's last sample, a sample was dropped (another thread's claim) or the frame
    // was suspended at a yield: the time until its next sample is charged to no line.
    bool missed = false;
};

struct Claim {
    unsigned long thread;
    long long expiry;
};

// A frame forgotten since the last pass (it returned, or its address now holds another
// frame): its statistics go once its last figures are sent.
struct Retired {
    long long number;
    PyObject* path;  // strong
};

struct Sampler {
    std::unordered_map<unsigned long, std::vector<Sample>> buffers;  // thread ident -> samples
    std::unordered_map<unsigned long, ThreadRecord> threads;
    std::unordered_map<std::uintptr_t, FrameRecord> frames;
    std::unordered_map<std::uintptr_t, Claim> claims;  // code address -> claim
    std::vector<Retired> retired;   // since the last folding
    std::vector<Retired> retiring;  // taken by the last folding, dropped after the publishing
    long long next_number = 0;

    ~Sampler();
};

// An int's value; a Python error raised.
inline long long as_long_long(py::handle value) {
    long long v = PyLong_AsLongLong(value.ptr());
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

// A frame object (the caller checked the type), and the code it runs, owned.
inline PyFrameObject* as_frame(py::handle frame) { return reinterpret_cast<PyFrameObject*>(frame.ptr()); }
inline py::object code_of(PyFrameObject* frame) {
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(PyFrame_GetCode(frame)));
}

// The size of the memory that tracemalloc traces now.
long long traced_memory();

// The manager's sampler (from its hidden field).
Sampler& sampler_of(py::handle manager);
// A new sampler in a capsule that owns it.
py::object new_sampler();

// The number of a frame, given when it is first seen. A known address is a new frame when it
// holds another function's code now, or with `new_frame`: the known record is then retired.
long long frame_number(Sampler& s, PyFrameObject* frame, bool new_frame = false);
// The number of a frame that has one, none otherwise.
std::optional<long long> known_number(const Sampler& s, PyFrameObject* frame);
// Forgets a frame: it has returned.
void retire_frame(Sampler& s, PyFrameObject* frame);

// The buffered samples taken out in one step, and the frames retired before them.
struct Batch {
    std::unordered_map<unsigned long, std::vector<Sample>> buffers;
    std::vector<Retired> retired;
};
Batch take_batch(Sampler& s);
void release_batch(Batch& batch);
// Claims that have expired go (a replaced function's code among them).
void prune_claims(Sampler& s, long long now);
// A thread that has ended: its record goes.
void forget_thread(Sampler& s, unsigned long ident);

// One sample (on_frame); with `ending` the frame returns and is forgotten once sampled.
void take_sample(py::handle self, py::handle thread, py::handle frame, bool at_entry, bool ending);
// The hooks and the views of the sampling state, as methods and properties of the manager.
void define_sampling(tk::RecordBuilder& manager);

// ---------------------------------------------------------------------------------------------
// What the body made (immortal handles, set by each run of the body).
struct Classes {
    PyObject* line_stats = nullptr;        // LineStats
    PyObject* thread_clock = nullptr;      // ThreadClock
    PyObject* file_profiler = nullptr;     // FileProfiler
    PyObject* stats_table = nullptr;       // FrameStatsTable
    PyObject* module = nullptr;            // the module
};
extern Classes g_classes;

// LineStats and ThreadClock objects of C++ state.
py::object new_line_stats();
LineStats& line_stats_of(py::handle stats);
py::object new_thread_clock(py::handle clock);
ThreadClock& thread_clock_of(py::handle clock);
void define_stats(py::module_& m);

// The pair (time, memory) of a statistics table under (path, number), made on first use.
py::object stats_pair(py::handle table, py::handle path, long long number);

// FileProfiler (its class; its publishing is in line_profiler_publish.cpp).
void define_file_profiler(py::module_& m);
void file_profiler_publish_with(py::object self, py::handle current_frames, py::handle active_files);
void file_profiler_send_stats(py::object self, py::object table, py::object frame, bool partial);

// The manager's publishing steps.
void manager_drain_samples(py::object self);
void manager_publish_all(py::object self);
void manager_sample_partials(py::object self);

// The value of a frame's local `name` without going through its f_locals (which would copy the
// fast locals into the frame's dictionary, from another thread than the frame's own); null when
// the local is unbound or there is none of that name. Borrowed.
PyObject* frame_local(PyFrameObject* frame, PyObject* name);
// Whether the frame is a generator's or coroutine's left at a yield (it resumes later as the
// same frame).
bool frame_is_suspended(PyFrameObject* frame);

// The mode local of the frame records and the value that marks a stale frame.
py::handle mode_local();
py::handle stale_mode();

// The IDE event class LineProfileEvent.
py::object line_profile_event();

// The manager's settings read on each pass: env.profiling.partials.
bool partials_enabled();

}  // namespace profiler
