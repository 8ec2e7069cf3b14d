// The frame update planner: the Core's `frame_contexts`. It exists only while a debugger drives
// the process; it makes the engine's one frame guard, installs the reload handlers that every
// restarted frame calls, and turns the running frames of changed code into frame updates.
//
// Only frames of threads that the debugger holds are planned: a running thread's frames keep
// their old code until their next call. Of one held thread's stack, the outermost frame whose
// function the reload changed is the one restarted (`frame_to_restart`): the frames above it are
// dropped by its update, so a change to a caller restarts the caller (its callee, old or new,
// runs again from it) and one restart per thread serves every change on that stack. A frame held
// at an exception that came out of code the reload replaced and whose frame has ended (a lambda
// has no handler of its own) restarts too: its call runs the fixed code. A held module body of the
// reloaded file restarts as a whole from its top (`updates_for_reload`), and that is the reload.
#include "common/module_macros.h"
#include "common/modules.h"
#include "common/py.h"
#include "common/toolkit.h"
#include "vexil/errors.h"
#include "vexil/symbols/symbols.h"
#include "vexil/utils/misc.h"

#include <unordered_set>

namespace py = pybind11;

namespace {

void planner_post_init(py::object self) {
    tk::module("tessaly.vexil.frames.reload_handlers").attr("install_reload_handlers")();
    py::object guard_class = tk::module("tessaly.vexil.frames.frame_guard").attr("FrameGuard");
    self.attr("frame_guard") = guard_class(py::arg("core") = self.attr("core"), py::arg("debugger") = self.attr("debugger"),
                                           py::arg("frame_manager") = self.attr("frame_manager"));
}

py::object updater_class() { return tk::module("tessaly.vexil.frames.frame_updater").attr("FrameUpdater"); }

// The actions that change a function's code: updates and moves of functions and methods (a
// method's update derives from the function's). A deleted function's frame has nothing new to
// run and is left to end with its old code.
py::list function_changes(py::handle actions) {
    py::object kind = vexil::symbols::function_symbol_class();
    py::tuple kinds = py::make_tuple(kind.attr("Update"), kind.attr("Move"));
    py::list changes;
    for (py::handle action : actions)
        if (tk::is_instance(action, kinds)) changes.append(action);
    return changes;
}

// The change among `changes` that concerns the record's function: the same function of the same
// file, by the source symbol's full name.
py::object change_of(py::handle record, const py::list& changes) {
    py::object source = record.attr("symbol");
    py::object name = source.attr("fullname");
    py::object path = record.attr("path");
    for (py::handle change : changes) {
        py::object changed = change.attr("symbol").attr("symbol");
        if (!py::object(changed.attr("fullname")).equal(name)) continue;
        py::object module = py::getattr(change.attr("symbol"), "module", py::none());
        py::object changed_path = module.is_none() ? py::object(py::none()) : py::getattr(module, "path", py::none());
        if (!changed_path.is_none() && !py::str(changed_path).equal(py::str(path))) continue;
        return py::reinterpret_borrow<py::object>(change);
    }
    return py::none();
}

bool held(py::handle thread) { return vexil::pydevd::is_suspended(thread); }

// A frame that a restart or a drop has sent into its reload handler runs no line of its body
// again: the call its handler made (a restart's new call, above it on the stack) is the frame
// that runs the function, and the one a later change restarts.
bool in_reload_handler(py::handle record) {
    py::object mode = record.attr("mode");
    if (!PyUnicode_Check(mode.ptr())) return false;
    std::string_view text = tk::text_view(mode);
    return text == "Restart" || text == "Drop";
}

// A change that only moved the function's lines: its frame runs the same body either way.
bool is_move(py::handle change) { return py::str(change.attr("name")).equal(py::str("Move")); }

// Whether the frame can be dropped for a restart below it (FrameError: it has no caller to go
// back to, so it cannot).
bool can_be_dropped(py::handle record, py::handle frame_error) {
    try {
        return tk::truthy(record.attr("can_be_dropped")());
    } catch (py::error_already_set& e) {
        if (!e.matches(frame_error)) throw;
        return false;
    }
}

// The frame of one held thread's stack that a reload restarts, or None. A restart drops every
// frame above its own, so only a frame whose newer frames can all be dropped can restart: of
// those, the outermost whose body changed, else the outermost that only moved. When the stack's
// outermost changed body lies below a frame that cannot be dropped (its caller returns on the
// call line, as a recursive `return f(n - 1) + 1` does), the inner frame restarts and the user
// is told that the outer one goes on with its old code; with no inner one, the outer one is
// chosen all the same and its update reports why it cannot restart.
py::object frame_to_restart(py::handle top, const py::list& changes, py::handle frame_error, py::object& chosen_change) {
    py::object updated = py::none(), updated_change, moved = py::none(), moved_change;
    py::object blocked = py::none(), blocked_change, stopper = py::none();
    for (py::handle record : top.attr("back_frames")()) {
        if (!in_reload_handler(record)) {
            py::object change;
            try {
                change = change_of(record, changes);
            } catch (py::error_already_set& e) {
                if (!e.matches(frame_error)) throw;
                change = py::none();
            }
            if (!change.is_none()) {
                py::object here = py::reinterpret_borrow<py::object>(record);
                if (stopper.is_none() && is_move(change)) {
                    moved = here;
                    moved_change = change;
                } else if (stopper.is_none()) {
                    updated = here;
                    updated_change = change;
                } else if (!is_move(change)) {
                    blocked = here;
                    blocked_change = change;
                }
            }
        }
        if (stopper.is_none() && !can_be_dropped(record, frame_error)) stopper = py::reinterpret_borrow<py::object>(record);
    }
    if (!updated.is_none()) {
        if (!blocked.is_none())
            vexil::terminal::print_warning(py::str(
                "The call of \"" + std::string(py::str(blocked.attr("fullname"))) + "\" at line " +
                std::string(py::str(blocked.attr("lineno"))) + " cannot restart: the frame of \"" +
                std::string(py::str(stopper.attr("fullname"))) + "\" above it cannot be dropped, as its caller returns on "
                "the line of the call. The newer call of \"" + std::string(py::str(updated.attr("fullname"))) +
                "\" restarts with the new code instead; the call at line " + std::string(py::str(blocked.attr("lineno"))) +
                " goes on with its old code"));
        chosen_change = updated_change;
        return updated;
    }
    if (!blocked.is_none()) {
        chosen_change = blocked_change;
        return blocked;
    }
    chosen_change = moved_change;
    return moved;
}

// The code objects that the run's actions took from live functions (their old code, and the code
// of the lambdas made inside them), with every code nested in them. They stay alive while the
// actions do, which outlive the plan.
class ReplacedCodes {
public:
    explicit ReplacedCodes(py::handle actions) {
        for (py::handle action : actions) {
            py::object old = py::getattr(action, "old_attrs", py::none());
            if (PyDict_Check(old.ptr())) {
                PyObject* code = PyDict_GetItemString(old.ptr(), "__code__");
                if (code) add(code);
            }
            for (py::handle pair : py::list(py::getattr(action, "lambda_codes", py::list()))) add(py::object(pair[py::int_(1)]).ptr());
        }
    }
    bool empty() const { return codes_.empty(); }
    bool contains(PyObject* code) const { return codes_.count(code) != 0; }

private:
    std::unordered_set<PyObject*> codes_;

