// The engine's background threads: EngineThread marks a thread as the engine's own, and
// ManagedThread, the class every service uses, is a daemon named after the product and its
// role whose target runs inside the reloader guard.
#include "common/module_macros.h"
#include "common/toolkit.h"
#include "common/py.h"
#include "vexil/utils/misc.h"
#include "vexil/constants.h"
#include "vexil/support/support.h"

#include <pthread.h>

#include <algorithm>
#include <climits>
#include <csignal>

namespace py = pybind11;

namespace {

py::str thread_name(py::object role) {
    py::object product = vexil::constants::get("PRODUCT_NAME");
    return py::str("{}-{}").format(product, py::str(role));
}

bool has_debugger_id(py::handle thread) { return !vexil::pydevd::thread_id(thread).is_none(); }

void wait_for_debugger_attribute(py::object thread) {
    py::object condition = py::cpp_function([thread]() { return has_debugger_id(thread); });
    vexil::support::wait_until(10, 0.01, condition);
}

// ManagedThread and its base EngineThread: made by the first run of the body, immortal (a body
// that runs again binds the same classes).
py::handle g_managed_thread, g_engine_thread;

// The guard factory the package body installs (immortal).
py::handle g_make_target_guard;

// The threads the engine keeps out of the program's sight (immortal, made on first use): other
// threads of the engine than its EngineThreads (watchdog's, the run session's), weakly held so
// that an ended one goes; the sources that name threads which start later (an observer's
// emitters and their buffers), asked at each look; and the interpreter's own enumerate,
// _current_frames and _thread._count, which the engine's walks over every thread keep calling once the program's
// copies filter.
struct Hidden {
    py::handle threads, sources, enumerate, current_frames, native_count, dump_traceback, enable, register_;
    // A dump made outside a call was asked for (enable, register, dump_traceback_later): from
    // then on the engine keeps the states those dumps leave out up to date.
    bool dumps_armed = false;
};
Hidden g_hidden;

py::handle hidden_threads() {
    if (!g_hidden.threads) {
        g_hidden.threads = tk::keep(tk::module("weakref").attr("WeakSet")());
        g_hidden.sources = tk::keep(py::list());
    }
    return g_hidden.threads;
}

void forget_dangling(py::handle thread) { vexil::threads::leave_out_of_leak_checks(thread); }

py::object interpreter_enumerate() {
    return g_hidden.enumerate ? py::reinterpret_borrow<py::object>(g_hidden.enumerate)
                              : py::object(tk::module("threading").attr("enumerate"));
}

// The threads of `threads` that the engine keeps out of sight, each also taken out of
// `_dangling` (a source's thread may have started since the last look; the leak checks read
// _thread._count, which looks here, before they copy `_dangling`).
py::set hidden_of(py::handle threads) {
    py::set named;
    if (g_hidden.sources)
        for (py::handle source : py::reinterpret_borrow<py::list>(g_hidden.sources))
            for (py::handle thread : source()) named.add(thread);
    py::handle registered = hidden_threads();
    py::set hidden;
    for (py::handle thread : threads)
        if (vexil::threads::is_engine_thread(thread) || named.contains(thread) || registered.contains(thread))
            hidden.add(thread);
    for (py::handle thread : hidden) forget_dangling(thread);
    return hidden;
}

// threading.enumerate as the program sees it: the interpreter's list without the engine's.
py::list program_threads() {
    py::list all = interpreter_enumerate()();
    py::set hidden = hidden_of(all);
    py::list shown;
    for (py::handle thread : all)
        if (!hidden.contains(thread)) shown.append(thread);
    return shown;
}

py::int_ program_thread_count() { return py::int_(py::len(program_threads())); }

// _thread._count as the program sees it (the standard test helpers' leak checks compare it):
// the interpreter's count of running threads less the engine's that threading holds. A thread
// counts there from its start to the end of its bootstrap, a little longer than threading holds
// it; the difference lasts only that moment.
py::int_ program_native_count() {
    long count = py::reinterpret_borrow<py::object>(g_hidden.native_count)().cast<long>();
    long hidden = static_cast<long>(py::len(hidden_of(interpreter_enumerate()())));
    return py::int_(std::max(0L, count - hidden));
}

// sys._current_frames as the program sees it: no entry for a thread of the engine.
py::dict program_current_frames() {
    py::dict frames = vexil::threads::all_current_frames();
    for (py::handle thread : hidden_of(interpreter_enumerate()())) {
        py::object ident = thread.attr("ident");
        if (!ident.is_none() && frames.contains(ident)) PyDict_DelItem(frames.ptr(), ident.ptr());
    }
    return frames;
}

// The descriptor faulthandler writes a dump to, found as faulthandler finds it: sys.stderr when
// `file` is None, a descriptor as it is, else the stream's fileno() (the stream flushed, a failed
// flush ignored); faulthandler's errors otherwise. `kept` is the stream (None for a
// descriptor), which a dump made later keeps alive.
int dump_descriptor(py::object file, py::object& kept) {
    kept = py::none();
    if (file.is_none()) {
        file = py::getattr(tk::module("sys"), "stderr", py::none());
        if (file.is_none()) tk::raise_py(PyExc_RuntimeError, "sys.stderr is None");
    } else if (PyLong_Check(file.ptr())) {
        int fd = _PyLong_AsInt(file.ptr());
        if (fd == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (fd < 0) tk::raise_py(PyExc_ValueError, "file is not a valid file descripter");  // faulthandler's text
        return fd;
    }
    py::object number = file.attr("fileno")();
    long fd = PyLong_Check(number.ptr()) ? PyLong_AsLong(number.ptr()) : -1;
    if (fd == -1 && PyErr_Occurred()) PyErr_Clear();
    if (fd < 0 || fd >= INT_MAX) tk::raise_py(PyExc_RuntimeError, "file.fileno() is not a valid file descriptor");
    try {
        file.attr("flush")();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    kept = file;
    return static_cast<int>(fd);
}

// The states the dumps made outside a call leave out, as the engine's threads are now.
void refresh_left_out() { vexil::threads::set_left_out(vexil::threads::engine_thread_idents().ptr()); }

void arm_dumps() {
    g_hidden.dumps_armed = true;
    refresh_left_out();
}

// faulthandler.dump_traceback as the program sees it: with all_threads, the dump leaves out the
// engine's threads (their states are out of the interpreter's list while it walks it). The
// descriptor is found first, so that nothing of Python runs while the list is short.
py::object program_dump_traceback(py::object file, py::object all_threads) {
    py::object dump = py::reinterpret_borrow<py::object>(g_hidden.dump_traceback);
    if (!tk::truthy(all_threads)) return dump(file, all_threads);
    py::object kept;
    int fd = dump_descriptor(file, kept);
    py::tuple args = py::make_tuple(fd, all_threads);
    PyObject* result = vexil::threads::call_without_threads(vexil::threads::engine_thread_idents().ptr(), dump.ptr(), args.ptr(), nullptr);
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

// faulthandler.enable and faulthandler.register as the program sees them: faulthandler's own,
// then the engine's handler in front of faulthandler's on each signal they cover, so that the
// dump leaves out the engine's threads.
constexpr int kFatalSignals[] = {SIGSEGV, SIGFPE, SIGABRT, SIGBUS, SIGILL};

py::object program_enable(py::args args, py::kwargs kwargs) {
    py::object result = py::reinterpret_borrow<py::object>(g_hidden.enable)(*args, **kwargs);
    arm_dumps();
    for (int signum : kFatalSignals) vexil::threads::leave_out_on_signal(signum);
    return result;
}

py::object program_register(py::args args, py::kwargs kwargs) {
    py::object result = py::reinterpret_borrow<py::object>(g_hidden.register_)(*args, **kwargs);
    py::object signum = py::len(args) ? py::object(args[0]) : py::object(kwargs["signum"]);
    arm_dumps();
    vexil::threads::leave_out_on_signal(py::int_(signum).cast<int>());
    return result;
}

// faulthandler.dump_traceback_later as the program sees it: faulthandler's checks and texts,
// the dump made by the engine (faulthandler_dumps.h). The stream stays alive while the dump is
// due (on this module); a dump still due at the program's exit is cancelled, as faulthandler
// cancels its own.
bool g_cancel_at_exit = false;

void keep_dump_file(py::object file) { tk::module("tessaly.vexil.utils.threads").attr("_dump_later_file") = file; }

void program_cancel_dump_later() {
    vexil::threads::cancel_dump_later();
    if (g_cancel_at_exit) keep_dump_file(py::none());
}

void program_dump_later(py::object timeout, int repeat, py::object file, int exit) {
    _PyTime_t seconds = 0;
    if (_PyTime_FromSecondsObject(&seconds, timeout.ptr(), _PyTime_ROUND_TIMEOUT) < 0) throw py::error_already_set();
    _PyTime_t timeout_us = _PyTime_AsMicroseconds(seconds, _PyTime_ROUND_TIMEOUT);
    if (timeout_us <= 0) tk::raise_py(PyExc_ValueError, "timeout must be greater than 0");
    if (timeout_us > PY_TIMEOUT_MAX || timeout_us / 1000000 > LONG_MAX)
        tk::raise_py(PyExc_OverflowError, "timeout value is too large");
    py::object kept;
    int fd = dump_descriptor(file, kept);
    if (!g_cancel_at_exit) {
        g_cancel_at_exit = true;
        tk::module("atexit").attr("register")(py::cpp_function(&program_cancel_dump_later, py::name("cancel_dump_traceback_later")));
    }
    program_cancel_dump_later();
    arm_dumps();
    if (!vexil::threads::dump_later(fd, timeout_us, repeat != 0, exit != 0)) throw py::error_already_set();
    keep_dump_file(kept);
}

py::object target_guard() {
    if (!g_make_target_guard) tk::raise_py(PyExc_RuntimeError, "engine threads have no guard: the package body did not run");
    return py::reinterpret_borrow<py::object>(g_make_target_guard)();
}

}  // namespace

std::size_t vexil::threads::program_thread_total() { return py::len(program_threads()); }

py::object vexil::threads::managed_thread() {
    return tk::module_state(g_managed_thread, "tessaly.vexil.utils.threads");
}

py::object vexil::threads::wait_for_debugger_id_by_ident(py::object thread) {
    wait_for_debugger_attribute(thread);
    py::object ident = thread.attr("ident");
    py::object id = vexil::pydevd::thread_id(thread);
    return id.is_none() ? ident : id;
}

bool vexil::threads::wait_for_debugger_id(py::object thread) {
    wait_for_debugger_attribute(thread);
    return has_debugger_id(thread);
}

bool vexil::threads::is_managed_thread(py::handle thread) { return tk::is_instance(thread, managed_thread()); }

bool vexil::threads::is_engine_thread(py::handle thread) {
    return tk::is_instance(thread, tk::module_state(g_engine_thread, "tessaly.vexil.utils.threads"));
}

// threading keeps every thread it made in `_dangling` until the thread object goes (its fork
// handling, which also finds every thread in threading's registry, and the standard test
// helpers' leak checks read it); the engine's are not the program's to count.
void vexil::threads::leave_out_of_leak_checks(py::handle thread) {
    tk::module("threading").attr("_dangling").attr("discard")(thread);
}

void vexil::threads::hide(py::object thread) {
    if (PyCallable_Check(thread.ptr()) && !tk::is_instance(thread, tk::module("threading").attr("Thread"))) {
        hidden_threads();
        py::reinterpret_borrow<py::list>(g_hidden.sources).append(thread);
        return;
    }
    hidden_threads().attr("add")(thread);
    leave_out_of_leak_checks(thread);
}

namespace {

PyObject* enumerate_entry(PyObject*, PyObject*) { return tk::c_entry([] { return program_threads().release().ptr(); }); }
PyObject* active_count_entry(PyObject*, PyObject*) {
    return tk::c_entry([] { return program_thread_count().release().ptr(); });
}
PyObject* native_count_entry(PyObject*, PyObject*) {
    return tk::c_entry([] { return program_native_count().release().ptr(); });
}
PyObject* current_frames_entry(PyObject*, PyObject*) {
    return tk::c_entry([] { return program_current_frames().release().ptr(); });
}
PyObject* dump_traceback_entry(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"file", "all_threads", nullptr};
    PyObject* file = Py_None;
    PyObject* all_threads = Py_True;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OO:dump_traceback", const_cast<char**>(keywords), &file,
                                     &all_threads))
        return nullptr;
    return tk::c_entry([&] {
        return program_dump_traceback(py::reinterpret_borrow<py::object>(file),
                                      py::reinterpret_borrow<py::object>(all_threads))
            .release()
            .ptr();
    });
}

PyObject* enable_entry(PyObject*, PyObject* args, PyObject* kwargs) {
    return tk::c_entry([&] {
        py::dict kw = kwargs ? py::reinterpret_borrow<py::dict>(kwargs) : py::dict();
        return program_enable(py::reinterpret_borrow<py::args>(args), py::kwargs(kw)).release().ptr();
    });
}
PyObject* register_entry(PyObject*, PyObject* args, PyObject* kwargs) {
    return tk::c_entry([&] {
        py::dict kw = kwargs ? py::reinterpret_borrow<py::dict>(kwargs) : py::dict();
        return program_register(py::reinterpret_borrow<py::args>(args), py::kwargs(kw)).release().ptr();
    });
}
PyObject* dump_later_entry(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"timeout", "repeat", "file", "exit", nullptr};
    PyObject* timeout = nullptr;
    int repeat = 0, exit = 0;
    PyObject* file = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|iOi:dump_traceback_later", const_cast<char**>(keywords), &timeout,
                                     &repeat, &file, &exit))
        return nullptr;
    return tk::c_entry([&] {
        program_dump_later(py::reinterpret_borrow<py::object>(timeout), repeat, py::reinterpret_borrow<py::object>(file), exit);
        return py::none().release().ptr();
    });
}
PyObject* cancel_dump_later_entry(PyObject*, PyObject*) {
    return tk::c_entry([] {
        program_cancel_dump_later();
        return py::none().release().ptr();
    });
}

