// FrameManager: the one registry of records of running frames of instrumented code, for every
// thread; the newest reloadable frame of each thread; the user error that holds a thread; the
// debugger bridge's line and return events of registered frames.
//
// Lifetimes. `frames` holds each registered Python frame (frames cannot be weakly referenced).
// A record leaves it when its frame has ended: at once when the frame guard says the call is
// over (forget_frame), and otherwise when the registry has doubled since it was last swept,
// which keeps it at most twice the number of live frames and costs each registration a
// constant share of one sweep. "Finished" (the frame returned through its reload handler) is the
// record's own state, so no table keyed by the identity of a dead frame is needed.
// `thread_errors` is keyed by the thread object, not by its ident, which a later thread may
// get; an entry goes when it is cleared, entries of ended threads when another error is set.
#include "common/calls.h"
#include "common/py.h"
#include "common/toolkit.h"
#include "common/untraced.h"
#include "vexil/frames/frame_manager_parts.h"
#include "vexil/support/support.h"
#include "vexil/utils/misc.h"

#include <frameobject.h>

namespace py = pybind11;

namespace frames {
namespace {

constexpr Py_ssize_t kSweepSlack = 32;  // a sweep is due once the registry has grown past twice this

py::dict frames_of(py::handle self) { return self.attr(tk::name("frames")); }
py::dict errors_of(py::handle self) { return self.attr(tk::name("thread_errors")); }

// The registry's record of a frame that has not ended; an ended frame's record is dropped here.
py::object known_record(py::handle self, py::handle frame) {
    py::dict frames = frames_of(self);
    PyObject* found = PyDict_GetItemWithError(frames.ptr(), frame.ptr());
    if (!found) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::none();
    }
    if (frame_has_ended(frame)) {
        if (PyDict_DelItem(frames.ptr(), frame.ptr()) != 0) throw py::error_already_set();
        return py::none();
    }
    return py::reinterpret_borrow<py::object>(found);
}

// Drops the records of ended frames when the registry has doubled since the last sweep.
void sweep_if_due(py::handle self) {
    py::dict frames = frames_of(self);
    Py_ssize_t size = PyDict_GET_SIZE(frames.ptr());
    Py_ssize_t live = py::cast<Py_ssize_t>(self.attr("_live_after_sweep"));
    if (size < 2 * (live + kSweepSlack)) return;
    py::list ended;
    for (auto item : frames)
        if (frame_has_ended(item.first)) ended.append(item.first);
    for (py::handle frame : ended)
        if (PyDict_DelItem(frames.ptr(), frame.ptr()) != 0) throw py::error_already_set();
    self.attr("_live_after_sweep") = py::int_(PyDict_GET_SIZE(frames.ptr()));
}

// The symbols found for codes: code -> (the file's source model, the symbol). A hit counts only
// while the registry still answers that model for the file (a reload makes a new model); the
// entries of models no longer current are dropped whenever the table has doubled.
void prune_symbols(py::handle self, py::dict symbols) {
    py::list stale;
    for (auto item : symbols) {
        py::object model = py::reinterpret_borrow<py::tuple>(item.second)[0];
        bool current = false;
        tk::absorbing([&] { current = module_symbol_of(item.first).is(model); }, [](py::error_already_set&) {});
        if (!current) stale.append(item.first);
    }
    for (py::handle code : stale) PyDict_DelItem(symbols.ptr(), code.ptr());
    self.attr("_symbols_after_prune") = py::int_(PyDict_GET_SIZE(symbols.ptr()));
}

void require_ident(py::handle thread) {
    if (py::getattr(thread, "ident", py::none()).is_none()) tk::raise_py(PyExc_AssertionError, "thread has no ident");
}

py::object current_thread() { return tk::module("threading").attr("current_thread")(); }

// ---------------------------------------------------------------------------------------------

void manager_post_init(py::object self) {
    self.attr("_live_after_sweep") = py::int_(0);
    self.attr("_symbols") = py::dict();
    self.attr("_symbols_after_prune") = py::int_(0);
    py::object hooks = py::getattr(self.attr(tk::name("debugger")), "hooks", py::none());
    if (hooks.is_none() || !py::hasattr(hooks, "on_return")) return;  // the stub debugger has none
    hooks.attr("on_return").attr("append")(self.attr("mark_finished"));
    hooks.attr("on_line").attr("append")(self.attr("on_frame_line"));
}

py::object manager_frame_by_id(py::object self, py::object frame) { return known_record(self, frame); }

py::object manager_get_or_create(py::object self, py::object frame, py::object thread) {
    // Called from the program's own frames (the frame guard's entry): the Python code run here
    // (paths, the source model) is the engine's, and the debugger must not step into it.
    tk::EngineSteps steps;
    py::object walk = vexil::frame_utils::iter_frames(frame);
    py::object first = py::reinterpret_steal<py::object>(PyIter_Next(walk.ptr()));
    if (!first) {
        if (PyErr_Occurred()) throw py::error_already_set();
        throw py::stop_iteration();
    }
    if (!tk::truthy(thread)) thread = current_thread();
    py::object known = known_record(self, first);
    if (!known.is_none()) {
        known.attr("update")();
        return known;
    }
    py::object record = record_class().attr("create")(py::arg("py_obj") = first, py::arg("frame_manager") = self,
                                                      py::arg("debugger") = self.attr(tk::name("debugger")),
                                                      py::arg("thread") = thread);
    if (frame_has_ended(first)) return record;  // nothing to keep for a frame that no longer runs
    sweep_if_due(self);
    frames_of(self)[first] = record;
    return record;
}

void manager_forget_frame(py::object self, py::object frame) {
    py::dict frames = frames_of(self);
    if (PyDict_Contains(frames.ptr(), frame.ptr()) == 1 && PyDict_DelItem(frames.ptr(), frame.ptr()) != 0)
        throw py::error_already_set();
}

py::object manager_is_finished(py::object self, py::object frame) {
    py::object record = known_record(self, frame);
    return py::bool_(!record.is_none() && tk::truthy(record.attr(tk::name("finished"))));
}

// The return hook: a frame that returns from a line outside its body (its reload handler) has
// finished; an ordinary return from the body has not.
void manager_mark_finished(py::object self, py::object, py::object frame) {
    py::object record = known_record(self, frame);
    if (record.is_none() || tk::truthy(record.attr("is_in_body")())) return;
    if (tk::truthy(logger().attr("debug_on")()))
        logger().attr("debug")(py::str("Marking frame \"{}\" as finished").format(py::str(frame)));
    record.attr("finished") = py::bool_(true);
}

// The line hook: a registered frame may stop its thread.
void manager_on_frame_line(py::object self, py::object, py::object frame) {
    py::object record = known_record(self, frame);
    if (record.is_none()) return;
    record.attr("return_to_call_line")();
    record.attr("suspend_thread")();
}

py::dict manager_thread_frames(py::object self, py::object skip_finished) {
    tk::EngineSteps steps;
    bool skip = tk::truthy(skip_finished);
    py::dict current = vexil::threads::all_current_frames();
    py::dict threads;
    for (py::handle t : vexil::threads::all_threads()) threads[t.attr("ident")] = t;
    py::dict result;
    for (auto item : current) {
        PyObject* thread = PyDict_GetItemWithError(threads.ptr(), item.first.ptr());
        if (!thread) {
            if (PyErr_Occurred()) throw py::error_already_set();
            continue;
        }
        py::object owner = py::reinterpret_borrow<py::object>(thread);
        for (py::handle frame : vexil::frame_utils::iter_frames(py::reinterpret_borrow<py::object>(item.second))) {
            if (vexil::frame_utils::is_import_machinery_frame(frame)) continue;
            if (!is_reloadable_code(frame.attr(tk::name("f_code")))) continue;
            py::object record;
            try {
                record = manager_get_or_create(self, py::reinterpret_borrow<py::object>(frame), owner);
            } catch (py::error_already_set& e) {
                if (!e.matches(state().frame_error)) throw;
                continue;
            }
            if (!skip || !tk::truthy(record.attr(tk::name("finished")))) {
                result[owner] = record;
                break;
            }
        }
    }
    return result;
}

// Registers every reloadable frame of every thread's stack, each with the thread it runs on.
void manager_update(py::object self) {
    for (auto item : manager_thread_frames(self, py::bool_(true))) {
        py::object thread = py::reinterpret_borrow<py::object>(item.first);
        for (py::handle frame : vexil::frame_utils::iter_frames(item.second.attr(tk::name("py_obj"))))
            if (is_reloadable_code(frame.attr(tk::name("f_code"))))
                manager_get_or_create(self, py::reinterpret_borrow<py::object>(frame), thread);
    }
}

// The newest reloadable frame of a thread; 3 tries 0.1 s apart, then the KeyError of the last.
py::object manager_top_frame(py::object self, py::object thread, py::object skip_finished) {
    py::object find = py::cpp_function(
        [self, thread, skip_finished]() -> py::object { return manager_thread_frames(self, skip_finished)[thread]; },
        py::name("top_frame_of_thread"));
    return vexil::support::wait_until(3, 0.1, find, py::cpp_function([] {}), true);
}

py::object manager_callee_of(py::object self, py::object rf) {
    py::object top = manager_top_frame(self, rf.attr(tk::name("thread")), py::bool_(true));
    for (py::handle f : top.attr("back_frames")()) {
        py::object back = py::reinterpret_borrow<py::object>(f).attr("back_frame")();
        if (!back.is_none() && back.equal(rf)) return py::reinterpret_borrow<py::object>(f);
    }
    return py::none();
}

// The record of the frame that called the caller of current_frame (the C++ call makes no frame
// of its own: the innermost Python frame is that caller).
py::object manager_current_frame(py::object self) {
    PyFrameObject* caller = PyEval_GetFrame();
    if (!caller) throw py::stop_iteration();
    py::object back = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(PyFrame_GetBack(caller)));
    if (!back) throw py::stop_iteration();
    py::object walk = vexil::frame_utils::iter_frames(back);
    py::object frame = py::reinterpret_steal<py::object>(PyIter_Next(walk.ptr()));
    if (!frame) {
        if (PyErr_Occurred()) throw py::error_already_set();
        throw py::stop_iteration();
    }
    if (!is_reloadable_code(frame.attr(tk::name("f_code")))) tk::raise_py(PyExc_RuntimeError, "Frame is not reloadable");
    return manager_get_or_create(self, frame, py::none());
}