    void add(PyObject* code) {
        if (!PyCode_Check(code) || !codes_.insert(code).second) return;
        PyObject* consts = reinterpret_cast<PyCodeObject*>(code)->co_consts;
        for (Py_ssize_t i = 0; consts && i < PyTuple_GET_SIZE(consts); ++i) add(PyTuple_GET_ITEM(consts, i));
    }
};

// Whether the exception that holds the thread's newest frame came out of a call that ran code
// the reload replaced: a frame of its traceback newer than the held one (a lambda, which has no
// handler of its own to hold it, or a function of code the engine does not instrument) whose
// code is among `replaced`. Such a frame has ended; the held frame, whose call raised, is the
// one that can run the fixed code again.
bool raised_by_replaced_code(py::handle manager, py::handle thread, py::handle top, const ReplacedCodes& replaced) {
    py::object error = manager.attr("thread_error")(thread);
    if (error.is_none()) return false;
    // The error's own traceback keeps only its last entry of the file: the exception's is whole.
    py::object trace = py::getattr(error.attr("exception"), "__traceback__", py::none());
    PyObject* held_frame = py::object(top.attr("py_obj")).ptr();
    bool past_held = false;
    for (PyObject* tb = trace.ptr(); tb && PyTraceBack_Check(tb); tb = reinterpret_cast<PyObject*>(reinterpret_cast<PyTracebackObject*>(tb)->tb_next)) {
        PyFrameObject* frame = reinterpret_cast<PyTracebackObject*>(tb)->tb_frame;
        if (!past_held) {
            past_held = reinterpret_cast<PyObject*>(frame) == held_frame;
            continue;
        }
        py::object code = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(PyFrame_GetCode(frame)));
        if (replaced.contains(code.ptr())) return true;
    }
    return false;
}

