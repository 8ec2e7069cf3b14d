// The frame contexts: every instrumented function opens one as the first statement of its body,
// `with __qz__.__frame_context__(path, first_line, last_line, name):` (a coroutine function
// `async with __qz__.__frame_context_async__(...)`); a fifth argument, the frame's locals, is
// taken when given, else read from the calling frame once the frame matters (a call passed over
// does not build its locals' dictionary). The call decides at once whether the
// frame matters: a frame of an engine thread, of a function without breakpoints in its range, not
// stepped into by the debugger and not defined in a traced function, gets the one shared context
// that does nothing. A frame that matters is wrapped in a frame record, traced, logged, given its
// mementos; the IDE hears that its thread has no error and that its file is active, and the line
// profiler gets the frame. After a normal end of the body the context clears the thread's error,
// cleans up the mementos in order and, in fast-debug mode, switches tracing off when no
// reloadable caller remains. An exception leaving the body passes through untouched.
//
// The decision is made when the context is made, not when it is entered: the injected `with`
// enters it at once, so both happen at the same point of the user's frame.
#include "common/calls.h"
#include "common/py.h"
#include "common/toolkit.h"
#include "common/untraced.h"
#include "vexil/errors.h"
#include "vexil/frames/frame_guard_entry_line.h"
#include "vexil/frames/frame_guard_parts.h"
#include "vexil/frames/frames.h"
#include "vexil/report_sanitizer.h"
#include "vexil/source_analysis/source_analysis.h"

#include <cstdint>
#include <memory>

namespace py = pybind11;

