// The import hook: the fast loader takes ".py" files in every path finder (in the place of the
// interpreter's source loader, so extension modules of the same name still come first), and the
// builtin __import__ tells the Core's listener of every module that an import statement gives.
// A watched module goes through a fast module of the Core's registry; any other module loads
// the ordinary way, with the interpreter's own source loader, which the path finder already
// puts in its spec when it finds it.
//
// Module state, set when the module is imported and kept for the process: saved_import (the
// __import__ in force then, to which hooked_import always delegates), whether that is the
// interpreter's own (then hooked_import calls the import machinery directly), the loader
// classes the road tests against, and import_hook_installed (set by the first complete install_import_hook).
#include "common/untraced.h"
#include "common/module_macros.h"
#include "common/modules.h"
#include "common/paths.h"
#include "common/py.h"
#include "common/stack_budget.h"
#include "common/toolkit.h"
#include "fast/module_processor.h"
#include "fast/running_core.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace py = pybind11;

namespace {

constexpr const char* kCorePackage = "tessaly.vexil";

struct HookState {
    PyObject* saved_import = nullptr;  // builtins.__import__ when this module was imported
    bool saved_is_interpreters = false;
    PyObject* name_attr = nullptr;     // "__name__", interned
    PyObject* listener_attr = nullptr;  // "listener", interned
    PyObject* check_import = nullptr;  // "check_import", interned
    PyObject* prefix = nullptr;        // the core package's name
    PyObject* accepts_attr = nullptr;  // "accepts", interned
    PyObject* exec_module_attr = nullptr;  // "exec_module", interned
    // Set by each run of the body (a new module object after a failed import makes its classes
    // anew; the road reads those of the last run): the classes and the mixin's own accepts as
    // its class holds it.
    PyObject* mixin_type = nullptr;     // FastLoaderMixin
    PyObject* loader_type = nullptr;    // FastSourceLoader
    PyObject* mixin_accepts = nullptr;  // FastLoaderMixin.__dict__["accepts"]
    PyObject* source_loader = nullptr;  // importlib.machinery.SourceFileLoader, the base of FastSourceLoader
    PyObject* source_init = nullptr;    // its __init__
    PyObject* is_main_attr = nullptr;   // "is_main", interned
    PyObject* frames_removed = nullptr;  // the import system's _call_with_frames_removed
    // The path text of the last fast loader a path finder made after the watch test took its
    // file (the very object the loader keeps as its path), until that loader executes: an import
    // executes what it has just found, and its road does not take the test a second time.
    PyObject* found_watched = nullptr;  // owned
};
HookState g;  // every member kept for the life of the process

void check_bool(py::handle value, const char* what) {
    if (!PyBool_Check(value.ptr())) tk::raise_py(PyExc_TypeError, std::string(what) + " must be a bool");
}

// A module run with -m sees __name__ as the interpreter gives it, the plain text "__main__" (its
// classes and functions then pickle by reference to the running main module); its dotted name
// stays with its spec and its fast module.
void rename_main(py::object module) { module.attr(tk::name("__name__")) = py::str("__main__"); }

// ---------------------------------------------------------------------------------------------
// hooked_import: on the path of every import statement of the process.

// The modules the listener has heard of, each by a weak reference (a module that goes away and
// another that takes its address is told anew). Kept for the process.
std::unordered_map<PyObject*, PyObject*>* g_told = nullptr;

// Whether the listener has heard of this very object; remembers it when not.
bool told_before(PyObject* result) {
    if (!g_told) g_told = new std::unordered_map<PyObject*, PyObject*>();
    auto found = g_told->find(result);
    if (found != g_told->end()) {
        if (PyWeakref_GET_OBJECT(found->second) == result) return true;
        Py_DECREF(found->second);
        g_told->erase(found);
    }
    PyObject* ref = PyWeakref_NewRef(result, nullptr);
    if (!ref) {
        PyErr_Clear();  // an object without weak references is told every time
        return false;
    }
    g_told->emplace(result, ref);
    return false;
}

// A direct-mapped front of g_told, for the modules imported most often: a slot holds a module
// the listener heard of and its own reference to that module's weak reference, so the slot stays
// valid when the table drops its entry. Kept for the process.
struct ToldSlot {
    PyObject* module = nullptr;
    PyObject* ref = nullptr;  // owned
};
constexpr std::size_t kToldSlots = 256;
ToldSlot g_told_slots[kToldSlots];

ToldSlot& told_slot(PyObject* module) {
    auto bits = reinterpret_cast<std::uintptr_t>(module);
    return g_told_slots[(bits >> 4 ^ bits >> 12) & (kToldSlots - 1)];
}

// Whether the listener heard of this very module: the slot first, then the table (which then
// fills the slot).
bool heard_of(PyObject* result) {
    ToldSlot& slot = told_slot(result);
    if (slot.module == result && PyWeakref_GET_OBJECT(slot.ref) == result) return true;
    if (!g_told) return false;
    auto found = g_told->find(result);
    if (found == g_told->end() || PyWeakref_GET_OBJECT(found->second) != result) return false;
    Py_INCREF(found->second);
    Py_XSETREF(slot.ref, found->second);
    slot.module = result;
    return true;
}

// The listener of the installed Core hears of each module an import gives, once per module:
// an import of a module it heard of already costs one table lookup.
int tell_listener(PyObject* result) {
    if (PyModule_CheckExact(result) && heard_of(result)) return 0;
    PyObject* own = nullptr;
    if (_PyObject_LookupAttr(result, g.name_attr, &own) < 0) return -1;
    if (!own) return 0;
    if (PyUnicode_Check(own)) {
        Py_ssize_t engine = PyUnicode_Tailmatch(own, g.prefix, 0, PY_SSIZE_T_MAX, -1);
        Py_DECREF(own);
        if (engine != 0) return engine < 0 ? -1 : 0;
    } else {
        Py_DECREF(own);
    }
    PyObject* core_obj = fast::running_core_or_null();
    if (!core_obj) return -1;
    PyObject* listener = PyObject_GetAttr(core_obj, g.listener_attr);
    Py_DECREF(core_obj);
    if (!listener) return -1;
    int status = 0;
    if (listener != Py_None) {
        // The listener is the engine's, in Python: a trace or profile function of the program
        // sees no call of it, as an import under python makes none.
        PyThreadState* thread = PyThreadState_Get();
        PyThreadState_EnterTracing(thread);
        PyObject* told = PyObject_CallMethodOneArg(listener, g.check_import, result);
        PyThreadState_LeaveTracing(thread);
        if (!told) status = -1;
        Py_XDECREF(told);
        if (told && PyModule_CheckExact(result)) told_before(result);
    }
    Py_DECREF(listener);
    return status;
}

// What an import gave, once the fast test below did not find the module heard of: the listener
// hears of it (or of its failure nothing). Out of line, so that the statement's own path keeps
// its few registers.
[[gnu::noinline]] PyObject* after_import(PyObject* result) {
    if (!result) return nullptr;
    if (tell_listener(result) < 0) {
        Py_DECREF(result);
        return nullptr;
    }
    return result;
}

// Whether the listener heard of this very module, by its slot alone.
inline bool in_slot(PyObject* result) {
    if (!PyModule_CheckExact(result)) return false;
    ToldSlot& slot = told_slot(result);
    return slot.module == result && PyWeakref_GET_OBJECT(slot.ref) == result;
}

// The import statement's own call: five positional values, an int level and the interpreter's
// import saved.
inline PyObject* statement_import(PyObject* const* args) {
    int level = _PyLong_AsInt(args[4]);
    if (level == -1 && PyErr_Occurred()) return nullptr;
    PyObject* result = PyImport_ImportModuleLevelObject(args[0], args[1], args[2], args[3], level);
    if (result && in_slot(result)) return result;
    return after_import(result);
}

// Any other call than the one below, with the checks and errors of the interpreter's __import__.
[[gnu::noinline]] PyObject* hooked_import(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    if (nargs == 5 && !kwnames && g.saved_is_interpreters && PyUnicode_Check(args[0]) && PyLong_Check(args[4]))
        return statement_import(args);
    static const char* const kNames[] = {"name", "globals", "locals", "fromlist", "level"};
    PyObject* values[5] = {nullptr, nullptr, nullptr, nullptr, nullptr};
    if (nargs > 5) {
        PyErr_Format(PyExc_TypeError, "__import__() takes at most 5 arguments (%zd given)", nargs);
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) values[i] = args[i];
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        int slot = -1;
        for (int i = 0; i < 5; ++i)
            if (PyUnicode_CompareWithASCIIString(key, kNames[i]) == 0) slot = i;
        if (slot < 0 || values[slot]) {
            PyErr_Format(PyExc_TypeError, "__import__() got an unexpected or repeated keyword argument '%U'", key);
            return nullptr;
        }
        values[slot] = args[nargs + k];
    }
    if (!values[0]) {
        PyErr_SetString(PyExc_TypeError, "__import__() missing required argument 'name' (pos 1)");
        return nullptr;
    }
    PyObject* result;
    if (g.saved_is_interpreters) {
        if (!PyUnicode_Check(values[0])) {
            PyErr_Format(PyExc_TypeError, "__import__() argument 1 must be str, not %.200s", Py_TYPE(values[0])->tp_name);
            return nullptr;
        }
        int level = 0;
        if (values[4]) {
            level = _PyLong_AsInt(values[4]);
            if (level == -1 && PyErr_Occurred()) return nullptr;
        }
        result = PyImport_ImportModuleLevelObject(values[0], values[1], values[2], values[3], level);
    } else {
        PyObject* call[5];
        for (int i = 0; i < 5; ++i) call[i] = values[i] ? values[i] : Py_None;
        if (!values[3]) call[3] = PyTuple_New(0);
        PyObject* level = values[4] ? nullptr : PyLong_FromLong(0);
        if (level) call[4] = level;
        result = PyObject_Vectorcall(g.saved_import, call, 5, nullptr);
        if (!values[3]) Py_XDECREF(call[3]);
        Py_XDECREF(level);
    }
    return after_import(result);
}