py::object manager_thread_error(py::object self, py::object thread) {
    require_ident(thread);
    PyObject* error = PyDict_GetItemWithError(errors_of(self).ptr(), thread.ptr());
    if (!error && PyErr_Occurred()) throw py::error_already_set();
    return error ? py::reinterpret_borrow<py::object>(error) : py::object(py::none());
}

void manager_set_thread_error(py::object self, py::object thread, py::object error) {
    require_ident(thread);
    py::dict errors = errors_of(self);
    py::list ended;
    for (auto item : errors)
        if (!item.first.is(thread) && !tk::truthy(item.first.attr("is_alive")())) ended.append(item.first);
    for (py::handle t : ended) PyDict_DelItem(errors.ptr(), t.ptr());
    if (error.is_none()) {
        if (PyDict_Contains(errors.ptr(), thread.ptr()) == 1) PyDict_DelItem(errors.ptr(), thread.ptr());
        return;
    }
    errors[thread] = error;
}

void manager_clear_thread_error(py::object self, py::object thread) {
    tk::EngineSteps steps;
    if (manager_thread_error(self, thread).is_none()) return;
    PyDict_DelItem(errors_of(self).ptr(), thread.ptr());
    py::object events = tk::optional_module("tessaly.vexil.ide.events");
    if (events.is_none()) return;
    py::object event = events.attr("ClearThreadErrorEvent")(py::arg("thread") = thread);
    self.attr(tk::name("core")).attr("ide").attr("send_event")(event);
}

}  // namespace