namespace frame_guard {
namespace {

constexpr long kInfo = 20;

// Runs `step` inside the reloader guard: true when it ran through; false when its error was
// logged there and suppressed (the rest of its block is then skipped). An error the guard does
// not take (an interrupt) goes on.
template <class F>
bool reloader_step(F&& step) {
    try {
        step();
        return true;
    } catch (py::error_already_set& e) {
        py::object scope = vexil::errors::reloader_guard();
        py::object exit = scope.attr(tk::name("__exit__"));
        scope.attr(tk::name("__enter__"))();
        if (!tk::exit_scope_with_error(exit, e)) throw;
        return false;
    }
}

// Whether a scope made by `make` suppresses the error `e` (entered and left with it).
bool absorbed(py::object (*make)(), py::error_already_set& e) {
    py::object scope = make();
    py::object exit = scope.attr(tk::name("__exit__"));
    scope.attr(tk::name("__enter__"))();
    return tk::exit_scope_with_error(exit, e);
}
py::object make_reloader_guard() { return vexil::errors::reloader_guard(); }
py::object make_defensive_guard() { return vexil::errors::defensive_guard(); }

py::str quoted_name(py::handle record) {
    return py::str("\"{}\"").format(vexil::report_sanitizer::sanitize_dotted_name(record.attr("fullname")));
}

// ---------------------------------------------------------------------------------------------
// The contexts' objects

// The context of a frame that matters to no one: one object, shared by every such call.
struct Pass {
    PyObject_HEAD
};

// The context of a traced frame.
struct Context {
    PyObject_HEAD
    PyObject* guard;
    PyObject* record;      // the frame record, or null when the entry failed before it had one
    PyObject* frame;       // the user frame
    PyObject* locals;      // what locals() gave at entry
    PyObject* path;
};

// The entry point bound to a guard: `__frame_context__` or `__frame_context_async__`.
struct Entry {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject* guard;
    PyObject* fast_debug;  // Core.fast_debug as it was when the guard was made (None: off)
    bool async;
    bool stub_debugger;    // the developer's stub debugger: no breakpoints, no suspensions
};

struct Types {
    PyTypeObject* pass = nullptr;
    PyTypeObject* async_pass = nullptr;
    PyTypeObject* context = nullptr;
    PyTypeObject* async_context = nullptr;
    PyTypeObject* entry = nullptr;
    PyTypeObject* ignoring = nullptr;
    PyObject* pass_object = nullptr;
    PyObject* async_pass_object = nullptr;
};
Types& types();

PyObject* return_none(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) { Py_RETURN_NONE; }
PyObject* return_none_noargs(PyObject*, PyObject*) { Py_RETURN_NONE; }
PyObject* return_done(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) {
    return Py_NewRef(vexil::frames::done_awaitable());
}

// ---------------------------------------------------------------------------------------------
// The decision: whether a frame matters (no step of it is guarded: an error reaches the call).

bool fast_debug_enabled(PyObject* fast_debug) {
    if (!fast_debug || fast_debug == Py_None) return false;
    return tk::truthy(tk::get_attr_or(fast_debug, tk::name("enabled"), Py_False));
}

// Whether `path` is among the IDE's active files (an IDE link without the set has none).
bool active_in_ide(PyObject* guard, PyObject* path) {
    static const py::handle core_name = tk::intern("core"), ide_name = tk::intern("ide"),
                            files_name = tk::intern("active_files");
    PyObject* core = field(guard, core_name);
    if (!core) return false;
    py::object ide = tk::get_attr(core, ide_name);
    py::object files = tk::get_attr_or(ide, files_name, Py_None);
    if (files.is_none()) return false;
    int in = PySequence_Contains(files.ptr(), path);
    if (in < 0) throw py::error_already_set();
    return in == 1;
}

// The user frame's object is made only when it is needed (a debugger that holds a suspended
// frame, a frame that matters): asking for it makes it, an allocation the passing call spares.
bool matters(Entry* e, PyObject* path, PyObject* first, PyObject* last, PyObject* name) {
    if (in_engine_thread()) return false;
    static const py::handle debugger_name = tk::intern("debugger"), suspended_name = tk::intern("suspended_frames"),
                            names_name = tk::intern("trace_entry_names");
    PyObject* guard = e->guard;
    PyObject* debugger = e->stub_debugger ? nullptr : field(guard, debugger_name);
    bool stepping = false;
    if (debugger && debugger != Py_None) {
        PyObject* suspended = PyObject_GetAttr(debugger, suspended_name.ptr());
        if (!suspended) {
            PyErr_Clear();
        } else {
            py::object held = py::reinterpret_steal<py::object>(suspended);
            PyFrameObject* frame = PyDict_Check(suspended) && PyDict_GET_SIZE(suspended) > 0 ? PyEval_GetFrame() : nullptr;
            if (frame) {
                py::int_ ident(PyThread_get_thread_ident());
                PyObject* id = PyDict_GetItemWithError(suspended, ident.ptr());
                if (id && PyLong_Check(id)) {
                    auto wanted = static_cast<std::uintptr_t>(PyLong_AsUnsignedLongLong(id));
                    if (PyErr_Occurred()) PyErr_Clear();
                    PyFrameObject* back = PyFrame_GetBack(frame);
                    stepping = wanted == reinterpret_cast<std::uintptr_t>(frame) ||
                               (back && wanted == reinterpret_cast<std::uintptr_t>(back));
                    Py_XDECREF(back);
                }
            }
        }
    }
    // Both reads of this test change nothing: the file's membership, a set look-up, is asked
    // first, so that the common call (a file the IDE does not show) does not read the mode,
    // which the settings of the environment answer.
    if (e->fast_debug && e->fast_debug != Py_None && active_in_ide(guard, path) && !fast_debug_enabled(e->fast_debug))
        tk::call_method(e->fast_debug, tk::name("trace_caller"), py::int_(1));
    PyObject* names = field(guard, names_name);
    if (names && PyAnySet_Check(names) && PySet_GET_SIZE(names) > 0) {
        int in = PySet_Contains(names, name);
        if (in < 0) throw py::error_already_set();
        if (in) return true;
    }
    if (stepping) return true;
    return debugger && debugger != Py_None && debugger_has_breakpoint(debugger, path, first, last, name);
}

// ---------------------------------------------------------------------------------------------
// Entry and exit of a traced frame

void add_nested_names(py::handle guard, py::handle record) {
    py::object symbol = record.attr("symbol");
    py::object children = py::getattr(symbol, "children", py::none());
    if (children.is_none()) return;
    py::object function_cls = vexil::source_analysis::source_symbols("SourceFunction");
    py::object names = guard.attr("trace_entry_names");
    for (auto item : children.attr("items")()) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        if (!tk::is_instance(pair[1], function_cls)) continue;
        // A plain text: the key may be the source model's own text type, which hashes otherwise.
        PyObject* text = PyUnicode_Check(pair[0].ptr()) ? PyUnicode_FromObject(pair[0].ptr()) : PyObject_Str(pair[0].ptr());
        if (!text) throw py::error_already_set();
        names.attr("add")(py::reinterpret_steal<py::object>(text));
    }
}

// Entry steps up to the mementos: the frame record, its trace, the entry record, the nested
// functions' names. Returns the record.
py::object enter_first(Entry* e, py::handle path, py::handle name, py::handle frame, bool async) {
    py::object guard = py::reinterpret_borrow<py::object>(e->guard);
    py::object names = guard.attr("trace_entry_names");
    bool known = names.contains(name);
    if (!known) names.attr("clear")();
    py::object record = guard.attr("frame_manager").attr("get_or_create")(frame);
    if (fast_debug_enabled(e->fast_debug)) py::reinterpret_borrow<py::object>(e->fast_debug).attr("disable_trace")();
    else record.attr("set_trace")();
    py::object log = logger();
    if (tk::truthy(log.attr("debug_on")()))
        log.attr("debug")(py::str(async ? "Entering async {} frame context" : "Entering {} frame context").format(quoted_name(record)));
    add_nested_names(guard, record);
    return record;
}

// Entry steps after the mementos: the thread has no error, the file is active in the IDE, the
// line profiler has the frame.
void enter_last(py::handle guard, py::handle record, py::handle path, py::handle frame) {
    py::object thread = record.attr("thread");
    guard.attr("frame_manager").attr("clear_thread_error")(thread);
    py::object ide = guard.attr("core").attr("ide");
    py::object files = py::getattr(ide, "active_files", py::none());
    // The IDE link passes over a set it already has: only a file not yet among them makes one.
    if (!files.is_none() && !files.contains(path)) {
        py::object fresh = tk::builtin("set")(files);
        fresh.attr("add")(path);
        ide.attr("set_active_files")(fresh, py::arg("add_breakpoints") = false);
    }
    PyObject* profiler = line_profiler(guard.ptr());
    if (profiler) py::handle(profiler).attr("on_frame")(thread, frame);
}

py::object mementos_of(py::handle frame) {
    py::object locals = frame.attr("f_locals");
    py::object mementos = locals.attr("get")("__mementos__");
    return mementos.is_none() ? py::object(py::list()) : mementos;
}

void leave_first(py::handle guard, py::handle record, bool async) {
    guard.attr("frame_manager").attr("clear_thread_error")(record.attr("thread"));
    py::object log = logger();
    if (tk::truthy(log.attr("is_enabled_for")(kInfo)))
        log.attr("info")(py::str(async ? "Leaving async {} frame context" : "Leaving {} frame context").format(quoted_name(record)));
}

void leave_last(PyObject* fast_debug, py::handle record) {
    if (fast_debug_enabled(fast_debug) && !tk::truthy(record.attr("back_frame")()))
        py::handle(fast_debug).attr("disable_trace")();
}

// ---------------------------------------------------------------------------------------------
// Mementos

py::object memento_makers(py::handle guard) {
    py::object listener = py::getattr(guard.attr("core"), "listener", py::none());
    return listener.is_none() ? py::object(py::list()) : py::getattr(listener, "memento_makers", py::list());
}

// Collects the frame's mementos from the listener's makers and keeps them in its locals.
void add_mementos(py::object self, py::object local_values, py::object record) {
    py::object makers = memento_makers(self);
    if (!tk::truthy(makers)) return;
    bool module_frame = tk::truthy(record.attr("is_module_frame")());
    bool coroutine = module_frame ? false : tk::truthy(record.attr("is_coroutine")());
    py::object fullname = record.attr("fullname");
    py::list made;
    for (py::handle maker : makers) {
        py::object memento = tk::truthy(record.attr("is_module_frame")())
                                 ? maker.attr("make_module_memento")(fullname)
                                 : maker.attr("make_function_memento")(fullname, py::bool_(coroutine));
        if (tk::truthy(memento)) made.append(memento);
    }
    if (py::len(made)) local_values["__mementos__"] = made;
}

// The coroutine twin: each maker's memento is awaited, in order.
class MementoPlan : public vexil::frames::AwaitPlan {
public:
    MementoPlan(py::object locals, py::object makers, py::object fullname)
        : locals_(std::move(locals)), makers_(std::move(makers)), fullname_(std::move(fullname)) {}
    py::object next(py::object last) override {
        if (asked_ && tk::truthy(last)) made_.append(last);
        if (index_ < py::len(makers_)) {
            asked_ = true;
            py::object maker = makers_[py::int_(index_++)];
            return maker.attr("make_async_memento")(fullname_);
        }
        if (py::len(made_)) locals_["__mementos__"] = made_;
        return py::object();
    }
    bool failed(py::error_already_set& e) override { throw e; }

private:
    py::object locals_, makers_, fullname_;
    py::list made_;
    std::size_t index_ = 0;
    bool asked_ = false;
};

py::object add_mementos_async(py::object self, py::object local_values, py::object record) {
    py::object makers = memento_makers(self);
    if (!tk::truthy(makers)) return py::reinterpret_borrow<py::object>(vexil::frames::done_awaitable());
    return vexil::frames::await_steps(std::make_unique<MementoPlan>(local_values, py::list(makers), record.attr("fullname")));
}

// ---------------------------------------------------------------------------------------------
// The objects' methods

py::object make_context(Entry* e, PyObject* path, PyObject* name, PyObject* locals, PyFrameObject* frame) {
    Context* c = PyObject_New(Context, e->async ? types().async_context : types().context);
    if (!c) throw py::error_already_set();
    c->guard = Py_NewRef(e->guard);
    c->record = nullptr;
    c->frame = Py_XNewRef(reinterpret_cast<PyObject*>(frame));
    c->locals = Py_NewRef(locals);
    c->path = Py_NewRef(path);
    py::object context = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(c));
    py::handle frame_handle(c->frame ? c->frame : Py_None);
    // The debugger stepping into the user's function must not stop in what the engine runs here.
    tk::EngineSteps steps;
    FirstLineShown shown(c->frame);
    reloader_step([&] {
        py::object record = enter_first(e, path, name, frame_handle, e->async);
        c->record = record.release().ptr();
        if (e->async) return;  // the rest when the context is awaited
        py::object guard = py::reinterpret_borrow<py::object>(e->guard);
        try {
            add_mementos(guard, py::reinterpret_borrow<py::object>(locals), py::reinterpret_borrow<py::object>(c->record));
        } catch (py::error_already_set& error) {
            if (!absorbed(&make_defensive_guard, error)) throw;
        }
        enter_last(guard, py::handle(c->record), path, frame_handle);
    });
    return context;
}

