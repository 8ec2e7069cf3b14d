// The import watcher: collects the modules that the fast loader takes and, from the
// "import-watcher" thread, brings the watched paths up to date once the imports have quietened:
// the Core hears how many modules are watched and the IDE which paths. It warns once when the
// number of watched modules passes the point where reloading may slow down.
#include <algorithm>

#include "common/module_macros.h"
#include "common/paths.h"
#include "common/py.h"
#include "common/toolkit.h"
#include "vexil/constants.h"
#include "vexil/utils/misc.h"

namespace py = pybind11;

namespace {

// The quiet periods after the last import: the first pass waits for the start-up imports to
// settle, later passes for a shorter lull. What a module's first reload needs (its full source
// model) is made after a lull of kSoonQuietPeriod already: a save soon after the start then finds
// it made. A program that imports on after such a lull loses nothing by it: each model waits for
// the interpreter lock to be free (make_waiting_models), and the watcher stops making them at
// the next import. The watched paths' report and the saving of the models to the cache wait for
// the longer lull.
constexpr double kFirstQuietPeriod = 2.0;
constexpr double kQuietPeriod = 1.0;
constexpr double kSoonQuietPeriod = 0.1;
constexpr double kSoonTick = 0.01;  // the shortest wait for it

// The clock is looked up on every call (a test may replace time.time). A float from it is taken
// as it is, which is what converting it to a double and back would give.
py::object now_value() {
    py::object t = tk::call_method(tk::module("time"), tk::name("time"));
    if (PyFloat_CheckExact(t.ptr())) return t;
    return py::float_(t.cast<double>());
}

double now() { return PyFloat_AS_DOUBLE(now_value().ptr()); }

py::object logger() { return tk::module("tessaly.vexil.core.import_watcher").attr(tk::name("logger")); }

// An IDE event of the IDE package, or none when the build has no IDE link.
py::object ide_event(const char* name, py::object argument) {
    py::object events = tk::optional_module("tessaly.vexil.ide.events");
    if (events.is_none()) return py::none();
    py::object cls = py::getattr(events, name, py::none());
    if (cls.is_none()) return py::none();
    return argument.is_none() ? cls() : cls(argument);
}

void send_to_ide(py::object self, py::object event) {
    py::object ide = self.attr(tk::name("ide"));
    if (event.is_none() || ide.is_none()) return;
    ide.attr(tk::name("send_event"))(event);
}

void watcher_start(py::object self) {
    py::object thread = vexil::threads::managed_thread()(py::arg("target") = self.attr(tk::name("loop")), py::arg("name") = "import-watcher");
    self.attr(tk::name("thread")) = thread;
    thread.attr(tk::name("start"))();
}

void watcher_mark_import(py::object self) { self.attr(tk::name("last_import")) = now_value(); }

// A reload replaced source models: the idle steps after the next lull hide the new ones from the
// collector, as they hide those the imports made. A watcher resting until the next import is
// woken for them.
void watcher_models_changed(py::object self) {
    watcher_mark_import(self);
    if (tk::truthy(tk::get_attr(self, tk::name("idle")))) tk::call_method(tk::get_attr(self, tk::name("wake")), tk::name("set"));
}

// The lock is taken through its own acquire and release, not as a with-block (whose __enter__ and
// __exit__ cost several times as much): the step runs for every module the fast loader takes.
void watcher_add_module(py::object self, py::object module) {
    py::object lock = tk::get_attr(self, tk::name("lock"));
    tk::call_method(lock, tk::name("acquire"));
    bool added = false;
    try {
        py::object seen = tk::get_attr(self, tk::name("seen"));
        if (PySet_CheckExact(seen.ptr())) {
            added = tk::add_path(seen, module);  // the path hashed once, from its cache
        } else {
            int held = PySequence_Contains(seen.ptr(), module.ptr());
            if (held < 0) throw py::error_already_set();
            added = held == 0;
            if (added) tk::call_method(seen, tk::name("add"), module);
        }
        if (added) {
            py::object pending = tk::get_attr(self, tk::name("pending"));
            if (PyList_CheckExact(pending.ptr())) {
                if (PyList_Append(pending.ptr(), module.ptr()) != 0) throw py::error_already_set();
            } else {
                tk::call_method(pending, tk::name("append"), module);
            }
        }
    } catch (...) {
        // The error is held by the exception (none is set meanwhile); a release that fails
        // too leaves the first error to be raised.
        auto done = py::reinterpret_steal<py::object>(PyObject_CallMethodNoArgs(lock.ptr(), tk::name("release").ptr()));
        if (!done) PyErr_Clear();
        throw;
    }
    tk::call_method(lock, tk::name("release"));
    // The clock is read once the lock is let go: a replaced time.time may run any code.
    if (added) {
        self.attr(tk::name("last_import")) = now_value();
        // A loop that waits for nothing but the next import is woken (only then: the event's
        // setting costs more than the rest of this step).
        if (tk::truthy(tk::get_attr(self, tk::name("idle")))) tk::call_method(tk::get_attr(self, tk::name("wake")), tk::name("set"));
    }
}

// Whether the IDE would do anything with an event: an IDE that cannot say hears every event.
bool ide_takes_events(py::object self) {
    py::object ide = self.attr(tk::name("ide"));
    if (ide.is_none()) return false;
    if (!py::hasattr(ide, "takes_events")) return true;
    return tk::truthy(ide.attr(tk::name("takes_events"))());
}

void watcher_stop(py::object self) {
    // The end of every run: with no IDE to hear of it, the event is not made.
    if (ide_takes_events(self)) send_to_ide(self, ide_event("WatchingConcludedEvent", py::none()));
    self.attr(tk::name("stopped")) = true;
    tk::call_method(tk::get_attr(self, tk::name("wake")), tk::name("set"));
}

void warn_once_when_too_many(py::object self) {
    if (tk::truthy(self.attr(tk::name("warned")))) return;
    py::ssize_t count = py::len(self.attr(tk::name("seen")));
    py::object limit = vexil::constants::get("WATCHED_FILES_WARNING_LIMIT");
    if (count <= limit.cast<py::ssize_t>()) return;
    logger().attr(tk::name("warning"))("Already watching " + std::to_string(count) + ". Possible slowdowns warning.");
    py::object messages = vexil::constants::messages();
    vexil::terminal::print_user(messages.attr(tk::name("too_many_watched_files"))());
    self.attr(tk::name("warned")) = true;
}

// One pass: the modules handed in since the last pass become watched paths (each file and the
// folders above it), the Core hears the count and the IDE the paths. The first pass reports even
// when no module came in: a run that watches nothing is told so once, instead of saves that
// silently do nothing.
void run_pass(py::object self) {
    py::list taken;
    tk::within(self.attr(tk::name("lock")), [&] {
        taken = self.attr(tk::name("pending")).attr(tk::name("copy"))();
        self.attr(tk::name("pending")).attr(tk::name("clear"))();
    });
    if (py::len(taken) == 0) {
        if (tk::truthy(self.attr(tk::name("reported")))) return;
        self.attr(tk::name("reported")) = true;
        self.attr(tk::name("report"))(py::int_(py::len(self.attr(tk::name("seen")))));
        return;
    }
    py::set paths = self.attr(tk::name("watched_paths"));
    for (py::handle module : taken) {
        py::object path = tk::module("pathlib").attr(tk::name("Path"))(module);
        paths.add(path);
        for (py::handle parent : path.attr(tk::name("parents"))) paths.add(parent);
    }
    self.attr(tk::name("reported")) = true;
    self.attr(tk::name("report"))(py::int_(py::len(self.attr(tk::name("seen")))));
    send_to_ide(self, ide_event("WatchingPathsEvent", py::list(paths)));
}

double quiet_period(py::object self) { return tk::truthy(self.attr(tk::name("reported"))) ? kQuietPeriod : kFirstQuietPeriod; }

bool quiet_for(py::object self, double period) { return now() - self.attr(tk::name("last_import")).cast<double>() >= period; }

bool quiet(py::object self) { return quiet_for(self, quiet_period(self)); }

// Whether the steps of the short lull may have work: not once they found none since the last import.
bool soon_steps_wait(py::object self) { return !self.attr(tk::name("last_import")).equal(self.attr(tk::name("soon_done_at"))); }

// Whether a pass is due (the longer lull has lasted, and the first report or new modules wait for
// it): the short lull's steps, which a busy program can draw out, give way to it.
bool pass_due(py::object self) {
    if (!quiet(self)) return false;
    return !tk::truthy(self.attr(tk::name("reported"))) || py::len(self.attr(tk::name("pending"))) > 0;
}

// While the imports stay quiet and the program idles: the source models the fast loader left for
// later are made, one module at a time. Before each, the thread lets the interpreter lock go for
// a moment: when taking it back keeps it waiting, a program thread is running, and the making
// waits for a lull (a busy program loses no time to it). A model made here is one that the first
// reload of its module (and the first run's exit, saving it to the cache) does not have to make.
// A thread running Python code lets the lock go within the interpreter's switch interval (5 ms)
// once another asks for it; a longer wait than kBusyWait means that happened. A program busy for
// kPatience waits in a row (or a machine so loaded that every wake-up is late) still gets one
// model made, so that the models are made at all. Whether another thread took the lock during
// the probe is read from the lock's count of hand-overs.
constexpr double kProbe = 0.002;     // seconds the lock is let go before each model
constexpr double kBusyWait = 0.003;
constexpr int kPatience = 20;        // waits of the watcher's period
// Once every model a first reload needs is made, the step after them, taken once (under the
// same lull): the Core's preparation of what only a reload uses, so that the first save costs
// what later ones do. Answers whether it was taken now.
bool prepare_reloads(py::object self) {
    py::object prepare = self.attr(tk::name("prepare"));
    if (prepare.is_none() || tk::truthy(self.attr(tk::name("prepared")))) return false;
    // Set once it ran, or failed: a failure is not taken again at every lull.
    try {
        // The IDE's events, which a reload's reports make (and the watched paths' report, which
        // may come later).
        tk::optional_module("tessaly.vexil.ide.events");
        prepare();
    } catch (...) {
        self.attr(tk::name("prepared")) = true;
        throw;
    }
    self.attr(tk::name("prepared")) = true;
    return true;
}

// Answers whether models still wait (the imports resumed, or the watcher stopped, first).
// `soon`: the steps of the short lull only.
bool make_waiting_models(py::object self, bool soon) {
    // Nothing waits unless the fast loader (which leaves the models) is loaded.
    py::object fast = py::reinterpret_steal<py::object>(PyImport_GetModule(tk::intern("tessaly.fast.module_processor").ptr()));
    if (!fast) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
    }
    py::object step = py::getattr(fast, "make_waiting_full", py::none());
    if (step.is_none()) return false;
    py::object clock = tk::module("time").attr(tk::name("perf_counter"));
    int busy = 0;
    auto lull = [&] { return soon ? quiet_for(self, kSoonQuietPeriod) && !pass_due(self) : quiet(self); };
    while (!tk::truthy(self.attr(tk::name("stopped"))) && lull()) {
        double start = clock().cast<double>();
        unsigned long handovers = vexil::misc::lock_handovers();
        vexil::misc::sleep_seconds(py::float_(kProbe));
        // While the engine keeps the switch interval short (it starts its watching, or applies a
        // save), a busy program gives the lock back at once: the probe cannot tell, and waits.
        bool slow = clock().cast<double>() - start > kProbe + kBusyWait || vexil::threads::PromptHandOver::any_open();
        py::object rest = soon ? py::object(py::float_(kSoonQuietPeriod)) : self.attr(tk::name("period"));
        if (slow && ++busy < kPatience) {
            vexil::misc::sleep_seconds(rest);
            continue;
        }
        busy = 0;
        // What a first reload needs comes first, then (after the short lull's steps) the rest.
        if (tk::truthy(step(py::bool_(true)))) continue;
        if (prepare_reloads(self)) continue;
        if (soon) return false;
        // A program that took the lock during the probe and gave it back by itself (an event
        // loop, a server: it wakes often and waits on I/O in between) gets the builds (their
        // holds are short: the build hands the lock back between its steps), but the rest waits
        // for it to lull, without patience: saving a model for the next start holds the lock in
        // one piece for about as long as its build, which such a program would wait for at its
        // next wake-up. One that never lulls has them saved at its exit.
        if (!slow && vexil::misc::lock_handovers() != handovers) {
            vexil::misc::sleep_seconds(rest);
            continue;
        }
        if (!tk::truthy(step(py::bool_(false)))) return false;
    }
    return true;
}