// The program's copies read as functions of the modules they replace an entry of: a built-in
// bound to that module, so that __module__, __qualname__, the repr and inspect.signature give
// what a module's own function gives (the standard test helpers' __all__ check, pydoc and
// signature readers look there). The texts keep the originals' signatures: none for
// _thread._count, which has none.
struct Replacement {
    const char* module;
    PyMethodDef def;
};
Replacement g_replacements[] = {
    {"threading", {"enumerate", &enumerate_entry, METH_NOARGS,
                   "enumerate($module, /)\n--\n\nReturn a list of all Thread objects currently alive."}},
    {"threading", {"active_count", &active_count_entry, METH_NOARGS,
                   "active_count($module, /)\n--\n\nReturn the number of Thread objects currently alive."}},
    {"_thread", {"_count", &native_count_entry, METH_NOARGS,
                 "_count() -> integer\n\nReturn the number of currently running Python threads, excluding the main thread."}},
    {"sys", {"_current_frames", &current_frames_entry, METH_NOARGS,
             "_current_frames($module, /)\n--\n\nReturn a dict mapping each thread's identifier to its current frame."}},
    {"faulthandler", {"dump_traceback", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&dump_traceback_entry)),
                      METH_VARARGS | METH_KEYWORDS,
                      "dump_traceback(file=sys.stderr, all_threads=True): dump the traceback of the current thread, "
                      "or of all threads if all_threads is True, into file"}},
    {"faulthandler", {"enable", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&enable_entry)),
                      METH_VARARGS | METH_KEYWORDS, "enable(file=sys.stderr, all_threads=True): enable the fault handler"}},
    {"faulthandler", {"register", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&register_entry)),
                      METH_VARARGS | METH_KEYWORDS,
                      "register(signum, file=sys.stderr, all_threads=True, chain=False): register a handler for the "
                      "signal 'signum': dump the traceback of the current thread, or of all threads if all_threads is "
                      "True, into file"}},
    {"faulthandler", {"dump_traceback_later", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&dump_later_entry)),
                      METH_VARARGS | METH_KEYWORDS,
                      "dump_traceback_later(timeout, repeat=False, file=sys.stderrn, exit=False):\ndump the traceback of "
                      "all threads in timeout seconds,\nor each timeout seconds if repeat is True. If exit is True, call "
                      "_exit(1) which is not safe."}},
    {"faulthandler", {"cancel_dump_traceback_later", &cancel_dump_later_entry, METH_NOARGS,
                      "cancel_dump_traceback_later():\ncancel the previous call to dump_traceback_later()."}},
};

