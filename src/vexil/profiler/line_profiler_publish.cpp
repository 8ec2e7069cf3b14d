// The publishing half of the line profiler: the buffered samples folded into each thread's
// FileProfiler, the partial samples of the live stacks, and one LineProfile event per frame
// that gained amounts since its last event. All of it runs with the manager's lock held.
#include "vexil/profiler/line_profiler_parts.h"

#include "common/modules.h"
#include "common/py.h"
#include "common/toolkit.h"
#include "vexil/constants.h"
#include "vexil/utils/misc.h"

#include <frameobject.h>

#include <string>

namespace py = pybind11;

namespace profiler {

namespace {

// Attribute names are interned once and reused, so the attribute reads made for each thread, frame
// and event don't build a string object each time.
struct Names {
    py::handle thread = tk::intern("thread"), ide = tk::intern("ide"), manager = tk::intern("manager");
    py::handle stats = tk::intern("stats"), partial_stats = tk::intern("partial_stats"), ident = tk::intern("ident");
    py::handle active_files = tk::intern("active_files"), send_event = tk::intern("send_event");
    py::handle profilers = tk::intern("profilers"), clocks = tk::intern("clocks"), clock = tk::intern("clock");
    py::handle collect_memory = tk::intern("collect_memory"), claim_ns = tk::intern("claim_ns");
    py::handle f_lineno = tk::intern("f_lineno"), logger = tk::intern("logger"), is_alive = tk::intern("is_alive");
    py::handle core = tk::intern("core");
};

// The static is built by the first call, not at load time, because interning needs a running
// interpreter.
const Names& names() {
    static const Names n;
    return n;
}

// Immortal, taken on first use.
py::handle g_event_class, g_mode_local, g_stale_mode, g_max_line;

py::object module_logger() { return py::reinterpret_borrow<py::object>(g_classes.module).attr("logger"); }

// A new dict at each call, from thread ident to that thread's innermost frame. It owns its frames,
// so the borrowed frame pointers looked up in it below are valid only while the dict is held.
py::object current_frames() { return tk::module("sys").attr("_current_frames")(); }

// The constant is fetched once and kept, so a later change of it is not seen here.
long max_profiled_line() {
    if (!g_max_line) g_max_line = tk::keep(vexil::constants::get("MAX_PROFILED_LINE"));
    return static_cast<long>(as_long_long(g_max_line));
}

// The sampler passes readings, not differences: t is the clock less the thread's offset, m the
// total traced memory. Both tables get the same line and first line, so they stay in step.
void fold(LineStats& time, LineStats& memory, long line, long long t, long long m, long first_line) {
    time.add(line, t, first_line);
    memory.add(line, m, first_line);
}

}  // namespace

py::object line_profile_event() {
    if (!g_event_class) g_event_class = tk::keep(tk::module("tessaly.vexil.ide.events").attr("LineProfileEvent"));
    return py::reinterpret_borrow<py::object>(g_event_class);
}

// The names of the frame records when the frame machinery is built in; they are what the
// machinery writes into the frames it takes over.
void read_mode_names() {
    // g_mode_local is the guard for both names, which is why it is set last in each branch below:
    // if a lookup throws, it is still null and the next call tries again.
    if (g_mode_local) return;
    py::object frames = tk::optional_module("tessaly.vexil.frames.frame_manager");
    py::object record = frames.is_none() ? py::none() : py::getattr(frames, "ReloadableFrame", py::none());
    // Without the machinery, or without its record class, fixed names are used, so visible_top
    // needs no separate case for a missing module.
    if (record.is_none()) {
        g_mode_local = tk::intern("__qz_mode__");
        g_stale_mode = tk::intern("Stale");
        return;
    }
    g_stale_mode = tk::keep(record.attr("stale_mode"));
    g_mode_local = tk::keep(record.attr("mode_local"));
}

py::handle mode_local() {
    read_mode_names();
    return g_mode_local;
}

py::handle stale_mode() {
    read_mode_names();
    return g_stale_mode;
}

// Read anew at each call, so a changed setting takes effect at the next publishing.
bool partials_enabled() {
    return tk::truthy(tk::module("tessaly.lib.environ").attr("env").attr("profiling").attr("partials"));
}

// ---------------------------------------------------------------------------------------------
// FileProfiler

namespace {

// Runs once the fields are filled, since it reads the thread from the record. It replaces the None
// default of logger; a thread with ident 140 gets the logger "FP(140)".
void file_profiler_post_init(py::object self) {
    const Names& n = names();
    py::object ident = tk::get_attr(tk::get_attr(self, n.thread), n.ident);
    py::object logger = tk::logger_named(py::str("FP({})").format(ident));
    tk::set_attr(self, n.logger, logger);
    logger.attr("info")("Creating File Profiler");
}

void file_profiler_add_sample(py::object self, py::object path, py::object number, py::object line, py::object time,
                              py::object memory, py::object first_line) {
    // The pair owns the two LineStats that fold changes through references, so it has to stay
    // alive until fold is done.
    py::tuple pair = stats_pair(tk::get_attr(self, names().stats), path, as_long_long(number));
    long first = static_cast<long>(as_long_long(first_line)), at = static_cast<long>(as_long_long(line));
    fold(line_stats_of(pair[0]), line_stats_of(pair[1]), at, as_long_long(time), as_long_long(memory), first);
}

// Works like add_sample, but on partial_stats, and takes the path, first line and current line
// from the live frame itself. The owned code object keeps co_filename valid throughout.
void add_partial(py::handle self, long long number, long long time, long long memory, py::handle frame) {
    py::object code = code_of(as_frame(frame));
    auto* c = reinterpret_cast<PyCodeObject*>(code.ptr());
    py::tuple pair = stats_pair(tk::get_attr(self, names().partial_stats), c->co_filename, number);
    fold(line_stats_of(pair[0]), line_stats_of(pair[1]), PyFrame_GetLineNumber(as_frame(frame)), time, memory,
         c->co_firstlineno);
}

void file_profiler_add_partial_sample(py::object self, py::object number, py::object time, py::object memory,
                                      py::object frame) {
    if (!PyFrame_Check(frame.ptr())) tk::raise_py(PyExc_TypeError, "a frame object is needed");
    add_partial(self, as_long_long(number), as_long_long(time), as_long_long(memory), frame);
}

// The frame that the event's pointer may name: the innermost frame of a file open in the IDE
// that the frame machinery has not marked stale.
py::object visible_top(py::handle frame, py::handle active_files) {
    py::handle local = mode_local(), stale = stale_mode();
    for (py::handle f : vexil::frame_utils::iter_frames(py::reinterpret_borrow<py::object>(frame))) {
        if (!PyFrame_Check(f.ptr())) continue;
        py::object code = code_of(as_frame(f));
        // The result has three cases: 1 for an open file, 0 for one that isn't open, and -1 when a
        // comparison raised, which must not be taken for "open".
        int open = PySequence_Contains(active_files.ptr(), reinterpret_cast<PyCodeObject*>(code.ptr())->co_filename);
        if (open < 0) throw py::error_already_set();
        if (!open) continue;
        PyObject* mode = frame_local(as_frame(f), local.ptr());
        // A frame without the mode local was not taken over by the machinery, so it counts as
        // visible; only a mode equal to the stale one makes the walk go on outwards.
        if (mode) {
            int same = PyObject_RichCompareBool(mode, stale.ptr(), Py_EQ);
            if (same < 0) throw py::error_already_set();
            if (same) continue;
        }
        return py::reinterpret_borrow<py::object>(f);
    }
    return py::none();
}

void file_profiler_publish(py::object self) {
    py::object ide = tk::get_attr(self, names().ide);
    file_profiler_publish_with(self, current_frames(), tk::get_attr(ide, names().active_files));
}

void send_stats_method(py::object self, py::object table, py::object frame, py::object partial) {
    // Python callers can pass anything here, and the function behind it treats every frame that
    // isn't None as a real frame object, so the type is checked first.
    if (!frame.is_none() && !PyFrame_Check(frame.ptr())) tk::raise_py(PyExc_TypeError, "a frame object or None is needed");
    file_profiler_send_stats(self, table, frame, tk::truthy(partial));
}

}  // namespace

// The caller supplies the frames and open files, so a pass over many threads can share one frames
// dict. It must stay alive during the call, because the frame found in it is borrowed.
void file_profiler_publish_with(py::object self, py::handle frames, py::handle active_files) {
    const Names& n = names();
    py::object thread = tk::get_attr(self, n.thread);
    py::object ident = tk::get_attr(thread, n.ident);
    // A thread has no ident until it starts, and so no frame to look up.
    if (ident.is_none()) return;
    PyObject* frame = PyDict_GetItemWithError(frames.ptr(), ident.ptr());
    // Null has two meanings: a lookup error, which is passed on, or a thread with no running
    // frame, for which nothing is sent here.
    if (!frame) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return;
    }
    py::object top = visible_top(frame, active_files);
    if (partials_enabled()) {
        // While the debugger holds the thread, its partial figures are thrown away instead of
        // sent; the complete ones below still go out.
        if (vexil::pydevd::is_suspended(thread)) tk::get_attr(self, n.partial_stats).attr("clear")();
        else file_profiler_send_stats(self, tk::get_attr(self, n.partial_stats), top, true);
    }
    file_profiler_send_stats(self, tk::get_attr(self, n.stats), top, false);
}

