// The event queue between the file-system observer and the file watcher: a save makes a burst
// of events for one or several paths; the queue keeps them, and one "queue-processor" thread,
// alive only while a batch is pending, waits the merge period, reduces the burst to one decision
// per path (gone, or modified) and hands each to the watcher, whose handlers return at once.
//
// Every path of a batch gets its decision (several files saved together are all reloaded). The
// pending list is only touched under the queue's lock: the processor takes a batch by swapping
// the list, and clears `processor` in the same locked step in which it finds nothing left to do,
// so an event that arrives at any moment either joins a batch still to come or starts a processor.
//
// A modified file is handed on only once its writer is done: a text read while a write is under
// way (an editor or tool writing in place, a large module written in several writes, a file
// truncated and written a moment later) would be applied as the deletion of every definition
// past the writer's point. What each path's events tell of its writer is kept in `writes` (path
// text -> (state, signature, time of the path's last event)), across batches until the path is
// handed on or gone:
// - open: a write under way; done at the close-after-write event the observer gives (inotify's),
//   or, when no close comes (a change made without a write, such as a change of the file's
//   times), once its signature stayed the same for kLongWait;
// - unsure: nothing is known of a writer (a file created whole before its folder was watched, or
//   an observer that gives no close events): done once the signature stayed the same over the
//   merge period, and an empty file only after kLongWait (a writer that truncates or creates the
//   file writes its text later);
// - closed: the writer closed the file, or a rename put the file in place whole; done while the
//   signature is the one the file had then.
// The signature a path was handed on with is kept in `decided`: the watcher's handler reads the
// text later, and `being_written` tells it whether the file changed since or a write is under way.
//
// A renamed folder's files come as moves made along with it: their old paths are not deleted
// files, and their new ones (`arrived`, until another event comes for them) hold the text they
// had, which matters only where a module is loaded from that path (the producer's `on_arrived`).
// A watch whose folder moved away names the files of the moved folder by their old paths: the
// producer's `stale_watches` tells which, and their events are dropped.
#include "common/calls.h"
#include "common/module_macros.h"
#include "common/paths.h"
#include "common/py.h"
#include "common/toolkit.h"
#include "vexil/core/file_signature.h"
#include "vexil/errors.h"
#include "vexil/utils/misc.h"

#include <sys/stat.h>

#include <string>

namespace py = pybind11;