void replace_entry(Replacement& entry) {
    py::module_ module = tk::module(entry.module);
    py::str name(entry.module);
    py::object function = py::reinterpret_steal<py::object>(PyCFunction_NewEx(&entry.def, module.ptr(), name.ptr()));
    if (!function) throw py::error_already_set();
    module.attr(entry.def.ml_name) = function;
}

}  // namespace

py::set vexil::threads::engine_thread_idents() {
    py::set idents;
    for (py::handle thread : hidden_of(interpreter_enumerate()())) {
        py::object ident = thread.attr("ident");
        if (!ident.is_none()) idents.add(ident);
    }
    return idents;
}

void vexil::threads::hide_engine_threads() {
    if (g_hidden.enumerate) return;
    vexil::threads::forget_engine_imports_in_forked_children();
    py::module_ threading = tk::module("threading"), sys = tk::module("sys");
    g_hidden.enumerate = tk::keep(threading.attr("enumerate"));
    g_hidden.current_frames = tk::keep(sys.attr("_current_frames"));
    g_hidden.native_count = tk::keep(tk::module("_thread").attr("_count"));
    py::module_ faulthandler = tk::module("faulthandler");
    g_hidden.dump_traceback = tk::keep(faulthandler.attr("dump_traceback"));
    g_hidden.enable = tk::keep(faulthandler.attr("enable"));
    g_hidden.register_ = tk::keep(faulthandler.attr("register"));
    hidden_threads();
    // activeCount (the old name) calls active_count through the module's globals, so it follows.
    for (Replacement& entry : g_replacements) replace_entry(entry);
    // Enabled before the engine started (-X faulthandler, PYTHONFAULTHANDLER).
    if (tk::truthy(faulthandler.attr("is_enabled")())) {
        arm_dumps();
        for (int signum : kFatalSignals) vexil::threads::leave_out_on_signal(signum);
    }
}