// Sends one event for each (path, frame number) entry that has time values, then clears that
// entry's pair. The entry itself stays in the table, and a later pass skips it while its time is
// empty.
void file_profiler_send_stats(py::object self, py::object table, py::object frame, bool partial) {
    const Names& n = names();
    py::list items(table.attr("items")());  // a snapshot: sending runs Python
    if (py::len(items) == 0) return;
    py::object thread = tk::get_attr(self, n.thread), ide = tk::get_attr(self, n.ide);
    std::optional<long long> top_number;
    long top_line = 0, top_first = 0;
    if (!frame.is_none()) {
        // Empty when the sampler has no number for this frame, or when the address now belongs to
        // a frame of other code; then no event of this call gets a pointer.
        top_number = known_number(sampler_of(tk::get_attr(self, n.manager)), as_frame(frame));
        top_line = static_cast<long>(as_long_long(tk::get_attr(frame, n.f_lineno)));
        py::object code = code_of(as_frame(frame));
        top_first = reinterpret_cast<PyCodeObject*>(code.ptr())->co_firstlineno;
    }
    py::object event_class = line_profile_event();
    for (py::handle item : items) {
        py::tuple entry = py::reinterpret_borrow<py::tuple>(item);
        py::tuple key = entry[0], pair = entry[1];
        LineStats& time = line_stats_of(pair[0]);
        LineStats& memory = line_stats_of(pair[1]);
        // Time decides alone: without time values no event goes out, even if memory has some.
        if (time.values.empty()) continue;
        long long number = as_long_long(key[1]);
        py::object pointer = py::none();
        if (top_number && top_line != top_first && *top_number == number &&
            (partial || time.values.find(top_line) == time.values.end()))
            pointer = py::int_(top_line);
        // frame_uuid is the sampler's frame number, the second part of the key.
        py::object event = event_class(py::arg("path") = key[0], py::arg("frame_uuid") = key[1], py::arg("thread") = thread,
                                       py::arg("memory_values") = memory.values_dict(),
                                       py::arg("time_values") = time.values_dict(), py::arg("pointer") = pointer,
                                       py::arg("partial") = py::bool_(partial));
        // Sent before the clearing: if the call throws, this entry keeps its amounts for a later
        // pass.
        tk::call_method(ide, n.send_event, event);
        // The pair is the snapshot's: its statistics stay valid while Python ran.
        time.clear();
        memory.clear();
    }
}