// Waits for `period`, or, once every import so far is watched and every model made, for the
// next import (or the stop): an idle program's watcher does not wake at all.
void wait_for_work(py::object self, bool settled) {
    py::object wake = tk::get_attr(self, tk::name("wake"));
    if (!settled) {
        // The short lull's steps are taken as soon as it has lasted.
        py::object wait = self.attr(tk::name("period"));
        if (soon_steps_wait(self)) {
            double left = kSoonQuietPeriod - (now() - self.attr(tk::name("last_import")).cast<double>());
            wait = py::float_(std::clamp(left, kSoonTick, kSoonQuietPeriod));
        }
        tk::call_parking(wake.attr(tk::name("wait")), wait);
        wake.attr(tk::name("clear"))();
        return;
    }
    bool empty = false;
    tk::within(self.attr(tk::name("lock")), [&] {
        empty = py::len(self.attr(tk::name("pending"))) == 0;
        if (empty) self.attr(tk::name("idle")) = true;
    });
    if (empty && !tk::truthy(self.attr(tk::name("stopped")))) tk::call_parking(wake.attr(tk::name("wait")));
    self.attr(tk::name("idle")) = false;
    wake.attr(tk::name("clear"))();
    // The first import after a rest: the next pass waits for its quiet period from here.
    tk::call_parking(wake.attr(tk::name("wait")), py::float_(kSoonQuietPeriod));
}