namespace {

// Module state, kept for the life of the process: the logger and the clock, set when the module
// body runs; the watchdog types the decisions test events against, set at the first batch (an
// event exists only once watchdog's events module is loaded: the start does not load it).
struct QueueState {
    py::handle logger;
    py::handle modified_event;   // watchdog.events.FileModifiedEvent
    py::handle moved_type;       // watchdog.events.EVENT_TYPE_MOVED
    py::handle modified_type;    // EVENT_TYPE_MODIFIED
    py::handle created_type;     // EVENT_TYPE_CREATED
    py::handle deleted_type;     // EVENT_TYPE_DELETED
    py::handle closed_type;      // EVENT_TYPE_CLOSED
    py::handle monotonic;        // time.monotonic
};
QueueState g;

void load_watchdog_types() {
    if (g.modified_event) return;
    py::module_ events = tk::module("watchdog.events");
    g.moved_type = tk::keep(events.attr("EVENT_TYPE_MOVED"));
    g.modified_type = tk::keep(events.attr("EVENT_TYPE_MODIFIED"));
    g.created_type = tk::keep(events.attr("EVENT_TYPE_CREATED"));
    g.deleted_type = tk::keep(events.attr("EVENT_TYPE_DELETED"));
    g.closed_type = tk::keep(py::getattr(events, "EVENT_TYPE_CLOSED", py::str("closed")));
    g.modified_event = tk::keep(events.attr("FileModifiedEvent"));
}

// What the events of a path tell of its writer (see the top of the file).
enum WriteState : int { kOpen = 0, kUnsure = 1, kClosed = 2 };

// How long a write without a close, or an empty file nothing is known of, must stay unchanged.
constexpr double kLongWait = 2.0;

double now() { return g.monotonic().cast<double>(); }

double merge_period() {
    return tk::module("tessaly.lib.environ").attr("env").attr("merge_events_period").cast<double>();
}

bool is_link(py::handle path) {
    PyObject* raw = nullptr;
    if (!PyUnicode_FSConverter(path.ptr(), &raw)) {
        PyErr_Clear();
        return false;
    }
    py::object name = py::reinterpret_steal<py::object>(raw);
    struct stat info {};
    return ::lstat(PyBytes_AS_STRING(name.ptr()), &info) == 0 && S_ISLNK(info.st_mode);
}

py::object write_record(int state, py::handle path) {
    return py::make_tuple(state, vexil::core::file_signature(path), now());
}

int record_state(py::handle record) { return py::reinterpret_borrow<py::tuple>(record)[0].cast<int>(); }

bool same_type(py::handle type, py::handle known) { return py::reinterpret_borrow<py::object>(type).equal(known); }

// Whether a move event is one of a file that moved along with its folder (the observer's own
// events for the files of a renamed folder), not a move of the file itself.
bool moved_with_folder(py::handle event) {
    return same_type(event.attr("event_type"), g.moved_type) &&
           tk::truthy(py::getattr(event, "is_synthetic", py::bool_(false)));
}

// Notes what one event tells of its path's writer; called under the queue's lock. Folder events
// tell nothing of a file.
void note_event(py::object self, py::handle event) {
    if (tk::truthy(py::getattr(event, "is_directory", py::bool_(false)))) return;
    load_watchdog_types();
    py::dict writes = self.attr("writes");
    py::dict decided = self.attr("decided");
    py::object type = event.attr("event_type");
    py::object src = py::str(event.attr("src_path"));
    bool closes = tk::truthy(self.attr("closes_given"));
    py::set arrived = self.attr("arrived");
    arrived.attr("discard")(src);
    if (same_type(type, g.modified_type)) {
        // A change of the mode or owner after the close (an editor setting the permissions of the
        // file it just wrote) comes as a modification too, with no close to follow: the text the
        // writer closed is still the file's, so the writer stays done.
        py::object record = writes.attr("get")(src);
        py::object signature = vexil::core::file_signature(src);
        bool attributes_only = !record.is_none() && record_state(record) == kClosed &&
                               vexil::core::same_text_signature(py::reinterpret_borrow<py::tuple>(record)[1], signature);
        int state = attributes_only ? kClosed : closes ? kOpen : kUnsure;
        writes[src] = py::make_tuple(state, signature, now());
    } else if (same_type(type, g.created_type)) {
        // A link is made whole; a file opened to be created is written after its creation.
        int state = is_link(src) ? kClosed : kUnsure;
        if (state == kUnsure && writes.contains(src) && record_state(writes[src]) == kOpen) state = kOpen;
        writes[src] = write_record(state, src);
    } else if (same_type(type, g.closed_type)) {
        if (writes.contains(src)) writes[src] = write_record(kClosed, src);
    } else if (same_type(type, g.moved_type)) {
        writes.attr("pop")(src, py::none());
        decided.attr("pop")(src, py::none());
        py::object dest = py::getattr(event, "dest_path", py::none());
        if (tk::truthy(dest)) {
            writes[py::str(dest)] = write_record(kClosed, py::str(dest));
            if (moved_with_folder(event)) arrived.add(py::str(dest));
            else arrived.attr("discard")(py::str(dest));
        }
    } else if (same_type(type, g.deleted_type)) {
        writes.attr("pop")(src, py::none());
        decided.attr("pop")(src, py::none());
    }
}

// Whether the writer of the path whose record this is has finished, by the file's signature now
// (see the top of the file). Otherwise the record to keep instead (the same one when nothing
// changed).
bool writer_done(py::object record, py::object signature, double at, double period, py::object& keep) {
    py::tuple r = py::reinterpret_borrow<py::tuple>(record);
    int state = r[0].cast<int>();
    py::object seen = r[1];
    double quiet = at - r[2].cast<double>();
    bool same = !signature.is_none() && signature.equal(seen);
    keep = record;
    switch (state) {
        case kClosed:
            if (same) return true;
            // Changed since the close, and its events are still on their way.
            keep = py::make_tuple(static_cast<int>(kUnsure), signature, at);
            return false;
        case kOpen:
            if (same && quiet >= kLongWait) return true;
            break;
        default:
            if (same && quiet >= period && (vexil::core::signature_size(signature) > 0 || quiet >= kLongWait))
                return true;
            break;
    }
    if (!same) keep = py::make_tuple(state, signature, r[2]);
    return false;
}

// Runs the body while holding the lock (the wait for it releases the interpreter lock).
template <class F>
void locked(py::handle lock, F&& body) {
    tk::within(lock, [&]() -> py::object {
        body();
        return py::none();
    });
}

py::object absolute_path(py::handle text) {
    return tk::module("pathlib").attr("Path")(tk::module("os.path").attr("abspath")(text));
}

// ---------------------------------------------------------------------------------------------

void start_processor(py::object self) {
    py::object thread = vexil::threads::managed_thread()(py::arg("target") = self.attr("process_loop"),
                                                   py::arg("name") = "queue-processor");
    self.attr("processor") = thread;
    try {
        thread.attr("start")();
    } catch (py::error_already_set&) {
        // A thread that never ran must not keep later events waiting for it.
        self.attr("processor") = py::none();
        throw;
    }
}

void ensure_processor(py::object self) {
    locked(self.attr("lock"), [&] {
        if (tk::truthy(self.attr("processor"))) return;
        start_processor(self);
    });
}

void enqueue(py::object self, py::object event) {
    py::str kind(py::type::of(event).attr("__name__"));
    py::object data = tk::module("tessaly.vexil.core.watcher").attr("event_log_data")(event);
    g.logger.attr("info")(py::str("Enqueuing \"") + kind + py::str("\" event"), data);
    locked(self.attr("lock"), [&] {
        py::list(self.attr("pending")).insert(0, event);
        note_event(self, event);
        self.attr("last_event_at") = g.monotonic();
        if (!tk::truthy(self.attr("processor"))) start_processor(self);
    });
}

// Groups a batch (newest event first) by source path, most recently touched path first. A move
// also counts as a modification of its destination: editors save by writing a temporary file
// and renaming it over the source, and that rename is the only event the source gets.
py::dict group_events(py::list batch) {
    load_watchdog_types();
    py::dict groups;
    auto add = [&](py::handle key, py::handle event) {
        if (!groups.contains(key)) groups[key] = py::list();
        py::list(groups[key]).append(event);
    };
    for (py::handle event : batch) {
        add(event.attr("src_path"), event);
        if (py::object(event.attr("event_type")).equal(py::reinterpret_borrow<py::object>(g.moved_type))) {
            py::object dest = py::getattr(event, "dest_path", py::none());
            if (tk::truthy(dest)) add(dest, g.modified_event(dest));
        }
    }
    return groups;
}

bool handle_deleted(py::object self, py::object events) {
    py::object newest = events[py::int_(0)];
    py::object path = absolute_path(newest.attr("src_path"));
    if (tk::truthy(path.attr("exists")())) return false;
    // Its folder was renamed or moved: the file is not gone, and the producer hears of the
    // folder's move from the folder's own event.
    load_watchdog_types();
    if (moved_with_folder(newest)) return true;
    self.attr("producer").attr("on_deleted")(path);
    return true;
}

// Whether the events of a path hold a change of its file (its text may differ now).
bool holds_change(py::handle events) {
    load_watchdog_types();
    for (py::handle event : events) {
        if (tk::truthy(py::getattr(event, "is_directory", py::bool_(false)))) continue;
        py::object type = event.attr("event_type");
        if (py::isinstance(event, g.modified_event) || same_type(type, g.created_type)) return true;
    }
    return false;
}

bool handle_modified(py::object self, py::object events) {
    if (!holds_change(events)) return false;
    py::object path = absolute_path(events[py::int_(0)].attr("src_path"));
    self.attr("producer").attr("on_modified")(path);
    return true;
}

// Hands the path on once its writer is done; a path whose writer is not done keeps its record,
// and a later look decides.
void hand_on_when_written(py::object self, py::object key, double at, double period) {
    py::object lock = self.attr("lock");
    py::object record, signature = vexil::core::file_signature(key);
    bool done = false, arrived = false;
    locked(lock, [&] {
        py::dict writes = self.attr("writes");
        record = writes.attr("get")(key);
        if (record.is_none()) return;
        py::object keep;
        done = writer_done(record, signature, at, period, keep);
        if (done) {
            writes.attr("pop")(key);
            self.attr("decided")[key] = signature;
            py::set moved_in = self.attr("arrived");
            arrived = moved_in.contains(key);
            if (arrived) moved_in.attr("discard")(key);
        } else if (!keep.is(record)) {
            writes[key] = keep;
        }
    });
    if (!done) return;
    // A file that only came with its folder's move holds the text it had: it matters only to a
    // module loaded from its new place (a folder moved back).
    py::object producer = self.attr("producer");
    py::object arrival = arrived ? py::getattr(producer, "on_arrived", py::none()) : py::none();
    (arrival.is_none() ? producer.attr("on_modified") : arrival)(absolute_path(key));
}

// The path is decided for good (gone): nothing of its writer is kept.
void forget(py::object self, py::handle key) {
    locked(self.attr("lock"), [&] {
        py::dict(self.attr("writes")).attr("pop")(key, py::none());
        self.attr("arrived").attr("discard")(key);
    });
}

// Decides each path of the batch, and each path held from an earlier batch for its writer. A
// path whose handling fails is logged by its own guard and the others still get theirs.
void examine(py::object self, py::list batch) {
    // Watched folders moved or replaced since they were watched: their watches name the files
    // of another place by the paths of this one, so their events of the batch are dropped (the
    // producer watches the folder again once it is back, and looks at its files then).
    py::object stale_watches = py::getattr(self.attr("producer"), "stale_watches", py::none());
    py::object stale = stale_watches.is_none() ? py::list() : py::list(stale_watches());
    if (py::len(stale) > 0) {
        py::list kept;
        for (py::handle event : batch)
            if (!tk::path_lies_in_any(event.attr("src_path"), stale)) kept.append(event);
        py::list dropped;
        locked(self.attr("lock"), [&] {
            for (auto item : py::dict(self.attr("writes")))
                if (tk::path_lies_in_any(item.first, stale)) dropped.append(item.first);
        });
        for (py::handle key : dropped) forget(self, key);
        batch = kept;
    }
    py::dict groups = group_events(batch);
    py::list keys;
    locked(self.attr("lock"), [&] {
        for (auto item : py::dict(self.attr("writes")))
            if (!groups.contains(item.first)) keys.append(item.first);
    });
    double at = now(), period = merge_period();
    auto decide = [&](py::object key, py::object events) {
        tk::within(vexil::errors::reloader_guard(), [&]() -> py::object {
            if (!events.is_none() && tk::truthy(self.attr("handle_deleted")(events))) {
                forget(self, key);
                return py::none();
            }
            if (events.is_none() && !tk::truthy(absolute_path(key).attr("exists")())) {
                forget(self, key);
                self.attr("producer").attr("on_deleted")(absolute_path(key));
                return py::none();
            }
            hand_on_when_written(self, key, at, period);
            return py::none();
        });
    };
    // The producer gets the batch's decisions as one batch: none is handled before all are in
    // (a producer without batches takes them one by one).
    py::object producer = self.attr("producer");
    py::object begin = py::getattr(producer, "begin_batch", py::none()), end = py::getattr(producer, "end_batch", py::none());
    if (!begin.is_none()) begin();
    try {
        for (auto item : groups) decide(py::str(item.first), py::reinterpret_borrow<py::object>(item.second));
        for (py::handle key : keys) decide(py::reinterpret_borrow<py::object>(key), py::none());
    } catch (py::error_already_set&) {
        if (!end.is_none()) end();
        throw;
    }
    if (!end.is_none()) end();
}

// Whether a write of the file may be under way, or it changed since it was handed on with
// `signature` (what the watcher's handler saw when it read the text): the text then read is not
// one to apply, and a later decision hands the complete one on.
bool being_written(py::object self, py::object path, py::object signature) {
    bool writing = false;
    py::object key = py::str(path);
    locked(self.attr("lock"), [&] {
        if (py::dict(self.attr("writes")).contains(key)) {
            writing = true;
            return;
        }
        py::object handed = py::dict(self.attr("decided")).attr("get")(key);
        writing = !handed.is_none() && !handed.equal(signature);
    });
    return writing;
}

// Waits the merge period, then on while the last event is younger than one period, up to
// kMaxPeriods in all: a save written in place truncates the file and then writes it, and a
// batch taken between the two would reload an empty or partial file.
constexpr int kMaxPeriods = 5;

void wait_for_quiet(py::object self) {
    double period = merge_period();
    vexil::misc::sleep_seconds(py::float_(period));
    for (int waited = 1; waited < kMaxPeriods; ++waited) {
        double quiet = 0;
        locked(self.attr("lock"), [&] {
            quiet = g.monotonic().cast<double>() - self.attr("last_event_at").cast<double>();
        });
        if (quiet >= period) return;
        vexil::misc::sleep_seconds(py::float_(period - quiet));
    }
}

void process_loop(py::object self) {
    vexil::threads::PromptHandOver prompt;  // the processor lives while a batch is pending
    py::object lock = self.attr("lock");
    try {
        for (;;) {
            bool done = false;
            locked(lock, [&] {
                if (py::len(self.attr("pending")) == 0 && py::len(self.attr("writes")) == 0) {
                    self.attr("processor") = py::none();
                    done = true;
                }
            });
            if (done) return;
            // Events arriving during the wait join this batch; paths whose writer is not done
            // are looked at again after it.
            wait_for_quiet(self);
            py::list batch;
            locked(lock, [&] {
                batch = py::list(self.attr("pending"));
                self.attr("pending") = py::list();
            });
            examine(self, batch);
        }
    } catch (py::error_already_set&) {
        // The next event starts a new processor; what is still pending goes with it.
        locked(lock, [&] { self.attr("processor") = py::none(); });
        throw;
    }
}

// Waits up to 2 seconds for the running processor, whether or not it ends by then.
void join(py::object self) {
    py::object processor = self.attr("processor");
    if (processor.is_none()) {
        PyErr_SetNone(PyExc_AssertionError);
        throw py::error_already_set();
    }
    processor.attr("join")(2.0);
}

}  // namespace