// hooked_import is a callable object of its own type whose call goes straight to the function
// above (the vectorcall of an import statement, without a builtin function's layer between).
struct HookedImport {
    PyObject_HEAD
    vectorcallfunc vectorcall;
};

// An import statement's call (five positional values, an int level, the interpreter's import
// saved) of a module the listener heard of already costs one slot test after the import itself:
// this path holds nothing else (a relative import's level goes the statement's own way), and
// every other call leaves it at once.
PyObject* hooked_vectorcall(PyObject*, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    PyObject* level = nargs == 5 ? args[4] : nullptr;
    if (!level || kwnames || !g.saved_is_interpreters || !PyUnicode_Check(args[0]) || !PyLong_CheckExact(level)) {
        // No import statement: the program's own call of __import__, which under the
        // interpreter is a builtin's call and counts one level of the recursion depth.
        if (Py_EnterRecursiveCall(" while calling a Python object")) return nullptr;
        PyObject* result = hooked_import(nullptr, args, nargs, kwnames);
        Py_LeaveRecursiveCall();
        return result;
    }
    if (Py_SIZE(level) != 0) return statement_import(args);
    PyObject* result = PyImport_ImportModuleLevelObject(args[0], args[1], args[2], args[3], 0);
    if (result && in_slot(result)) return result;
    return after_import(result);
}

