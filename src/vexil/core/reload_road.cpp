// The Core's four file-change callbacks and the road of one modified Python file: the user's
// before_reload hook, the reload (frame updates or the patcher), its reports (log, run session,
// test probe, terminal, outside listener), the user's after_reload hook, and what a failure
// does. The watcher calls them from its "event-handler" thread, one path at a time, or the
// modified files of one change together (on_python_files_modified: one reload of them all, each
// file's hooks and reports its own).
//
// Failure policy. Before the reload's actions are applied, a user error or an engine fault
// rolls back everything the patcher executed and is reported. Once the actions are applied the
// reload stands: a failure of a report or of the hooks after it is logged, never rolled back.
// A deleted file changes nothing that is loaded, so it rolls nothing back either.
#include "vexil/core/reload_road.h"
#include "vexil/core/package_split.h"

#include "common/module_macros.h"
#include "common/py.h"
#include "common/release.h"
#include "vexil/errors.h"
#include "vexil/stub.h"
#include "vexil/report_sanitizer.h"
#include "vexil/constants.h"
#include "vexil/testing.h"
#include "vexil/path_map.h"
#include "vexil/utils/misc.h"

namespace py = pybind11;

namespace core {
namespace {

py::object sanitizer() { return vexil::report_sanitizer::sanitizer(); }
py::object messages() { return vexil::constants::messages(); }
py::object logger() { return tk::module("tessaly.vexil.core").attr("logger"); }
void print_user(py::object text) { vexil::terminal::print_user(text); }

bool print_flag(py::object self) { return tk::truthy(self.attr("options").attr("print_actions")); }

// A class of a service package that may not be part of this build: none then.
py::object optional_class(const char* module, const char* name) {
    py::object found = tk::optional_module(module);
    return found.is_none() ? found : py::getattr(found, name, py::none());
}

// Runs body in the defensive guard: an engine failure there is logged and the road goes on.
template <class F>
void defensively(F&& body) {
    tk::within(vexil::errors::defensive_guard(), std::forward<F>(body));
}

void send_to_ide(py::object self, const char* event_class, py::object argument) {
    py::object ide = self.attr("ide");
    if (ide.is_none()) return;
    py::object cls = optional_class("tessaly.vexil.ide.events", event_class);
    if (cls.is_none()) return;
    defensively([&] { ide.attr("send_event")(cls(argument)); });
}

// A telemetry record added to the current run: the registered run, or the offline run (which
// tests false) that keeps it until the registration.
void add_telemetry(py::object self, const char* record_class, py::tuple args, py::dict kwargs) {
    py::object session = self.attr("run_session");
    if (session.is_none() || !tk::truthy(session)) return;
    py::object run = py::getattr(session, "run", py::none());
    if (run.is_none()) return;
    py::object cls = optional_class("tessaly.vexil.telemetry", record_class);
    if (cls.is_none()) return;
    run.attr("add_event")(cls(*args, **kwargs));
}

py::object public_action(py::handle action) {
    if (py::hasattr(action, "to_public")) return action.attr("to_public")();
    if (py::hasattr(action, "as_action")) return action.attr("as_action")();
    return py::reinterpret_borrow<py::object>(action);
}

// Runs a step that comes after the reload's actions were applied: an engine failure is
// reported as a reloader error and the reload stands.
template <class F>
void after_apply(F&& body) {
    tk::absorbing(body, [](py::error_already_set& e) { vexil::errors::report_reloader_error(e.value()); });
}

// ---------------------------------------------------------------------------------------------
// Hooks around a reload

// The configuration's hook, waited for a bounded time (a hook that does not return leaves the
// reload and the later ones to go on).
template <class... Args>
void config_hook(py::object self, const char* name, Args&&... args) {
    tk::module("tessaly.vexil.core.config").attr("run_config_hook")(self.attr("options").attr("config"), name,
                                                                     std::forward<Args>(args)...);
}

void run_before_reload(py::object self, py::object path) {
    config_hook(self, "before_reload", path);
    defensively([&] { self.attr("listener").attr("before_reload")(path); });
}

void run_after_reload(py::object self, py::object path, py::object actions) {
    py::list public_actions;
    for (py::handle action : actions) public_actions.append(public_action(action));
    config_hook(self, "after_reload", path, public_actions);
    defensively([&] { self.attr("listener").attr("after_reload")(path); });
    // The debugger's per-function breakpoint caches of the file are stale with its new code.
    py::object debugger = self.attr("debugger");
    if (!tk::is_instance(debugger, vexil::stub::stub_class()))
        defensively([&] { debugger.attr("after_reload")(path); });
}

// ---------------------------------------------------------------------------------------------
// The reload

// Logs, records and tells what a reload did. Runs after the actions were applied.
void report_reload(py::object self, py::object module_symbol, py::object path, py::object actions) {
    py::object actions_text = sanitizer().attr("sanitize_symbols")(actions);
    py::object path_text = sanitizer().attr("sanitize_path")(path);
    py::object module_text = sanitizer().attr("sanitize_dotted_name")(module_symbol.attr("fullname"));
    py::dict data;
    data["actions"] = actions_text;
    data["path"] = path_text;
    data["module"] = module_text;
    logger().attr("info")(py::str("Hot reloaded file \"") + py::str(path_text) + py::str("\""), data);
    defensively([&] { add_telemetry(self, "ReloadTelemetry", py::make_tuple(actions_text, path_text, module_text), py::dict()); });
    py::object probe = vexil::testing::test_probe();
    if (py::hasattr(probe, "on_reload")) probe.attr("on_reload")(actions);
    logger().attr("flush")();
    self.attr("print_line")();
}

// Frees what the steps of an earlier reload held and nothing else does: the steps themselves, the
// runtime symbols made for them and the source models they replaced. The current models are
// alive (the registry holds them): the walk does not enter them.
void release_steps(py::object self, py::list previous, py::list paths) {
    static const tk::ReleaseKinds engine_kinds{{"tessaly.vexil.source_analysis", "tessaly.vexil.symbols"}, {}};
    tk::ReleaseKinds kinds = engine_kinds;
    py::object models = py::getattr(py::getattr(self, "module_registry", py::none()), "module_symbols", py::none());
    if (py::isinstance<py::dict>(models))
        for (auto item : py::reinterpret_borrow<py::dict>(models)) kinds.stop.push_back(item.second.ptr());
    py::list symbols;  // holds what `kinds` points at
    for (py::handle path : paths)
        for (py::handle symbol : py::list(self.attr("source_registry").attr("get_modules")(path))) {
            symbols.append(symbol);
            kinds.stop.push_back(symbol.ptr());
        }
    kinds.stop.push_back(PyEval_GetBuiltins());
    kinds.confined.push_back(reinterpret_cast<PyTypeObject*>(
        tk::module("tessaly.vexil.source_analysis.source_symbols").attr("SourceModule").ptr()));
    // The models the earlier steps replaced (and made, where they were rolled back) are walked;
    // those the steps of this reload hold are alive.
    auto models_of = [](py::handle steps, std::vector<PyObject*>& into) {
        for (py::handle step : steps)
            for (const char* model : {"source", "new_symbol"}) {
                py::object held = py::getattr(step, model, py::none());
                if (!held.is_none()) into.push_back(held.ptr());
            }
    };
    models_of(previous, kinds.entered);
    models_of(self.attr("patcher").attr("executed"), kinds.stop);
    tk::release_unreachable(std::move(previous), kinds);
}

// The import watcher hides the models a reload registered once the program idles again.
void models_changed(py::object self) {
    py::object watcher = py::getattr(self, "import_watcher", py::none());
    if (watcher.is_none() || tk::is_instance(watcher, vexil::stub::stub_class())) return;
    defensively([&] { watcher.attr("models_changed")(); });
}

void let_go(py::object self, py::list previous, py::list paths) {
    if (previous.empty()) return;
    // What cannot be let go here (a fault on the way is logged) is left to the collector.
    defensively([&] { release_steps(self, std::move(previous), paths); });
}

py::list one_path(py::object path) {
    py::list paths;
    paths.append(path);
    return paths;
}

// Building the reload makes a whole new source model: many objects that all stay alive. Were
// the collector to resume as soon as the reload is built, its next collection would walk every
// one of them (tens of milliseconds for a large module) before the actions are applied. It stays
// paused until the reload is applied; then each program thread that waits for the interpreter
// lock gets it, to run the new code, before it resumes and that walk holds the lock.
//
// The steps of the previous reload (kept until now for its rollback) and the source models they
// replaced are let go here: freed at once, where nothing else holds them, so that their cycles do
// not pile up for one collector pass that frees the garbage of many reloads together. That walk
// holds the lock too (some 12 ms at 10,000 lines): the turn before it is every waiting thread's,
// or one that missed it would wait through the build and the walk in one piece.
py::object apply_reload(py::object self, py::object path, py::object module_symbol) {
    tk::GcPause pause;
    py::list actions;
    py::object planner = self.attr("frame_contexts");
    if (!planner.is_none() && tk::truthy(planner))
        defensively([&] { planner.attr("updates_for_reload")(py::arg("module") = module_symbol, py::arg("actions") = actions); });
    py::object result = actions;
    // Frame updates restart the running frames of the file: they are the reload then.
    if (py::len(actions) == 0) {
        py::object patcher = self.attr("patcher");
        py::list previous(patcher.attr("executed"));
        try {
            result = patcher.attr("reload_file")(path);
        } catch (py::error_already_set&) {
            let_go(self, std::move(previous), one_path(path));
            throw;
        }
        vexil::misc::let_waiting_threads_run();
        let_go(self, std::move(previous), one_path(path));
        return result;
    }
    vexil::misc::let_waiting_threads_run();
    return result;
}

py::object reload_file(py::object self, py::object path) {
    py::object registry = self.attr("module_registry");
    py::object module = registry.attr("get_module")(path);
    if (!tk::truthy(module)) tk::raise_py(PyExc_AssertionError, "no fast module for the reloaded path");
    if (!tk::truthy(module.attr("analysed"))) module.attr("analyse")();
    py::object module_symbol = registry.attr("get_module_symbol")(path);
    py::object result;
    try {
        result = apply_reload(self, path, module_symbol);
    } catch (py::error_already_set&) {
        models_changed(self);  // a failed reload may have registered models too (a rollback)
        throw;
    }
    models_changed(self);
    after_apply([&] { report_reload(self, module_symbol, path, result); });
    return result;
}

// The files of one change reloaded as one (the patcher's reload_files; no frame update planner
// at work): the program's threads run again, and the previous steps are let go, once all of them
// are applied. Each file's reload is then reported as its own. Returns each path's steps.
py::list reload_files(py::object self, py::list paths) {
    py::object registry = self.attr("module_registry");
    py::list symbols;
    for (py::handle path : paths) {
        py::object module = registry.attr("get_module")(path);
        if (!tk::truthy(module)) tk::raise_py(PyExc_AssertionError, "no fast module for the reloaded path");
        if (!tk::truthy(module.attr("analysed"))) module.attr("analyse")();
        symbols.append(registry.attr("get_module_symbol")(path));
    }
    py::list per_path;
    try {
        tk::GcPause pause;
        py::object patcher = self.attr("patcher");
        py::list previous(patcher.attr("executed"));
        try {
            per_path = patcher.attr("reload_files")(paths);
        } catch (py::error_already_set&) {
            let_go(self, std::move(previous), paths);
            throw;
        }
        vexil::misc::let_waiting_threads_run();
        let_go(self, std::move(previous), paths);
    } catch (py::error_already_set&) {
        models_changed(self);
        throw;
    }
    models_changed(self);
    for (std::size_t i = 0; i < paths.size(); ++i)
        after_apply([&] { report_reload(self, symbols[i], paths[i], per_path[i]); });
    return per_path;
}

// Whether the file's text compiles: the files of one change whose own text does not are reloaded
// on their own (their failure cannot be mended by the others, and would undo them all).
bool text_compiles(py::object path) {
    try {
        tk::builtin("compile")(vexil::path_map::text_of(path), py::str(path), "exec", py::arg("dont_inherit") = true);
        return true;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    }
}

// ---------------------------------------------------------------------------------------------
// Reports of a failed reload

void report_reload_error(py::object self, py::object error) {
    print_user(py::str(messages().attr("reload_failed_hint")) + py::str("\n"));
    py::object exception = error.attr("exception");
    if (tk::is_instance(exception, PyExc_SyntaxError)) send_to_ide(self, "ClearErrorsEvent", error.attr("path"));
    send_to_ide(self, "UserErrorEvent", error);
    defensively([&] {
        py::object symbol = py::none();
        try {
            symbol = self.attr("module_registry").attr("get_module_symbol")(error.attr("path"));
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_RuntimeError)) throw;
        }
        py::object name = tk::truthy(symbol) ? sanitizer().attr("sanitize_dotted_name")(symbol.attr("fullname"))
                                             : py::object(py::str("unknown"));
        py::dict kwargs;
        kwargs["line"] = error.attr("line");
        add_telemetry(self, "UserErrorTelemetry", py::make_tuple(sanitizer().attr("sanitize_path")(error.attr("path")), name),
                      kwargs);
    });
}

