// The event queue between the file-system observer and the file watcher: a save makes a burst
// of events for one or several paths; the queue keeps them, and one "queue-processor" thread,
// alive only while a batch is pending, waits the merge period, reduces the burst to one decision
// per path (gone, or modified) and hands each to the watcher, whose handlers return at once.
//
// Every path of a batch gets its decision (several files saved together are all reloaded). The
// pending list is only touched under the queue's lock: the processor takes a batch by swapping
// the list, and clears `processor` in the same locked step in which it finds the list empty, so
// an event that arrives at any moment either joins a batch still to come or starts a processor.
#include "common/calls.h"
#include "common/module_macros.h"
#include "common/py.h"
#include "common/toolkit.h"
#include "vexil/errors.h"
#include "vexil/utils/misc.h"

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
    py::handle monotonic;        // time.monotonic
};
QueueState g;

void load_watchdog_types() {
    if (g.modified_event) return;
    py::module_ events = tk::module("watchdog.events");
    g.moved_type = tk::keep(events.attr("EVENT_TYPE_MOVED"));
    g.modified_event = tk::keep(events.attr("FileModifiedEvent"));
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
    py::object path = absolute_path(events[py::int_(0)].attr("src_path"));
    if (tk::truthy(path.attr("exists")())) return false;
    self.attr("producer").attr("on_deleted")(path);
    return true;
}

bool handle_modified(py::object self, py::object events) {
    load_watchdog_types();
    bool modified = false;
    for (py::handle event : events)
        if (py::isinstance(event, g.modified_event)) {
            modified = true;
            break;
        }
    if (!modified) return false;
    py::object path = absolute_path(events[py::int_(0)].attr("src_path"));
    self.attr("producer").attr("on_modified")(path);
    return true;
}

// Hands each path of the batch on. A path whose handling fails is logged by its own guard and
// the others still get theirs.
void examine(py::object self, py::list batch) {
    for (auto item : group_events(batch)) {
        py::object events = py::reinterpret_borrow<py::object>(item.second);
        tk::within(vexil::errors::reloader_guard(), [&]() -> py::object {
            if (!tk::truthy(self.attr("handle_deleted")(events))) self.attr("handle_modified")(events);
            return py::none();
        });
    }
}

// Waits the merge period, then on while the last event is younger than one period, up to
// kMaxPeriods in all: a save written in place truncates the file and then writes it, and a
// batch taken between the two would reload an empty or partial file.
constexpr int kMaxPeriods = 5;

void wait_for_quiet(py::object self) {
    double period = tk::module("tessaly.lib.environ").attr("env").attr("merge_events_period").cast<double>();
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
    py::object lock = self.attr("lock");
    try {
        for (;;) {
            bool done = false;
            locked(lock, [&] {
                if (py::len(self.attr("pending")) == 0) {
                    self.attr("processor") = py::none();
                    done = true;
                }
            });
            if (done) return;
            // Events arriving during the wait join this batch.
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
    // The time of the newest event (not a field: it takes no part in comparisons).
    queue.post_init([](py::object self) { self.attr("last_event_at") = py::float_(0.0); });
    queue.def("enqueue", &enqueue, py::arg("event"));
    queue.def("ensure_processor", &ensure_processor);
    queue.def("process_loop", &process_loop);
    queue.def("handle_deleted", &handle_deleted, py::arg("events"));
    queue.def("handle_modified", &handle_modified, py::arg("events"));
    queue.def("join", &join);
    queue.finish();

    py::list all;
    all.append("EventQueue");
    m.attr("__all__") = all;
}
