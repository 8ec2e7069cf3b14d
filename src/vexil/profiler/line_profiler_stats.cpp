// The line profiler's per-line arithmetic (LineStats), a thread's pause-free clock (ThreadClock)
// and the table of a thread's statistics per frame (FrameStatsTable).
#include "vexil/profiler/line_profiler_parts.h"

#include "common/py.h"
#include "common/toolkit.h"

#include <ctime>
#include <string>

namespace py = pybind11;

namespace profiler {

// Keeps the profiler's numbers and exposes them to Python. A sampler fetches a frame's pair of
// statistics through stats_pair and feeds each one through LineStats::add, which charges changes
// to lines, while ThreadClock sums up the time between pause and resume. define_stats registers
// the Python classes and stores them in g_classes; the factories read the classes from there, so
// it has to run before any statistics, clock or missing pair is created.
Classes g_classes;

namespace {

// time.perf_counter_ns (immortal; taken by the first reading).
py::handle g_perf_counter_ns;

}  // namespace

// Compares the callable by identity: the standard clock is read directly, without a Python call,
// and any other callable is called and must return an integer that fits in a long long.
long long read_clock(py::handle clock) {
    if (!g_perf_counter_ns) g_perf_counter_ns = tk::keep(tk::module("time").attr("perf_counter_ns"));
    if (clock.ptr() == g_perf_counter_ns.ptr()) {
        // perf_counter_ns is the monotonic clock on this platform.
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        // Seconds and nanoseconds join into one count: 2 s and 5 ns give 2000000005.
        return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
    }
    py::object reading = py::reinterpret_borrow<py::object>(clock)();
    long long value = PyLong_AsLongLong(reading.ptr());
    // -1 is also a legal reading, so only a pending Python error marks a failed conversion.
    if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
    return value;
}

// ---------------------------------------------------------------------------------------------
// LineStats

void LineStats::add(long line, long long value, long first_line) {
    if (!last_value) {
        last_value = value;  // the first sample only sets the baseline
        return;
    }
    // Entry samples stand on the first line (the def line) and line 1 is a module's docstring
    // or first statement seen before anything ran: neither is charged.
    if (last_line != -1 && last_line != 1 && last_line != first_line) values[last_line] += value - *last_value;
    last_value = value;
    last_line = line;
}

// Builds a new dict on each call, so changing the result from Python does not alter the
// statistics; assigning a whole dict to the property does.
py::dict LineStats::values_dict() const {
    py::dict out;
    for (const auto& [line, amount] : values) out[py::int_(line)] = py::int_(amount);
    return out;
}

LineStats& line_stats_of(py::handle stats) { return py::cast<LineStats&>(stats); }

py::object new_line_stats() { return py::reinterpret_borrow<py::object>(g_classes.line_stats)(); }

namespace {

// Tests for presence, not for a nonzero value: a stored 0 reads as 0, and only an absent value
// reads as None.
py::object stats_last_value(const LineStats& s) { return s.last_value ? py::object(py::int_(*s.last_value)) : py::none(); }

void stats_set_values(LineStats& s, py::dict values) {
    s.values.clear();
    for (auto item : values) s.values[item.first.cast<long>()] = item.second.cast<long long>();
}

// None returns to the state before the first sample, so the next add charges nothing and only sets
// a new baseline.
void stats_set_last_value(LineStats& s, py::object value) {
    if (value.is_none()) s.last_value.reset();
    else s.last_value = value.cast<long long>();
}

std::string stats_repr(const LineStats& s) {
    return "LineStats(values=" + std::string(py::str(py::repr(s.values_dict()))) +
           ", last_value=" + std::string(py::str(py::repr(stats_last_value(s)))) +
           ", last_line=" + std::to_string(s.last_line) + ")";
}

bool stats_eq(const LineStats& a, py::object other) {
    // The type test comes first because the cast below throws for a foreign object; comparing with
    // one simply gives False.
    if (!py::isinstance<LineStats>(other)) return false;
    const LineStats& b = other.cast<const LineStats&>();
    return a.values == b.values && a.last_value == b.last_value && a.last_line == b.last_line;
}

// ---------------------------------------------------------------------------------------------
// ThreadClock

}  // namespace

void ThreadClock::pause() { paused_at = read_clock(clock); }

void ThreadClock::resume() {
    // A clock that is not paused is left alone, and a pause reading of 0 counts as not paused.
    if (!paused_at || *paused_at == 0) return;
    // Pauses accumulate: paused at 500 and resumed at 800 adds 300 to whatever offset already
    // holds.
    offset += read_clock(clock) - *paused_at;
    // Without this reset a second resume would add the same pause again.
    paused_at.reset();
}

ThreadClock& thread_clock_of(py::handle clock) { return py::cast<ThreadClock&>(clock); }

py::object new_thread_clock(py::handle clock) { return py::reinterpret_borrow<py::object>(g_classes.thread_clock)(clock); }

namespace {

py::object clock_paused_at(const ThreadClock& c) { return c.paused_at ? py::object(py::int_(*c.paused_at)) : py::none(); }

void clock_set_paused_at(ThreadClock& c, py::object value) {
    if (value.is_none()) c.paused_at.reset();
    else c.paused_at = value.cast<long long>();
}

std::string clock_repr(const ThreadClock& c) {
    return "ThreadClock(clock=" + std::string(py::str(py::repr(c.clock))) + ", offset=" + std::to_string(c.offset) +
           ", paused_at=" + std::string(py::str(py::repr(clock_paused_at(c)))) + ")";
}

// ---------------------------------------------------------------------------------------------
// FrameStatsTable: a dict from (path, frame number) to the pair (time stats, memory stats); a
// missing key gets a fresh pair.

py::object table_missing(py::object self, py::object key) {
    py::object pair = py::make_tuple(new_line_stats(), new_line_stats());
    // The pair is stored before it is returned, so later lookups of the key get the same two
    // objects and their amounts build up.
    if (PyDict_SetItem(self.ptr(), key.ptr(), pair.ptr()) < 0) throw py::error_already_set();
    return pair;
}

}  // namespace

py::object stats_pair(py::handle table, py::handle path, long long number) {
    py::object key = py::make_tuple(path, number);
    // This C call does not run __missing__, hence the explicit fallback below. It returns a
    // borrowed reference, or null both for an absent key and for an error such as an unhashable
    // path, which PyErr_Occurred tells apart.
    PyObject* found = PyDict_GetItemWithError(table.ptr(), key.ptr());
    if (found) return py::reinterpret_borrow<py::object>(found);
    if (PyErr_Occurred()) throw py::error_already_set();
    return table_missing(py::reinterpret_borrow<py::object>(table), key);
}

void define_stats(py::module_& m) {
    tk::ClassBuilder index(m, "ProfileIndex");
    index.doc("Positions of the time and the memory statistics in a statistics pair.");
    // These positions must match the order of the tuple built in table_missing and documented
    // there: time first, memory second.
    index.attr("Time", py::int_(0)).attr("Memory", py::int_(1));
    index.finish();

    auto stats = py::class_<LineStats>(m, "LineStats", py::module_local());
    stats.doc() = "Per-line amounts: the change between two samples is charged to the earlier sample's line.";
    stats.def(py::init<>());
    stats.def_property("values", &LineStats::values_dict, &stats_set_values);
    stats.def_property("last_value", &stats_last_value, &stats_set_last_value);
    stats.def_readwrite("last_line", &LineStats::last_line);
    stats.def("add", &LineStats::add, py::arg("line"), py::arg("value"), py::arg("first_line"));
    stats.def("clear", &LineStats::clear);
    stats.def("__repr__", &stats_repr);
    stats.def("__eq__", &stats_eq);
    // Equality compares amounts that change with every sample, so a hash could not stay stable;
    // instances cannot be dict keys or set members.
    stats.attr("__hash__") = py::none();
    // g_classes holds a bare pointer that owns nothing, so the class must be kept alive for the
    // factory that calls it later.
    g_classes.line_stats = tk::keep(stats).ptr();

    auto clock = py::class_<ThreadClock>(m, "ThreadClock", py::module_local());
    clock.doc() = "A thread's profiling clock: the time it spent suspended in the debugger is taken out.";
    clock.def(py::init([](py::object c) { return ThreadClock{std::move(c)}; }), py::arg("clock"));
    clock.def_readwrite("clock", &ThreadClock::clock);
    clock.def_readwrite("offset", &ThreadClock::offset);
    clock.def_property("paused_at", &clock_paused_at, &clock_set_paused_at);
    clock.def("pause", &ThreadClock::pause);
    clock.def("resume", &ThreadClock::resume);
    clock.def("__repr__", &clock_repr);
    g_classes.thread_clock = tk::keep(clock).ptr();

    // Deriving from dict is what makes Python's indexing call __missing__; get() and the in
    // operator create no pair.
    tk::ClassBuilder table(m, "FrameStatsTable", py::make_tuple(tk::builtin("dict")));
    table.doc("Statistics per (source path, frame number): a pair of LineStats, for time and for memory.");
    table.def("__missing__", &table_missing, py::arg("key"));
    g_classes.stats_table = tk::keep(table.finish()).ptr();
}

}  // namespace profiler