void define_file_profiler(py::module_& m) {
    py::object table = py::reinterpret_borrow<py::object>(g_classes.stats_table);
    tk::RecordBuilder profiler(m, "FileProfiler");
    profiler.doc("One profiled thread's statistics per frame, and their events to the IDE.");
    profiler.field(tk::Field::required("thread"));
    profiler.field(tk::Field::required("ide"));
    // The manager keeps this profiler in its profilers dict, so the two refer to each other; the
    // field is left out of repr and comparison.
    profiler.field(tk::Field::required("manager").no_repr().no_compare());
    // The factory gives each profiler its own table, and another for partial_stats; a shared
    // default would mix the threads' figures.
    profiler.field(tk::Field::with_factory("stats", table).no_init());
    profiler.field(tk::Field::with_factory("partial_stats", table).no_init());
    profiler.field(tk::Field::with_default("logger", py::none()).no_init().no_repr().no_compare());
    profiler.post_init(&file_profiler_post_init);
    profiler.def("add_sample", &file_profiler_add_sample, py::arg("path"), py::arg("frame_number"), py::arg("line"),
                 py::arg("time"), py::arg("memory"), py::arg("first_line"));
    profiler.def("add_partial_sample", &file_profiler_add_partial_sample, py::arg("frame_number"), py::arg("time"),
                 py::arg("memory"), py::arg("frame"));
    profiler.def("publish", &file_profiler_publish);
    profiler.def("send_stats", &send_stats_method, py::arg("table"), py::arg("frame"), py::arg("partial"));
    // The sampler calls this class to make a profiler at a thread's first sample, so it must be
    // defined before sampling starts.
    g_classes.file_profiler = tk::keep(profiler.finish()).ptr();
}