PyObject* entry_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    return tk::c_entry([&]() -> PyObject* {
        Entry* e = reinterpret_cast<Entry*>(self);
        Py_ssize_t n = PyVectorcall_NARGS(nargsf);
        if (n < 4 || n > 5 || (kwnames && PyTuple_GET_SIZE(kwnames)))
            tk::raise_py(PyExc_TypeError,
                         "frame_context(path, first_line, last_line, name[, local_values]) takes 4 or 5 positional arguments");
        if (!matters(e, args[0], args[1], args[2], args[3]))
            return Py_NewRef(e->async ? types().async_pass_object : types().pass_object);
        // The injected call leaves out the frame's locals: they are taken here, from the calling
        // frame, as its locals() would give them, only for a frame that matters.
        PyObject* locals = n == 5 ? args[4] : PyEval_GetLocals();
        if (!locals) throw py::error_already_set();
        return make_context(e, args[0], args[3], locals, PyEval_GetFrame()).release().ptr();
    });
}

// The frame's call is over (however it ended): its record leaves the frame manager now, so that
// the frame and its locals are not kept past the call.
void forget_frame(Context* c) {
    if (!c->record || !c->frame) return;
    py::handle guard(c->guard), frame(c->frame);
    tk::EngineSteps steps;
    reloader_step([&] {
        py::object manager = guard.attr("frame_manager");
        py::object forget = py::getattr(manager, "forget_frame", py::none());
        if (!forget.is_none()) forget(frame);
    });
}