py::str format_error(py::object, py::object message, py::object reason) {
    if (reason.is_none()) return py::str(message);
    return py::str(message) + py::str("\n\nReason:\n") + py::str(reason) + py::str("\n");
}

void rollback_and_report(py::object self, py::object reason) {
    self.attr("patcher").attr("rollback")();
    py::object text = self.attr("format_error")(messages().attr("reload_rolled_back"), reason);
    logger().attr("message")(text, py::arg("error") = true);
}

// Whether the user error of the file's reload is an import of a name from (or of) a loaded module
// whose file holds a save not applied yet: several files saved together, the importer's reload
// before the one that adds the name. The file then stays pending, and the reload of the other
// file, which adds the name, runs it again (the patcher's pending paths): no error to tell of
// unless that run fails too.
bool waits_for_another_save(py::object self, py::object error) {
    py::object exception = error.attr("exception");
    if (!tk::is_instance(exception, PyExc_ImportError)) return false;
    py::object name = py::getattr(exception, "name", py::none());
    py::object registry = py::getattr(self, "module_registry", py::none());
    if (name.is_none() || registry.is_none()) return false;
    py::object own = tk::module("pathlib").attr("Path")(error.attr("path")).attr("absolute")();
    for (auto item : py::dict(registry.attr("modules"))) {
        py::object record = py::reinterpret_borrow<py::object>(item.second);
        if (!py::getattr(record, "fullname", py::none()).equal(name)) continue;
        if (tk::module("pathlib").attr("Path")(item.first).attr("absolute")().equal(own)) return false;
        try {
            return tk::truthy(record.attr("is_stale"));
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            return false;
        }
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// The callbacks

// Runs the road of a change (one file, or the files of one change): a failure is rolled back
// and reported, the listener told of an ordinary one.
template <class F>
void guarded_road(py::object self, F&& road) {
    py::object user_error = vexil::errors::user_code_error();
    py::object cannot_reload = vexil::errors::cannot_reload_error();
    try {
        try {
            road();
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            tk::attach_traceback(e);
            self.attr("listener").attr("on_error")(e.value());
            throw;
        }
    } catch (py::error_already_set& e) {
        tk::attach_traceback(e);
        tk::HandledError handled(e.value());
        if (e.matches(cannot_reload)) {
            self.attr("rollback_and_report")(py::arg("reason") = e.value().attr("reason"));
        } else if (e.matches(user_error)) {
            bool waits = false;
            defensively([&] { waits = waits_for_another_save(self, e.value()); });
            if (waits) {
                // What the failed run would print (its lines, the traceback) is dropped with it.
                vexil::misc::hold_discard_output();
                self.attr("patcher").attr("rollback")();
                py::dict data;
                data["path"] = sanitizer().attr("sanitize_path")(e.value().attr("path"));
                logger().attr("info")("Reload waits for the save of the module it imports from", data);
                return;
            }
            self.attr("patcher").attr("rollback")();
            self.attr("report_reload_error")(e.value());
        } else if (e.matches(PyExc_Exception)) {
            // Reported once the rollback has ended the hold of the program's threads.
            py::object error = e.value();
            py::object report = py::cpp_function([error] { vexil::errors::report_reloader_error(error); });
            if (!vexil::misc::hold_defer(report.ptr())) report();
            self.attr("rollback_and_report")();
        } else {
            throw;
        }
    }
}

void on_python_file_modified(py::object self, py::object path) {
    guarded_road(self, [&] {
        self.attr("run_before_reload")(path);
        py::object actions = self.attr("reload_file")(path);
        after_apply([&] { self.attr("run_after_reload")(path, actions); });
    });
}

// The files of one change (saved together, a branch checked out), in the order to reload them:
// applied as one reload, each file's hooks and reports as its own. A file whose text does not
// compile goes on its own after them. While the frame update planner is at work (its updates
// restart frames between a file's runs), each file goes on its own.
void on_python_files_modified(py::object self, py::object paths) {
    py::list all(paths);
    py::object planner = self.attr("frame_contexts");
    bool alone = all.size() < 2 || (!planner.is_none() && tk::truthy(planner));
    py::list whole, broken;
    if (!alone)
        for (py::handle path : all) (text_compiles(py::reinterpret_borrow<py::object>(path)) ? whole : broken).append(path);
    if (alone || whole.size() < 2) {
        for (py::handle path : all) self.attr("on_python_file_modified")(path);
        return;
    }
    guarded_road(self, [&] {
        for (py::handle path : whole) self.attr("run_before_reload")(path);
        py::list per_path = self.attr("reload_files")(whole);
        for (std::size_t i = 0; i < whole.size(); ++i)
            after_apply([&] { self.attr("run_after_reload")(whole[i], per_path[i]); });
    });
    for (py::handle path : broken) self.attr("on_python_file_modified")(path);
}

// A package made a module again: the module file reloads into the running package.
void take_back_file(py::object self, py::object path) {
    py::dict data;
    data["path"] = sanitizer().attr("sanitize_path")(path);
    logger().attr("info")("Package made a module", data);
    print_user(messages().attr("Changes")().attr("package_made_module")(path));
    self.attr("on_python_file_modified")(path);
}

void on_file_deleted(py::object self, py::object path) {
    py::dict data;
    data["path"] = sanitizer().attr("sanitize_path")(path);
    logger().attr("info")("File delete", data);
    // What the program loaded from the file stays as it is, the last good reload included.
    logger().attr("message")(messages().attr("Changes")().attr("file_deleted")(path), py::arg("error") = true);
    // A package's `__init__.py` removed after the module file that replaces it was written.
    if (!py::str(py::object(path.attr("name"))).equal(py::str("__init__.py"))) return;
    py::object module_file = path.attr("parent").attr("with_suffix")(".py");
    bool module = false;
    defensively([&] { module = take_as_module(self, module_file); });
    if (module) take_back_file(self, module_file);
}

void handle_other_file(py::object self, py::object path) {
    py::dict data;
    data["path"] = sanitizer().attr("sanitize_path")(path);
    logger().attr("info")("Modified other file", data);
    defensively([&] { self.attr("listener").attr("on_other_file")(path); });
}

void on_not_imported_file_modified(py::object self, py::object path) {
    py::dict data;
    data["path"] = sanitizer().attr("sanitize_path")(path);
    // A loaded module made a package: the new `__init__.py` reloads into the running module.
    bool package = false;
    defensively([&] { package = take_as_package(self, path); });
    if (package) {
        logger().attr("info")("Module made a package", data);
        print_user(messages().attr("Changes")().attr("module_made_package")(path));
        self.attr("on_python_file_modified")(path);
        return;
    }
    bool module = false;
    defensively([&] { module = take_as_module(self, path); });
    if (module) {
        take_back_file(self, path);
        return;
    }
    logger().attr("info")("Modified not imported file", data);
    print_user(messages().attr("file_not_loaded")(path));
    // A file whose reload failed may have imported this one before it was written (the importer
    // saved first, the new module after it): the waiting files are reloaded again now.
    py::object patcher = py::getattr(self, "patcher", py::none());
    py::object pending = py::getattr(patcher, "pending_paths", py::none());
    if (!PyList_Check(pending.ptr()) || PyList_GET_SIZE(pending.ptr()) == 0) return;
    if (!py::str(py::object(path.attr("suffix"))).equal(py::str(".py"))) return;
    self.attr("on_python_file_modified")(py::list(pending)[0]);
}

// What the engine prints of a reload never decides it: a print that fails (the program closed
// its standard output, the reader of its pipe went away) is dropped, and the first such failure
// of the process is logged.
bool g_print_failure_logged = false;

// The line goes out while the program's threads are outside their own writes (the terminal's
// print opens the output gate): it never lands inside a line the program is printing.
void print_quietly(py::object text) {
    try {
        print_user(text);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        if (g_print_failure_logged) return;
        g_print_failure_logged = true;
        tk::attach_traceback(e);
        tk::HandledError handled(e.value());
        logger().attr("warning")("Could not print what a reload did; its prints are dropped", py::none(),
                                 py::arg("exc_info") = true);
    }
}

void print_line(py::object self) {
    if (print_flag(self)) print_quietly(py::str(""));
}

// The text is the action as it stands now; while the program's threads are held for the
// reload, the print waits for the end of the hold (a write lets the interpreter lock go).
void print_action(py::object self, py::object action) {
    if (!print_flag(self)) return;
    py::object text = py::str(action);
    py::object later = py::cpp_function([text] { print_quietly(text); });
    if (!vexil::misc::hold_defer(later.ptr())) print_quietly(text);
}

bool run_session_ready(py::object cls) {
    if (!tk::truthy(cls.attr("is_installed")())) return false;
    py::object core = cls.attr("get")();
    if (core.is_none()) tk::raise_py(PyExc_AssertionError, "no Core installed");
    py::object session = core.attr("run_session");
    if (session.is_none()) return false;
    return tk::truthy(py::getattr(session, "run", py::none()));
}

}  // namespace

void add_reload_road(tk::RecordBuilder& b) {
    b.def("on_python_file_modified", &on_python_file_modified, py::arg("path"));
    b.def("reload_file", &reload_file, py::arg("path"));
    b.def("on_python_files_modified", &on_python_files_modified, py::arg("paths"));
    b.def("reload_files", &reload_files, py::arg("paths"));
    b.def("report_reload_error", &report_reload_error, py::arg("error"));
    b.def("rollback_and_report", &rollback_and_report, py::arg("reason") = py::none());
    b.def("on_file_deleted", &on_file_deleted, py::arg("path"));
    b.def("run_before_reload", &run_before_reload, py::arg("path"));
    b.def("run_after_reload", &run_after_reload, py::arg("path"), py::arg("actions"));
    b.def("format_error", &format_error, py::arg("message"), py::arg("reason"));
    b.def("on_other_file_modified", [](py::object self, py::object path) { self.attr("handle_other_file")(path); },
          py::arg("path"));
    b.def("handle_other_file", &handle_other_file, py::arg("path"));
    b.def("on_not_imported_file_modified", &on_not_imported_file_modified, py::arg("path"));
    b.def("print_line", &print_line);
    b.def("print_action", &print_action, py::arg("action"));
    b.def_classmethod("run_session_ready", &run_session_ready);
}

}  // namespace core