// ---------------------------------------------------------------------------------------------
// The manager's steps

void manager_drain_samples(py::object self) {
    const Names& n = names();
    Sampler& s = sampler_of(self);
    // The buffers are swapped out whole, so samples that the hooks append while Python runs below
    // go into new buffers and wait for the next drain.
    Batch batch = take_batch(s);
    // The retired frames wait for the end of the publishing that follows.
    for (Retired& r : batch.retired) s.retiring.push_back(r);
    // The path references now belong to s.retiring. The emptied list keeps release_batch from
    // dropping them a second time.
    batch.retired.clear();
    long max_line = max_profiled_line();
    py::dict profilers = tk::get_attr(self, n.profilers);
    try {
        for (auto& [ident, samples] : batch.buffers) {
            py::int_ key(ident);
            PyObject* found = PyDict_GetItemWithError(profilers.ptr(), key.ptr());
            if (!found) {
                if (PyErr_Occurred()) throw py::error_already_set();
                module_logger().attr("warning")(py::str("Could not retrieve profiler for thread_id: ") + py::str(key));
                // These samples are lost to the statistics, but their code references are still
                // released with the batch.
                continue;
            }
            py::object stats = tk::get_attr(found, n.stats);
            // Consecutive samples are mostly of one frame: its pair is looked up once.
            PyObject* last_code = nullptr;
            // The null code before it makes the first sample always look up its pair.
            long long last_number = -1;
            // Declared outside the loop because it owns what time and memory point to across
            // consecutive samples of the same frame.
            py::object pair;
            LineStats *time = nullptr, *memory = nullptr;
            for (const Sample& sample : samples) {
                // A sample on an injected line is dropped; a new baseline is kept, without the line.
                if (sample.line >= max_line && !sample.restart) continue;
                auto* code = reinterpret_cast<PyCodeObject*>(sample.code);
                // Both must match: one function can have several live frames, each with its own
                // number and its own statistics.
                if (sample.code != last_code || sample.number != last_number) {
                    pair = stats_pair(stats, code->co_filename, sample.number);
                    time = &line_stats_of(PyTuple_GET_ITEM(pair.ptr(), 0));
                    memory = &line_stats_of(PyTuple_GET_ITEM(pair.ptr(), 1));
                    last_code = sample.code;
                    last_number = sample.number;
                }
                if (sample.restart) {
                    long at = sample.line >= max_line ? -1 : sample.line;
                    time->restart(at, sample.time);
                    memory->restart(at, sample.memory);
                } else {
                    fold(*time, *memory, sample.line, sample.time, sample.memory, code->co_firstlineno);
                }
            }
        }
    } catch (...) {
        // Each sample owns a reference to its code object, so the batch is released on failure as
        // well as at the normal end.
        release_batch(batch);
        throw;
    }
    release_batch(batch);
}

namespace {

// A thread that has ended: its last figures go out, then its profiler and clock.
void retire_thread(py::handle self, py::handle ident, py::handle profiler) {
    const Names& n = names();
    // The thread has no frame any more, so None is passed and its events carry no pointer.
    file_profiler_send_stats(py::reinterpret_borrow<py::object>(profiler), tk::get_attr(profiler, n.stats), py::none(), false);
    py::dict profilers = tk::get_attr(self, n.profilers), clocks = tk::get_attr(self, n.clocks);
    // Idents are reused: if a new thread already has its own profiler under this ident, the dicts
    // and the sampler's record are the new thread's and must stay.
    if (PyDict_GetItemWithError(profilers.ptr(), ident.ptr()) == profiler.ptr()) {
        PyDict_DelItem(profilers.ptr(), ident.ptr());
        // A clock that is already gone is no error here.
        if (PyDict_DelItem(clocks.ptr(), ident.ptr()) < 0) PyErr_Clear();
        unsigned long id = PyLong_AsUnsignedLong(ident.ptr());
        if (PyErr_Occurred()) throw py::error_already_set();
        // Drops the sampler's references to the thread and its clock, so that the next thread with
        // this ident gets a new profiler and clock.
        forget_thread(sampler_of(self), id);
    }
}

// The statistics of frames that were retired before the folding: their last figures are sent.
void drop_retired(py::handle self, const py::list& profilers) {
    Sampler& s = sampler_of(self);
    std::vector<Retired> retiring;
    retiring.swap(s.retiring);
    for (Retired& r : retiring) {
        // A retired record doesn't say which thread ran the frame, so its key is tried in both
        // tables of each profiler. A miss raises KeyError, which is cleared.
        py::object key = py::make_tuple(py::reinterpret_borrow<py::object>(r.path), r.number);
        for (py::handle profiler : profilers)
            for (py::handle table : {tk::get_attr(profiler, names().stats), tk::get_attr(profiler, names().partial_stats)})
                if (PyDict_DelItem(table.ptr(), key.ptr()) < 0) PyErr_Clear();
        // Ends the reference taken when the frame got its number, which has moved from the frame
        // record through the retired lists to here.
        Py_DECREF(r.path);
    }
}

}  // namespace