void context_done(Context* c);

void context_clear(Context* c) {
    Py_CLEAR(c->record);
    Py_CLEAR(c->frame);
    Py_CLEAR(c->locals);
    Py_CLEAR(c->path);
}

PyObject* context_exit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject*) {
    return tk::c_entry([&]() -> PyObject* {
        Context* c = reinterpret_cast<Context*>(self);
        bool normal = nargs == 0 || args[0] == Py_None;
        if (normal && c->record && c->frame) {
            py::handle guard(c->guard), record(c->record), frame(c->frame);
            tk::EngineSteps steps;
            reloader_step([&] {
                leave_first(guard, record, false);
                for (py::handle memento : mementos_of(frame)) memento.attr("clean_up")();
                leave_last(py::getattr(guard.attr("core"), "fast_debug", py::none()).ptr(), record);
            });
        }
        context_done(c);
        Py_RETURN_FALSE;
    });
}

// The coroutine context's entry, once awaited: the mementos (inside the defensive guard), then
// the last entry steps, all inside the reloader guard.
class EnterPlan : public vexil::frames::AwaitPlan {
public:
    explicit EnterPlan(Context* c)
        : context_(py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(c))),
          frame_(py::reinterpret_borrow<py::object>(c->frame ? c->frame : Py_None)) {}
    ~EnterPlan() override { paused(); }
    // The awaited mementos run while the user's frame waits in the entry's await.
    void resuming() noexcept override { shown_ = show_first_line(frame_.ptr()); }
    void paused() noexcept override {
        unshow_line(frame_.ptr(), shown_);
        shown_ = 0;
    }
    py::object next(py::object) override {
        Context* c = reinterpret_cast<Context*>(context_.ptr());
        if (!c->record) return py::object();
        tk::EngineSteps steps;
        if (step_++ == 0) {
            py::object awaited;
            reloader_step([&] {
                try {
                    awaited = add_mementos_async(py::reinterpret_borrow<py::object>(c->guard), py::reinterpret_borrow<py::object>(c->locals),
                                                 py::reinterpret_borrow<py::object>(c->record));
                } catch (py::error_already_set& error) {
                    if (!absorbed(&make_defensive_guard, error)) throw;
                    awaited = py::reinterpret_borrow<py::object>(vexil::frames::done_awaitable());
                }
            });
            if (awaited) return awaited;
            return py::object();
        }
        reloader_step([&] { enter_last(c->guard, c->record, c->path, c->frame ? c->frame : Py_None); });
        return py::object();
    }
    bool failed(py::error_already_set& e) override {
        if (absorbed(&make_defensive_guard, e)) return true;  // the mementos failed: entry goes on
        if (absorbed(&make_reloader_guard, e)) return false;
        throw e;
    }