PyObject* hooked_name(PyObject*, void*) { return PyUnicode_FromString("hooked_import"); }
PyObject* hooked_module(PyObject*, void*) { return PyUnicode_FromString("tessaly.fast.import_hook"); }
PyObject* hooked_repr(PyObject*) { return PyUnicode_FromString("<function hooked_import>"); }

PyGetSetDef g_hooked_getset[] = {
    {"__name__", &hooked_name, nullptr, nullptr, nullptr},
    {"__qualname__", &hooked_name, nullptr, nullptr, nullptr},
    {"__module__", &hooked_module, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyTypeObject* hooked_import_type() {
    static PyTypeObject* made = [] {
        static PyTypeObject t = {PyVarObject_HEAD_INIT(nullptr, 0)};
        t.tp_name = "tessaly.fast.import_hook.HookedImport";
        t.tp_basicsize = sizeof(HookedImport);
        t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL;
        t.tp_vectorcall_offset = offsetof(HookedImport, vectorcall);
        t.tp_call = PyVectorcall_Call;
        t.tp_repr = &hooked_repr;
        t.tp_getset = g_hooked_getset;
        t.tp_doc = "hooked_import(name, globals=None, locals=None, fromlist=(), level=0)\n"
                   "The saved __import__, then the Core's listener hears of the module it gave.";
        if (PyType_Ready(&t) < 0) throw py::error_already_set();
        return &t;
    }();
    return made;
}

py::object make_hooked_import() {
    HookedImport* obj = PyObject_New(HookedImport, hooked_import_type());
    if (!obj) throw py::error_already_set();
    obj->vectorcall = &hooked_vectorcall;
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(obj));
}

bool is_interpreters_import(py::handle f) {
    if (!PyCFunction_Check(f.ptr())) return false;
    PyObject* owner = PyCFunction_GET_SELF(f.ptr());
    return owner && PyModule_Check(owner) && std::string(PyModule_GetName(owner)) == "builtins" &&
           std::string(reinterpret_cast<PyCFunctionObject*>(f.ptr())->m_ml->ml_name) == "__import__";
}

// ---------------------------------------------------------------------------------------------
// The loading road

// The folders whose modules the interim rule below never takes: the interpreter's and the
// engine's. Made when the hook is installed for a Core without a file watcher (sysconfig, which
// it reads, costs a run with a watcher nothing): the rule runs where a path finder makes its
// loader, under the import system's global lock, where an import may wait for good.
const std::vector<std::string>& interim_excluded() {
    return tk::value_made_once([] {
        std::vector<std::string> folders;
        py::dict paths = tk::module("sysconfig").attr(tk::name("get_paths"))();
        for (const char* key : {"stdlib", "platstdlib", "purelib", "platlib"})
            if (paths.contains(key)) folders.push_back(tk::fs_string(py::str(paths[key])) + "/");
        py::object engine = tk::module("tessaly").attr(tk::name("__path__"));
        for (py::handle folder : engine) folders.push_back(tk::fs_string(py::str(folder)) + "/");
        return folders;
    });
}

// Until this build watches files, the fast road takes the modules below the working folder that
// are no installed packages, no standard library and not the engine's own files.
bool interim_accepts(py::object running, py::object path) {
    std::string text = tk::fs_string(py::str(path));
    std::string root = tk::fs_string(py::str(running.attr(tk::name("root"))));
    if (root.empty() || text.rfind(root + "/", 0) != 0) return false;
    for (const char* part : {"/site-packages/", "/dist-packages/"})
        if (text.find(part) != std::string::npos) return false;
    for (const std::string& folder : interim_excluded())
        if (text.rfind(folder, 0) == 0) return false;
    return true;
}

using fast::running_core;

// Whether the last name of a path text has the suffix ".pyc", as pathlib's suffix says it: the
// last part that is not empty and not ".", whose suffix starts at its last dot when that dot is
// neither its first nor its last character. Null when the text has no such part (pathlib would
// name the working folder's last part: the caller asks pathlib).
std::optional<bool> text_suffix_is_pyc(std::string_view text) {
    std::size_t end = text.size();
    while (end > 0) {
        std::size_t slash = text.rfind('/', end - 1);
        std::size_t begin = slash == std::string_view::npos ? 0 : slash + 1;
        std::string_view part = text.substr(begin, end - begin);
        if (!part.empty() && part != ".") return part.size() > 4 && part.substr(part.size() - 4) == ".pyc";
        if (slash == std::string_view::npos) break;
        end = slash;
    }
    return std::nullopt;
}

// The decision for a path the watch test may take as it is (a text or a path): a compiled file
// never, no Core nothing, and until the Core watches files the interim rule on the path pathlib
// makes of it. The watch test takes a text as the path it names: both come to the same absolute
// text (os.path.abspath of either).
bool accepts_watched(py::handle running, py::handle path, py::object& absolute) {
    if (!tk::truthy(running)) return false;
    py::object watcher = tk::get_attr(running, tk::name("file_watcher"));
    if (watcher.is_none()) {
        if (!absolute) absolute = tk::absolute_path(path);
        return interim_accepts(py::reinterpret_borrow<py::object>(running), absolute);
    }
    py::object watched = tk::call_method(watcher, tk::name("is_watched"), path);
    check_bool(watched, "the watch test's result");
    return watched.ptr() == Py_True;
}

bool mixin_accepts(py::object self, py::object path) {
    if (py::str(path.attr(tk::name("suffix"))).equal(py::str(".pyc"))) return false;
    py::object absolute = path;
    return accepts_watched(running_core(), path, absolute);
}

// Whether the loader's accepts is the mixin's own (then the road decides on the path text
// without asking pathlib for a path): neither its class nor the instance puts another there.
bool own_accepts(py::handle self) {
    if (_PyType_Lookup(Py_TYPE(self.ptr()), g.accepts_attr) != g.mixin_accepts) return false;
    PyObject** dict = _PyObject_GetDictPtr(self.ptr());
    if (!dict || !*dict) return true;
    PyObject* own = PyDict_GetItemWithError(*dict, g.accepts_attr);
    if (!own && PyErr_Occurred()) throw py::error_already_set();
    return !own;
}

// The mixin's own accepts for a path text, without asking pathlib for a path where the text
// says the suffix; null when it cannot say from the text alone.
std::optional<bool> own_accepts_text(py::handle running, py::handle raw, py::object& absolute) {
    std::string spare;
    std::optional<bool> pyc = text_suffix_is_pyc(tk::fs_view(raw, spare));
    if (!pyc) return std::nullopt;
    return !*pyc && accepts_watched(running, raw, absolute);
}

// The loader's accepts for its path: `raw` is the path text, `absolute` the path pathlib made
// of it when one was needed (made here when a caller needs it).
bool loader_accepts(py::handle self, py::handle running, py::handle raw, py::object& absolute) {
    if (!absolute && own_accepts(self))
        if (std::optional<bool> accepted = own_accepts_text(running, raw, absolute)) return *accepted;
    if (!absolute) absolute = tk::absolute_path(raw);
    return tk::truthy(self.attr(tk::name("accepts"))(absolute));
}

// The road's calls go through the C API: the road runs once per module, between module bodies
// that evict its code, so the size of its code is its cost.
// While the engine's own steps of an import run (the watch test, the fast module's reading,
// compiling and analysis), a trace or profile function of the program sees none of their Python
// calls: under python an import shows it only the import machinery's frames and the module's
// body, which runs in a tk::ProgramCode scope.
// The fast module's reading and compiling, and its executing when asked (fast module, module,
// whether it is the main one, whether to execute), called by the import machinery's
// frame-removal function.
PyObject* module_steps(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return tk::c_entry([&]() -> PyObject* {
        if (nargs != 4) tk::raise_py(PyExc_TypeError, "module steps take four arguments");
        py::handle fast_module = args[0], target = args[1];
        fast::module_processor::road_process(fast_module);
        if (args[2] == Py_True) rename_main(py::reinterpret_borrow<py::object>(target));
        fast::module_processor::road_compile(fast_module);
        if (args[3] == Py_True) fast::module_processor::road_execute(fast_module, target);
        Py_RETURN_NONE;
    });
}

PyMethodDef g_module_steps = {"module_steps", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&module_steps)),
                              METH_FASTCALL, nullptr};