void watcher_loop(py::object self) {
    bool settled = false;
    while (!tk::truthy(self.attr(tk::name("stopped")))) {
        wait_for_work(self, settled);
        settled = false;
        if (tk::truthy(self.attr(tk::name("stopped")))) break;
        warn_once_when_too_many(self);
        if (soon_steps_wait(self) && quiet_for(self, kSoonQuietPeriod)) {
            // The import time is read before the steps: an import during them makes them wait again.
            py::object since = self.attr(tk::name("last_import"));
            if (!make_waiting_models(self, true)) self.attr(tk::name("soon_done_at")) = since;
        }
        if (!quiet(self)) continue;
        run_pass(self);
        settled = !make_waiting_models(self, false) && quiet(self);
    }
}

}  // namespace

TESSALY_MODULE(core_import_watcher) {
    py::object float_t = tk::builtin("float"), bool_t = tk::builtin("bool");
    py::object set_t = tk::builtin("set"), list_t = tk::builtin("list");

    tk::RecordBuilder watcher(m, "ImportWatcher");
    watcher.field(tk::Field::required("ide"));
    // The Core's report of the watched count, and the project root.
    watcher.field(tk::Field::required("report"));
    watcher.field(tk::Field::required("root"));
    // What the Core makes ready for reloads while the program idles (none: nothing), and
    // whether it did.
    watcher.field(tk::Field::with_default("prepare", py::none()));
    watcher.field(tk::Field::with_default("prepared", py::bool_(false), bool_t).no_init());
    watcher.field(tk::Field::with_factory("last_import", tk::module("time").attr(tk::name("time")), float_t).no_init());
    // The import time at which the steps of the short lull last found no work (none: not yet).
    watcher.field(tk::Field::with_default("soon_done_at", py::none()).no_init());
    watcher.field(tk::Field::with_factory("seen", set_t, set_t).no_init());
    watcher.field(tk::Field::with_default("stopped", py::bool_(false), bool_t).no_init());
    watcher.field(tk::Field::with_default("warned", py::bool_(false), bool_t).no_init());
    watcher.field(tk::Field::with_default("thread", py::none()).no_init());
    watcher.field(tk::Field::with_default("period", py::float_(0.5), float_t).no_init());
    watcher.field(tk::Field::with_factory("pending", list_t, list_t).no_init());
    watcher.field(tk::Field::with_factory("lock", tk::module("threading").attr(tk::name("Lock"))).no_init());
    // Whether a pass has reported yet, and every watched path so far.
    watcher.field(tk::Field::with_default("reported", py::bool_(false), bool_t).no_init());
    watcher.field(tk::Field::with_factory("watched_paths", set_t, set_t).no_init());
    // Set by an import that ends the loop's rest (while `idle`) and by stop.
    watcher.field(tk::Field::with_factory("wake", tk::module("threading").attr(tk::name("Event"))).no_init());
    watcher.field(tk::Field::with_default("idle", py::bool_(false), bool_t).no_init());
    watcher.def("start", &watcher_start);
    watcher.def("mark_import", &watcher_mark_import);
    watcher.def("models_changed", &watcher_models_changed);
    watcher.def("add_module", &watcher_add_module, py::arg("module"));
    watcher.def("stop", &watcher_stop);
    watcher.def("loop", &watcher_loop);
    watcher.finish();

    py::list all;
    all.append("ImportWatcher");
    m.attr(tk::name("__all__")) = all;
}