private:
    py::object context_;
    py::object frame_;  // the user frame (None without one), kept for the line it is shown at
    int shown_ = 0;
    int step_ = 0;
};

// The coroutine context's exit after a normal end: each memento's clean-up awaited, in order.
class LeavePlan : public vexil::frames::AwaitPlan {
public:
    explicit LeavePlan(Context* c) : context_(py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(c))) {}
    py::object next(py::object) override {
        Context* c = reinterpret_cast<Context*>(context_.ptr());
        py::object awaited;
        tk::EngineSteps steps;
        bool ok = reloader_step([&] {
            if (!mementos_) {
                leave_first(c->guard, c->record, true);
                mementos_ = py::list(mementos_of(c->frame));
            }
            if (index_ < py::len(mementos_)) {
                awaited = mementos_[py::int_(index_++)].attr("clean_up")();
                return;
            }
            leave_last(py::getattr(py::handle(c->guard).attr("core"), "fast_debug", py::none()).ptr(), c->record);
        });
        if (!ok || !awaited) {
            context_done(c);
            return py::object();
        }
        return awaited;
    }
    bool failed(py::error_already_set& e) override {
        context_done(reinterpret_cast<Context*>(context_.ptr()));
        if (absorbed(&make_reloader_guard, e)) return false;
        throw e;
    }