void fast_road(py::object self, py::object running, py::object path, py::object target, bool is_main) {
    tk::call_method(running, tk::name("add_imported_module"), path);
    py::object registry = tk::get_attr(running, tk::name("module_registry"));
    if (!tk::is_instance(registry, tk::get_attr(tk::module("tessaly.fast.module_registry"), tk::name("FastModuleRegistry"))))
        tk::raise_py(PyExc_TypeError, "the Core's module registry is no FastModuleRegistry");
    py::object name = tk::get_attr(target, tk::name("__name__"));
    if (!PyUnicode_Check(name.ptr())) tk::raise_py(PyExc_TypeError, "module name must be a str");
    PyObject* call[] = {registry.ptr(), path.ptr(), name.ptr()};
    py::object fast_module = py::reinterpret_steal<py::object>(
        PyObject_VectorcallMethod(tk::name("create_module").ptr(), call, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    if (!fast_module) throw py::error_already_set();
    // Only a loader that mixes the road into another loader has the hook: looked up without
    // raising, as most loaders lack it.
    PyObject* prepare = nullptr;
    if (_PyObject_LookupAttr(self.ptr(), tk::name("prepare_fast_module").ptr(), &prepare) < 0) throw py::error_already_set();
    if (prepare) tk::call_parking(py::reinterpret_steal<py::object>(prepare), fast_module);
    // The user's errors reach the importing statement as raised; a later reload of the same
    // module reports them through the reload road instead.
    py::str road = tk::name("import_road");
    tk::set_attr(fast_module, road, Py_True);
    // Reading, compiling and executing run inside the import machinery's frame-removal call, as
    // its own source loader compiles and executes there: a syntax error of the module, like an
    // error of its body, reaches the importer without the machinery's frames.
    static PyObject* steps = PyCFunction_New(&g_module_steps, nullptr);  // for the process
    if (!steps) throw py::error_already_set();
    try {
        // The program's main module is not imported: its frame is the bottom of its stack. An
        // imported module's body runs in a frame-removal call of its own (the executing step
        // makes it), after the one of the reading and compiling, not inside it: its depth is
        // then the interpreter's loader's, one frame-removal call below the loader's method.
        bool bare = is_main || py::str(name).equal(py::str("__main__"));
        PyObject* args[] = {steps, fast_module.ptr(), target.ptr(), is_main ? Py_True : Py_False, bare ? Py_True : Py_False};
        PyObject* done = bare ? PyObject_Vectorcall(steps, args + 1, 4, nullptr)
                                 : PyObject_Vectorcall(g.frames_removed, args, 5, nullptr);
        if (!done) throw py::error_already_set();
        Py_DECREF(done);
        if (!bare) fast::module_processor::road_execute(fast_module, target);
        fast::module_processor::road_analyse(fast_module);
    } catch (...) {
        tk::set_attr(fast_module, road, Py_False);
        throw;
    }
    tk::set_attr(fast_module, road, Py_False);
}

// A module the fast loader executes without taking it keeps the interpreter's own source loader
// as its __loader__ and its spec's loader, as under plain python: the finder made a fast loader
// for it only when the watch test was not taken then (no Core yet, a failed test) or the file
// was watched at its finding.
py::object plain_loader_for(py::object self, py::object target) {
    py::object plain = py::reinterpret_borrow<py::object>(g.source_loader)(self.attr(tk::name("name")), self.attr(tk::name("path")));
    if (py::getattr(target, tk::name("__loader__"), py::none()).is(self)) target.attr(tk::name("__loader__")) = plain;
    py::object spec = py::getattr(target, tk::name("__spec__"), py::none());
    if (!spec.is_none() && py::getattr(spec, tk::name("loader"), py::none()).is(self)) spec.attr(tk::name("loader")) = plain;
    return plain;
}

// The ordinary road runs the next loader under the user-code guard, which marks the user's
// errors on their way to the importer; the guard is made only for an error (its making and
// entering keep their arguments, and it leaves a body that ends well alone). `raw` is the path
// text, `path` the path pathlib made of it when the decision needed one.
void ordinary_road(py::object self, py::object running, py::object raw, py::object path, py::object target, bool is_main) {
    running.attr(tk::name("note_import"))();
    if (is_main) rename_main(target);
    // Only the engine's own source loader hands over: a loader mixing the road into another
    // loader (the pytest-aware one) runs its own next loader, which is that loader's point.
    bool plain = !is_main && Py_TYPE(self.ptr()) == reinterpret_cast<PyTypeObject*>(g.loader_type);
    py::object next = plain ? plain_loader_for(self, target)
                            : tk::builtin("super")(py::handle(g.mixin_type), self);
    auto load = [&] {
        tk::within_on_failure(
            [&] {
                if (!path) path = tk::absolute_path(raw);
                return tk::module("tessaly.vexil.errors").attr(tk::name("user_code_guard"))(path, py::arg("wrap") = false);
            },
            [&] {
                tk::ProgramCode loading;
                // The interpreter's machinery calls the next loader's method itself; here this
                // loader's method stands between.
                tk::RecursionCredit between(1);
                PyObject* done = PyObject_CallMethodOneArg(next.ptr(), g.exec_module_attr, target.ptr());
                if (!done) throw py::error_already_set();
                Py_DECREF(done);
            });
    };
    py::object fast_debug = running.attr(tk::name("fast_debug"));
    // The fast-debug service sets tracing for the block; a build without it, or one while no
    // debugger is loaded, has nothing to set.
    if (!fast::module_processor::needs_trace_scope(fast_debug))
        load();
    else
        tk::within(fast_debug.attr(tk::name("trace_scope"))(false), load);
}

// The reloader guard around the whole road is made only for an error, as the user-code guard
// of the ordinary road is.
void mixin_exec_module(py::object self, py::object target) {
    tk::within_on_failure(
        [] { return tk::module("tessaly.vexil.errors").attr(tk::name("reloader_guard"))(py::arg("critical") = true); },
        [&] {
            py::object running = running_core();
            py::object raw = tk::get_attr(self, tk::name("path"));
            if (PyBytes_Check(raw.ptr())) raw = raw.attr(tk::name("decode"))("utf-8");
            // A path that is no text goes to pathlib at once, which makes of it what it can.
            py::object path;
            if (!PyUnicode_Check(raw.ptr())) path = tk::absolute_path(raw);
            bool is_main = tk::truthy(tk::get_attr(self, tk::name("is_main")));
            bool accepted = raw.ptr() == g.found_watched && own_accepts(self);
            if (accepted) {
                Py_CLEAR(g.found_watched);
            } else {
                tk::EngineSteps engine;
                accepted = loader_accepts(self, running, raw, path);
            }
            if (accepted) {
                tk::EngineSteps engine;
                if (!path) path = tk::absolute_path(raw);
                fast_road(self, running, path, target, is_main);
            } else {
                tk::EngineSteps engine;
                ordinary_road(self, running, raw, path, target, is_main);
            }
        });
}

// FastSourceLoader(fullname, path) as a path finder makes it for every ".py" file it finds: the
// watch test is taken here, when the module is found, and a file the engine does not watch gets
// the interpreter's own source loader, so that its spec is python's wherever a spec is asked
// for (importlib.util.find_spec, runpy, pkgutil, importlib.reload), not only once the module is
// executed. The ordinary road of exec_module then runs only for a fast loader made otherwise:
// a call that names as_main (the runner's), a bare __new__ (a copy), a class whose accepts is not the
// mixin's, a decision that failed here (taken again under the reloader guard of exec_module),
// or a file whose watching ended between its finding and its executing.
PyObject* loader_new(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return tk::c_entry([&]() -> PyObject* {
        if (nargs < 1 || !PyType_Check(args[0])) tk::raise_py(PyExc_TypeError, "__new__(): a class is needed");
        auto* cls = reinterpret_cast<PyTypeObject*>(args[0]);
        if (nargs == 3 && !kwnames && cls == reinterpret_cast<PyTypeObject*>(g.loader_type) &&
            PyUnicode_Check(args[2]) && _PyType_Lookup(cls, g.accepts_attr) == g.mixin_accepts) {
            if (PyObject* core = fast::running_core_or_null()) {
                py::object running = py::reinterpret_steal<py::object>(core);
                py::handle raw = args[2];
                std::optional<bool> accepted;
                try {
                    tk::EngineSteps engine;
                    py::object absolute;
                    accepted = own_accepts_text(running, raw, absolute);
                    if (accepted && !*accepted) running.attr(tk::name("note_import"))();
                } catch (const std::exception&) {  // a Python error among them, taken with it
                    accepted.reset();
                }
                if (accepted && !*accepted) return PyObject_Vectorcall(g.source_loader, args + 1, 2, nullptr);
                if (accepted) Py_XSETREF(g.found_watched, Py_NewRef(raw.ptr()));
            }
            PyErr_Clear();
        }
        static PyObject* no_args = PyTuple_New(0);  // for the process
        if (!no_args) throw py::error_already_set();
        return PyBaseObject_Type.tp_new(cls, no_args, nullptr);
    });
}

PyMethodDef g_loader_new = {"__new__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&loader_new)),
                            METH_FASTCALL | METH_KEYWORDS, "__new__(cls, *args, **kwargs)\n"};

// FastSourceLoader(fullname, path, ..., as_main=False): the source loader's arguments as they
// came, and whether the loader runs the main module. Every path finder makes one for every
// ".py" module it finds: a C function, with the checks of the mixin's __init__.
PyObject* loader_init(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return tk::c_entry([&]() -> PyObject* {
        if (nargs < 1) tk::raise_py(PyExc_TypeError, "__init__(): incompatible function arguments");
        Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
        Py_ssize_t at = -1;
        for (Py_ssize_t k = 0; k < nkw; ++k)
            if (PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(kwnames, k), "as_main") == 0) at = k;
        PyObject* as_main = at < 0 ? Py_False : args[nargs + at];
        check_bool(as_main, "as_main");
        PyObject* done;
        if (at < 0) {
            done = PyObject_Vectorcall(g.source_init, args, nargs, kwnames);
        } else {
            std::vector<PyObject*> call(args, args + nargs);
            py::tuple names(nkw - 1);
            for (Py_ssize_t k = 0, j = 0; k < nkw; ++k) {
                if (k == at) continue;
                call.push_back(args[nargs + k]);
                PyTuple_SET_ITEM(names.ptr(), j++, Py_NewRef(PyTuple_GET_ITEM(kwnames, k)));
            }
            done = PyObject_Vectorcall(g.source_init, call.data(), nargs, nkw > 1 ? names.ptr() : nullptr);
        }
        if (!done) throw py::error_already_set();
        Py_DECREF(done);
        if (PyObject_SetAttr(args[0], g.is_main_attr, as_main) < 0) throw py::error_already_set();
        Py_RETURN_NONE;
    });
}

PyMethodDef g_loader_init = {"__init__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&loader_init)),
                             METH_FASTCALL | METH_KEYWORDS, "__init__(self: object, *args, **kwargs) -> None\n"};

// The function as an instance method of the class (bound to the loader like a Python method).
py::object loader_init_method() {
    py::object function = py::reinterpret_steal<py::object>(PyCFunction_New(&g_loader_init, nullptr));
    if (!function) throw py::error_already_set();
    py::object method = py::reinterpret_steal<py::object>(PyInstanceMethod_New(function.ptr()));
    if (!method) throw py::error_already_set();
    return method;
}

// ---------------------------------------------------------------------------------------------
// Installing

// A finder of the wrapped path hook loads ".py" files with the fast loader: its pair goes where
// the interpreter's source pair sits, so the pairs before it (extension modules) keep winning
// over a source file of the same name.
// Whether the running Core's file watcher says that a folder lies in the interpreter's own
// folders (the standard library, site-packages), whose modules are never watched; false when
// it cannot say (no Core yet, a watcher without the test).
bool interpreter_folder(py::handle path) {
    PyObject* core = fast::running_core_or_null();
    if (!core) {
        PyErr_Clear();
        return false;
    }
    py::object running = py::reinterpret_steal<py::object>(core);
    py::object watcher = py::getattr(running, tk::name("file_watcher"), py::none());
    if (watcher.is_none() || !py::hasattr(watcher, "lies_in_interpreter_folders")) return false;
    return tk::truthy(watcher.attr("lies_in_interpreter_folders")(path));
}

py::object finder_hook_wrapper(py::object wrapped, py::object loader_cls, py::object path) {
    if (!PyUnicode_Check(path.ptr())) tk::raise_py(PyExc_TypeError, "str expected");
    py::object finder = wrapped(path);
    // The modules of the interpreter's own folders are found with the interpreter's loader, as
    // under python.
    if (interpreter_folder(path)) return finder;
    py::list loaders = finder.attr(tk::name("_loaders"));
    py::ssize_t index = 0;
    for (py::ssize_t i = 0; i < static_cast<py::ssize_t>(loaders.size()); ++i) {
        if (py::str(loaders[i][py::int_(0)]).equal(py::str(".py"))) {
            index = i;
            break;
        }
        index = i + 1;
    }
    loaders.insert(index, py::make_tuple(".py", loader_cls));
    return finder;
}

void install_import_hook(py::object module) {
    tk::module("builtins").attr(tk::name("__import__")) = module.attr(tk::name("hooked_import"));
    if (tk::truthy(module.attr(tk::name("import_hook_installed")))) return;
    if (PyObject* core = fast::running_core_or_null()) {
        py::object running = py::reinterpret_steal<py::object>(core);
        if (py::getattr(running, tk::name("file_watcher"), py::none()).is_none()) interim_excluded();
    } else {
        PyErr_Clear();
    }
    py::module_ sys = tk::module("sys");
    py::list hooks = sys.attr(tk::name("path_hooks"));
    py::ssize_t index = -1;
    for (py::ssize_t i = 0; i < static_cast<py::ssize_t>(hooks.size()); ++i) {
        py::object hook_name = py::getattr(hooks[i], "__name__", py::str(""));
        if (py::str(hook_name).attr(tk::name("__contains__"))("FileFinder").cast<bool>()) {
            index = i;
            break;
        }
    }
    if (index < 0) {
        PyErr_SetNone(PyExc_StopIteration);
        throw py::error_already_set();
    }
    py::object wrapped = hooks[index];
    py::object loader_cls = module.attr(tk::name("FastSourceLoader"));
    hooks[index] = py::cpp_function([wrapped, loader_cls](py::object path) {
        return finder_hook_wrapper(wrapped, loader_cls, path);
    }, py::name("finder_hook_wrapper"), py::arg("path"));
    sys.attr(tk::name("path_importer_cache")).attr(tk::name("clear"))();
    tk::module("importlib").attr(tk::name("invalidate_caches"))();
    module.attr(tk::name("import_hook_installed")) = true;
}

}  // namespace