TESSALY_MODULE(core_event_queue) {
    g.logger = tk::keep(m.attr("logger"));
    g.monotonic = tk::keep(tk::module("time").attr("monotonic"));

    tk::RecordBuilder queue(m, "EventQueue");
    queue.doc("Keeps the file-system events of a burst and hands one decision per path to the producer.");
    queue.field(tk::Field::required("producer"))
        .field(tk::Field::with_factory("pending", tk::builtin("list")).no_init())
        .field(tk::Field::with_default("processor", py::none()).no_init())
        // One lock for every queue, made with the class.
        .field(tk::Field::with_default("lock", tk::module("threading").attr("Lock")()).no_init());
    // Not fields (they take no part in comparisons): the time of the newest event, what the
    // events tell of each path's writer, the signatures paths were handed on with, the paths
    // whose only news is that they came with their folder's move, and whether the observer gives
    // close-after-write events (its producer says so).
    queue.post_init([](py::object self) {
        self.attr("last_event_at") = py::float_(0.0);
        self.attr("writes") = py::dict();
        self.attr("decided") = py::dict();
        self.attr("arrived") = py::set();
        self.attr("closes_given") = false;
    });
    queue.def("enqueue", &enqueue, py::arg("event"));
    queue.def("ensure_processor", &ensure_processor);
    queue.def("process_loop", &process_loop);
    queue.def("handle_deleted", &handle_deleted, py::arg("events"));
    queue.def("handle_modified", &handle_modified, py::arg("events"));
    queue.def("join", &join);
    queue.def("being_written", &being_written, py::arg("path"), py::arg("signature"));
    queue.finish();

    py::list all;
    all.append("EventQueue");
    m.attr("__all__") = all;
}