py::object updates_for_symbol(py::object self, py::object actions) {
    py::list result;
    py::list changes = function_changes(actions);
    ReplacedCodes replaced(actions);
    if (py::len(changes) == 0 && replaced.empty()) return std::move(result);
    py::object manager = self.attr("frame_manager");
    py::object frame_error = tk::module("tessaly.vexil.frames.frame_manager").attr("FrameError");
    py::dict tops = manager.attr("thread_frames")();
    for (auto item : tops) {
        if (!held(item.first)) continue;
        py::object chosen_change;
        py::object chosen = frame_to_restart(item.second, changes, frame_error, chosen_change);
        // A held exception raised by replaced code that has left the stack restarts the held frame,
        // unless a frame of the stack changed its body: that restart runs the call again too.
        bool only_moved = chosen.is_none() || is_move(chosen_change);
        if (only_moved && !replaced.empty() && raised_by_replaced_code(manager, item.first, item.second, replaced) &&
            !(!chosen.is_none() && py::object(chosen.attr("py_obj")).is(item.second.attr("py_obj")))) {
            chosen = py::reinterpret_borrow<py::object>(item.second);
            chosen_change = py::none();
        }
        if (chosen.is_none()) continue;
        py::object new_symbol = chosen_change.is_none() ? py::object(py::none()) : py::getattr(chosen_change, "new_symbol", py::none());
        py::object new_node = new_symbol.is_none() ? py::object(py::none()) : py::getattr(new_symbol, "typed_node", py::none());
        result.append(updater_class()(py::arg("symbol") = chosen, py::arg("planner") = self,
                                      py::arg("debugger") = self.attr("debugger"), py::arg("new_node") = new_node));
    }
    return result;
}

// The errors that hold threads, by thread: a reload takes them before its first action and
// hands them to `tell_held_errors` once its frame updates have run.
py::dict held_errors(py::object self) { return py::dict(self.attr("frame_manager").attr("thread_errors")); }

// Each thread still held at the same exception as before the reload (no update restarted its
// frame; a restarted frame that raised again is a new hold, told by its own traceback) is named
// to the user, who was asked to save a fix and would otherwise see nothing happen: a save that
// changes none of the functions running on its stack nor the code its exception came out of
// (another file's value) leaves the frame where it stands.
void tell_held_errors(py::object self, py::dict before) {
    if (py::len(before) == 0) return;
    py::object manager = self.attr("frame_manager");
    py::dict now = held_errors(self);
    py::dict tops = manager.attr("thread_frames")();
    for (auto item : before) {
        if (!now.contains(item.first) || py::object(now[item.first]).ptr() != item.second.ptr()) continue;
        if (!held(item.first) || !tops.contains(item.first)) continue;
        std::string name = py::str(tops[item.first].attr("fullname"));
        vexil::terminal::print_warning(py::str(
            "The frame of \"" + name + "\" stays held at its exception: this reload restarted no frame of its thread. "
            "Save a change to a function running on its stack to run it again with the new code, or resume the "
            "debugger to let the exception go on"));
    }
}

// The running module bodies of the reloaded file, on threads the debugger holds: each restarts
// from its top with the file's new text, and that restart is the whole reload of the file (the
// Core then skips the patcher). An update that fails is reported and left out of `actions`: the
// body goes on with its old code and, with no update standing, the file is patched as usual.
// The IDE is told of an update only once it has restarted its body.
void updates_for_reload(py::object self, py::object module, py::object actions) {
    py::object path = module.attr("path");
    py::object manager = self.attr("frame_manager");
    py::object prepare = tk::module("tessaly.vexil.frames.reload_handlers").attr("prepare_module_body");
    py::object user_error = vexil::errors::user_code_error();
    py::list updates;
    for (auto item : py::dict(manager.attr("thread_frames")())) {
        if (!held(item.first)) continue;
        py::object record = py::reinterpret_borrow<py::object>(item.second);
        if (!tk::truthy(record.attr("is_module_frame")())) continue;
        if (!py::str(record.attr("path")).equal(py::str(path))) continue;
        // A text that does not parse or compile restarts nothing: the patcher reports its error,
        // and the body, whose restart would end the program with it, stays where it stands.
        py::object new_node;
        try {
            new_node = py::tuple(prepare(record))[1].attr("typed_node");
        } catch (py::error_already_set& e) {
            if (!e.matches(user_error) && !e.matches(PyExc_SyntaxError)) throw;
            for (py::handle planned : updates) planned.attr("symbol").attr("prepared_body") = py::none();
            return;
        }
        updates.append(updater_class()(py::arg("symbol") = record, py::arg("planner") = self,
                                       py::arg("debugger") = self.attr("debugger"), py::arg("new_node") = new_node));
    }
    for (py::handle update : updates) {
        if (!tk::truthy(update.attr("execute_reported")())) {
            update.attr("symbol").attr("prepared_body") = py::none();  // the body stays as it is
            continue;
        }
        update.attr("announce_module_restart")(path);
        actions.attr("append")(update);
    }
}

}  // namespace

TESSALY_MODULE(frames_frame_update_planner) {
    tk::RecordBuilder planner(m, "FrameUpdatePlanner");
    planner.field(tk::Field::required("core"))
        .field(tk::Field::required("debugger"))
        .field(tk::Field::required("frame_manager"))
        .field(tk::Field::with_default("frame_guard", py::none()).no_init())
        .post_init(&planner_post_init)
        .def("updates_for_symbol", &updates_for_symbol, py::arg("actions"))
        .def("updates_for_reload", &updates_for_reload, py::arg("module"), py::arg("actions"))
        .def("held_errors", &held_errors)
        .def("tell_held_errors", &tell_held_errors, py::arg("before"));
    planner.finish();
    m.attr("__all__") = py::make_tuple("FrameUpdatePlanner");
}