TESSALY_MODULE(import_hook) {
    tk::make_logger_now(m);
    py::object module = py::reinterpret_borrow<py::object>(m);
    py::object saved_import = tk::builtin("__import__");
    m.attr(tk::name("saved_import")) = saved_import;
    py::object version = tk::module("sys").attr(tk::name("version_info"));
    m.attr(tk::name("default_import_level")) = py::int_((version < py::make_tuple(3, 3)) ? -1 : 0);
    py::list all;
    for (const char* name : {"FastSourceLoader", "FastLoaderMixin", "install_import_hook"}) all.append(name);
    m.attr(tk::name("__all__")) = all;

    if (!g.name_attr) {
        g.name_attr = tk::intern("__name__").ptr();
        g.listener_attr = tk::intern("listener").ptr();
        g.check_import = tk::intern("check_import").ptr();
        g.prefix = tk::intern(kCorePackage).ptr();
        g.accepts_attr = tk::intern("accepts").ptr();
        g.exec_module_attr = tk::intern("exec_module").ptr();
        g.is_main_attr = tk::intern("is_main").ptr();
        // From the import system's own module, loaded with the interpreter: importlib's alias of
        // it is gone while the program imports importlib afresh.
        g.frames_removed = tk::keep(tk::module("_frozen_importlib").attr("_call_with_frames_removed")).ptr();
    }
    g.saved_import = tk::keep(saved_import).ptr();
    g.saved_is_interpreters = is_interpreters_import(saved_import);
    // The first look for the running Core finds its holder by name, importing it: done here, not
    // where a path finder makes a loader, under the import system's global lock.
    Py_XDECREF(fast::running_core_or_null());
    PyErr_Clear();

    tk::ClassBuilder mixin(m, "FastLoaderMixin");
    mixin.doc("The decision and the loading road of the fast loader, mixed into a concrete loader.");
    mixin.attr("is_main", py::bool_(false));
    mixin.def("__init__", [](py::object self, py::object is_main) {
        check_bool(is_main, "is_main");
        self.attr(tk::name("is_main")) = is_main;
    }, py::arg("is_main") = false);
    mixin.def("accepts", &mixin_accepts, py::arg("path"));
    mixin.def("exec_module", &mixin_exec_module, py::arg("module"));
    py::object mixin_cls = mixin.finish();
    g.mixin_type = tk::keep(mixin_cls).ptr();
    g.mixin_accepts = tk::keep(mixin_cls.attr(tk::name("__dict__"))[py::str("accepts")]).ptr();

    py::object source_loader = tk::module("importlib.machinery").attr(tk::name("SourceFileLoader"));
    g.source_loader = tk::keep(source_loader).ptr();
    tk::ClassBuilder fast_loader(m, "FastSourceLoader", py::make_tuple(m.attr(tk::name("FastLoaderMixin")), source_loader));
    fast_loader.doc("The interpreter's source loader, with the engine's road for watched modules.");
    g.source_init = tk::keep(source_loader.attr(tk::name("__init__"))).ptr();
    fast_loader.attr("__init__", loader_init_method());
    py::object new_function = py::reinterpret_steal<py::object>(PyCFunction_New(&g_loader_new, nullptr));
    if (!new_function) throw py::error_already_set();
    fast_loader.attr("__new__", tk::wrap_staticmethod(new_function));
    fast_loader.def("get_source", [source_loader](py::object self, py::object fullname) {
        py::object source = source_loader.attr(tk::name("get_source"))(self, fullname);
        if (!source.is_none() && !PyUnicode_Check(source.ptr()))
            tk::raise_py(PyExc_TypeError, "get_source must give a str or None");
        return source;
    }, py::arg("fullname"));
    g.loader_type = tk::keep(fast_loader.finish()).ptr();

    m.attr(tk::name("import_hook_installed")) = false;
    m.attr(tk::name("hooked_import")) = make_hooked_import();
    m.def("install_import_hook", [module]() { install_import_hook(module); });
}
