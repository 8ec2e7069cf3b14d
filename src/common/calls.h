// Calls from C++ into Python that must behave as the same call made from Python code would:
// a daemon thread that the interpreter ends at shutdown while it blocks in such a call, and an
// exception that reaches a scope's __exit__ from C++. Header only: each library compiles its
// own copy, and the two share no C++ objects.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <type_traits>
#include <utility>

namespace tk {
namespace py = pybind11;

// ---------------------------------------------------------------------------------------------
// C-level entry points

// Runs f, which returns a new reference or null with a Python error set, for a function the
// interpreter calls directly (a PyMethodDef or vector call, no pybind11 dispatcher): a Python
// error thrown as error_already_set is restored and any other C++ exception becomes a
// RuntimeError, and the entry returns null. A thread's forced unwind is not caught here (see
// the daemon-thread note below).
template <class F>
inline PyObject* c_entry(F&& f) {
    try {
        return f();
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Blocking calls on daemon threads

// A daemon thread that wakes up while the interpreter shuts down is ended by the interpreter
// with a forced unwind (pthread_exit). Such a thread stops for good at the first frame of this
// library that the unwind reaches, before any C++ clean-up runs: src/common/thread_end.cpp, the
// one place that handles it (no code here catches abi::__forced_unwind). call_parking is an
// ordinary call; its name marks the calls from C++ that may block on a thread other than the
// main one (sleeps, waits, lock acquisitions, the target of a thread, user code: an import runs
// a module's body), where a thread can be ended that way. Use it for every such call.

// PyObject_Call with a new reference or null and a Python error set, as the C API does.
inline PyObject* call_parking(PyObject* callable, PyObject* args, PyObject* kwargs = nullptr) {
    return PyObject_Call(callable, args, kwargs);
}

// The same for a call with positional arguments given as handles; raises on a Python error.
template <class... Args>
py::object call_parking(py::handle callable, Args&&... args) {
    py::tuple packed = py::make_tuple(std::forward<Args>(args)...);
    PyObject* result = call_parking(callable.ptr(), packed.ptr());
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

// Runs body with a lock of the interpreter's threading module held (Lock or RLock): taken at
// once when it is free, else waited for (the lock's acquire releases the interpreter lock while
// it waits); released however the body ends.
template <class F>
void holding(py::handle lock, F&& body) {
    py::object acquire = lock.attr("acquire");
    if (!PyObject_IsTrue(acquire(false).ptr())) call_parking(acquire);
    try {
        body();
    } catch (...) {
        lock.attr("release")();
        throw;
    }
    lock.attr("release")();
}

// Sets up this library's copy of the unwinder; the package body calls it once, when the library
// loads (src/common/thread_end.cpp says why).
void prime_unwinder();

// The interned text of a name given as characters: a module's dotted name, an attribute's name.
// The names asked for are mostly literals, asked again and again on the engine's hot paths: a
// table keeps the text made for each address of characters, checked against the characters (a
// name built at run time that lands on an address seen before is told apart by its text). A
// slot keeps a copy of a short name's characters beside the text, so that the check reads the
// slot's own line, not the text object (which is seldom in the processor's cache when asked).
// An interned text is what the interpreter's lookups are fastest with (its hash is kept, and the
// type attribute cache knows it by identity). A new reference; a slot owns one too, and the GIL
// guards the table.
struct alignas(64) InternSlot {
    const char* key = nullptr;
    PyObject* text = nullptr;
    char copy[48] = {};  // the characters when shorter than the copy, else empty
};
constexpr int kInternSlotBits = 12;
extern InternSlot intern_slots[1 << kInternSlotBits];  // for the process (interned.cpp)

// A name not found in its slot: made (or checked against the text itself, when too long for the
// copy) and kept there. Out of line: the hot path stays small at every call.
PyObject* interned_text_slow(const char* text, InternSlot& slot);

inline PyObject* interned_text(const char* text) {
    auto bits = reinterpret_cast<std::uintptr_t>(text);
    // Fibonacci hashing: the addresses of the literals lie close together, and two names that
    // share a slot make each other anew at every call.
    InternSlot& slot = intern_slots[(bits * 0x9E3779B97F4A7C15ULL) >> (64 - kInternSlotBits)];
    if (slot.key == text && slot.copy[0] && std::strcmp(slot.copy, text) == 0) {
        Py_INCREF(slot.text);
        return slot.text;
    }
    return interned_text_slow(text, slot);
}

// An attribute's name as an interned text: obj.attr(tk::name("x")) looks the attribute up
// without making the text anew.
inline py::str name(const char* text) { return py::reinterpret_steal<py::str>(interned_text(text)); }

// ---------------------------------------------------------------------------------------------
// Exceptions that reach Python scopes from C++

// An error caught in C++ keeps its traceback beside the exception; the exception object's own
// __traceback__ only holds what an `except` clause in Python last gave it (often nothing). The
// interpreter reads sys.exc_info() and traceback.print_exc() from the object, so it gets the
// whole traceback first, as it would inside an `except` block.
inline void attach_traceback(py::error_already_set& e) {
    if (e.trace() && PyExceptionInstance_Check(e.value().ptr()))
        PyException_SetTraceback(e.value().ptr(), e.trace().ptr());
}

// While alive, sys.exc_info() reports the given exception, as inside an `except` block; the
// exception handled before comes back afterwards.
class HandledError {
public:
    explicit HandledError(py::handle value) : saved_(PyErr_GetHandledException()) {
        PyErr_SetHandledException(value.is_none() ? nullptr : value.ptr());
    }
    ~HandledError() {
        PyErr_SetHandledException(saved_);
        Py_XDECREF(saved_);
    }
    HandledError(const HandledError&) = delete;
    HandledError& operator=(const HandledError&) = delete;

private:
    PyObject* saved_;
};

// Runs `body`; an ordinary exception (an Exception: not SystemExit, KeyboardInterrupt or a
// thread's end) goes to `on_error(e)`, with its traceback and as the exception being handled,
// and no further. For the steps that report an error and must not pass it on.
template <class F, class G>
inline void absorbing(F&& body, G&& on_error) {
    try {
        body();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        attach_traceback(e);
        HandledError handled(e.value());
        on_error(e);
    }
}

// Calls a scope's __exit__ for the error `e` as a `with` statement would: the exception carries
// its traceback and is the one being handled. Returns whether the scope suppressed it.
inline bool exit_scope_with_error(py::handle exit, py::error_already_set& e) {
    attach_traceback(e);
    py::object trace = e.trace() ? py::reinterpret_borrow<py::object>(e.trace()) : py::object(py::none());
    HandledError handled(e.value());
    return py::bool_(exit(e.type(), e.value(), trace));
}

// Enters `scope`, runs `body`, leaves the scope, as a `with` statement does. An error of the body
// goes to __exit__; when the scope suppresses it the call returns `suppressed`, otherwise the
// error propagates.
inline py::object within(py::handle scope, const std::function<py::object()>& body,
                         py::object suppressed = py::none()) {
    py::object exit = scope.attr(name("__exit__"));
    scope.attr(name("__enter__"))();
    py::object result;
    try {
        result = body();
    } catch (py::error_already_set& e) {
        if (!exit_scope_with_error(exit, e)) throw;
        return suppressed;
    } catch (py::builtin_exception& b) {
        b.set_error();
        py::error_already_set e;
        if (!exit_scope_with_error(exit, e)) throw e;
        return suppressed;
    }
    exit(py::none(), py::none(), py::none());
    return result;
}

// The same for a body that returns nothing.
template <class F>
    requires std::is_void_v<std::invoke_result_t<F&>>
void within(py::handle scope, F&& body) {
    within(scope, [&]() -> py::object {
        body();
        return py::none();
    });
}

// `within` for a scope whose making and entering only keep their arguments and whose __exit__
// does nothing when no error came (the engine's guards): the scope is made, entered and left
// with the error only when the body fails, which is what `within` would have done with it; a
// body that succeeds makes no scope. `make_scope` runs while no Python error is set.
template <class Make, class F>
void within_on_failure(Make&& make_scope, F&& body) {
    auto leave = [&](py::error_already_set& e) {
        py::object scope = make_scope();
        py::object exit = scope.attr(name("__exit__"));
        scope.attr(name("__enter__"))();
        return exit_scope_with_error(exit, e);
    };
    try {
        body();
    } catch (py::error_already_set& e) {
        if (!leave(e)) throw;
    } catch (py::builtin_exception& b) {
        b.set_error();
        py::error_already_set e;
        if (!leave(e)) throw e;
    }
}

// The modules loaded_module found whole, by their interned name. The interpreter's own lookup
// asks the module's spec at every call whether the module is still being imported (to wait for
// an import under way in another thread); a module whose import had finished never is again,
// so while sys.modules holds the same object under that name it is taken as it is. The memo
// owns a reference to both: neither address can pass to another object while it is kept.
// Guarded by the GIL.
struct ModuleMemo {
    PyObject* name = nullptr;
    PyObject* module = nullptr;
};
constexpr int kModuleMemoBits = 8;
extern ModuleMemo module_memos[1 << kModuleMemoBits];  // for the process (interned.cpp)

inline ModuleMemo& module_memo(PyObject* name) {
    auto bits = reinterpret_cast<std::uintptr_t>(name);
    return module_memos[(bits * 0x9E3779B97F4A7C15ULL) >> (64 - kModuleMemoBits)];
}

// The module under `name` (interned) by the interpreter's own lookup, else imported; kept in
// `memo` when its import has finished, until the memos are let go. Out of line, as
// interned_text_slow.
py::module_ loaded_module_slow(const char* dotted, PyObject* name, ModuleMemo& memo);

// Lets go of the modules the memos hold and keeps none from then on; the lookups go on by the
// slow road. Run at the interpreter's exit (each library registers it when its package loads,
// so it runs after the program's exit functions): a module the memo held would outlive the
// collection that follows the emptying of sys.modules, and with it all its namespace reaches
// (multiprocessing's current process, its target, the program's main namespace), whose
// finalisers would then run only once the modules are wiped, or never.
void forget_module_memos();

// A module by its dotted name: the one already loaded, else imported (the import then goes
// through whatever builtins.__import__ is).
inline py::module_ loaded_module(const char* dotted) {
    py::object name = py::reinterpret_steal<py::object>(interned_text(dotted));
    ModuleMemo& memo = module_memo(name.ptr());
    // At the end of the interpreter the module table goes away: the slow road asks for it as
    // the interpreter's own lookup does.
    if (memo.name == name.ptr() && !_Py_IsFinalizing()) {
        PyObject* modules = PyImport_GetModuleDict();
        if (PyDict_CheckExact(modules)) {
            PyObject* found = PyDict_GetItemWithError(modules, name.ptr());
            if (found == memo.module) return py::reinterpret_borrow<py::module_>(found);
            if (!found && PyErr_Occurred()) throw py::error_already_set();
        }
    }
    return loaded_module_slow(dotted, name.ptr(), memo);
}

}  // namespace tk
