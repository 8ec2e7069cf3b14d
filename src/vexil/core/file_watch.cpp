// Where the engine learns of changed files: a watchdog observer watching the watched paths
// (WatchdogProducer, feeding its event queue), or, under the IDE plug-in, the IDE's "ReloadFile"
// command (IdeProducer). Both are file watchers; EventProducer.create makes the one the Core
// keeps as its file watcher.
#include "common/calls.h"
#include "common/module_macros.h"
#include "common/paths.h"
#include "common/py.h"
#include "common/toolkit.h"
#include "vexil/errors.h"
#include "vexil/constants.h"
#include "vexil/utils/misc.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <optional>
#include <string>

#include <sys/stat.h>

#if defined(__linux__)
#include <sys/inotify.h>
#include <unistd.h>
#endif

namespace py = pybind11;

namespace {

// Module state, kept for the life of the process: the logger and the base classes, set when the
// module body runs; the event types that reach the queue, set at the first event (watchdog's
// events module loads with the observer, not with the engine's start).
struct ProducerState {
    py::handle logger;
    py::handle file_watcher;   // FileWatcher
    py::handle event_queue;    // EventQueue
    py::handle handled_types;  // the watchdog event types that count: a frozenset of texts
    py::handle moved_type;     // watchdog.events.EVENT_TYPE_MOVED
    py::handle created_type;   // EVENT_TYPE_CREATED
    py::handle deleted_type;   // EVENT_TYPE_DELETED
    py::handle created_event;  // watchdog.events.FileCreatedEvent
};
ProducerState g;

void load_event_types() {
    if (g.handled_types) return;
    py::module_ events = tk::module("watchdog.events");
    py::list types;
    for (const char* name : {"EVENT_TYPE_MODIFIED", "EVENT_TYPE_DELETED", "EVENT_TYPE_MOVED", "EVENT_TYPE_CREATED"})
        types.append(events.attr(name));
    // The close after a write tells the queue that the writer is done.
    if (py::hasattr(events, "EVENT_TYPE_CLOSED")) types.append(events.attr("EVENT_TYPE_CLOSED"));
    g.moved_type = tk::keep(events.attr("EVENT_TYPE_MOVED"));
    g.created_type = tk::keep(events.attr("EVENT_TYPE_CREATED"));
    g.deleted_type = tk::keep(events.attr("EVENT_TYPE_DELETED"));
    g.created_event = tk::keep(events.attr("FileCreatedEvent"));
    g.handled_types = tk::keep(tk::builtin("frozenset")(types));
}

py::object messages() { return vexil::constants::messages(); }

void watched_folder_gone(py::object self, py::str folder);

py::object reloader_guard() { return vexil::errors::reloader_guard(); }

// ---------------------------------------------------------------------------------------------
// WatchdogProducer

// The directories to watch: a watched file's folder, a watched directory itself; a missing one is
// reported to the user and skipped. A directory inside one already watched (recursively) adds
// nothing but a second copy of every event, so it is left out. Found when the producer is made:
// the user hears of a missing path before the program runs.
// A watched folder that holds the interpreter's own files ("/" or "/usr" as the working folder)
// is not watched whole (its modules are never watched, and a recursive watch of "/" would never
// end): the folder of the program's main file is watched in its place, when it lies there and
// holds none of them; else nothing.
py::object in_place_of_interpreter_folder(py::object self, py::object directory) {
    py::object target = py::getattr(self.attr("core"), "target", py::none());
    py::object file = target.is_none() ? py::none() : py::getattr(target, "path", py::none());
    if (file.is_none()) return py::none();
    py::object folder = tk::module("pathlib").attr("Path")(file).attr("absolute")().attr("parent");
    if (tk::truthy(self.attr("holds_interpreter_files")(folder)) || !tk::truthy(folder.attr("is_relative_to")(directory)))
        return py::none();
    return folder;
}

py::list watch_directories(py::object self) {
    py::list scheduled;
    for (py::handle path : py::list(self.attr("watched_paths"))) {
        bool file = tk::truthy(path.attr("is_file")());
        py::object directory = file ? py::object(path.attr("parent")) : py::reinterpret_borrow<py::object>(path);
        if (!tk::truthy(directory.attr("exists")())) {
            g.logger.attr("message")(messages().attr("watched_path_missing")(path), py::arg("error") = true);
            continue;
        }
        if (tk::truthy(self.attr("holds_interpreter_files")(directory))) {
            directory = in_place_of_interpreter_folder(self, directory);
            if (directory.is_none()) continue;
        }
        bool covered = false;
        for (py::handle done : scheduled)
            if (directory.equal(done) || tk::truthy(directory.attr("is_relative_to")(done))) covered = true;
        if (covered) continue;
        scheduled.append(directory);
    }
    return scheduled;
}

// The observer, with a recursive watch of each directory to watch and the producer as the
// handler of each; made once, when first asked for. Making it loads watchdog's back-end for the
// platform (for inotify: ctypes, and what ctypes.util imports), which the program's start does
// not wait for (start_in_background).
// The observer logs every file-system event at DEBUG through the standard logging (which its
// modules load): a program that logs at DEBUG would get a record of each event in its own
// handlers, and one that writes its log inside a watched folder would feed itself. Unless the
// engine's own debug setting is on, the observer's loggers take no record at all (below the
// level no record is made, so an event costs only the path filter).
void keep_observer_records_out() {
    bool debug = tk::truthy(tk::module("tessaly.lib.environ").attr("env").attr("debug")) ||
                 tk::truthy(tk::module("tessaly.vexil.settings").attr("get_settings")().attr("debug"));
    if (debug) return;
    py::object logging = tk::module("sys").attr("modules").attr("get")("logging");
    if (logging.is_none()) return;
    logging.attr("getLogger")("watchdog").attr("setLevel")(logging.attr("CRITICAL").cast<int>() + 1);
}

// The observer's threads run the engine's handler and watchdog's own reading of the system's
// events (inotify's buffer threads, made by the emitters as they start), never the program's
// code: the debugger leaves them alone as it leaves the engine's threads (it reads
// `pydev_do_not_trace` from a thread where its tracing starts). Otherwise a debugger that stops
// at raised exceptions stops in the standard library's own caught ones there (pathlib's cached
// attributes, logging's level cache). The emitters start with the observer, after this.
void keep_debugger_out_of_observer(py::handle observer) {
    py::object yes = py::bool_(true);
    observer.attr("pydev_do_not_trace") = yes;
    for (py::handle emitter : py::iterable(observer.attr("emitters"))) emitter.attr("pydev_do_not_trace") = yes;
    py::object buffer = tk::module("sys").attr("modules").attr("get")("watchdog.observers.inotify_buffer");
    if (!buffer.is_none() && py::hasattr(buffer, "InotifyBuffer")) buffer.attr("InotifyBuffer").attr("pydev_do_not_trace") = yes;
}

// The observer's threads, kept out of the program's sight: the observer, its emitters (one per
// watched folder, started with it) and the buffer thread that each inotify emitter starts from
// its own thread once running. The emitter names its buffer only once the buffer has started:
// before, the buffer is known by the inotify path it reads, the emitter's folder. The source
// holds the observer weakly: a stopped watcher's goes.
void hide_observer_threads(py::handle observer) {
    py::object ref = tk::module("weakref").attr("ref")(observer);
    vexil::threads::hide(py::cpp_function([ref]() {
        py::list threads;
        py::object observer = ref();
        if (observer.is_none()) return threads;
        threads.append(observer);
        py::set folders;
        for (py::handle emitter : py::list(observer.attr("emitters"))) {
            threads.append(emitter);
            folders.add(tk::module("os").attr("fsencode")(emitter.attr("watch").attr("path")));
        }
        for (py::handle thread : vexil::threads::all_threads()) {
            py::object reader = py::getattr(thread, "_inotify", py::none());
            if (!reader.is_none() && folders.contains(py::getattr(reader, "path", py::none()))) threads.append(thread);
        }
        return threads;
    }, py::name("observer_threads")));
}

// The identity of the folder at the text (device and inode), or none when there is no folder.
py::object folder_identity(py::handle folder) {
    struct stat info {};
    std::string text = tk::fs_string(py::str(folder));
    if (::stat(text.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return py::none();
    return py::make_tuple(static_cast<long long>(info.st_dev), static_cast<long long>(info.st_ino));
}

// A recursive watch of the folder, kept with the identity of the folder it watches: a watch
// follows its folder, not its path (see stale_watches).
void watch_folder(py::object self, py::object observer, py::str folder) {
    py::dict(self.attr("watches"))[folder] = observer.attr("schedule")(self, folder, py::arg("recursive") = true);
    py::dict(self.attr("watch_ids"))[folder] = folder_identity(folder);
    vexil::threads::note_engine_threads();  // the emitter and its buffer, once the observer runs
}

// A watch of a watched folder follows that folder, and the folder's own move tells it nothing:
// a watched folder renamed (`mv P Q`) and made again at once at its path, before any file of the
// old one changed, would leave the new folder unwatched for good. So the folder that holds each
// watched folder is watched too, alone (not its subfolders), where no watched folder covers it:
// the move, deletion or making of a watched folder is then an event of that watch (folder_event).
void watch_holders(py::object self, py::object observer, py::list roots) {
    py::dict holders = self.attr("holder_watches");
    py::object path_cls = tk::module("pathlib").attr("Path");
    for (py::handle root : roots) {
        py::object parent = path_cls(root).attr("parent");
        if (parent.equal(path_cls(root)) || holders.contains(py::str(parent))) continue;
        bool covered = false;
        for (py::handle other : roots)
            if (parent.equal(path_cls(other)) || tk::truthy(parent.attr("is_relative_to")(path_cls(other)))) covered = true;
        if (covered || folder_identity(parent).is_none()) continue;
        tk::within(reloader_guard(), [&]() -> py::object {
            holders[py::str(parent)] = observer.attr("schedule")(self, py::str(parent), py::arg("recursive") = false);
            return py::none();
        });
    }
}

py::object make_observer(py::object self) {
    py::object made = self.attr("observer");
    if (!made.is_none()) return made;
    py::object observers = tk::module("watchdog.observers");
    keep_observer_records_out();
    py::object observer = observers.attr("Observer")();
    observer.attr("daemon") = true;
    self.attr("watches") = py::dict();
    self.attr("watch_ids") = py::dict();
    // A folder gone since the producer was made is watched once it is back (gone_at_start).
    py::list gone;
    for (py::handle directory : py::list(self.attr("watch_directories"))) {
        if (folder_identity(directory).is_none())
            gone.append(py::str(directory));
        else
            watch_folder(self, observer, py::str(directory));
    }
    self.attr("gone_at_start") = gone;
    watch_holders(self, observer, py::list(self.attr("watch_directories")));
    keep_debugger_out_of_observer(observer);
    hide_observer_threads(observer);
    // Only inotify's observer reports the close after a write; with another the queue judges a
    // write done by a text that stays the same.
    std::string kind = py::str(py::type::of(observer).attr("__name__")).cast<std::string>();
    self.attr("queue").attr("closes_given") = py::bool_(kind == "InotifyObserver");
    self.attr("observer") = observer;
    return observer;
}

void producer_post_init(py::object self) {
    g.file_watcher.attr("__post_init__")(self);
    g.logger.attr("info")("Creating WatchdogProducer");
    self.attr("queue") = g.event_queue(self);
    self.attr("watch_directories") = watch_directories(self);
    // Set by stop: a start still under way then leaves the observer unstarted.
    self.attr("stopped") = false;
    // The background start: its thread, the event that ends its wait early.
    self.attr("starter") = py::none();
    self.attr("wake") = tk::module("threading").attr("Event")();
    self.attr("since") = py::none();  // when the background start began (catch_up)
    self.attr("import_clock") = py::none();  // set by the Core: the time of the program's last import
    // The watch of each watched directory (its text -> the observer's watch), and the thread that
    // waits for watched directories that were deleted to come back.
    self.attr("watches") = py::dict();
    self.attr("watch_ids") = py::dict();
    self.attr("missing") = py::list();
    self.attr("returner") = py::none();
    // Watched folders that moved away from their place (their return is awaited), and folders
    // inside the watched ones that were renamed while modules were loaded from them (their old
    // path -> where they went).
    self.attr("moved_roots") = py::set();
    self.attr("gone_at_start") = py::list();
    self.attr("moved_folders") = py::dict();
    // The watches of the folders that hold the watched ones (watch_holders): their text -> watch.
    self.attr("holder_watches") = py::dict();
}

// Whether the queue knows of a write of the file under way, or of a change since it handed the
// file on with another signature.
py::object producer_being_written(py::object self, py::object path, py::object signature) {
    return self.attr("queue").attr("being_written")(path, signature);
}

// The system's limit of inotify watches, as its text (or "unknown").
py::object watch_limit() {
    py::object path = tk::module("pathlib").attr("Path")("/proc/sys/fs/inotify/max_user_watches");
    try {
        return path.attr("read_text")().attr("strip")();
    } catch (py::error_already_set&) {
        return py::str("unknown");
    }
}

// The files below `directory` whose modification time is `since` or later (a time in ns of the
// clock the file system stamps files with).
void collect_changed(py::object directory, long long since, py::list& changed) {
    py::module_ os = tk::module("os");
    py::object entries;
    try {
        entries = os.attr("scandir")(directory);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        return;  // gone or unreadable since: nothing to catch up there
    }
    tk::within(entries, [&]() -> py::object {
        for (py::handle entry : entries) {
            try {
                if (tk::truthy(entry.attr("is_dir")(py::arg("follow_symlinks") = false))) {
                    collect_changed(entry.attr("path"), since, changed);
                } else if (entry.attr("stat")().attr("st_mtime_ns").cast<long long>() >= since) {
                    changed.append(entry.attr("path"));
                }
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_OSError)) throw;  // removed while looked at
            }
        }
        return py::none();
    });
}

// A change of a file that no event told of: it goes through the queue as a file created whole,
// whose writer nothing is known of (one may still be writing it), so that only a complete text
// is handed on. A loaded module's file that no one wrote for a merge period is handed on at once.
void report_unwitnessed_change(py::object self, py::handle path) {
    load_event_types();
    self.attr("on_any_event")(py::reinterpret_borrow<py::object>(g.created_event)(py::str(path)));
}

// Whether the file holds a text and was last written a merge period ago or longer, so that no
// event can tell more of its writer than the text did: the close of a writer who pauses longer
// comes after the watches are in place. An empty file may be one truncated by a writer whose
// text is yet to come. (The file's time is the system's, as the file system stamps it.)
bool unchanged_for_a_period(py::handle path) {
    py::object info = tk::module("os").attr("stat")(path);
    if (info.attr("st_size").cast<long long>() == 0) return false;
    double period = tk::module("tessaly.lib.environ").attr("env").attr("merge_events_period").cast<double>();
    return tk::module("time").attr("time")().cast<double>() - info.attr("st_mtime").cast<double>() >= period;
}

// Whether the loaded module's file changed since it was loaded; a file that cannot be read now
// counts as changed, and its handler tells the user why it is not reloaded.
bool changed_since_loaded(py::object record) {
    try {
        return tk::truthy(record.attr("is_stale"));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        return true;
    }
}

// Saves made before the watches were in place (the program runs while they are set up): each
// loaded module whose file is gone or whose text changed since it was loaded is handled as its
// event would have been; so is every other watched file written since the watching began
// (`since`, set by start_in_background). A record asked later than its event would have come
// answers the same.
void catch_up(py::object self) {
    py::object registry = self.attr("module_registry");
    py::dict loaded = registry.is_none() ? py::dict() : py::dict(registry.attr("modules"));
    py::set away = self.attr("moved_roots");  // looked at once they are back
    for (auto item : loaded) {
        py::object path = py::reinterpret_borrow<py::object>(item.first);
        py::object record = py::reinterpret_borrow<py::object>(item.second);
        if (tk::path_lies_in_any(tk::path_text(path), away)) continue;
        tk::within(reloader_guard(), [&]() -> py::object {
            if (!tk::truthy(path.attr("exists")()))
                self.attr("on_deleted")(path);
            else if (changed_since_loaded(record)) {
                if (unchanged_for_a_period(path))
                    self.attr("on_modified")(path);
                else
                    report_unwitnessed_change(self, path);
            }
            return py::none();
        });
    }
    py::object since = self.attr("since");
    if (since.is_none()) return;
    tk::within(reloader_guard(), [&]() -> py::object {
        py::list changed;
        for (py::handle directory : py::list(self.attr("watch_directories")))
            collect_changed(py::str(directory), since.cast<long long>(), changed);
        py::object path_cls = tk::module("pathlib").attr("Path");
        for (py::handle text : changed) {
            py::object path = path_cls(text);
            if (loaded.contains(path) || !tk::truthy(self.attr("is_watched")(path))) continue;
            report_unwitnessed_change(self, path);
        }
        return py::none();
    });
}

// Reloading is off from here on: one line tells the user why. The program runs on.
void say_reloading_off(py::object reason) {
    g.logger.attr("warning")(py::str("Reloading is off: ") + py::str(reason));
    g.logger.attr("message")(messages().attr("reloading_off")(reason), py::arg("error") = true);
}

// The observer, or none when it cannot be made (watchdog missing or broken; told to the user).
py::object observer_or_none(py::object self) {
    try {
        return make_observer(self);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        bool missing = e.matches(PyExc_ImportError) &&
                       py::str(py::getattr(e.value(), "name", py::str(""))).attr("startswith")("watchdog").cast<bool>();
        say_reloading_off(missing ? py::object(messages().attr("watchdog_missing")())
                                  : py::object(py::str("the file observer could not be made ({}: {})")
                                                   .format(py::type::of(e.value()).attr("__name__"), e.value())));
        return py::none();
    }
}

void producer_start(py::object self) {
    g.logger.attr("info")("Starting Watchdog");
    py::object observer = observer_or_none(self);
    if (observer.is_none() || tk::truthy(self.attr("stopped"))) return;
    try {
        // Each emitter that starts opens an inotify instance that stays open.
        vexil::misc::StandardSlotsKept slots;
        observer.attr("start")();
        vexil::threads::note_engine_threads();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        if (!e.matches(PyExc_OSError)) {
            say_reloading_off(py::str("the file observer could not start ({}: {})")
                                  .format(py::type::of(e.value()).attr("__name__"), e.value()));
            return;
        }
        py::object error = e.value();
        std::string text = py::str(error).cast<std::string>();
        py::object logger = py::reinterpret_borrow<py::object>(g.logger);
        if (text.find("inotify instance limit reached") != std::string::npos) {
            logger.attr("message")(py::str(error), py::arg("error") = true);
            vexil::misc::exit_with_code(py::int_(1));
        }
        py::object number = error.attr("errno");
        if (!number.is_none() && number.cast<long>() == ENOSPC) {
            logger.attr("message")(messages().attr("watch_limit_reached")(watch_limit()), py::arg("error") = true);
            // Emitters that did start hold inotify instances nobody reads.
            tk::within(reloader_guard(), [&]() -> py::object { return observer.attr("unschedule_all")(); });
            return;
        }
        say_reloading_off(py::str("the file observer could not start ({})").format(error));
        return;
    }
    for (py::handle folder : py::list(self.attr("gone_at_start"))) watched_folder_gone(self, py::str(folder));
    // What changed meanwhile is one change: its files are reloaded together.
    self.attr("begin_batch")();
    try {
        catch_up(self);
    } catch (...) {
        self.attr("end_batch")();
        throw;
    }
    self.attr("end_batch")();
}

// True when the process may make one more inotify instance: when it may not, the observer's
// start fails and ends the process, which must happen before the program runs, not during it.
bool inotify_instance_available() {
#if defined(__linux__)
    int fd = inotify_init1(IN_CLOEXEC);
    if (fd < 0) return errno != EMFILE;
    close(fd);
#endif
    return true;
}

// How long the program runs before the observer is made and started: a short program ends
// before, and never pays for it; a longer one is watched from then on, and what it saved before
// is caught up (catch_up).
constexpr double kStartDelay = 0.1;

// The start (the observer's modules, the watches, the catch-up) wants the interpreter lock
// for tens of milliseconds: a program still importing its modules when the delay is over would
// wait for it. The start then waits on until no module was imported for kImportLull, at most
// until kLongestDelay after it began; what is saved meanwhile is caught up as before.
constexpr double kImportLull = 0.05;
constexpr double kLongestDelay = 1.0;

// Seconds since the program's last import, by the clock the Core hands the producer
// (`import_clock`: the time.time() of the last import); none without one.
std::optional<double> since_last_import(py::object self) {
    py::object clock = py::getattr(self, "import_clock", py::none());
    if (clock.is_none()) return std::nullopt;
    py::object last = clock();
    if (!PyFloat_Check(last.ptr())) return std::nullopt;
    return tk::module("time").attr("time")().cast<double>() - PyFloat_AS_DOUBLE(last.ptr());
}

// The "watch-start" thread: waits the delay and the end of the imports under way (or for stop),
// then starts the watching, which imports the observer's modules.
void begin_watching(py::object self) {
    py::object wait = self.attr("wake").attr("wait");
    tk::call_parking(wait, py::float_(kStartDelay));
    for (double waited = kStartDelay; waited < kLongestDelay && !tk::truthy(self.attr("stopped"));) {
        std::optional<double> quiet = since_last_import(self);
        if (!quiet || *quiet >= kImportLull) break;
        double pause = std::min(kImportLull - std::max(*quiet, 0.0), kLongestDelay - waited);
        tk::call_parking(wait, py::float_(pause));
        waited += pause;
    }
    if (tk::truthy(self.attr("stopped"))) return;
    // A forked child inherits the import locks of the parent's threads as they are: a child
    // forked while the start imports the observer's modules would wait for ever on one it
    // imports. The start runs between forks: a fork through os.fork waits for it to end.
    // The start takes the interpreter lock some hundreds of times (each import of the observer's
    // modules lets it go at every file it reads): threads of the program's own, busy, would keep
    // it waiting a switch interval each time, and the first save seconds late, so it then keeps
    // the interval short. A program running on its main thread alone waits only for the start's
    // own work, and keeps its interval.
    std::optional<vexil::threads::PromptHandOver> prompt;
    if (vexil::threads::program_thread_total() > 1) prompt.emplace();
    tk::module("tessaly.fast.fork_hook").attr("between_forks")(self.attr("start"));
}

// A forked child has none of the parent's threads: its producer watches nothing and, at its
// exit, leaves alone the observer it inherited (whose locks a thread it does not have may hold).
void forget_watching_in_child(py::object self) {
    self.attr("stopped") = true;
    self.attr("observer") = py::none();
}

// The Core's start of the watching: the observer is made and started on the "watch-start" engine
// thread once the program has run a little, and what was saved meanwhile is caught up then.
void producer_start_in_background(py::object self) {
    if (!inotify_instance_available()) {
        self.attr("start")();
        return;
    }
    // Files are stamped with the coarse clock: one written from now on has this time or a later one.
    timespec now{};
    clock_gettime(CLOCK_REALTIME_COARSE, &now);
    self.attr("since") = py::int_(static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
    py::object producer = self;
    py::object starter = vexil::threads::managed_thread()(
        py::arg("target") = py::cpp_function([producer]() { begin_watching(producer); }, py::name("begin_watching")),
        py::arg("name") = "watch-start");
    self.attr("starter") = starter;
    tk::module("os").attr("register_at_fork")(py::arg("after_in_child") = py::cpp_function(
        [producer]() { forget_watching_in_child(producer); }, py::name("forget_watching")));
    starter.attr("start")();
}

void producer_stop(py::object self, py::args, py::kwargs) {
    self.attr("stopped") = true;
    self.attr("wake").attr("set")();
    py::object observer = self.attr("observer");
    if (!observer.is_none()) observer.attr("stop")();
}

// ---------------------------------------------------------------------------------------------
// Folders that appear, and watched folders that go away

bool is_folder_event(py::handle event) { return tk::truthy(py::getattr(event, "is_directory", py::bool_(false))); }

// A created event for each watched file below the folder: the files of a folder that appears
// (created, moved in, a watched folder back after its deletion) may have been written whole
// before a watch of the folder existed, and then no other event tells of them.
void report_files_below(py::object self, py::object folder) {
    load_event_types();
    py::object path_cls = tk::module("pathlib").attr("Path");
    py::object join = tk::module("os.path").attr("join");
    py::object walk = tk::module("os").attr("walk")(folder);
    for (py::handle step : walk) {
        py::tuple entry = py::reinterpret_borrow<py::tuple>(step);
        for (py::handle name : entry[2]) {
            py::object file = join(entry[0], name);
            if (!tk::truthy(self.attr("is_watched")(path_cls(file)))) continue;
            report_unwitnessed_change(self, file);
        }
    }
}

// How often the thread that waits for deleted watched folders looks for them.
constexpr double kReturnPoll = 0.1;

// The "watch-return" thread: while watched folders are missing, looks for them every kReturnPoll;
// each one that is back is watched again (the observer's watch of it ended with the folder) and
// its files are reported.
void wait_for_returns(py::object self) {
    py::object os_path = tk::module("os.path");
    for (;;) {
        py::list missing;
        tk::within(self.attr("queue").attr("lock"), [&]() -> py::object {
            missing = py::list(self.attr("missing"));
            if (py::len(missing) == 0 || tk::truthy(self.attr("stopped"))) self.attr("returner") = py::none();
            return py::none();
        });
        if (py::len(missing) == 0 || tk::truthy(self.attr("stopped"))) return;
        tk::call_parking(self.attr("wake").attr("wait"), py::float_(kReturnPoll));
        for (py::handle folder : missing) {
            if (!tk::truthy(os_path.attr("isdir")(folder))) continue;
            tk::within(reloader_guard(), [&]() -> py::object {
                py::object observer = self.attr("observer");
                py::dict watches = self.attr("watches");
                py::object old = watches.attr("get")(folder);
                if (!old.is_none())
                    tk::within(reloader_guard(), [&]() -> py::object { return observer.attr("unschedule")(old); });
                vexil::misc::StandardSlotsKept slots;  // the running observer starts the folder's emitter
                watch_folder(self, observer, py::str(folder));
                py::list(self.attr("missing")).attr("remove")(folder);
                g.logger.attr("info")("Watching again a watched folder that came back");
                py::set moved = self.attr("moved_roots");
                if (moved.contains(folder)) {
                    moved.attr("discard")(folder);
                    g.logger.attr("message")(messages().attr("folder_back")(folder));
                }
                report_files_below(self, py::reinterpret_borrow<py::object>(folder));
                return py::none();
            });
        }
    }
}

// A watched folder was deleted: its watch ended with it. It is watched again when it comes back.
void await_return(py::object self, py::object folder) {
    bool start = false;
    tk::within(self.attr("queue").attr("lock"), [&]() -> py::object {
        py::list missing = self.attr("missing");
        if (!missing.contains(folder)) missing.append(folder);
        if (self.attr("returner").is_none()) {
            py::object producer = self;
            self.attr("returner") = vexil::threads::managed_thread()(
                py::arg("target") = py::cpp_function([producer]() { wait_for_returns(producer); },
                                                     py::name("wait_for_returns")),
                py::arg("name") = "watch-return");
            start = true;
        }
        return py::none();
    });
    if (start) self.attr("returner").attr("start")();
}

// Whether a loaded module's file lies in the folder (its text).
bool holds_loaded_modules(py::object self, py::handle folder) {
    py::object registry = self.attr("module_registry");
    if (registry.is_none()) return false;
    py::tuple folders = py::make_tuple(folder);
    for (auto item : py::dict(registry.attr("modules")))
        if (tk::path_lies_in_any(tk::path_text(item.first), folders)) return true;
    return false;
}

// A folder inside a watched folder was renamed or moved (the observer tells of each of its files
// too, as moved along with it: no file of it is reported as deleted). The program's modules keep
// the paths they were loaded from: a folder that held some is noted, and the user told once,
// until it is moved back, when its files are looked at again (the files' own move events).
void folder_moved(py::object self, py::str from, py::object to) {
    if (!tk::truthy(to)) return;
    py::str dest(to);
    py::dict moved = self.attr("moved_folders");
    if (moved.contains(dest)) {
        moved.attr("pop")(dest);
        g.logger.attr("message")(messages().attr("folder_back")(dest));
        return;
    }
    for (auto item : moved) {
        if (!py::reinterpret_borrow<py::object>(item.second).equal(from)) continue;
        moved[item.first] = dest;  // moved on: its modules are still away
        return;
    }
    if (!holds_loaded_modules(self, from)) return;
    moved[from] = dest;
    g.logger.attr("message")(messages().attr("folder_moved_away")(from, dest));
}

// A folder made where one was moved away from (`mv P Q`, then a new P): the program's modules
// follow their paths, which lie in the new folder, as a fresh import would find them; the moved
// copy holds files no module was loaded from. The user, told that the modules' edits wait for the
// folder's return, hears that they are followed again.
void folder_made_again(py::object self, py::str folder) {
    py::dict moved = self.attr("moved_folders");
    if (!moved.contains(folder)) return;
    py::object away = moved.attr("pop")(folder);
    g.logger.attr("message")(messages().attr("folder_made_again")(folder, away));
}

// Whether the path lies in a folder that was moved away from where the program's modules were
// loaded from: its files are the modules' moved copies, which no module is loaded from.
bool inside_moved_folder(py::object self, py::object path) {
    return tk::path_lies_in_any(path, self.attr("moved_folders").attr("values")());
}

// What a folder event means to the watching: a folder that appears inside a watched folder has
// its files reported; a folder renamed inside one is noted (folder_moved); a watched folder that
// is deleted is waited for.
void folder_event(py::object self, py::object event) {
    py::object type = event.attr("event_type");
    py::dict watches = self.attr("watches");
    // A watched folder itself moved, deleted or made (the watch of the folder that holds it):
    // the next batch looks at its watch (stale_watches), which follows a folder moved away.
    py::list named;
    named.append(py::str(event.attr("src_path")));
    py::object dest = py::getattr(event, "dest_path", py::none());
    if (tk::truthy(dest)) named.append(py::str(dest));
    bool watched_root = false;
    for (py::handle path : named) {
        if (!py::list(self.attr("watch_directories")).contains(tk::module("pathlib").attr("Path")(path))) continue;
        self.attr("on_any_event")(tk::module("watchdog.events").attr("DirModifiedEvent")(path));
        watched_root = true;
    }
    bool deleted = type.equal(py::reinterpret_borrow<py::object>(g.deleted_type));
    if (watched_root && !deleted) return;
    if (deleted) {
        py::str folder(event.attr("src_path"));
        if (watches.contains(folder)) await_return(self, folder);
        return;
    }
    if (type.equal(py::reinterpret_borrow<py::object>(g.moved_type))) {
        folder_moved(self, py::str(event.attr("src_path")), py::getattr(event, "dest_path", py::none()));
        return;
    }
    py::object folder = py::none();
    if (type.equal(py::reinterpret_borrow<py::object>(g.created_type))) folder = event.attr("src_path");
    if (!tk::truthy(folder)) return;
    folder_made_again(self, py::str(folder));
    py::object path_cls = tk::module("pathlib").attr("Path");
    py::object below = path_cls(folder);
    for (auto item : watches) {
        py::object root = path_cls(item.first);
        if (below.equal(root) || tk::truthy(below.attr("is_relative_to")(root))) {
            report_files_below(self, py::str(folder));
            return;
        }
    }
}

// A watched folder that is not in its place, with no watch of it: the user is told once, and
// it is watched again once it is back (see stale_watches).
void watched_folder_gone(py::object self, py::str folder) {
    g.logger.attr("info")("A watched folder is not in its place");
    py::set(self.attr("moved_roots")).add(folder);
    g.logger.attr("message")(messages().attr("watched_folder_gone")(folder));
    await_return(self, folder);
}

// The watched folders whose watch no longer watches the folder at their path: the folder was
// moved or renamed (or a folder above it was), or another folder took its place. A watch follows
// its folder, and the observer names that folder's files by the old path: its events name files
// that are not there (or another folder's). Each such folder found here stops being watched
// until a folder is back at its path (await_return); the user is told once when it is gone.
// Asked by the queue for each batch (one look at each watched folder); what it gives includes
// the folders still awaited for that reason.
py::list stale_watches(py::object self) {
    py::list stale;
    py::dict watches = self.attr("watches"), ids = self.attr("watch_ids");
    py::set moved = self.attr("moved_roots");
    py::list missing = self.attr("missing");
    for (auto item : py::dict(watches.attr("copy")())) {
        py::str folder(item.first);
        if (missing.contains(folder) || folder_identity(folder).equal(ids.attr("get")(folder))) continue;
        tk::within(reloader_guard(), [&]() -> py::object {
            watches.attr("pop")(folder);
            py::object observer = self.attr("observer");
            if (!observer.is_none()) observer.attr("unschedule")(item.second);
            return py::none();
        });
        if (folder_identity(folder).is_none()) {
            watched_folder_gone(self, folder);
            continue;
        }
        g.logger.attr("info")("A watched folder was replaced by another");
        await_return(self, folder);
    }
    for (py::handle folder : moved) stale.append(folder);
    for (py::handle folder : py::list(self.attr("missing")))
        if (!moved.contains(folder) && !watches.contains(folder)) stale.append(folder);
    return stale;
}

// The observer's entry for every event of every watch. Only a watched path's events go on; a
// move counts when it leaves a watched path or lands on one (an editor's temporary file renamed
// over the source).
void producer_dispatch(py::object self, py::object event) {
    load_event_types();
    py::object type = event.attr("event_type");
    if (!py::reinterpret_borrow<py::object>(g.handled_types).contains(type)) return;
    if (is_folder_event(event)) {
        vexil::threads::PromptHandOver prompt;
        tk::within(reloader_guard(), [&]() -> py::object {
            folder_event(self, event);
            return py::none();
        });
        return;
    }
    bool watched = false;
    tk::within(reloader_guard(), [&]() -> py::object {
        py::object path_cls = tk::module("pathlib").attr("Path");
        watched = tk::truthy(self.attr("is_watched")(path_cls(event.attr("src_path"))));
        if (!watched && type.equal(py::reinterpret_borrow<py::object>(g.moved_type))) {
            py::object dest = py::getattr(event, "dest_path", py::none());
            if (tk::truthy(dest)) watched = tk::truthy(self.attr("is_watched")(path_cls(dest)));
        }
        return py::none();
    });
    if (!watched) return;
    vexil::threads::PromptHandOver prompt;
    // Not the base handler's dispatch: its per-kind hooks are named like the watcher's own
    // on_modified / on_deleted, which take a path, not an event.
    self.attr("on_any_event")(event);
}

void producer_on_any_event(py::object self, py::object event) {
    tk::within(reloader_guard(), [&]() -> py::object { return self.attr("queue").attr("enqueue")(event); });
}

py::object producer_hash(py::object self) { return py::int_(py::hash(self.attr("core").attr("root"))); }

py::object producer_eq(py::object self, py::object other) { return g.file_watcher.attr("__eq__")(self, other); }

// ---------------------------------------------------------------------------------------------

void ide_post_init(py::object self) {
    g.file_watcher.attr("__post_init__")(self);
    g.logger.attr("info")("Creating IdeProducer");
}

py::object create(py::object, py::object core, py::object callbacks) {
    py::module_ here = tk::module("tessaly.vexil.core.file_watch");
    bool ide = tk::truthy(tk::module("tessaly.lib.environ").attr("env").attr("ide").attr("type"));
    py::object cls = here.attr(ide ? "IdeProducer" : "WatchdogProducer");
    return cls(py::arg("core") = core, py::arg("callbacks") = callbacks);
}

}  // namespace

TESSALY_MODULE(core_file_watch) {
    g.logger = tk::keep(m.attr("logger"));
    py::object watcher_cls = tk::module("tessaly.vexil.core.watcher").attr("FileWatcher");
    py::object queue_cls = tk::module("tessaly.vexil.core.event_queue").attr("EventQueue");
    g.file_watcher = tk::keep(watcher_cls);
    g.event_queue = tk::keep(queue_cls);
    m.attr("EventQueue") = queue_cls;
    m.attr("FileWatcher") = watcher_cls;

    tk::RecordOptions own_equality;
    own_equality.eq = false;
    // No watchdog handler base: the observer only calls a handler's dispatch, which the producer
    // defines, and the base's module would load watchdog's events module (and with it the
    // standard logging and traceback packages) at every start, for nothing.
    tk::RecordBuilder producer(m, "WatchdogProducer", py::make_tuple(watcher_cls));
    producer.doc("The file watcher fed by a watchdog observer through its event queue.");
    producer.options(own_equality);
    producer.field(tk::Field::with_default("observer", py::none()).no_init())
        .field(tk::Field::with_default("queue", py::none()).no_init());
    producer.post_init(&producer_post_init);
    producer.def("on_any_event", &producer_on_any_event, py::arg("event"));
    producer.def("make_observer", &make_observer);
    producer.def("start", &producer_start);
    producer.def("start_in_background", &producer_start_in_background);
    producer.def("stop", &producer_stop);
    producer.def("dispatch", &producer_dispatch, py::arg("event"));
    producer.def("being_written", &producer_being_written, py::arg("path"), py::arg("signature"));
    producer.def("stale_watches", &stale_watches);
    producer.def("inside_moved_folder", &inside_moved_folder, py::arg("path"));
    producer.def("__hash__", &producer_hash);
    producer.def("__eq__", &producer_eq, py::arg("other"));
    // The watcher's reactions, not the handler base's hooks of the same names (which come first
    // in the order of the bases and take an event).
    py::dict base_ns = watcher_cls.attr("__dict__");
    producer.attr("on_modified", base_ns["on_modified"]).attr("on_deleted", base_ns["on_deleted"]);
    producer.finish();

    tk::RecordBuilder ide(m, "IdeProducer", py::make_tuple(watcher_cls));
    ide.doc("The file watcher fed by the IDE's file-reload command.");
    ide.post_init(&ide_post_init);
    ide.finish();

    tk::ClassBuilder factory(m, "EventProducer");
    factory.def_classmethod("create", &create, py::arg("cls"), py::arg("core"), py::arg("callbacks"));
    factory.finish();

    py::list all;
    for (const char* name : {"EventQueue", "WatchdogProducer", "EventProducer", "FileWatcher"}) all.append(name);
    m.attr("__all__") = all;
}
