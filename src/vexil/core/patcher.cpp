// The reload transaction: the changes of one changed source file, or of the files of one change
// (reload_files), are applied to the running program as one unit (one module update per module
// executed from each file, then every file whose earlier reload failed with a user error), and
// undone as one unit, last step first, when the reloader core asks for it after a failure.
//
// State (one Patcher per Core, for the life of the process):
//   executed       the steps of the reload that ran last; a new list at the start of every
//                  reload, the same list object handed to every run of that reload;
//   pending_paths  files whose reload failed with a user error, retried by every later reload;
//   path_locks     one lock per file path, made on first use and never removed;
//   unparsable     pending files whose own text did not compile, with the signature of that
//                  text: retried only once the file changed (a reload of another file cannot
//                  mend it, and its failure would undo that reload and be told again each time).
#include "common/calls.h"
#include "common/module_macros.h"
#include "common/py.h"
#include "common/toolkit.h"
#include "vexil/core/file_signature.h"
#include "vexil/errors.h"
#include "vexil/symbols/symbols.h"
#include "vexil/utils/misc.h"

#include <optional>
#include <vector>

namespace py = pybind11;
using tk::Field;

namespace {

py::object logger_of(py::handle module) { return module.attr("logger"); }

void patcher_post_init(py::object self) {
    self.attr("unparsable") = py::dict();  // not a field: it takes no part in comparisons
    logger_of(tk::module("tessaly.vexil.core.patcher")).attr("info")("Creating Patcher");
}

void patcher_clear(py::object self) { self.attr("executed") = py::list(); }

// Executes the module update inside the listener's update scope. A scope that suppresses the
// update's error lets the transaction go on as if the update had succeeded. Once the update has
// been applied, a failure of the scope's own exit is logged and does not undo the update.
void execute_in_listener_scope(py::object core, py::object action) {
    py::object listener = py::getattr(core, "listener", py::none());
    if (listener.is_none()) {
        action.attr("execute")();
        return;
    }
    py::object scope = listener.attr("update_context")();
    py::object exit = scope.attr("__exit__");
    scope.attr("__enter__")();
    try {
        action.attr("execute")();
    } catch (py::error_already_set& e) {
        if (!tk::exit_scope_with_error(exit, e)) throw;
        return;
    }
    try {
        exit(py::none(), py::none(), py::none());
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        tk::attach_traceback(e);
        tk::HandledError handled(e.value());
        logger_of(tk::module("tessaly.vexil.core.patcher"))
            .attr("warning")("Error leaving the update scope", py::none(), py::arg("exc_info") = true);
    }
}

// Notes the file when its user error is a syntax error of its own text, with the signature of
// that text; any other error forgets it.
void note_unparsable(py::object self, py::object path, py::handle error) {
    py::dict unparsable = self.attr("unparsable");
    py::object exception = py::getattr(error, "exception", py::none());
    py::object file = tk::is_instance(exception, PyExc_SyntaxError) ? py::getattr(exception, "filename", py::none())
                                                                   : py::none();
    py::object os_path = tk::module("os.path");
    bool own = PyUnicode_Check(file.ptr()) &&
               os_path.attr("abspath")(file).equal(os_path.attr("abspath")(tk::module("os").attr("fspath")(path)));
    if (own)
        unparsable[path] = vexil::core::file_signature(path);
    else
        unparsable.attr("pop")(path, py::none());
}

// Whether a pending file still holds the text that did not compile.
bool still_unparsable(py::object self, py::handle path) {
    py::object seen = py::dict(self.attr("unparsable")).attr("get")(path);
    return !seen.is_none() && seen.equal(vexil::core::file_signature(path));
}

void patcher_update_path(py::object self, py::object path) {
    py::object core = self.attr("core");
    py::object main = core.attr("module_registry").attr("get_main_module")();
    if (!main.is_none() && !tk::truthy(main.attr("analysed"))) main.attr("analyse")();
    py::list symbols(core.attr("source_registry").attr("get_modules")(path));
    if (py::len(symbols) == 0) return;
    py::object update_cls = vexil::symbols::module_update_action_class();
    py::object user_error = vexil::errors::user_code_error();
    for (py::handle symbol : symbols) {
        try {
            py::object action = update_cls(py::arg("symbol") = symbol, py::arg("core") = core,
                                           py::arg("executed") = self.attr("executed"));
            execute_in_listener_scope(core, action);
        } catch (py::error_already_set& e) {
            // The file that stays pending is the one being reloaded, whatever file the user's
            // traceback ends in (an imported module, for one). A file is pending once, however
            // often it failed: each entry is a run of its whole reload at the next save.
            py::list pending = self.attr("pending_paths");
            if (e.matches(user_error) && !pending.contains(path)) pending.append(path);
            if (e.matches(user_error)) note_unparsable(self, path, e.value());
            throw;
        }
    }
}

// The live modules executed from the files.
py::list live_modules(py::object self, py::handle paths) {
    py::list modules;
    py::object registry = self.attr("core").attr("source_registry");
    for (py::handle path : paths)
        for (py::handle symbol : py::list(registry.attr("get_modules")(path))) {
            py::object module = py::getattr(symbol, "py_obj", py::none());
            if (!module.is_none()) modules.append(module);
        }
    return modules;
}

// Updates the paths in turn, then every pending file, all into one list of executed steps;
// `starts` gets the index in that list where the steps of each path begin. A failure ends the
// updates there and propagates (the pending files not tried stay pending). Where more than one
// file may be updated, the program's threads are held from the first file's first action to the
// last file's last (vexil::symbols::GroupHold; the caller ends the hold): none of them sees some
// of the files new and the others old. Not while the frame update planner is at work: its
// updates run after each file's run, outside the hold.
void process_paths(py::object self, py::list paths, std::vector<std::size_t>& starts) {
    // A hold that an earlier failed reload left open, never rolled back.
    vexil::misc::hold_close();
    self.attr("clear")();
    py::list pending = self.attr("pending_paths");
    std::optional<vexil::symbols::GroupHold> together;
    py::object planner = py::getattr(self.attr("core"), "frame_contexts", py::none());
    if ((paths.size() > 1 || !pending.empty()) && (planner.is_none() || !tk::truthy(planner))) {
        py::list files;  // a new list: `paths` is the caller's
        for (py::handle path : paths) files.append(path);
        for (py::handle path : pending) files.append(path);
        together.emplace(live_modules(self, files));
    }
    for (py::handle path : paths) {
        starts.push_back(py::len(self.attr("executed")));
        self.attr("update_path")(path);
        py::dict(self.attr("unparsable")).attr("pop")(path, py::none());
        if (pending.contains(path)) pending.attr("remove")(path);
    }
    py::list waiting;  // pending files that cannot compile yet: pending still, after this reload
    try {
        while (py::len(pending) > 0) {
            py::object next = pending.attr("pop")(0);
            if (still_unparsable(self, next)) {
                waiting.append(next);
                continue;
            }
            self.attr("update_path")(next);
            py::dict(self.attr("unparsable")).attr("pop")(next, py::none());
        }
    } catch (...) {
        for (py::handle kept : waiting) pending.append(kept);
        throw;
    }
    for (py::handle kept : waiting) pending.append(kept);
}

py::object patcher_process(py::object self, py::object path) {
    std::vector<std::size_t> starts;
    py::list one;
    one.append(path);
    process_paths(self, one, starts);
    return self.attr("executed");
}

// Takes the locks of the paths, in their order, runs `body` and lets them go however it ends
// (the waits release the interpreter lock).
template <class F>
py::object holding_path_locks(py::object self, py::list paths, F&& body) {
    std::vector<py::object> taken;
    auto release = [&] {
        for (auto it = taken.rbegin(); it != taken.rend(); ++it) it->attr("release")();
    };
    try {
        for (py::handle path : paths) {
            py::object lock = self.attr("path_locks")[path];
            tk::call_parking(lock.attr("acquire"));
            taken.push_back(lock);
        }
        py::object result = body();
        // A module update whose failure the listener's scope suppressed left its hold open.
        vexil::misc::hold_close();
        release();
        return result;
    } catch (...) {
        release();
        throw;
    }
}

py::object patcher_reload_file(py::object self, py::object path) {
    py::list one;
    one.append(path);
    return holding_path_locks(self, one, [&] { return self.attr("process")(path); });
}

// The files of one change (saved together, a branch checked out) applied as one reload: one list
// of executed steps, undone as one unit by `rollback` (process_paths). Returns, for each path,
// the list of its steps (the retried pending files' steps go with the last path).
py::list patcher_reload_files(py::object self, py::list paths) {
    std::vector<std::size_t> starts;
    holding_path_locks(self, paths, [&]() -> py::object {
        process_paths(self, paths, starts);
        return py::none();
    });
    py::list executed(self.attr("executed"));
    py::list per_path;
    for (std::size_t i = 0; i < starts.size(); ++i) {
        std::size_t end = i + 1 < starts.size() ? starts[i + 1] : executed.size();
        per_path.append(executed[py::slice(static_cast<py::ssize_t>(starts[i]), static_cast<py::ssize_t>(end), 1)]);
    }
    return per_path;
}

// The program's threads stay held from the failed reload's first action (the hold its run
// left open) to the end of the rollback, which takes the hold up where nothing was applied
// yet (a failure while a later module update was built): they never run on a partial version.
void patcher_rollback(py::object self) {
    vexil::misc::hold_open();
    try {
        py::list executed(self.attr("executed"));
        for (Py_ssize_t i = static_cast<Py_ssize_t>(executed.size()) - 1; i >= 0; --i)
            executed[static_cast<size_t>(i)].attr("rollback")();
    } catch (...) {
        vexil::misc::hold_close();
        throw;
    }
    vexil::misc::hold_close();
    py::list pending = self.attr("pending_paths");
    pending.attr("reverse")();
    // The files whose updates were undone with the failing one wait with it: the next reload
    // runs them again, or their saves would never reach the program (nothing tells the watcher
    // that their texts are not the ones running).
    py::object as_path = tk::module("pathlib").attr("Path");
    py::handle update_cls = vexil::symbols::module_update_action_class();
    for (py::handle step : py::list(self.attr("executed"))) {
        if (!tk::is_instance(step, update_cls)) continue;
        py::object path = as_path(step.attr("source").attr("path"));
        bool waits = false;
        for (py::handle other : pending)
            if (as_path(other).attr("absolute")().equal(path.attr("absolute")())) waits = true;
        if (!waits) pending.append(path);
    }
}

}  // namespace

TESSALY_MODULE(core_patcher) {
    tk::RecordBuilder b(m, "Patcher");
    b.doc("Applies the changes of one changed file as one unit and undoes the unit when it fails.");
    py::object locks = tk::module("functools").attr("partial")(tk::module("collections").attr("defaultdict"),
                                                               tk::module("threading").attr("Lock"));
    b.field(Field::required("core"));
    b.field(Field::with_factory("executed", tk::builtin("list")).no_init());
    b.field(Field::with_factory("pending_paths", tk::builtin("list")).no_init());
    b.field(Field::with_factory("path_locks", locks).no_init());
    b.post_init(&patcher_post_init);
    b.def("clear", &patcher_clear);
    b.def("update_path", &patcher_update_path, py::arg("path"));
    b.def("process", &patcher_process, py::arg("path"));
    b.def("reload_file", &patcher_reload_file, py::arg("path"));
    b.def("reload_files", &patcher_reload_files, py::arg("paths"));
    b.def("rollback", &patcher_rollback);
    b.finish();
    py::list all;
    all.append("Patcher");
    m.attr("__all__") = all;
}