void manager_publish_all(py::object self) {
    const Names& n = names();
    py::dict profilers = tk::get_attr(self, n.profilers);
    py::list entries(profilers.attr("items")());  // a profiler added meanwhile waits for the next pass
    py::list snapshot;
    for (py::handle entry : entries) snapshot.append(py::reinterpret_borrow<py::tuple>(entry)[1]);
    // One frames dict serves the whole pass, so all threads are published against the same set of
    // stacks.
    py::object frames = current_frames();
    for (py::handle profiler : snapshot) {
        py::object ide = tk::get_attr(profiler, n.ide);
        file_profiler_publish_with(py::reinterpret_borrow<py::object>(profiler), frames, tk::get_attr(ide, n.active_files));
    }
    drop_retired(self, snapshot);
    // Goes over the copied entries, because retire_thread deletes from the live dict; the copy
    // also keeps each profiler alive while its last events are sent.
    for (py::handle entry : entries) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(entry);
        py::object thread = tk::get_attr(pair[1], n.thread);
        if (!tk::truthy(tk::call_method(thread, n.is_alive))) retire_thread(self, pair[0], pair[1]);
    }
    // Claims with an expiry at or before this reading are removed, the same limit at which the
    // sampler stops honouring them.
    prune_claims(sampler_of(self), read_clock(tk::get_attr(self, n.clock)));
}

// Gives each numbered frame of the live stacks a reading at its current line, so a line that runs
// for long shows figures before the frame's next trace event. These go to partial_stats and leave
// the complete statistics alone.
void manager_sample_partials(py::object self) {
    const Names& n = names();
    py::list snapshot(tk::get_attr(self, n.profilers).attr("values")());
    py::object frames = current_frames();
    py::object clock = tk::get_attr(self, n.clock);
    py::dict clocks = tk::get_attr(self, n.clocks);
    long long claim_ns = as_long_long(tk::get_attr(self, n.claim_ns));
    for (py::handle profiler : snapshot) {
        py::object ident = tk::get_attr(tk::get_attr(profiler, n.thread), n.ident);
        if (ident.is_none()) continue;
        PyObject* frame = PyDict_GetItemWithError(frames.ptr(), ident.ptr());
        if (!frame) {
            if (PyErr_Occurred()) throw py::error_already_set();
            continue;
        }
        py::object thread_clock = clocks[ident];
        unsigned long id = PyLong_AsUnsignedLong(ident.ptr());
        for (py::handle f : vexil::frame_utils::iter_frames(py::reinterpret_borrow<py::object>(frame))) {
            if (!PyFrame_Check(f.ptr())) continue;
            std::optional<long long> number = known_number(sampler_of(self), as_frame(f));
            if (!number) continue;  // never sampled
            // Read again for each frame, so frames further out get slightly later readings.
            long long now = read_clock(clock);
            // tracemalloc counts for the whole process, so this figure is not the thread's own.
            long long memory = tk::truthy(tk::get_attr(self, n.collect_memory)) ? traced_memory() : 0;
            // The same time base as the hooks use: a clock at 5000 with an offset of 1200 gives
            // 3800.
            long long time = now - thread_clock_of(thread_clock).offset;
            add_partial(profiler, *number, time, memory, f);
            py::object code = code_of(as_frame(f));
            // Renews the claim on the function although no hook has fired, so a long call doesn't
            // lose it to another thread. With now at 1000 and claim_ns at 500, the hooks refuse
            // other threads' samples up to 1499 and accept them from 1500.
            sampler_of(self).claims[reinterpret_cast<std::uintptr_t>(code.ptr())] = Claim{id, now + claim_ns};
        }
    }
}

}  // namespace profiler