void vexil::threads::note_engine_threads() {
    if (g_hidden.dumps_armed) refresh_left_out();
}

py::list vexil::threads::all_threads() { return interpreter_enumerate()(); }

py::dict vexil::threads::all_current_frames() {
    if (g_hidden.current_frames) return py::reinterpret_borrow<py::object>(g_hidden.current_frames)();
    return tk::module("sys").attr("_current_frames")();
}

namespace {

// The scopes open now and the program's interval they replaced (microseconds; 0: none
// replaced, it was short already). Touched with the interpreter lock held only, and in a
// forked child before anything else runs there: the child has none of the threads whose scopes
// were open at the fork, so it gets the program's interval back and counts anew (a scope of the
// forking thread itself, opened in an older generation, then closes without counting).
struct Prompt {
    int open = 0;
    unsigned long saved = 0;
    unsigned generation = 0;
    bool fork_handler = false;
};
Prompt g_prompt;

constexpr unsigned long kPromptMicroseconds = static_cast<unsigned long>(vexil::threads::kPromptSwitchSeconds * 1e6);

void give_interval_back() {
    if (g_prompt.saved && _PyEval_GetSwitchInterval() == kPromptMicroseconds) _PyEval_SetSwitchInterval(g_prompt.saved);
    g_prompt.saved = 0;
}

void prompt_after_fork_in_child() {
    if (g_prompt.open > 0) give_interval_back();
    g_prompt.open = 0;
    ++g_prompt.generation;
}

}  // namespace