private:
    py::object context_;
    py::object mementos_;
    std::size_t index_ = 0;
};

PyObject* async_enter(PyObject* self, PyObject*) {
    return tk::c_entry([&]() -> PyObject* {
        return vexil::frames::await_steps(std::make_unique<EnterPlan>(reinterpret_cast<Context*>(self))).release().ptr();
    });
}

PyObject* async_exit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject*) {
    return tk::c_entry([&]() -> PyObject* {
        Context* c = reinterpret_cast<Context*>(self);
        bool normal = nargs == 0 || args[0] == Py_None;
        if (!normal || !c->record || !c->frame) {
            context_done(c);
            return Py_NewRef(vexil::frames::done_awaitable());
        }
        return vexil::frames::await_steps(std::make_unique<LeavePlan>(c)).release().ptr();
    });
}

// The end of the call: the frame is forgotten, the context lets go of what it held.
void context_done(Context* c) {
    forget_frame(c);
    context_clear(c);
}

void context_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    Context* c = reinterpret_cast<Context*>(self);
    context_clear(c);
    Py_CLEAR(c->guard);
    PyObject_Free(self);
    Py_DECREF(type);
}

void entry_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    Entry* e = reinterpret_cast<Entry*>(self);
    Py_CLEAR(e->guard);
    Py_CLEAR(e->fast_debug);
    PyObject_Free(self);
    Py_DECREF(type);
}

PyObject* entry_self(PyObject* self, void*) { return Py_NewRef(reinterpret_cast<Entry*>(self)->guard); }
PyObject* entry_name(PyObject* self, void*) {
    return PyUnicode_FromString(reinterpret_cast<Entry*>(self)->async ? "async_frame_context" : "frame_context");
}

// ---------------------------------------------------------------------------------------------
// ignoring_thread: while open, the exceptions of the thread are never held.

struct Ignoring {
    PyObject_HEAD
    PyObject* guard;
    PyObject* ident;  // None: the thread has not started, nothing to do
};

PyObject* ignoring_enter(PyObject* self, PyObject*) {
    return tk::c_entry([&]() -> PyObject* {
        Ignoring* i = reinterpret_cast<Ignoring*>(self);
        if (i->ident != Py_None) py::handle(i->guard).attr("ignored_threads").attr("add")(py::handle(i->ident));
        Py_RETURN_NONE;
    });
}

