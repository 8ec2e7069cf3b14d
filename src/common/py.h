// The small helpers for calling Python from C++, one version each for both libraries.
//
// Ownership: every function here returns an owned reference (py::object, py::module_) or a
// plain C++ value; `intern` alone returns a handle, to an object kept for the life of the
// process. Errors: a Python error becomes py::error_already_set at once, so no caller has to
// check PyErr_Occurred. Header only: each library compiles its own copy.
//
// Reaching another module: inside one library, through the public C++ header of the lower
// layer's subsystem (docs/layers.md; such a header hands out what its module's body made with
// `module_state`); by name, `tk::module("tessaly.vexil.settings")` at the moment of use, between
// the two libraries and where the target is replaced at run time.
#pragma once

#include "common/type_names.h"
#include <pybind11/pybind11.h>

#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/calls.h"

namespace tk {
namespace py = pybind11;

// An object kept alive for the life of the process (immortal): for C++ statics and module
// state that outlives the module. A py::object in a static would be destroyed after the
// interpreter is finalised.
inline py::handle keep(py::object obj) { return obj.release(); }

// A value made on first use and kept in `slot` (read and written under the interpreter lock):
// `made` is kept unless another thread filled the slot while this one made it (making runs
// Python code, where the lock changes hands), and every caller gets the one kept first. Two
// classes of one name would fail each other's isinstance and each other's table lookups.
inline py::object keep_first(py::handle& slot, py::object made) {
    if (!slot) slot = keep(std::move(made));
    return py::reinterpret_borrow<py::object>(slot);
}

// A value made once by Python code and kept for the process (immortal), as a function's static
// would keep it, but with no C++ init guard around the making: making runs Python code, which
// may import or otherwise let other threads run, and a thread that met a held guard would wait
// for it holding the interpreter lock the maker needs, so both would wait for good. Each call
// site's lambda is a type of its own, so each has its own slot: a plain pointer, constant
// initialised (no guard), read and written under the interpreter lock. Two threads may both
// make it; the one kept first is every caller's and the other is dropped (as keep_first). A
// making that fails leaves the slot empty, and the next call tries again.
//     py::handle kind = tk::made_once([] { return py::object(tk::module("ast").attr("Module")); });
// The lambda returns an owned object (not an attribute accessor, which would outlive the
// temporaries it points into).
template <class Make>
py::handle made_once(Make make) {
    static_assert(std::is_base_of_v<py::object, decltype(make())>, "made_once makes an owned object");
    static PyObject* slot = nullptr;
    if (!slot) {
        py::object made = make();
        if (!slot) slot = made.release().ptr();
    }
    return slot;
}

// The same for a C++ value that Python code makes (a text read from a Python constant, a list of
// folders): made under the interpreter lock with no guard, the first kept is every caller's, and
// it is kept for the process (never destroyed, so it outlives every reader).
template <class Make>
const auto& value_made_once(Make make) {
    using Value = decltype(make());
    static Value* slot = nullptr;
    if (!slot) {
        auto* made = new Value(make());
        if (!slot) slot = made;
        else delete made;
    }
    return *slot;
}

// A module by its dotted name: the one in sys.modules, else imported (through whatever
// builtins.__import__ is at the time). A None entry in sys.modules fails as an import does.
inline py::module_ module(const char* dotted) { return loaded_module(dotted); }

// The module sys.modules holds under a dotted name, or none: neither imports nor waits for an
// import under way in another thread. For code that runs under the import system's global lock
// (finders, path hooks, the loaders path finders make), where either can wait for good.
inline py::object module_if_loaded(const char* dotted) {
    py::object name = py::reinterpret_steal<py::object>(interned_text(dotted));
    PyObject* found = PyDict_GetItemWithError(PyImport_GetModuleDict(), name.ptr());
    if (!found && PyErr_Occurred()) throw py::error_already_set();
    return found ? py::reinterpret_borrow<py::object>(found) : py::object(py::none());
}

// What a module's body made and kept (an immortal handle of its state), for the C++ of the
// modules above it, which reach it through the module's public header: imports the module
// first when its body has not run yet.
inline py::object module_state(const py::handle& slot, const char* dotted) {
    if (!slot) {
        module(dotted);
        if (!slot) throw std::logic_error(std::string(dotted) + " keeps no such state");
    }
    return py::reinterpret_borrow<py::object>(slot);
}

// builtins.<name>. The builtins module is the interpreter's own for the life of the process;
// its attributes are read at each call, so a replaced builtin is seen.
inline py::object builtin(const char* name) {
    return made_once([] { return py::object(module("builtins")); }).attr(name);
}

// The same for code written against the C API (type slots, which return null on error): a new
// reference, or null with the Python error set. Never throws.
inline PyObject* builtin_or_null(const char* name) noexcept {
    try {
        return builtin(name).release().ptr();
    } catch (py::error_already_set& e) {
        e.restore();
        return nullptr;
    }
}

// An interned string kept for the life of the process: for attribute names on hot paths.
// The reference is never released, so the handle may live in a static or in module state.
inline py::handle intern(const char* text) {
    PyObject* s = PyUnicode_InternFromString(text);
    if (!s) throw py::error_already_set();
    return s;
}

// A text's characters (UTF-8), valid while the text lives (the text keeps its UTF-8 form).
inline std::string_view text_view(py::handle text) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!data) throw py::error_already_set();
    return {data, static_cast<std::size_t>(size)};
}