vexil::threads::PromptHandOver::PromptHandOver() {
    if (!g_prompt.fork_handler) {
        g_prompt.fork_handler = true;
        pthread_atfork(nullptr, nullptr, &prompt_after_fork_in_child);
    }
    generation_ = g_prompt.generation;
    if (g_prompt.open++ > 0) return;
    unsigned long now = _PyEval_GetSwitchInterval();
    g_prompt.saved = now > kPromptMicroseconds ? now : 0;
    if (g_prompt.saved) _PyEval_SetSwitchInterval(kPromptMicroseconds);
}

bool vexil::threads::PromptHandOver::any_open() { return g_prompt.open > 0; }

vexil::threads::PromptHandOver::~PromptHandOver() {
    if (generation_ != g_prompt.generation) return;
    if (--g_prompt.open > 0) return;
    // An interval other than ours is one the program set while the scope was open: it stays.
    give_interval_back();
}

void vexil::threads::set_target_guard(py::object make_guard) { g_make_target_guard = tk::keep(std::move(make_guard)); }

TESSALY_MODULE(utils_threads) {
    py::object thread_base = tk::module("threading").attr("Thread");

    // The debugger leaves the engine's threads alone: it reads `pydev_do_not_trace` from the
    // thread when its tracing starts there (every thread it learns of gets its trace function,
    // whatever notify_thread_created says) and switches it off again, skips the thread when it
    // traces the threads already running, and never suspends it with the others. Without it, an
    // engine thread that runs code compiled under a user file's name (a reload's statements, the
    // closure builder) stops at the user's breakpoints, and the reload waits on it for ever.
    if (!g_engine_thread)
        g_engine_thread = tk::keep(tk::ClassBuilder(m, "EngineThread", py::make_tuple(thread_base))
                                       .attr("pydev_do_not_trace", py::bool_(true))
                                       .finish());
    py::object engine_thread = py::reinterpret_borrow<py::object>(g_engine_thread);
    m.attr("EngineThread") = engine_thread;

    tk::ClassBuilder managed(m, "ManagedThread", py::make_tuple(engine_thread));
    managed.def("__init__", [thread_base](py::object self, py::args args, py::kwargs kwargs) {
        if (!kwargs.contains("target")) throw py::key_error("target");
        py::object target = kwargs["target"];
        py::object role = kwargs.contains("name") ? py::object(kwargs["name"]) : py::object(py::none());
        py::object target_args = kwargs.contains("args") ? py::object(kwargs["args"]) : py::object(py::tuple());
        // The runner keeps the target's result to itself and lets the guard deal with failures.
        py::cpp_function runner([target](py::args a, py::kwargs k) {
            vexil::threads::note_engine_threads();  // this thread among them, for a dump made from C
            py::object guard = target_guard();
            tk::within(guard, [&]() -> py::object {
                PyObject* result = tk::call_parking(target.ptr(), a.ptr(), k.ptr());
                if (!result) throw py::error_already_set();
                Py_DECREF(result);
                return py::none();
            });
        });
        thread_base.attr("__init__")(self, *args, py::arg("target") = runner,
                                     py::arg("name") = thread_name(role), py::arg("daemon") = true,
                                     py::arg("args") = target_args);
        // One that ends between two looks would stay there until collected.
        vexil::threads::leave_out_of_leak_checks(self);
    });
    if (!g_managed_thread) g_managed_thread = tk::keep(managed.finish());
    m.attr("ManagedThread") = g_managed_thread;

    m.def("thread_name", &thread_name, py::arg("role"));
    m.def("is_managed_thread", [m](py::object thread) {
        return py::isinstance(thread, m.attr("ManagedThread"));
    }, py::arg("thread"));
    m.def("wait_for_debugger_id_by_ident", &vexil::threads::wait_for_debugger_id_by_ident, py::arg("thread"));
    m.def("wait_for_debugger_id", &vexil::threads::wait_for_debugger_id, py::arg("thread"));
}