py::object cached_symbol(py::handle manager, py::handle module_symbol, py::handle code) {
    py::dict symbols = manager.attr("_symbols");
    PyObject* hit = PyDict_GetItemWithError(symbols.ptr(), code.ptr());
    if (!hit && PyErr_Occurred()) throw py::error_already_set();
    if (hit && PyTuple_GET_ITEM(hit, 0) == module_symbol.ptr())
        return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(hit, 1));
    py::object symbol = symbol_in(module_symbol, code);
    if (PyDict_GET_SIZE(symbols.ptr()) >= 2 * (py::cast<Py_ssize_t>(manager.attr("_symbols_after_prune")) + kSweepSlack))
        prune_symbols(manager, symbols);
    symbols[code] = py::make_tuple(module_symbol, symbol);
    return symbol;
}

void define_manager(tk::RecordBuilder& b) {
    b.post_init(&manager_post_init);
    b.def("current_frame", &manager_current_frame);
    b.def("thread_error", &manager_thread_error, py::arg("thread"));
    b.def("set_thread_error", &manager_set_thread_error, py::arg("thread"), py::arg("error"));
    b.def("clear_thread_error", &manager_clear_thread_error, py::arg("thread"));
    b.def("thread_frames", &manager_thread_frames, py::arg("skip_finished") = true);
    b.def("update", &manager_update);
    b.def("frame_by_id", &manager_frame_by_id, py::arg("frame"));
    b.def("callee_of", &manager_callee_of, py::arg("rf"));
    b.def("top_frame", &manager_top_frame, py::arg("thread"), py::arg("skip_finished") = true);
    b.def("get_or_create", &manager_get_or_create, py::arg("frame"), py::arg("thread") = py::none());
    b.def("forget_frame", &manager_forget_frame, py::arg("frame"));
    b.def("is_finished", &manager_is_finished, py::arg("frame"));
    b.def("mark_finished", &manager_mark_finished, py::arg("thread"), py::arg("frame"));
    b.def("on_frame_line", &manager_on_frame_line, py::arg("thread"), py::arg("frame"));
}

}  // namespace frames
