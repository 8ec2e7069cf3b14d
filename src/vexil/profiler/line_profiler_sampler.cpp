// The manager's sampling: the hooks that the frame guard and the debugger's trace wrapper call in
// the user's threads for every call, line and return of a traced user frame. A sample is a few
// words appended to the thread's buffer; everything else waits for the pass on the profiler's
// own thread.
#include "vexil/profiler/line_profiler_parts.h"

#include "common/py.h"
#include "common/toolkit.h"

#include <frameobject.h>

namespace py = pybind11;

namespace profiler {

namespace {

constexpr const char* kCapsuleName = "tessaly.vexil.profiler.line_profiler.Sampler";

void release_samples(std::vector<Sample>& samples) {
    for (Sample& sample : samples) Py_DECREF(sample.code);
    samples.clear();
}

void release_retired(std::vector<Retired>& retired) {
    for (Retired& r : retired) Py_DECREF(r.path);
    retired.clear();
}

void destroy_sampler(PyObject* capsule) { delete static_cast<Sampler*>(PyCapsule_GetPointer(capsule, kCapsuleName)); }

}  // namespace

Sampler::~Sampler() {
    for (auto& [ident, samples] : buffers) release_samples(samples);
    for (auto& [ident, record] : threads) {
        Py_XDECREF(record.thread);
        Py_XDECREF(record.clock_object);
    }
    for (auto& [address, record] : frames) Py_XDECREF(record.path);
    release_retired(retired);
    release_retired(retiring);
}

py::object new_sampler() {
    auto* sampler = new Sampler();
    PyObject* capsule = PyCapsule_New(sampler, kCapsuleName, &destroy_sampler);
    if (!capsule) {
        delete sampler;
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(capsule);
}

Sampler& sampler_of(py::handle manager) {
    static py::handle name = tk::intern("_sampler");
    py::object capsule = tk::get_attr(manager, name);
    void* pointer = PyCapsule_GetPointer(capsule.ptr(), kCapsuleName);
    if (!pointer) throw py::error_already_set();
    // The capsule is the manager's for the manager's life; the sampler lives as long.
    return *static_cast<Sampler*>(pointer);
}

// ---------------------------------------------------------------------------------------------
// Frame numbers

namespace {

std::uintptr_t address(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

void retire(Sampler& s, std::unordered_map<std::uintptr_t, FrameRecord>::iterator it) {
    s.retired.push_back({it->second.number, it->second.path});  // the path's reference moves
    s.frames.erase(it);
}

}  // namespace

long long frame_number(Sampler& s, PyFrameObject* frame, bool new_frame) {
    PyCodeObject* code = PyFrame_GetCode(frame);
    Py_DECREF(code);  // the frame holds its code
    auto it = s.frames.find(address(frame));
    if (it != s.frames.end()) {
        if (!new_frame && it->second.code == address(code)) return it->second.number;
        retire(s, it);  // a new frame at this address
    }
    long long number = s.next_number++;
    Py_INCREF(code->co_filename);
    s.frames.emplace(address(frame), FrameRecord{number, address(code), code->co_filename});
    return number;
}

std::optional<long long> known_number(const Sampler& s, PyFrameObject* frame) {
    auto it = s.frames.find(address(frame));
    if (it == s.frames.end()) return std::nullopt;
    PyCodeObject* code = PyFrame_GetCode(frame);
    Py_DECREF(code);
    if (it->second.code != address(code)) return std::nullopt;
    return it->second.number;
}

void retire_frame(Sampler& s, PyFrameObject* frame) {
    auto it = s.frames.find(address(frame));
    if (it != s.frames.end()) retire(s, it);
}

Batch take_batch(Sampler& s) {
    // Retired frames first: every sample of a frame retired by now was appended before it was
    // retired, so it is in the buffers taken next.
    Batch batch;
    batch.retired.swap(s.retired);
    batch.buffers.swap(s.buffers);
    return batch;
}

void release_batch(Batch& batch) {
    for (auto& [ident, samples] : batch.buffers) release_samples(samples);
    batch.buffers.clear();
    release_retired(batch.retired);
}

// ---------------------------------------------------------------------------------------------
// The hooks

// tracemalloc.get_traced_memory (immortal; taken by the first reading).
py::handle g_traced_memory;

long long traced_memory() {
    if (!g_traced_memory) g_traced_memory = tk::keep(tk::module("tracemalloc").attr("get_traced_memory"));
    py::object pair = py::reinterpret_borrow<py::object>(g_traced_memory)();
    return as_long_long(PyTuple_GET_ITEM(pair.ptr(), 0));
}

namespace {

struct Names {
    py::handle enabled = tk::intern("enabled"), core = tk::intern("core"), ide = tk::intern("ide");
    py::handle active_files = tk::intern("active_files"), ident = tk::intern("ident"), clock = tk::intern("clock");
    py::handle collect_memory = tk::intern("collect_memory"), claim_ns = tk::intern("claim_ns");
    py::handle max_pending = tk::intern("max_pending_samples"), flush = tk::intern("flush");
    py::handle profilers = tk::intern("profilers"), clocks = tk::intern("clocks");
};

const Names& names() {
    static const Names n;
    return n;
}

bool attribute_true(py::handle o, py::handle name) {
    py::object value = tk::get_attr(o, name);
    if (value.ptr() == Py_True) return true;
    if (value.ptr() == Py_False) return false;
    return tk::truthy(value);
}

PyFrameObject* checked_frame(py::handle frame) {
    if (!PyFrame_Check(frame.ptr())) tk::raise_py(PyExc_TypeError, "a frame object is needed");
    return as_frame(frame);
}

// The thread's record, made with its FileProfiler and ThreadClock on its first sample, and
// made anew when the ident now belongs to another thread (the first one ended). Gives the
// thread clock, owned, and its state (valid while the owned clock lives).
std::pair<py::object, ThreadClock*> thread_clock(py::handle self, Sampler& s, unsigned long ident, py::handle thread,
                                                 py::handle ide) {
    auto it = s.threads.find(ident);
    if (it != s.threads.end() && it->second.thread == thread.ptr())
        return {py::reinterpret_borrow<py::object>(it->second.clock_object), it->second.clock};
    const Names& n = names();
    py::object profiler = py::reinterpret_borrow<py::object>(g_classes.file_profiler)(
        py::arg("thread") = thread, py::arg("ide") = ide, py::arg("manager") = self);
    py::object clock = new_thread_clock(tk::get_attr(self, n.clock));
    py::int_ key(ident);
    tk::get_attr(self, n.profilers)[key] = profiler;
    tk::get_attr(self, n.clocks)[key] = clock;
    // Looked up again: the calls above ran Python, and another thread may have added its own.
    ThreadRecord& record = s.threads[ident];
    Py_XDECREF(record.thread);
    Py_XDECREF(record.clock_object);
    record.thread = py::reinterpret_borrow<py::object>(thread).release().ptr();
    record.clock_object = py::object(clock).release().ptr();
    record.clock = &thread_clock_of(clock);
    return {clock, record.clock};
}

// The thread's ident, none while it has not started. The hooks run in the frame's own thread:
// when `thread` is the one recorded for the running thread, its ident is the running one's,
// without a call of the ident property.
std::optional<unsigned long> thread_ident(const Sampler& s, py::handle thread) {
    unsigned long running = PyThread_get_thread_ident();
    auto it = s.threads.find(running);
    if (it != s.threads.end() && it->second.thread == thread.ptr()) return running;
    py::object ident = tk::get_attr(thread, names().ident);
    if (ident.is_none()) return std::nullopt;
    unsigned long value = PyLong_AsUnsignedLong(ident.ptr());
    if (value == static_cast<unsigned long>(-1) && PyErr_Occurred()) throw py::error_already_set();
    return value;
}

}  // namespace

namespace {

// A known frame's record, none for a frame without a number (or another frame at its address).
FrameRecord* known_record(Sampler& s, PyFrameObject* frame, PyCodeObject* code) {
    auto it = s.frames.find(address(frame));
    if (it == s.frames.end() || it->second.code != address(code)) return nullptr;
    return &it->second;
}

// Whether the frame has a trace function now, so that its lines are heard.
bool is_traced(PyFrameObject* frame) {
    static py::handle f_trace = tk::intern("f_trace");
    return !tk::get_attr(py::handle(reinterpret_cast<PyObject*>(frame)), f_trace).is_none();
}

// One sample of a frame of an open file. `placed`: the time since the frame's previous sample
// was spent on that sample's line (false: it is charged nowhere).
void sample_open_frame(py::handle self, Sampler& s, py::handle thread, PyFrameObject* frame, bool at_entry,
                       bool ending, bool placed) {
    const Names& n = names();
    py::object code = code_of(frame);
    auto* code_object = reinterpret_cast<PyCodeObject*>(code.ptr());
    std::optional<unsigned long> known = thread_ident(s, thread);
    if (!known) return;
    unsigned long ident = *known;
    py::object ide = tk::get_attr(tk::get_attr(self, n.core), n.ide);
    auto [clock, thread_clock_state] = thread_clock(self, s, ident, thread, ide);
    long long now = read_clock(tk::get_attr(self, n.clock));

    // One thread at a time samples a function: another thread's claim holds until it expires.
    // A frame that loses a sample so loses the place of the time until its next one.
    auto claim = s.claims.find(address(code_object));
    if (claim != s.claims.end() && claim->second.thread != ident && now < claim->second.expiry) {
        if (FrameRecord* record = known_record(s, frame, code_object)) record->missed = true;
        return;
    }
    long long claim_ns = as_long_long(tk::get_attr(self, n.claim_ns));
    s.claims[address(code_object)] = Claim{ident, now + claim_ns};

    long long time = now - thread_clock_state->offset;
    long long memory = attribute_true(self, n.collect_memory) ? traced_memory() : 0;
    long max_pending = static_cast<long>(as_long_long(tk::get_attr(self, n.max_pending)));

    // From here to the append no Python runs, so no other thread changes the sampler between.
    // A plain function's frame has one call: a call at a known address is a new frame there,
    // made after the old one ended unseen (the debugger stopped tracing it before its return).
    // A generator's or coroutine's frame has a call at every resumption and stays one frame.
    constexpr int kResumable = CO_GENERATOR | CO_COROUTINE | CO_ASYNC_GENERATOR;
    long long number = frame_number(s, frame, at_entry && !(code_object->co_flags & kResumable));
    FrameRecord& record = *known_record(s, frame, code_object);
    bool restart = record.missed || !placed;
    record.missed = false;
    long line = at_entry ? code_object->co_firstlineno : PyFrame_GetLineNumber(frame);
    std::vector<Sample>& buffer = s.buffers[ident];
    buffer.push_back(Sample{code.release().ptr(), line, number, time, memory, restart});
    size_t pending = buffer.size();
    // A yield ends a resumption, not the frame: it keeps its number until it returns. The time
    // until it resumes is its caller's, charged to no line of its own.
    if (ending) {
        if (frame_is_suspended(frame)) record.missed = true;
        else retire_frame(s, frame);
    }
    if (pending > static_cast<size_t>(max_pending)) tk::call_method(self, n.flush);
}

bool in_open_file(py::handle files, PyFrameObject* frame) {
    py::object code = code_of(frame);
    int open = PySequence_Contains(files.ptr(), reinterpret_cast<PyCodeObject*>(code.ptr())->co_filename);
    if (open < 0) throw py::error_already_set();
    return open;
}

}  // namespace

// One sample of `frame` running in `thread` (the manager's on_frame). With `ending`, the frame
// returns: it is forgotten once sampled.
//
// A call (or a generator's resumption) also samples the caller on its call line, when the
// profiler follows the caller (it has a number): the time until the caller's next sample is
// the callee's, charged to the line that called it. Without this, a caller whose lines are not
// traced (it holds no breakpoint; the debugger hears only the first line after each return)
// would charge a whole call to the line after it. What such a caller ran since its previous
// sample, without a trace function, is charged nowhere.
void take_sample(py::handle self, py::handle thread, py::handle frame_object, bool at_entry, bool ending) {
    const Names& n = names();
    if (!attribute_true(self, n.enabled)) return;
    PyFrameObject* frame = checked_frame(frame_object);
    py::object files = tk::get_attr(tk::get_attr(tk::get_attr(self, n.core), n.ide), n.active_files);
    Sampler& s = sampler_of(self);
    if (at_entry) {
        py::object caller = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(PyFrame_GetBack(frame)));
        if (caller && known_number(s, as_frame(caller)) && in_open_file(files, as_frame(caller)))
            sample_open_frame(self, s, thread, as_frame(caller), false, false, is_traced(as_frame(caller)));
    }
    if (in_open_file(files, frame)) sample_open_frame(self, s, thread, frame, at_entry, ending, true);
}

namespace {

void on_frame(py::object self, py::object thread, py::object frame, bool at_entry) {
    take_sample(self, thread, frame, at_entry, false);
}
void on_call(py::object self, py::object thread, py::object frame) { take_sample(self, thread, frame, true, false); }
void on_line(py::object self, py::object thread, py::object frame) { take_sample(self, thread, frame, false, false); }
void on_return(py::object self, py::object thread, py::object frame) { take_sample(self, thread, frame, false, true); }

py::int_ manager_frame_number(py::object self, py::object frame) {
    return py::int_(frame_number(sampler_of(self), checked_frame(frame)));
}

// pause_thread and resume_thread: only a thread that the profiler has sampled has a clock.
template <void (ThreadClock::*step)()>
void clock_step(py::object self, py::object thread) {
    const Names& n = names();
    py::object ident = tk::get_attr(thread, n.ident);
    if (ident.is_none()) return;
    if (!py::dict(tk::get_attr(self, n.profilers)).contains(ident)) return;
    tk::call_method(self, tk::name("apply_memory_tracing"));
    py::object clock = py::dict(tk::get_attr(self, n.clocks))[ident];
    (thread_clock_of(clock).*step)();
}

// Read-only views of the sampling state, as the manager's record names it.

py::dict samples_view(py::object self) {
    py::dict out;
    for (const auto& [ident, samples] : sampler_of(self).buffers) {
        py::list items;
        for (const Sample& sample : samples) {
            auto* code = reinterpret_cast<PyCodeObject*>(sample.code);
            items.append(py::make_tuple(py::reinterpret_borrow<py::object>(code->co_filename), sample.line,
                                        sample.number, sample.time, sample.memory, code->co_firstlineno));
        }
        out[py::int_(ident)] = items;
    }
    return out;
}

py::dict frame_numbers_view(py::object self) {
    py::dict out;
    for (const auto& [frame, record] : sampler_of(self).frames) out[py::int_(frame)] = py::int_(record.number);
    return out;
}

py::dict code_claims_view(py::object self) {
    py::dict out;
    for (const auto& [code, claim] : sampler_of(self).claims) out[py::int_(code)] = py::make_tuple(claim.thread, claim.expiry);
    return out;
}

py::int_ next_frame_number_view(py::object self) { return py::int_(sampler_of(self).next_number); }

}  // namespace

void prune_claims(Sampler& s, long long now) {
    for (auto it = s.claims.begin(); it != s.claims.end();) {
        if (it->second.expiry <= now) it = s.claims.erase(it);
        else ++it;
    }
}

void forget_thread(Sampler& s, unsigned long ident) {
    auto it = s.threads.find(ident);
    if (it == s.threads.end()) return;
    Py_XDECREF(it->second.thread);
    Py_XDECREF(it->second.clock_object);
    s.threads.erase(it);
}

void define_sampling(tk::RecordBuilder& manager) {
    manager.def("on_frame", &on_frame, py::arg("thread"), py::arg("frame"), py::arg("at_entry") = false);
    manager.def("on_call", &on_call, py::arg("thread"), py::arg("frame"));
    manager.def("on_line", &on_line, py::arg("thread"), py::arg("frame"));
    manager.def("on_return", &on_return, py::arg("thread"), py::arg("frame"));
    manager.def("frame_number", &manager_frame_number, py::arg("frame"));
    manager.def("pause_thread", &clock_step<&ThreadClock::pause>, py::arg("thread"));
    manager.def("resume_thread", &clock_step<&ThreadClock::resume>, py::arg("thread"));
    manager.def_property("samples", &samples_view);
    manager.def_property("frame_numbers", &frame_numbers_view);
    manager.def_property("code_claims", &code_claims_view);
    manager.def_property("next_frame_number", &next_frame_number_view);
}

}  // namespace profiler