// However the block ends, the thread is no longer ignored.
PyObject* ignoring_exit(PyObject* self, PyObject* const*, Py_ssize_t, PyObject*) {
    return tk::c_entry([&]() -> PyObject* {
        Ignoring* i = reinterpret_cast<Ignoring*>(self);
        if (i->ident != Py_None) py::handle(i->guard).attr("ignored_threads").attr("discard")(py::handle(i->ident));
        Py_RETURN_FALSE;
    });
}

void ignoring_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    Ignoring* i = reinterpret_cast<Ignoring*>(self);
    Py_CLEAR(i->guard);
    Py_CLEAR(i->ident);
    PyObject_Free(self);
    Py_DECREF(type);
}

py::object ignoring_thread(py::object self, py::object thread) {
    Ignoring* i = PyObject_New(Ignoring, types().ignoring);
    if (!i) throw py::error_already_set();
    i->guard = Py_NewRef(self.ptr());
    i->ident = py::getattr(thread, "ident", py::none()).release().ptr();
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(i));
}

// ---------------------------------------------------------------------------------------------
// The types

#define FASTCALL_KW(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(f)), METH_FASTCALL | METH_KEYWORDS

// The passing contexts' protocol functions need no instance: they sit in their types' dictionaries
// as plain built-in functions, which have no `__get__`. The interpreter's `with` then takes each
// as it is, where a method would be bound to the context anew, an allocation, at every call.
PyMethodDef g_pass_functions[] = {
    {"__enter__", FASTCALL_KW(&return_none), nullptr},
    {"__exit__", FASTCALL_KW(&return_none), nullptr},
    {nullptr, nullptr, 0, nullptr},
};
PyMethodDef g_async_pass_functions[] = {
    {"__aenter__", FASTCALL_KW(&return_done), nullptr},
    {"__aexit__", FASTCALL_KW(&return_done), nullptr},
    {nullptr, nullptr, 0, nullptr},
};
PyMethodDef g_context_methods[] = {
    {"__enter__", &return_none_noargs, METH_NOARGS, nullptr},
    {"__exit__", FASTCALL_KW(&context_exit), nullptr},
    {nullptr, nullptr, 0, nullptr},
};
PyMethodDef g_async_context_methods[] = {
    {"__aenter__", &async_enter, METH_NOARGS, nullptr},
    {"__aexit__", FASTCALL_KW(&async_exit), nullptr},
    {nullptr, nullptr, 0, nullptr},
};
PyMethodDef g_ignoring_methods[] = {
    {"__enter__", &ignoring_enter, METH_NOARGS, nullptr},
    {"__exit__", FASTCALL_KW(&ignoring_exit), nullptr},
    {nullptr, nullptr, 0, nullptr},
};
PyGetSetDef g_entry_getset[] = {
    {"__self__", &entry_self, nullptr, nullptr, nullptr},
    {"__name__", &entry_name, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot g_pass_slots[] = {{0, nullptr}};
PyType_Slot g_async_pass_slots[] = {{0, nullptr}};
PyType_Slot g_context_slots[] = {
    {Py_tp_methods, g_context_methods}, {Py_tp_dealloc, reinterpret_cast<void*>(&context_dealloc)}, {0, nullptr}};
PyType_Slot g_async_context_slots[] = {
    {Py_tp_methods, g_async_context_methods}, {Py_tp_dealloc, reinterpret_cast<void*>(&context_dealloc)}, {0, nullptr}};
PyType_Slot g_ignoring_slots[] = {
    {Py_tp_methods, g_ignoring_methods}, {Py_tp_dealloc, reinterpret_cast<void*>(&ignoring_dealloc)}, {0, nullptr}};
PyType_Slot g_entry_slots[] = {{Py_tp_call, reinterpret_cast<void*>(&PyVectorcall_Call)},
                               {Py_tp_dealloc, reinterpret_cast<void*>(&entry_dealloc)},
                               {Py_tp_getset, g_entry_getset},
                               {0, nullptr}};

PyType_Spec g_pass_spec = {"tessaly.vexil.frames.frame_guard.PassingFrameContext", sizeof(Pass), 0, Py_TPFLAGS_DEFAULT, g_pass_slots};
PyType_Spec g_async_pass_spec = {"tessaly.vexil.frames.frame_guard.PassingAsyncFrameContext", sizeof(Pass), 0,
                                 Py_TPFLAGS_DEFAULT, g_async_pass_slots};
PyType_Spec g_context_spec = {"tessaly.vexil.frames.frame_guard.FrameContext", sizeof(Context), 0, Py_TPFLAGS_DEFAULT,
                              g_context_slots};
PyType_Spec g_async_context_spec = {"tessaly.vexil.frames.frame_guard.AsyncFrameContext", sizeof(Context), 0,
                                    Py_TPFLAGS_DEFAULT, g_async_context_slots};
PyType_Spec g_ignoring_spec = {"tessaly.vexil.frames.frame_guard.IgnoringThread", sizeof(Ignoring), 0,
                               Py_TPFLAGS_DEFAULT, g_ignoring_slots};
PyType_Spec g_entry_spec = {"tessaly.vexil.frames.frame_guard.FrameContextEntry", sizeof(Entry), 0,
                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL, g_entry_slots};

PyTypeObject* make_passing_type(PyType_Spec* spec, PyMethodDef* functions) {
    PyTypeObject* type = vexil::frames::make_type(spec);
    for (PyMethodDef* def = functions; def->ml_name; ++def) {
        py::object function = py::reinterpret_steal<py::object>(PyCFunction_New(def, nullptr));
        if (!function) throw py::error_already_set();
        tk::set_attr(reinterpret_cast<PyObject*>(type), tk::name(def->ml_name), function);
    }
    return type;
}

// Made by their first use, for the process (immortal).
Types& types() {
    static Types t = [] {
        Types made;
        made.pass = make_passing_type(&g_pass_spec, g_pass_functions);
        made.async_pass = make_passing_type(&g_async_pass_spec, g_async_pass_functions);
        made.context = vexil::frames::make_type(&g_context_spec);
        made.async_context = vexil::frames::make_type(&g_async_context_spec);
        made.ignoring = vexil::frames::make_type(&g_ignoring_spec);
        g_entry_spec.basicsize = sizeof(Entry);
        made.entry = vexil::frames::make_type(&g_entry_spec);
        made.entry->tp_vectorcall_offset = offsetof(Entry, vectorcall);
        made.pass_object = PyObject_New(PyObject, made.pass);
        made.async_pass_object = PyObject_New(PyObject, made.async_pass);
        if (!made.pass_object || !made.async_pass_object) throw py::error_already_set();
        return made;
    }();
    return t;
}

}  // namespace

py::object make_frame_context(py::object guard, bool async) {
    Entry* e = PyObject_New(Entry, types().entry);
    if (!e) throw py::error_already_set();
    e->vectorcall = &entry_vectorcall;
    e->guard = Py_NewRef(guard.ptr());
    e->fast_debug = py::getattr(guard.attr("core"), "fast_debug", py::none()).release().ptr();
    e->async = async;
    e->stub_debugger = is_stub_debugger(guard.attr("debugger").ptr());
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(e));
}

void define_contexts(tk::RecordBuilder& guard_class) {
    guard_class.def("ignoring_thread", &ignoring_thread, py::arg("thread"))
        .def("add_mementos", &add_mementos, py::arg("local_values"), py::arg("frame"))
        .def("add_mementos_async", &add_mementos_async, py::arg("local_values"), py::arg("frame"))
        // The guard's own context entry points, the objects installed on the holder.
        .def_property("frame_context", [](py::object self) { return make_frame_context(self, false); })
        .def_property("async_frame_context", [](py::object self) { return make_frame_context(self, true); });
}

}  // namespace frame_guard