// A path text's bytes as the file system names them (os.fsencode): its UTF-8 form, or, for a
// text holding the surrogate escapes of bytes that are not UTF-8 (a name os.listdir decoded),
// those bytes, encoded into `spare`. Valid while the text and `spare` live.
inline std::string_view fs_view(py::handle text, std::string& spare) {
    Py_ssize_t size = 0;
    if (const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size)) return {data, static_cast<std::size_t>(size)};
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
    PyErr_Clear();
    py::object encoded = py::reinterpret_steal<py::object>(PyUnicode_EncodeFSDefault(text.ptr()));
    if (!encoded) throw py::error_already_set();
    spare.assign(PyBytes_AS_STRING(encoded.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.ptr())));
    return spare;
}

// The same bytes, owned.
inline std::string fs_string(py::handle text) {
    std::string spare;
    std::string_view bytes = fs_view(text, spare);
    return spare.empty() ? std::string(bytes) : spare;
}

// The text of file-system bytes (os.fsdecode): bytes that are not UTF-8 become surrogate
// escapes, so that fs_view of the text gives the same bytes back.
inline py::str fs_text(std::string_view bytes) {
    PyObject* text = PyUnicode_DecodeFSDefaultAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
    if (!text) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

// bool(value), as an `if` in Python tests it.
inline bool truthy(py::handle value) {
    int r = PyObject_IsTrue(value.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// isinstance(value, cls); cls may be a tuple.
inline bool is_instance(py::handle value, py::handle cls) {
    int r = PyObject_IsInstance(value.ptr(), cls.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// issubclass(type, cls).
inline bool is_subclass(py::handle type, py::handle cls) {
    int r = PyObject_IsSubclass(type.ptr(), cls.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// getattr(o, name) and setattr(o, name, value) with a name object (interned, see above).
inline py::object get_attr(py::handle o, py::handle name) {
    PyObject* r = PyObject_GetAttr(o.ptr(), name.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// getattr(o, name, fallback): the fallback when reading the attribute fails in any way, as
// pybind11's getattr with a default answers.
inline py::object get_attr_or(py::handle o, py::handle name, py::handle fallback) {
    PyObject* r = PyObject_GetAttr(o.ptr(), name.ptr());
    if (r) return py::reinterpret_steal<py::object>(r);
    PyErr_Clear();
    return py::reinterpret_borrow<py::object>(fallback);
}

inline void set_attr(py::handle o, py::handle name, py::handle value) {
    if (PyObject_SetAttr(o.ptr(), name.ptr(), value.ptr()) != 0) throw py::error_already_set();
}

// o.name() and o.name(arg) with a name object.
inline py::object call_method(py::handle o, py::handle name) {
    PyObject* r = PyObject_CallMethodNoArgs(o.ptr(), name.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

inline py::object call_method(py::handle o, py::handle name, py::handle arg) {
    PyObject* r = PyObject_CallMethodOneArg(o.ptr(), name.ptr(), arg.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// A module of this build that may be absent (a subsystem not built in): the module, or none
// when neither it nor a package above it exists. An error inside a module that exists
// propagates. Imported at once, with no search for its spec first: a ModuleNotFoundError that
// names the module or a package above it means absent; one that names any other module comes
// from inside a module that exists.
inline py::object optional_module(const char* dotted) {
    try {
        return module(dotted);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ModuleNotFoundError)) throw;
        py::object missing = py::getattr(e.value(), "name", py::none());
        if (!PyUnicode_Check(missing.ptr())) throw;
        std::string name = py::str(missing), wanted = dotted;
        if (wanted != name && wanted.compare(0, name.size() + 1, name + ".") != 0) throw;
        return py::none();
    }
}

// Ends the process with `code` through the engine's one exit road (utils.misc.exit_with_code,
// which flushes the streams, tells the test probe and logs the end). Should that road come back
// (it is replaced in a test), SystemExit(code) is raised instead.
[[noreturn]] inline void exit_with_code(int code) {
    module("tessaly.vexil.utils.misc").attr("exit_with_code")(code);
    PyErr_SetObject(PyExc_SystemExit, py::int_(code).ptr());
    throw py::error_already_set();
}

// Pauses the cyclic garbage collector for the scope while the engine builds many objects of its
// own and runs no user code (parsing and modelling a module, unpickling a cache entry): each
// young-generation pass would otherwise walk every object allocated so far, and the full passes
// they trigger walk all the models already loaded. The previous state comes back at scope end,
// also on an exception; a collector already paused by someone else stays paused.
class GcPause {
public:
    GcPause() noexcept : was_enabled_(PyGC_Disable() == 1) {}
    ~GcPause() {
        if (was_enabled_) PyGC_Enable();
    }
    // Lets other threads run for a moment within the scope (`wait` lets the interpreter lock go,
    // and may run their code): the collector runs meanwhile as it did before the pause, and a
    // change of its state that they make meanwhile is what the scope's end restores.
    template <class Wait>
    void hand_back(Wait&& wait) {
        if (was_enabled_) PyGC_Enable();
        wait();
        was_enabled_ = PyGC_Disable() == 1;
    }
    // Whether the collector ran before the pause (and runs again at its end).
    bool paused_a_running_collector() const { return was_enabled_; }
    GcPause(const GcPause&) = delete;
    GcPause& operator=(const GcPause&) = delete;

private:
    bool was_enabled_;
};

}  // namespace tk
