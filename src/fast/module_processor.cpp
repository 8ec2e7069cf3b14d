// The fast module: the fast library's record of one user module that the engine loads itself.
// It reads and parses the module's source (or takes its model from the analysis cache), builds
// its source model, rewrites the tree (super cells, instance tracking, handled exceptions),
// compiles it (code kept in the cache), executes it in the module's namespace, and collects its
// imports and exports. StandaloneFastModule builds a fresh model of a changed file without
// touching the registry or the caches.
//
// State of a FastModule (instance attributes, for the life of the registry that holds it):
// path, fullname, registry, lock (held around one parse; made at its first read), tree (after
// the transformers, none while the model came from the cache), source_module (set by
// process/load), analysed, analysing, option_errors (only grows), code (set by compile), name
// (last part of fullname), import_road (true while the import hook loads the module: user
// errors then reach the importing statement with their own type instead of being wrapped for
// the reload road), source_text (the text the import road read and compiled, none otherwise),
// previous_model (the model a reload's fresh read replaces: its unchanged statements keep their
// nodes; none else), executed_node (for a model taken from the cache, which holds no tree: the
// transformed tree and lines of the executed text, made while the program idles, that the first
// reload's fresh read keeps the unchanged statements of; none else).
//
// The import road does not build the source model while it imports: the module's code comes
// from the code cache or is compiled from its text, and its source_module is a stand-in
// (LazySourceModule) that already is the model object every holder keeps. The first read of
// anything but its path, key, trace, digests or registry makes it the full model, in place (the
// key, trace and digests themselves are made at their first read, from the module's name, path
// and the text it holds):
// from the model cache when that holds the model of the very text that was executed, else
// built from that text (parsed, modelled, transformed and analysed as load and analyse do), so
// a file changed on disk since the import never leaks into the model of what is running. Once
// the program's imports are quiet the import watcher makes the stand-ins full, one at a time,
// and they are saved then, for the next start's cache (one made full after its file changed, at
// the next idle step, unless a reload replaced it first); at exit those still left are made for as
// long as a short budget lasts, and the rest wait for the next run.
#include "common/stack_budget.h"
#include "common/untraced.h"
#include "common/injected_code.h"
#include "common/paths.h"
#include "common/module_macros.h"
#include "common/modules.h"
#include "common/py.h"
#include "common/release.h"
#include "common/toolkit.h"
#include "fast/module_processor.h"
#include "fast/module_processor_parts.h"
#include "fast/running_core.h"
#include "fast/source_analysis/source_analysis.h"
#include "fast/transformers_text.h"

#include <cstdio>
#include <optional>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <unordered_set>

namespace py = pybind11;

namespace {

// The names the import road reads for every module, interned together by the module body (kept
// for the process): the road's steps run once per module, between module bodies that evict what
// they touched, so their names sit side by side rather than in the table of tk::name.
PyObject* road_name(const char* text) { return tk::intern(text).ptr(); }

struct RoadNames {
    PyObject* path = road_name("path");
    PyObject* registry = road_name("registry");
    PyObject* module_registry = road_name("module_registry");
    PyObject* source_module = road_name("source_module");
    PyObject* source_text = road_name("source_text");
    PyObject* import_road = road_name("import_road");
    PyObject* frame_contexts = road_name("frame_contexts");
    PyObject* code = road_name("code");
    PyObject* code_transform = road_name("code_transform");
    PyObject* source_hash = road_name("source_hash");
    PyObject* deferrable = road_name("deferrable");
    PyObject* executed_digest = road_name("executed_digest");
    PyObject* file_signature = road_name("file_signature");
    PyObject* source_signature = road_name("source_signature");
    PyObject* road_entry = road_name("road_entry");
    PyObject* load_signed = road_name("load_signed");
    PyObject* get = road_name("get");
    PyObject* load = road_name("load");
    // ("text", "digest"): the keywords of the code cache's load
    PyObject* text_digest =
        tk::keep(py::make_tuple(py::handle(road_name("text")), py::handle(road_name("digest")))).ptr();
};
const RoadNames* rn = nullptr;  // made by the module body, for the process

// This module, as the last run of its body made it (immortal: a body that runs again after a
// failed import of the package keeps its own module here). Its attributes (the logger, the
// classes) are read at each use, as the module's name would give them. Before its body ran
// (the registry asks for FastModule), its name imports it.
PyObject* g_this_module = nullptr;

py::object this_module() {
    if (!g_this_module) return tk::module("tessaly.fast.module_processor");
    return py::reinterpret_borrow<py::object>(g_this_module);
}

void intern_road_names() {
    if (!rn) rn = new RoadNames();
}

py::object errors() { return tk::module("tessaly.vexil.errors"); }
py::object sanitizer() { return tk::module("tessaly.vexil.report_sanitizer").attr(tk::name("sanitizer")); }
py::object core() { return fast::running_core(); }
py::object path_text_of(py::handle path) {
    py::object map = tk::get_attr(tk::module("tessaly.vexil.path_map"), tk::name("path_map"));
    return tk::call_method(map, rn->get, path);
}
py::object logger() { return tk::get_attr(this_module(), tk::name("logger")); }

// Whether a debug record would pass the logger (as its own debug tests it): a message that
// costs a path sanitizing is built only then.
bool debug_on() { return tk::truthy(tk::call_method(logger(), tk::name("debug_on"))); }

void debug(py::object text) {
    if (debug_on()) logger().attr(tk::name("debug"))(text);
}

// The user-code guard of the module's file. On the import road the user's exception passes
// unwrapped (marked as the user's), as it would from the interpreter's own loader.
py::object user_guard(py::object self) {
    bool wrap = !tk::truthy(self.attr(tk::name("import_road")));
    return errors().attr(tk::name("user_code_guard"))(self.attr(tk::name("path")), py::bool_(wrap));
}

// Runs `body` under the module's user-code guard, which is made for an error only: its making
// and entering keep their arguments, and its exit does nothing when no error came.
template <class F>
void guarded(py::object self, F&& body) {
    tk::within_on_failure([&] { return user_guard(self); }, body);
}

bool frame_contexts_on() {
    py::object contexts = tk::get_attr(core(), rn->frame_contexts);
    return !contexts.is_none() && tk::truthy(contexts);
}

// One of the class's own methods, as its body made it, and its name (interned).
struct OwnMethod {
    PyObject* name = nullptr;
    PyObject* fn = nullptr;
};

// The class's own steps (kept for the process; a body that runs again keeps the first ones, and
// its class then takes the general road).
struct OwnMethods {
    PyObject* type = nullptr;  // FastModule
    OwnMethod register_step, link, process, compile, execute, analyse, init;
};
OwnMethods own;

// Whether the module reads the method's name as the class's own method: its type finds that
// method, its attribute lookup is the generic one and its dict holds nothing of the name (an
// instance's entry would hide the method). Then the step is called as the C++ function it is,
// without the call through the attribute.
bool is_own(py::handle self, const OwnMethod& method) {
    PyTypeObject* type = Py_TYPE(self.ptr());
    if (!method.fn || type->tp_getattro != PyObject_GenericGetAttr || _PyType_Lookup(type, method.name) != method.fn)
        return false;
    PyObject** dict = _PyObject_GetDictPtr(self.ptr());
    if (!dict || !*dict) return true;
    PyObject* held = PyDict_GetItemWithError(*dict, method.name);
    if (!held && PyErr_Occurred()) throw py::error_already_set();
    return !held;
}

// A step called as its C++ function fails as its call through the attribute would: a C++
// exception that is no Python error becomes the one the method's call makes of it.
template <class F>
void as_called(F&& step) {
    try {
        step();
    } catch (py::error_already_set&) {
        throw;
    } catch (...) {
        tk::plain::set_python_error();
        throw py::error_already_set();
    }
}

// The module's step `method(args...)`: `step` (the class's own function) when the module reads
// the method as the class's own, else the call through its attribute.
template <class F, class... Args>
void run_step(py::handle self, const OwnMethod& method, F&& step, Args... args) {
    if (is_own(self, method))
        as_called(step);
    else
        tk::call_method(self, method.name, args...);
}

void fast_register(py::object self) {
    tk::call_method(tk::get_attr(self, rn->registry), own.register_step.name, tk::get_attr(self, rn->source_module));
}

void fast_link_to_parent(py::object self);

// The module's register and link_to_parent steps, as its type defines them.
void register_and_link(py::object self) {
    run_step(self, own.register_step, [&] { fast_register(self); });
    run_step(self, own.link, [&] { fast_link_to_parent(self); });
}

// ---------------------------------------------------------------------------------------------
// Loading and analysis

py::dict instance_dict(py::handle obj);

// The attributes a FastModule starts with, in the order they are set.
struct InitNames {
    py::handle path = tk::intern("path"), fullname = tk::intern("fullname"), registry = tk::intern("registry"),
               tree = tk::intern("tree"), analysed = tk::intern("analysed"),
               analysing = tk::intern("analysing"), option_errors = tk::intern("option_errors"), name = tk::intern("name"),
               import_road = tk::intern("import_road"), code_transform = tk::intern("code_transform"),
               source_text = tk::intern("source_text"), previous_model = tk::intern("previous_model"),
               executed_node = tk::intern("executed_node"), source_signature = tk::intern("source_signature"),
               road_entry = tk::intern("road_entry"), executed_digest = tk::intern("executed_digest");
};

void fast_init(py::object self, py::object path, py::str fullname) {
    static const InitNames* names = new InitNames();  // interned texts, for the process
    // The class's own instances take their attributes straight into their dict: none of these
    // names has a descriptor there that would do more (tree's setter writes the same entry). A
    // subclass may define one, so its instances set them as attributes.
    py::object own_dict;  // null for a subclass's instance
    if (own.type && Py_TYPE(self.ptr()) == reinterpret_cast<PyTypeObject*>(own.type)) own_dict = instance_dict(self);
    auto put = [&](py::handle name, py::handle value) {
        int failed = own_dict ? PyDict_SetItem(own_dict.ptr(), name.ptr(), value.ptr()) : PyObject_SetAttr(self.ptr(), name.ptr(), value.ptr());
        if (failed != 0) throw py::error_already_set();
    };
    put(names->path, path);
    put(names->fullname, fullname);
    py::object registry = tk::get_attr(core(), rn->module_registry);
    // The registry's class, as its module installed it below (this module does not name the
    // registry's: that one makes FastModules).
    py::handle registry_type = fast::source_analysis::registry_type();
    if (!registry_type || !tk::is_instance(registry, registry_type))
        tk::raise_py(PyExc_TypeError, "the Core's module registry is no FastModuleRegistry");
    put(names->registry, registry);
    put(names->tree, Py_None);
    put(names->analysed, Py_False);
    put(names->analysing, Py_False);
    put(names->option_errors, py::list());
    // The last part of the dotted name, as split(".")[-1] gives it.
    Py_ssize_t dot = PyUnicode_FindChar(fullname.ptr(), '.', 0, PY_SSIZE_T_MAX, -1);
    if (dot == -2) throw py::error_already_set();
    py::object last = dot == -1 && PyUnicode_CheckExact(fullname.ptr())
                          ? py::object(fullname)
                          : py::reinterpret_steal<py::object>(PyUnicode_Substring(fullname.ptr(), dot + 1, PY_SSIZE_T_MAX));
    if (!last) throw py::error_already_set();
    put(names->name, last);
    put(names->import_road, Py_False);
    put(names->code_transform, Py_None);
    put(names->source_text, Py_None);
    put(names->previous_model, Py_None);
    put(names->executed_node, Py_None);
    // The import road's hand-over to compile: the signature the file had before the road read its
    // text (when it vouches for that text), or the code-cache entry the text came from.
    put(names->source_signature, Py_None);
    put(names->road_entry, Py_None);
    // The digest of the text the module was imported from when the import road did not read it
    // (source_text is None then): executed_text reads it when it is needed.
    put(names->executed_digest, Py_None);
}

// The module file's current text. A file that cannot be read or decoded is the user's error,
// as under the interpreter's own loader: the import fails with the error that compiling the
// file's bytes gives.
py::object read_text(py::object self) {
    py::object path = tk::get_attr(self, rn->path);
    py::object raw;
    // Read first without the guard: only a read that fails is read again inside it.
    try {
        raw = path_text_of(path);
    } catch (py::error_already_set&) {
        raw = py::object();
    }
    if (raw && !PyUnicode_Check(raw.ptr())) tk::raise_py(PyExc_TypeError, "the source text of a module must be text");
    if (raw) return raw;
    guarded(self, [&] {
        try {
            raw = path_text_of(path);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_UnicodeDecodeError) && !e.matches(PyExc_SyntaxError)) throw;
            py::object file = tk::builtin("open")(path, "rb");
            py::object data = tk::within(file, [&] { return file.attr(tk::name("read"))(); });
            tk::builtin("compile")(data, tk::path_text(path), "exec", 0, true);
            throw;
        }
    });
    if (!py::isinstance<py::str>(raw)) tk::raise_py(PyExc_TypeError, "the source text of a module must be text");
    return raw;
}

// ---------------------------------------------------------------------------------------------
// The stand-in model of the import road

// Who makes a stand-in full: a reader of it (a reload, the IDE), the import watcher while the
// program idles, or the exit's saving.
enum class Maker { reader, idle, exit };

struct LazyState {
    PyObject* lazy_type = nullptr;    // LazySourceModule
    PyObject* model_type = nullptr;   // SourceModule
    PyObject* owner_key = nullptr;    // "__qz_fast_module__": the stand-in's FastModule
    PyObject* links_key = nullptr;    // "__qz_links__": models of children linked before it was made full
    PyObject* kept = nullptr;         // the names a stand-in answers without being made full
    PyObject* derived = nullptr;      // those of them made together at their first read (fill_derived)
    PyObject* lock = nullptr;         // a re-entrant lock, held while stand-ins are made full
    PyObject* waiting = nullptr;      // list: the fast modules given a stand-in (for the exit's saving)
    PyObject* treeless = nullptr;     // list: those whose stand-in was made full from the cache
    PyObject* unsaved = nullptr;      // list: (fast module, model) made full after the file changed, or by the watcher
    // The stand-ins being made full, each by the thread that holds the lock: that thread reads
    // one as the model it is becoming, any other thread waits for it.
    std::map<PyObject*, unsigned long> building;
    // Who makes the outermost of them full: a stand-in read while another is built (an import
    // collector reads the models of the modules it imports) is made full as that one is.
    Maker outer_maker = Maker::reader;
    // The collector's pause of a build the import watcher makes, and its thread (0: none).
    tk::GcPause* idle_pause = nullptr;
    unsigned long idle_thread = 0;
    int readers_waiting = 0;  // threads waiting for `lock` to read a stand-in (under the interpreter lock)
    std::chrono::steady_clock::time_point held_since;  // when that build last took the interpreter lock
    bool exit_hook = false;
};
LazyState lz;  // members kept for the life of the process

py::object model_type() { return tk::module("tessaly.vexil.source_analysis.source_symbols").attr(tk::name("SourceModule")); }

bool is_lazy_type(PyObject* model) { return lz.lazy_type && Py_TYPE(model) == reinterpret_cast<PyTypeObject*>(lz.lazy_type); }

// A stand-in still waiting to be made full (one being made full reads as its own model to the
// thread making it).
bool is_lazy(py::handle model) {
    if (!is_lazy_type(model.ptr())) return false;
    auto found = lz.building.find(model.ptr());
    return found == lz.building.end() || found->second != PyThread_get_thread_ident();
}

py::dict instance_dict(py::handle obj) {
    PyObject* d = PyObject_GenericGetDict(obj.ptr(), nullptr);
    if (!d) throw py::error_already_set();
    return py::reinterpret_steal<py::dict>(d);
}

void fast_build_lazy(py::object self, py::object model, py::list links, bool save);

void make_full(py::object model, Maker maker = Maker::reader);
void hand_back_in_idle_build();

// The digest a text's cache entries hold of it.
py::object text_digest(py::handle text) { return tk::module("tessaly.vexil.utils.hashing").attr(tk::name("md5_hex"))(text); }

// The stand-in's answers that follow from its module's name, path and text, made when one of
// them is first read: most stand-ins are never asked. The digest of its text is made alone (the
// code cache's freshness test asks for it at every import, and for nothing else of these); its
// trace and key and the cache's key of its path together, when one of them is read. False when
// the stand-in no longer has its module (it is being made full, or is full).
enum class Derived { digest, all };

bool fill_derived(py::handle model, Derived need) {
    py::dict d = instance_dict(model);
    PyObject* owner_ptr = PyDict_GetItemWithError(d.ptr(), lz.owner_key);
    if (!owner_ptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
    }
    py::object owner = py::reinterpret_borrow<py::object>(owner_ptr);
    if (!PyDict_GetItemWithError(d.ptr(), rn->source_hash)) {
        if (PyErr_Occurred()) throw py::error_already_set();
        PyObject* digest = text_digest(tk::get_attr(owner, rn->source_text)).release().ptr();
        if (!digest || PyDict_SetItem(d.ptr(), rn->source_hash, digest) != 0) {
            Py_XDECREF(digest);
            throw py::error_already_set();
        }
        Py_DECREF(digest);
    }
    if (need == Derived::digest) return true;
    // Set last of its part: its presence says the trace and key are there.
    if (PyDict_GetItemWithError(d.ptr(), tk::name("cache_key").ptr())) return true;
    if (PyErr_Occurred()) throw py::error_already_set();
    py::module_ traces = tk::module("tessaly.fast.source_analysis.symbol_trace");
    py::object key_type = traces.attr(tk::name("SymbolKey"));
    py::list keys;
    for (py::handle part : owner.attr(tk::name("fullname")).attr(tk::name("split"))(".")) keys.append(key_type(part));
    d["trace"] = traces.attr(tk::name("SymbolTrace"))(py::tuple(keys));
    d["key"] = key_type(owner.attr(tk::name("name")));
    d["cache_key"] = tk::module("tessaly.vexil.utils.hashing").attr(tk::name("md5_hex_of_module"))(tk::path_text(d["path"]),
                                                                                                 owner.attr(tk::name("fullname")));
    return true;
}

// The digest of a stand-in's text (made now when nothing asked for it yet), read from where the
// stand-in holds it.
py::object lazy_digest(py::handle model) {
    fill_derived(model, Derived::digest);
    PyObject* digest = PyDict_GetItemWithError(instance_dict(model).ptr(), rn->source_hash);
    if (digest) return py::reinterpret_borrow<py::object>(digest);
    if (PyErr_Occurred()) throw py::error_already_set();
    return tk::get_attr(model, rn->source_hash);
}

// The lock held around one parse of the module's text, made when first asked for: the import
// road of a module whose code comes from the cache never parses it. Two threads that ask at once
// get the same lock (the first one stored).
py::object fast_lock(py::object self) {
    static py::handle key = tk::intern("lock");
    py::dict d = instance_dict(self);
    PyObject* held = PyDict_GetItemWithError(d.ptr(), key.ptr());
    if (held) return py::reinterpret_borrow<py::object>(held);
    if (PyErr_Occurred()) throw py::error_already_set();
    py::object made = tk::module("threading").attr(tk::name("RLock"))();
    PyObject* stored = PyDict_SetDefault(d.ptr(), key.ptr(), made.ptr());
    if (!stored) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(stored);
}

// The tree the module holds now, without making a stand-in model full.
py::object own_tree(py::object self) {
    PyObject* tree = PyDict_GetItemString(instance_dict(self).ptr(), "tree");
    return tree ? py::reinterpret_borrow<py::object>(tree) : py::object(py::none());
}

// `tree` as every caller sees it: a module whose model waits gets its tree with its model.
py::object fast_tree(py::object self) {
    PyObject* model = PyDict_GetItemString(instance_dict(self).ptr(), "source_module");
    if (model && is_lazy(model)) make_full(py::reinterpret_borrow<py::object>(model));
    return own_tree(self);
}

// Whether the module's file holds now the text its model is built from. A model of a text no
// longer there (one that the module's first reload after a save made full) is saved later, if
// at all: saving costs about what the build did, and the cache's entry counts at the next start
// only if the file holds that text again.
bool text_still_on_disk(py::object owner) {
    try {
        return path_text_of(tk::get_attr(owner, rn->path)).equal(tk::get_attr(owner, rn->source_text));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return false;  // gone, or unreadable now
    }
}

// The pause of the import watcher's outermost build, known to the build's steps while it lasts.
struct IdlePause {
    bool own = false;
    explicit IdlePause(tk::GcPause* pause) {
        if (!pause) return;
        lz.idle_pause = pause;
        lz.idle_thread = PyThread_get_thread_ident();
        lz.held_since = std::chrono::steady_clock::now();
        own = true;
    }
    ~IdlePause() {
        if (!own) return;
        lz.idle_pause = nullptr;
        lz.idle_thread = 0;
    }
    IdlePause(const IdlePause&) = delete;
    IdlePause& operator=(const IdlePause&) = delete;
};

// Between the steps of a build the import watcher makes, the program's threads get the
// interpreter lock for a moment, once the build has held it for kHoldBeforeHandBack: a program
// that sleeps a millisecond at a time then wakes within about that much of its time. The steps
// are small for that: the parse in parts of a few thousand characters (parse_in_steps), the
// symbols one top-level statement at a time, the transform a few hundred lines at a time, the
// hiding in walks of a fraction of a millisecond (at 1,500 lines each whole step took 1-5 ms).
// The models of small modules are made without a pause each. The program's threads see the
// stand-in as one that waits for its build (a reload that reads it waits for the build to end,
// which then hands nothing back: WaitingReader), and the collector as they left it. Not within
// the analysis: a module marked as being analysed reads to another module's import collection
// as one in an import cycle.
// A program thread that waits for the lock takes it as soon as it is let go, and keeps it until
// it waits again (the build then waits for it): a longer sleep would only slow the build, which
// at 10,000 lines hands back a few hundred times.
constexpr double kHandBack = 0.0002;  // seconds
constexpr std::chrono::microseconds kHoldBeforeHandBack{300};

void let_the_program_run() { tk::call_parking(tk::module("time").attr(tk::name("sleep")), py::float_(kHandBack)); }

// Whether the calling thread makes the import watcher's build now.
bool in_idle_build() { return lz.idle_pause && lz.idle_thread == PyThread_get_thread_ident(); }

bool held_long() { return std::chrono::steady_clock::now() - lz.held_since >= kHoldBeforeHandBack; }

// A thread that waits for the stand-ins' lock (a reload, the exit) while the import watcher
// builds: the build then goes on without handing the lock back, as the thread waits for its end.
struct WaitingReader {
    bool counted;
    explicit WaitingReader(bool count) : counted(count) {
        if (counted) ++lz.readers_waiting;
    }
    void done() {
        if (counted) --lz.readers_waiting;
        counted = false;
    }
    ~WaitingReader() { done(); }
    WaitingReader(const WaitingReader&) = delete;
    WaitingReader& operator=(const WaitingReader&) = delete;
};

bool may_hand_back() { return in_idle_build() && lz.readers_waiting == 0; }

void hand_back_in_idle_build() {
    if (!may_hand_back() || !held_long()) return;
    // The young objects the build made since its last hand-back are walked here: left for
    // later, the program's first allocation once the collector runs again would walk all of
    // them at once (at 30 modules of 1,500 lines, up to 160 ms) while the program waits. The
    // youngest generation only: every pass of the middle one counts towards the next full
    // collection, and at a hand-back every few hundred microseconds such passes would bring
    // one on every few builds, walking the program's whole heap in one piece. Not when the
    // program turned the collector off.
    if (lz.idle_pause->paused_a_running_collector()) tk::call_method(tk::module("gc"), tk::name("collect"), py::int_(0));
    lz.idle_pause->hand_back(let_the_program_run);
    lz.held_since = std::chrono::steady_clock::now();
}

bool hide_tree_of(py::handle fast_module, const std::function<void()>& let_run);

// A model the import watcher's build has just made (its own, or one its analysis read), and the
// trees its module keeps, hidden from the collector at once, before the collection that ends the
// build: left tracked, they would pass into the old generation with every build, and the next
// full collection (which the builds' own young collections bring on) would walk all the models
// made so far in one piece while the program waits. The model is held while hidden and given
// back when the registry replaces it.
void hide_made_model(py::handle fast_module, py::handle model) {
    hand_back_in_idle_build();
    hide_tree_of(fast_module, [] {
        if (may_hand_back()) lz.idle_pause->hand_back(let_the_program_run);
    });
    module_processor::hide_model(model);
}

// Makes the stand-in the full model, in place, under the lock: a thread that reads a stand-in
// another thread is making full waits for it. While it is made full it keeps its class (the
// thread making it reads it as a plain model); it becomes a SourceModule when it is complete.
// The collector stays paused for the build (its passes would walk every new object, all of them
// alive). The import watcher's build hides the new tree and model from the collector as each is
// made (hide_made_model), and then collects the youngest generation, the rest of what it made,
// at once, while the program idles. Not when the program turned the collector off. A reader (a
// reload waits for it) and the exit leave that out. A model the
// import watcher made is saved in a step of its own (save_next_unsaved), so that the program
// gets the interpreter lock back between the build and the save, which costs more than the build.
void make_full(py::object model, Maker maker) {
    py::object lock = py::reinterpret_borrow<py::object>(lz.lock);
    bool collect = false;
    WaitingReader waiting(maker != Maker::idle && !in_idle_build());
    tk::within(lock, [&] {
        waiting.done();
        if (!is_lazy(model)) return;
        // Under the lock, what is being built is this thread's.
        if (lz.building.empty()) {
            lz.outer_maker = maker;
            collect = maker == Maker::idle;
        }
        maker = lz.outer_maker;
        tk::GcPause pause;
        IdlePause steps(collect ? &pause : nullptr);
        py::dict d = instance_dict(model);
        py::object owner = py::reinterpret_borrow<py::object>(PyDict_GetItemWithError(d.ptr(), lz.owner_key));
        if (!owner) {
            if (PyErr_Occurred()) throw py::error_already_set();
            tk::raise_py(PyExc_RuntimeError, "a stand-in source model without its module");
        }
        // The build starts from the whole stand-in, as it was before its answers waited.
        fill_derived(model, Derived::all);
        py::object links_obj = py::reinterpret_borrow<py::object>(PyDict_GetItem(d.ptr(), lz.links_key));
        py::list links = links_obj ? py::reinterpret_borrow<py::list>(links_obj) : py::list();
        PyDict_DelItem(d.ptr(), lz.owner_key);
        if (links_obj) PyDict_DelItem(d.ptr(), lz.links_key);
        lz.building.emplace(model.ptr(), PyThread_get_thread_ident());
        try {
            fast_build_lazy(owner, model, links, false);
        } catch (...) {
            lz.building.erase(model.ptr());
            PyObject_SetAttrString(model.ptr(), "__class__", lz.model_type);
            throw;
        }
        lz.building.erase(model.ptr());
        // The model's own record of its first type is the model's class, not the stand-in's.
        PyObject* first = PyDict_GetItemString(instance_dict(model).ptr(), "initial_type");
        if (first == lz.lazy_type) instance_dict(model)["initial_type"] = py::handle(lz.model_type);
        if (PyObject_SetAttrString(model.ptr(), "__class__", lz.model_type) != 0) throw py::error_already_set();
        if (maker == Maker::idle && in_idle_build()) hide_made_model(owner, model);
        // Saved only now: saved while it was being built, the model would come back from the
        // cache as a stand-in of no module, which fails the next reload that reads it.
        if (maker != Maker::idle && text_still_on_disk(owner)) {
            owner.attr(tk::name("save_to_cache"))();
            return;
        }
        if (!lz.unsaved && !(lz.unsaved = PyList_New(0))) throw py::error_already_set();
        if (PyList_Append(lz.unsaved, py::make_tuple(owner, model).ptr()) != 0) throw py::error_already_set();
    });
    if (!collect || !PyGC_IsEnabled()) return;
    if (held_long()) let_the_program_run();
    tk::call_method(tk::module("gc"), tk::name("collect"), py::int_(0));
}

// Saves the first model left unsaved that its module still holds (one a reload replaced is let
// go: the reload's read may have moved the statements it kept). Answers whether others wait.
bool save_next_unsaved() {
    if (!lz.unsaved) return false;
    while (PyList_GET_SIZE(lz.unsaved) > 0) {
        py::tuple entry = py::reinterpret_borrow<py::tuple>(PyList_GET_ITEM(lz.unsaved, 0));
        if (PySequence_DelItem(lz.unsaved, 0) != 0) throw py::error_already_set();
        py::object owner = entry[0], model = entry[1];
        if (!tk::get_attr_or(owner, rn->source_module, Py_None).is(model)) continue;
        py::object guard = tk::module("tessaly.vexil.errors").attr(tk::name("defensive_guard"))();
        tk::within(guard, [&] {
            tk::within(py::reinterpret_borrow<py::object>(lz.lock), [&] { owner.attr(tk::name("save_to_cache"))(); });
        });
        return PyList_GET_SIZE(lz.unsaved) > 0;
    }
    return false;
}

// The stand-in's attribute lookup (its type's slot): the few names it holds from the start are
// answered as they are; any other read makes it full first. The thread making it full reads it
// as the model it is becoming.
PyObject* lazy_getattro(PyObject* self, PyObject* name) {
    getattrofunc base = reinterpret_cast<PyTypeObject*>(lz.model_type)->tp_getattro;
    if (!is_lazy(self)) return base(self, name);
    if (PySet_Contains(lz.kept, name) == 1) {
        // The model's class has its own trace and key: the stand-in's are made before they are read.
        int derived = PySet_Contains(lz.derived, name);
        if (derived == 1 || PyUnicode_Compare(name, tk::name("source_hash").ptr()) == 0) {
            try {
                fill_derived(self, derived == 1 ? Derived::all : Derived::digest);
            } catch (py::error_already_set& e) {
                e.restore();
                return nullptr;
            }
        }
        PyObject* r = base(self, name);
        if (r || !PyErr_ExceptionMatches(PyExc_AttributeError)) return r;
        PyErr_Clear();
    }
    try {
        make_full(py::reinterpret_borrow<py::object>(self));
    } catch (py::error_already_set& e) {
        e.restore();
        return nullptr;
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
        return nullptr;
    }
    return base(self, name);
}

void make_all_full();

void ensure_lazy_type() {
    if (lz.lazy_type) return;
    py::object base = model_type();
    tk::ClassBuilder lazy(tk::module("tessaly.fast.module_processor"), "LazySourceModule", py::make_tuple(base));
    lazy.doc("The source model of a module the import road loaded, made full on its first use.");
    py::object cls = lazy.finish();
    reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_getattro = &lazy_getattro;
    lz.lazy_type = tk::keep(cls).ptr();
    lz.model_type = tk::keep(base).ptr();
    lz.owner_key = tk::intern("__qz_fast_module__").ptr();
    lz.links_key = tk::intern("__qz_links__").ptr();
    lz.lock = tk::keep(tk::module("threading").attr(tk::name("RLock"))()).ptr();
    py::set kept;
    for (const char* name : {"path", "key", "trace", "cache_key", "source_hash", "registry", "is_stale", "__class__"})
        kept.add(tk::intern(name));
    lz.kept = tk::keep(kept).ptr();
    py::set derived;
    for (const char* name : {"key", "trace", "cache_key"}) derived.add(tk::intern(name));
    lz.derived = tk::keep(derived).ptr();
}

// The stand-in of the module whose text the import road read (the module holds that text as
// its source_text before the stand-in is first read).
py::object make_lazy(py::object self) {
    ensure_lazy_type();
    py::object model = py::reinterpret_steal<py::object>(
        PyBaseObject_Type.tp_new(reinterpret_cast<PyTypeObject*>(lz.lazy_type), py::tuple().ptr(), nullptr));
    if (!model) throw py::error_already_set();
    py::dict d = instance_dict(model);
    if (PyDict_SetItem(d.ptr(), rn->path, tk::get_attr(self, rn->path).ptr()) != 0 ||
        PyDict_SetItem(d.ptr(), rn->registry, tk::get_attr(self, rn->registry).ptr()) != 0)
        throw py::error_already_set();
    PyDict_SetItem(d.ptr(), lz.owner_key, self.ptr());
    if (!lz.waiting) lz.waiting = tk::keep(py::list()).ptr();
    if (PyList_Append(lz.waiting, self.ptr()) != 0) throw py::error_already_set();
    if (!lz.exit_hook) {
        lz.exit_hook = true;
        tk::module("atexit").attr(tk::name("register"))(py::cpp_function(&make_all_full, py::name("save_analysis")));
    }
    return model;
}

// Whether the import road may leave the model for later: a module whose text holds option
// comments is modelled at once (their errors are reported while it loads, and the frame
// injector marks its no_reload statements from the model).
bool may_defer(py::object self, py::object text) {
    // Option comments and region comments both hold the product's word, as written.
    py::handle word = tk::made_once([] { return py::object(tk::module("tessaly.vexil.constants").attr(tk::name("PRODUCT_NAME"))); });
    Py_ssize_t at = PyUnicode_Find(text.ptr(), word.ptr(), 0, PY_SSIZE_T_MAX, 1);
    if (at == -2) throw py::error_already_set();
    return at == -1;
}

// Loads the module from its text already read (fast_load reads it first).
void load_read_text(py::object self, py::object text);

py::object road_text(py::object self);
void take_road_digest(py::handle self, py::handle model);

void fast_process(py::object self) {
    // The import road of a plain FastModule: the model waits until it is needed.
    bool road = tk::truthy(tk::get_attr(self, rn->import_road)) &&
                Py_TYPE(self.ptr()) == reinterpret_cast<PyTypeObject*>(fast::module_processor::fast_module_type().ptr());
    py::object text;  // the module's text once read here, for the steps below
    if (road) {
        // None: the code cache's entry stands for the text, unread (its model waits).
        text = road_text(self);
        if (text.is_none() || may_defer(self, text)) {
            tk::set_attr(self, rn->source_text, text);
            py::object model = make_lazy(self);
            take_road_digest(self, model);
            tk::set_attr(self, rn->source_module, model);
            register_and_link(self);
            return;
        }
    }
    py::object cached = self.attr(tk::name("load_from_cache"))();
    py::object testing = py::getattr(tk::module("tessaly.vexil.settings").attr(tk::name("get_settings"))(), "testing", py::none());
    py::object fault = testing.is_none() ? py::object(py::none()) : py::getattr(testing, "source_process_error", py::none());
    if (!fault.is_none() && tk::truthy(fault))
        tk::module("tessaly.vexil.testing").attr(tk::name("test_probe")).attr(tk::name("raise_error"))("Source process error");
    if (tk::truthy(cached)) {
        // A cached model carries neither lines nor its registry.
        self.attr(tk::name("source_module")) = cached;
        self.attr(tk::name("register"))();
        if (!text) text = path_text_of(self.attr(tk::name("path")));
        cached.attr(tk::name("source_lines"))(text.attr(tk::name("splitlines"))(true));
        cached.attr(tk::name("registry")) = self.attr(tk::name("registry"));
        self.attr(tk::name("link_to_parent"))();
        self.attr(tk::name("analysed")) = true;
        return;
    }
    if (text) {
        load_read_text(self, text);  // the road's own type: its load is this library's
        return;
    }
    self.attr(tk::name("load"))();
}

// Reads, parses and models the file: the option regions become marker statements before the
// parse, the option comments are collected, the symbol tree is built, the tree transformed,
// and the option errors reported (never raised).
void load_text(py::object self, py::object raw, py::object into);

void load_read_text(py::object self, py::object text) {
    py::object path = self.attr(tk::name("path"));
    if (debug_on()) debug(py::str("Loading source \"") + py::str(sanitizer().attr(tk::name("sanitize_path"))(path)) + py::str("\""));
    load_text(self, text, py::none());
}

void fast_load(py::object self) { load_read_text(self, read_text(self)); }

// Whether the module transforms its tree with this class's own transformers only.
bool plain_transform(py::object self) {
    py::object own = fast::module_processor::fast_module_type();
    py::handle type = self.get_type();
    for (py::str name : {tk::name("transform"), tk::name("add_object_tracker")})
        if (!tk::get_attr(type, name).is(tk::get_attr(own, name))) return false;
    return true;
}

// The executed node of the module the registry holds for the path while its model is still
// `previous` (a model from the cache is the model of the executed text, as that node is its
// tree), or none.
py::object executed_node_of(py::object self, py::object previous) {
    py::object record = self.attr(tk::name("registry")).attr(tk::name("modules")).attr(tk::name("get"))(self.attr(tk::name("path")));
    if (record.is_none() || !py::getattr(record, "source_module", py::none()).is(previous)) return py::none();
    return py::getattr(record, "executed_node", py::none());
}

// The tree of the changed text on the statements of the model it replaces (reload's fresh read
// only), when that model is one this module's own transformers made from its text (not a
// stand-in; for a model from the cache, the tree made of the executed text while the program
// idled) and frame contexts are off, now as then.
std::optional<module_processor::Reread> read_on_previous(py::object self, py::object text, py::list lines) {
    py::object previous = py::getattr(self, "previous_model", py::none());
    if (previous.is_none() || is_lazy(previous)) return std::nullopt;
    if (!plain_transform(self) || frame_contexts_on()) return std::nullopt;
    py::object node = tk::truthy(previous.attr(tk::name("from_cache"))) ? executed_node_of(self, previous)
                                                                        : py::getattr(previous, "source_node", py::none());
    if (node.is_none()) return std::nullopt;
    try {
        return module_processor::parse_on_previous(node, text, lines, self.attr(tk::name("path")));
    } catch (py::error_already_set& e) {
        // Anything this road did not foresee leaves the text to the whole parse.
        if (!e.matches(PyExc_Exception)) throw;
        return std::nullopt;
    }
}

// The import watcher's build transforms the module a few hundred lines of statements at a time,
// handing the lock back between, as a reload's read transforms the statements it parsed anew
// (transform_fresh): the module's own transformers with frame contexts off, which change each
// statement alone.
constexpr long kTransformStepLines = 200;

py::object transform_whole(py::object self, py::object tree) {
    if (!in_idle_build() || !plain_transform(self) || frame_contexts_on()) return self.attr(tk::name("transform"))(tree);
    py::object held = tk::get_attr(tree, tk::intern("body"));
    if (!PyList_Check(held.ptr()) || PyList_GET_SIZE(held.ptr()) == 0) return self.attr(tk::name("transform"))(tree);
    py::list body = py::reinterpret_borrow<py::list>(held);
    module_processor::Reread steps{tree, py::list()};
    long lines = 0;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(body.ptr()); ++i) {
        py::handle stmt = PyList_GET_ITEM(body.ptr(), i);
        steps.fresh.append(stmt);
        long first = py::getattr(stmt, "lineno", py::int_(0)).cast<long>();
        long last = py::getattr(stmt, "end_lineno", py::int_(first)).cast<long>();
        lines += std::max(1L, last - first + 1);
        if (lines < kTransformStepLines && i + 1 < PyList_GET_SIZE(body.ptr())) continue;
        module_processor::transform_fresh(self, steps);
        hand_back_in_idle_build();
        steps.fresh = py::list();
        lines = 0;
    }
    return tree;
}

// The model of the text: a new one, or built into `into` (a stand-in already registered and
// linked to its package).
void load_text(py::object self, py::object raw, py::object into) {
    tk::GcPause pause;  // the tree and the model are many objects, and no user code runs here
    py::object path = self.attr(tk::name("path"));
    py::module_ options = tk::module("tessaly.vexil.source_analysis.options");
    py::object text = options.attr(tk::name("preprocess_option_comments"))(raw);
    if (!py::isinstance<py::str>(text)) tk::raise_py(PyExc_TypeError, "rewritten source must be text");
    py::list lines = text.attr(tk::name("splitlines"))(true);
    py::object tree;
    std::optional<module_processor::Reread> reread;
    tk::within(self.attr(tk::name("lock")), [&] {
        reread = read_on_previous(self, text, lines);
        if (reread) {
            tree = reread->tree;
            return;
        }
        guarded(self, [&] {
            // A build into a stand-in, or while idle, reads a text that the module's load
            // compiled already.
            bool again = !into.is_none() || in_idle_build();
            if (again) {
                std::optional<py::object> stepped = module_processor::parse_in_steps(text, tk::path_text(path), hand_back_in_idle_build);
                if (stepped) {
                    tree = std::move(*stepped);
                    return;
                }
            }
            tree = tk::module("tessaly.vexil.utils.ast_utils")
                       .attr(again ? tk::name("parse_source_again") : tk::name("parse_source"))(text, tk::path_text(path));
        });
    });
    hand_back_in_idle_build();
    py::module_ symbols = tk::module("tessaly.vexil.source_analysis.source_symbols");
    py::module_ traces = tk::module("tessaly.fast.source_analysis.symbol_trace");
    py::object key_type = traces.attr(tk::name("SymbolKey"));
    py::list keys;
    for (py::handle part : self.attr(tk::name("fullname")).attr(tk::name("split"))(".")) keys.append(key_type(part));
    py::object registry = self.attr(tk::name("registry"));
    py::object model_cls = symbols.attr(tk::name("SourceModule"));
    py::object model = into.is_none() ? py::object(model_cls.attr(tk::name("__new__"))(model_cls)) : into;
    model_cls.attr(tk::name("__init__"))(
        model, py::arg("trace") = traces.attr(tk::name("SymbolTrace"))(py::tuple(keys)), py::arg("registry") = registry,
        py::arg("path") = path, py::arg("key") = key_type(self.attr(tk::name("name"))),
        py::arg("source_node") = symbols.attr(tk::name("ModuleNode"))(py::arg("node") = tree, py::arg("lines") = lines),
        py::arg("source_text") = raw);
    self.attr(tk::name("source_module")) = model;
    if (into.is_none()) {
        self.attr(tk::name("link_to_parent"))();
        self.attr(tk::name("register"))();
    }
    debug(py::str("Collecting Options"));
    py::object visitor = options.attr(tk::name("OptionGroupVisitor"))(lines);
    visitor.attr(tk::name("start"))(tree);
    model.attr(tk::name("option_groups")) = visitor.attr(tk::name("option_groups"));
    py::object collector = tk::module("tessaly.fast.source_analysis.symbol_collector").attr(tk::name("SymbolCollector"))(model, registry);
    if (in_idle_build()) collector.attr(tk::name("between")) = py::cpp_function(&hand_back_in_idle_build);
    collector.attr(tk::name("start"))(tree);
    hand_back_in_idle_build();
    py::object transformed = reread ? module_processor::transform_fresh(self, *reread) : transform_whole(self, tree);
    if (transformed.is(tree) && plain_transform(self) && !frame_contexts_on()) module_processor::mark_plain_transform(tree);
    self.attr(tk::name("tree")) = transformed;
    self.attr(tk::name("option_errors")).attr(tk::name("extend"))(visitor.attr(tk::name("option_errors")));
    self.attr(tk::name("report_option_errors"))();
}

void fast_report_option_errors(py::object self) {
    py::list found = self.attr(tk::name("option_errors"));
    if (py::len(found) == 0) return;
    py::object print_error = tk::module("tessaly.vexil.utils.terminal").attr(tk::name("print_error"));
    py::object messages = tk::module("tessaly.vexil.constants").attr(tk::name("messages"));
    py::object info = tk::module("tessaly.fast.module_processor").attr(tk::name("logger")).attr(tk::name("info"));
    py::object path = self.attr(tk::name("path"));
    print_error(messages.attr(tk::name("option_errors"))(path));
    info(messages.attr(tk::name("option_errors"))(sanitizer().attr(tk::name("sanitize_path"))(path)));
    for (py::handle error : found) {
        py::object message = error.attr(tk::name("message"));
        info(message);
        print_error(message);
    }
    print_error("");
}

// The child's import symbol under the package's model. The child may be a stand-in: making the
// symbol reads only its key.
void add_import_child(py::object parent, py::object child_model) {
    py::module_ ast = tk::module("ast");
    py::object node = ast.attr(tk::name("fix_missing_locations"))(ast.attr(tk::name("Pass"))());
    py::module_ symbols = tk::module("tessaly.vexil.source_analysis.source_symbols");
    py::object make_symbol = symbols.attr(tk::name("SourceModule")).attr(tk::name("make_symbol"));
    py::object child = make_symbol(child_model, node, parent, py::arg("kind") = symbols.attr(tk::name("SourceImport")));
    parent.attr(tk::name("add_child"))(child);
}

// The module becomes an import child of its package's source model.
// The name of the module's package: all of the module's name before its last dot (none: a top
// module).
py::object package_of(py::handle self) {
    py::str fullname(tk::get_attr(self, tk::name("fullname")));
    Py_ssize_t dot = PyUnicode_FindChar(fullname.ptr(), '.', 0, PY_SSIZE_T_MAX, -1);
    if (dot == -2) throw py::error_already_set();
    if (dot == -1) return py::none();
    py::object package = py::reinterpret_steal<py::object>(PyUnicode_Substring(fullname.ptr(), 0, dot));
    if (!package) throw py::error_already_set();
    return package;
}

void fast_link_to_parent(py::object self) {
    py::object package = package_of(self);
    if (package.is_none()) return;
    py::object registry = tk::get_attr(self, rn->registry);
    py::object parent = tk::call_method(registry, tk::name("get_module_symbol_by_name"), package);
    // A package's model that another thread (the import watcher) is making full has taken its
    // links already: this child waits for it and is linked to the full model.
    if (!parent.is_none() && lz.building.count(parent.ptr())) make_full(parent);
    if (parent.is_none() || (!is_lazy(parent) && !tk::truthy(parent))) return;
    py::object model = tk::get_attr(self, rn->source_module);
    if (is_lazy(parent)) {
        // Linked when the package's model is made full, after its own symbols, as the package's
        // load had finished before any of its children was imported.
        py::dict d = instance_dict(parent);
        PyObject* links = PyDict_GetItemWithError(d.ptr(), lz.links_key);
        if (!links && PyErr_Occurred()) throw py::error_already_set();
        if (!links) {
            PyDict_SetItem(d.ptr(), lz.links_key, py::list().ptr());
            links = PyDict_GetItem(d.ptr(), lz.links_key);
        }
        if (PyList_Append(links, model.ptr()) != 0) throw py::error_already_set();
        return;
    }
    // Not saved with the package's model: the child stands for what this run imported, not
    // for the package's text (the model's state leaves it out), and each run links its own.
    add_import_child(parent, model);
}

// A module whose body failed is not bound in its package (the import system drops it): the
// import child that its load gave the package's model goes too. Left there, it would stand for
// a module that the program does not hold, and a later save of the package whose text imports
// the module would find that import made already and never run it.
void unlink_from_parent(py::object self) {
    py::object package = package_of(self);
    if (package.is_none()) return;
    py::object registry = tk::get_attr(self, rn->registry);
    py::object parent = tk::call_method(registry, tk::name("get_module_symbol_by_name"), package);
    if (parent.is_none()) return;
    py::object model = tk::get_attr(self, rn->source_module);
    if (is_lazy(parent)) {
        PyObject* links = PyDict_GetItemWithError(instance_dict(parent).ptr(), lz.links_key);
        if (!links && PyErr_Occurred()) throw py::error_already_set();
        for (Py_ssize_t i = links ? PyList_GET_SIZE(links) - 1 : -1; i >= 0; --i)
            if (PyList_GET_ITEM(links, i) == model.ptr() && PyList_SetSlice(links, i, i + 1, nullptr) != 0)
                throw py::error_already_set();
        return;
    }
    // Told from an import that the package's text makes under the same name.
    auto is_link = [&](py::handle symbol) { return tk::truthy(parent.attr(tk::name("is_loaded_child"))(symbol)); };
    py::dict children = parent.attr(tk::name("children"));
    py::object key = model.attr(tk::name("key"));
    if (!children.contains(key)) return;
    py::object present = children[key];
    py::list linked = present.attr(tk::name("linked"));
    for (Py_ssize_t i = PyList_GET_SIZE(linked.ptr()) - 1; i >= 0; --i)
        if (is_link(linked[i]) && PyList_SetSlice(linked.ptr(), i, i + 1, nullptr) != 0) throw py::error_already_set();
    if (is_link(present) && PyList_GET_SIZE(linked.ptr()) == 0 && PyDict_DelItem(children.ptr(), key.ptr()) != 0)
        throw py::error_already_set();
}

// Collects the module's imports and exports into its source model.
void fast_analyse(py::object self, bool save) {
    py::object model = tk::get_attr(self, rn->source_module);
    // A stand-in is analysed when it is made full.
    if (is_lazy(model)) {
        if (debug_on())
            debug(py::str("Processing source \"") + py::str(sanitizer().attr(tk::name("sanitize_path"))(self.attr(tk::name("path")))) +
                  py::str("\""));
        tk::set_attr(self, tk::name("analysed"), Py_True);
        return;
    }
    py::object watch = tk::module("tessaly.vexil.utils.misc").attr(tk::name("Stopwatch"))();
    bool timed = false;
    tk::within(watch, [&] {
        tk::GcPause pause;
        if (debug_on())
            debug(py::str("Processing source \"") + py::str(sanitizer().attr(tk::name("sanitize_path"))(self.attr(tk::name("path")))) +
                  py::str("\""));
        if (tk::truthy(model.attr(tk::name("from_cache")))) return;
        self.attr(tk::name("analysing")) = true;
        py::object tree = own_tree(self);
        if (!tk::truthy(tree)) tk::raise_py(PyExc_AssertionError, "");
        py::object registry = self.attr(tk::name("registry"));
        py::module_ collectors = tk::module("tessaly.fast.source_analysis.import_collector");
        debug(py::str("Building imports"));
        try {
            collectors.attr(tk::name("ImportCollector"))(model, registry).attr(tk::name("visit"))(tree);
        } catch (py::error_already_set& e) {
            // A star import that reaches a module still being analysed (an import cycle) ends
            // the import collection early.
            if (!e.matches(collectors.attr(tk::name("ModuleProcessError")))) throw;
        }
        model.attr(tk::name("initial_symbols")) = py::set(model.attr(tk::name("children")).attr(tk::name("values"))());
        debug(py::str("Collecting exported"));
        collectors.attr(tk::name("ExportCollector"))(model, registry).attr(tk::name("visit"))(tree);
        model.attr(tk::name("sort_children"))();
        if (save) self.attr(tk::name("save_to_cache"))();
        self.attr(tk::name("analysed")) = true;
        self.attr(tk::name("analysing")) = false;
        timed = true;
    });
    if (timed) {
        char text[64];
        std::snprintf(text, sizeof text, "Processing took %.4fs", watch.attr(tk::name("seconds")).cast<double>());
        debug(py::str(text));
    }
}

void fast_save_to_cache(py::object self) {
    py::object model = self.attr(tk::name("source_module"));
    if (tk::truthy(model.attr(tk::name("from_cache")))) return;
    self.attr(tk::name("registry")).attr(tk::name("source_cache")).attr(tk::name("save"))(model);
}

py::object fast_load_from_cache(py::object self) {
    py::object model = self.attr(tk::name("registry")).attr(tk::name("source_cache")).attr(tk::name("load"))(
        self.attr(tk::name("path")), py::arg("name") = self.attr(tk::name("fullname")));
    // An entry that earlier builds saved while its model was still a stand-in holds a whole
    // model under the stand-in's class: it is read as the model it is.
    if (!model.is_none() && is_lazy_type(model.ptr())) {
        if (PyObject_SetAttrString(model.ptr(), "__class__", lz.model_type) != 0) throw py::error_already_set();
        PyObject* first = PyDict_GetItemString(instance_dict(model).ptr(), "initial_type");
        if (first == lz.lazy_type) instance_dict(model)["initial_type"] = py::handle(lz.model_type);
    }
    return model;
}

// ---------------------------------------------------------------------------------------------
// Transforming, compiling, executing

py::object transformer(const char* name) { return tk::module("tessaly.fast.transformers").attr(name)(); }

py::object fast_add_object_tracker(py::object, py::object tree) {
    debug(py::str("Adding object tracker"));
    return transformer("InstanceTrackingInjector").attr(tk::name("visit"))(tree);
}

py::object fast_register_handled_exceptions(py::object, py::object tree) {
    debug(py::str("Adding register handled exceptions"));
    return transformer("HandledExceptionWrapper").attr(tk::name("visit"))(tree);
}

py::object fast_transform(py::object self, py::object tree) {
    tree = self.attr(tk::name("add_object_tracker"))(tree);
    if (frame_contexts_on()) tree = self.attr(tk::name("register_handled_exceptions"))(tree);
    return tree;
}

// The code of a transformed tree: its written statements' code units get no location.
void settle_transformed(py::handle code) {
    tk::injected_code::settle(code.ptr(), tk::injected_code::kUnlocate);
}

// The tree a loader asked to rewrite further (pytest's assertions) is compiled from a copy:
// the source model keeps the module's own statements. Such code is not the module's plain code,
// so it is neither read from nor written to the code cache.
py::object transformed_copy(py::object self, py::object transform) {
    py::object copy = tk::module("copy").attr(tk::name("deepcopy"))(self.attr(tk::name("tree")));
    return transform(copy, path_text_of(self.attr(tk::name("path"))));
}

bool keeps_entries(py::object cache) {
    if (tk::is_instance(cache, tk::get_attr(tk::module("tessaly.vexil.cache"), tk::name("CacheStore")))) return false;
    return tk::truthy(tk::get_attr(tk::get_attr(tk::module("tessaly.lib.environ"), tk::name("env")), tk::name("cache")));
}

// The tree of the text the import road read, parsed under the module's lock and user-code guard.
py::object parsed_text(py::object self, py::object text, py::object path) {
    py::object tree;
    tk::within(self.attr(tk::name("lock")), [&] {
        guarded(self, [&] {
            tree = tk::module("tessaly.vexil.utils.ast_utils").attr(tk::name("parse_source"))(text, tk::path_text(path));
        });
    });
    return tree;
}

// The code of the text the import road read, for a module whose model waits: compiled from the
// text itself when no transformer would change its tree (no class statement, no try statement
// to register while frame contexts are on), else from its transformed tree, which is not kept.
py::object compile_text(py::object self, py::object text, py::object path) {
    py::object code;
    // `"class" in text`, as the import road's str answers it.
    int has_class = PyUnicode_CheckExact(text.ptr()) ? PyUnicode_Contains(text.ptr(), tk::name("class").ptr())
                                                     : tk::truthy(text.attr(tk::name("__contains__"))("class"));
    if (has_class < 0) throw py::error_already_set();
    if (!has_class) {
        // Compiled as the interpreter's own loader compiles it (and as the text road below
        // does): through builtins.compile, with the program's sys.stderr in place for any
        // warning the compiler gives.
        py::object compile = tk::builtin("compile");
        guarded(self, [&] {
            static py::handle mode = tk::intern("exec"), flags = tk::keep(py::int_(0));
            py::object file = tk::path_text(path);
            PyObject* args[] = {text.ptr(), file.ptr(), mode.ptr(), flags.ptr(), Py_True};
            code = py::reinterpret_steal<py::object>(PyObject_Vectorcall(compile.ptr(), args, 5, nullptr));
            if (!code) throw py::error_already_set();
        });
        return code;
    }
    // The class transformers written into the text, where the text allows it (a subclass that
    // transforms otherwise goes the tree road).
    if (plain_transform(self)) {
        code = fast::transformers::compile_transformed_text(text, tk::path_text(path));
        if (!code.is_none()) return code;
    }
    tk::GcPause pause;
    py::object tree = self.attr(tk::name("transform"))(parsed_text(self, text, path));
    py::object compile = tk::module("tessaly.vexil.utils.code_utils").attr(tk::name("compile_untraced"));
    guarded(self, [&] { code = compile(tree, tk::path_text(path), "exec"); });
    settle_transformed(code);
    return code;
}

// The instrumented code of the text the import road read, for a module whose model waits (its
// text holds no option comment, so the injector has no statement to mark and needs no model):
// from its transformed tree, which is not kept.
py::object compile_injected_text(py::object self, py::object text, py::object path, py::object model) {
    tk::GcPause pause;
    py::object tree = self.attr(tk::name("transform"))(parsed_text(self, text, path));
    debug(py::str("Injecting \"") + tk::path_text(path) + py::str("\""));
    return tk::module("tessaly.fast.frame_injector").attr(tk::name("FrameInjector"))(model).attr(tk::name("compile"))(tree);
}

// A stand-in whose text does not compile leaves the registry and its package's links, as a
// module whose text does not parse is never registered.
void withdraw(py::object self, py::object model) {
    py::object symbols = self.attr(tk::name("registry")).attr(tk::name("module_symbols"));
    py::object path = model.attr(tk::name("path"));
    PyObject* held = PyDict_GetItemWithError(symbols.ptr(), path.ptr());
    if (held == model.ptr()) PyDict_DelItem(symbols.ptr(), path.ptr());
    for (py::handle other : py::list(symbols.attr(tk::name("values"))())) {
        if (!is_lazy(other)) continue;
        PyObject* links = PyDict_GetItem(instance_dict(other).ptr(), lz.links_key);
        if (!links) continue;
        for (Py_ssize_t i = PyList_GET_SIZE(links) - 1; i >= 0; --i)
            if (PyList_GET_ITEM(links, i) == model.ptr()) PyList_SetSlice(links, i, i + 1, nullptr);
    }
    PyErr_Clear();
}

// The fast-debug service when it is to rewrite this module's tree here: fast debug on, the
// module one of its files, and frame contexts off (with them the frame injector hands it each
// node of the tree).
py::object fast_debug_rewriter(py::object path) {
    py::object fast_debug = tk::get_attr_or(core(), tk::name("fast_debug"), Py_None);
    if (fast_debug.is_none() || !PyObject_HasAttr(fast_debug.ptr(), tk::name("instrument_tree").ptr())) return py::none();
    if (tk::get_attr(fast_debug, tk::name("enabled")).ptr() != Py_True) return py::none();
    if (!tk::truthy(tk::call_method(fast_debug, tk::name("is_fast_file"), path))) return py::none();
    return fast_debug;
}

// How the module's code is made: with frame contexts (injected) or not, rewritten further by a
// loader's transform or for fast debug, and the code cache it is read from and written to, which
// only the module's plain code is.
struct CodeRoad {
    bool injected = false;
    py::object transform, fast_rewriter, cache;
    bool plain = false;
    bool keeps = false;  // whether the cache keeps entries
};

CodeRoad code_road(py::handle self, py::handle path) {
    CodeRoad road;
    road.transform = tk::get_attr_or(self, rn->code_transform, Py_None);
    road.injected = frame_contexts_on();
    // Code rewritten for fast debug is no module's plain code: like a further transform's, it is
    // neither read from the code cache nor written to it.
    road.fast_rewriter = road.injected ? py::object(py::none()) : fast_debug_rewriter(py::reinterpret_borrow<py::object>(path));
    road.plain = road.transform.is_none() && road.fast_rewriter.is_none();
    road.cache = tk::get_attr(tk::get_attr(self, rn->registry), road.injected ? tk::name("debug_cache") : tk::name("run_cache"));
    road.keeps = keeps_entries(road.cache);
    return road;
}

// Whether a text is held for any file in place of its disk text (a reload's, or one the IDE
// sent): the import road then reads every file through the map.
bool texts_held() {
    py::object map = tk::get_attr(tk::module("tessaly.vexil.path_map"), tk::name("path_map"));
    py::object texts = tk::get_attr(map, tk::name("texts"));
    return !PyDict_Check(texts.ptr()) || PyDict_GET_SIZE(texts.ptr()) != 0;
}

// The import road's text of the module, or None. A code-cache entry made while the file had the
// signature it has now, from a text that may leave its model for later, stands for that text:
// the file is not read (as the interpreter's own loader reads no source beside a valid byte-code
// file), the entry is kept on the module for compile and the text's digest for executed_text.
// Otherwise the file is read, and the signature it had before the read is kept for compile's
// entry when it vouches for the text read (a write after the look changes it).
py::object road_text(py::object self) {
    py::object path = tk::get_attr(self, rn->path);
    CodeRoad road = code_road(self, path);
    py::object signature;
    if (road.plain && road.keeps && !texts_held()) {
        signature = tk::file_signature(path);
        if (!signature.is_none()) {
            PyObject* call[] = {road.cache.ptr(), path.ptr(), signature.ptr()};
            py::object entry = py::reinterpret_steal<py::object>(
                PyObject_VectorcallMethod(rn->load_signed, call, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
            if (!entry) throw py::error_already_set();
            if (!entry.is_none()) {
                if (tk::get_attr_or(entry, rn->deferrable, Py_False).ptr() == Py_True) {
                    tk::set_attr(self, rn->road_entry, entry);
                    tk::set_attr(self, rn->executed_digest, tk::get_attr(entry, rn->source_hash));
                    return py::none();
                }
                // A text modelled at once is read; the entry's code is its code while the text read
                // is still the entry's (compile then needs no second look at the cache).
                py::object text = read_text(self);
                if (text_digest(text).equal(tk::get_attr(entry, rn->source_hash)))
                    tk::set_attr(self, rn->road_entry, entry);
                return text;
            }
        }
    }
    py::object text = read_text(self);
    if (signature && !signature.is_none() && tk::signature_settled(signature)) tk::set_attr(self, rn->source_signature, signature);
    return text;
}

// A stand-in whose text the import road did not read takes the code entry's digest of it.
void take_road_digest(py::handle self, py::handle model) {
    py::object digest = tk::get_attr(self, rn->executed_digest);
    if (digest.is_none()) return;
    if (PyDict_SetItem(instance_dict(model).ptr(), rn->source_hash, digest.ptr()) != 0) throw py::error_already_set();
}

// The module's attribute `name`, set back to None: what the import road handed over is used once
// (a later compile, at a reload, has its own text).
py::object take_attr(py::handle self, PyObject* name) {
    py::object value = tk::get_attr_or(self, name, Py_None);
    if (!value.is_none()) tk::set_attr(self, name, Py_None);
    return value;
}

// The code entry of `code` made from `text` (whose digest the stand-in may hold), with that text
// and the signature its file had before it was read when there is one: a later import takes the
// text from it while the file keeps that signature.
py::object code_entry(py::handle path, py::object code_bytes, py::handle text, py::object digest, py::handle signature) {
    py::object entry_cls = tk::module("tessaly.vexil.source_analysis.source_symbols").attr(tk::name("CachedCode"));
    py::object entry = entry_cls(path);
    entry.attr(tk::name("code_bytes")) = code_bytes;
    // Without a text the entry keeps the digest of the file's current text, which it made.
    if (!digest.is_none())
        tk::set_attr(entry, rn->source_hash, digest);
    else if (!text.is_none())
        tk::set_attr(entry, rn->source_hash, text_digest(text));
    if (!signature.is_none() && PyUnicode_CheckExact(text.ptr())) {
        tk::set_attr(entry, rn->file_signature, signature);
        tk::set_attr(entry, rn->deferrable, py::bool_(may_defer(py::none(), py::reinterpret_borrow<py::object>(text))));
    }
    return entry;
}

// Saves the code entry; one whose signature vouches for its text keeps that text beside it, for
// the import that will not read the file (executed_text).
void save_code(py::handle cache, py::handle path, py::object code_bytes, py::handle text, py::object digest,
               py::handle signature) {
    tk::call_method(cache, tk::name("save"), code_entry(path, code_bytes, text, digest, signature));
    if (!signature.is_none() && PyUnicode_CheckExact(text.ptr())) cache.attr(tk::name("keep_text"))(path, text);
}

void fast_compile(py::object self, bool save) {
    py::object model = tk::get_attr(self, rn->source_module);
    py::object path = tk::get_attr(model, rn->path);
    if (debug_on()) debug(py::str("Compiling \"") + tk::path_text(path) + py::str("\""));
    // What the import road handed over, taken by its own compile only (an import that failed
    // between its steps leaves it to no later compile).
    bool on_road = tk::get_attr(self, rn->import_road).ptr() == Py_True;
    py::object road_entry = take_attr(self, rn->road_entry);
    py::object signature = take_attr(self, rn->source_signature);
    if (!on_road) road_entry = signature = py::none();
    // The entry the import road took the text from, on this module's plain road.
    if (!road_entry.is_none()) {
        tk::set_attr(self, rn->code, tk::call_method(road_entry, rn->code));
        return;
    }
    CodeRoad road = code_road(self, path);
    bool injected = road.injected, plain = road.plain, keeps = road.keeps;
    py::object transform = road.transform, fast_rewriter = road.fast_rewriter, cache = road.cache;
    // The import road's text: the code cache's entry must have been made from it.
    py::object text = tk::get_attr_or(self, rn->source_text, Py_None);
    if (plain) {
        // A stand-in gives the digest of that text (made then, when nothing asked for it yet); a
        // store that keeps nothing is not worth the hashing.
        py::object digest =
            keeps && is_lazy(model) && !text.is_none() ? lazy_digest(model) : py::object(py::none());
        PyObject* call[] = {cache.ptr(), path.ptr(), text.ptr(), digest.ptr()};
        py::object cached = py::reinterpret_steal<py::object>(
            PyObject_VectorcallMethod(rn->load, call, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, rn->text_digest));
        if (!cached) throw py::error_already_set();
        if (tk::truthy(cached)) {
            tk::set_attr(self, rn->code, tk::call_method(cached, rn->code));
            // An entry made while its file's signature could not vouch for the text (the file had
            // just been written) is made again with the signature the file has now settled on.
            if (save && keeps && !signature.is_none() &&
                (!tk::get_attr_or(cached, rn->file_signature, Py_None).equal(signature) ||
                 (tk::get_attr_or(cached, rn->deferrable, Py_False).ptr() == Py_True) != may_defer(py::none(), text)))
                save_code(cache, path, tk::get_attr(cached, tk::name("code_bytes")), text, tk::get_attr(cached, rn->source_hash),
                          signature);
            return;
        }
    }
    py::object code;
    if (is_lazy(model) && plain) {
        try {
            code = injected ? compile_injected_text(self, text, path, model) : compile_text(self, text, path);
        } catch (...) {
            withdraw(self, model);
            throw;
        }
    } else {
        if (!tk::truthy(own_tree(self))) self.attr(tk::name("load"))();
        if (!tk::truthy(self.attr(tk::name("tree")))) tk::raise_py(PyExc_AssertionError, "no syntax tree to compile");
        tk::GcPause pause;
        py::object tree = transform.is_none() ? py::object(self.attr(tk::name("tree"))) : transformed_copy(self, transform);
        if (!fast_rewriter.is_none()) {
            // The model keeps the module's own statements.
            if (transform.is_none()) tree = tk::module("copy").attr(tk::name("deepcopy"))(tree);
            fast_rewriter.attr(tk::name("instrument_tree"))(tree, path);
        }
        if (injected) {
            py::object injector = tk::module("tessaly.fast.frame_injector").attr(tk::name("FrameInjector"))(model);
            debug(py::str("Injecting \"") + tk::path_text(path) + py::str("\""));
            code = injector.attr(tk::name("compile"))(tree);
        } else {
            guarded(self, [&] {
                code = tk::module("tessaly.vexil.utils.code_utils").attr(tk::name("compile_untraced"))(tree, tk::path_text(path), "exec");
            });
            settle_transformed(code);
        }
    }
    self.attr(tk::name("code")) = code;
    // With the cache off (or a store that keeps nothing) no entry is built: building one hashes
    // the file's current text.
    if (save && plain && keeps) {
        // A stand-in holds the digest of that text already (read above, for the lookup): the
        // entry takes it rather than hashing the text again.
        bool digested = is_lazy(model) && !text.is_none();
        py::object data = tk::module("marshal").attr(tk::name("dumps"))(code);
        save_code(cache, path, data, text, digested ? py::object(model.attr(tk::name("source_hash"))) : py::object(py::none()),
                  signature);
    }
}

// The text the module was imported from. One the import road did not read is read now: the
// file's text while it has the digest the code entry gave, else the text the code cache kept
// beside the entry (the file changed since). A text that neither gives is an error: the model of
// the running code cannot be made.
py::object executed_text(py::object self) {
    py::object text = tk::get_attr(self, rn->source_text);
    if (!text.is_none()) return text;
    py::object digest = tk::get_attr_or(self, rn->executed_digest, Py_None);
    if (digest.is_none()) return text;
    py::object path = tk::get_attr(self, rn->path);
    py::object current = read_text(self);
    if (text_digest(current).equal(digest)) {
        text = current;
    } else {
        py::object registry = tk::get_attr(self, rn->registry);
        py::object cache = tk::get_attr(registry, frame_contexts_on() ? tk::name("debug_cache") : tk::name("run_cache"));
        text = cache.attr(tk::name("kept_text"))(path, digest);
        if (text.is_none())
            tk::raise_py(PyExc_RuntimeError, "the text " + tk::path_text(path).cast<std::string>() +
                                                 " was imported from is gone from the file and from the code cache");
    }
    tk::set_attr(self, rn->source_text, text);
    return text;
}

// A stand-in made full: from the model cache when it holds the model of the executed text, else
// built from that text and analysed (and then saved, as the import road's analysis saves).
void fast_build_lazy(py::object self, py::object model, py::list links, bool save) {
    py::object text = executed_text(self);
    py::object path = self.attr(tk::name("path"));
    py::object registry = self.attr(tk::name("registry"));
    // The stand-in holds the digest of its text: the cache need not hash the text again.
    py::object cached = registry.attr(tk::name("source_cache"))
                            .attr(tk::name("load"))(path, py::arg("text") = text, py::arg("into") = model,
                                                    py::arg("digest") = model.attr(tk::name("source_hash")),
                                                    py::arg("name") = self.attr(tk::name("fullname")));
    if (tk::truthy(cached)) {
        // A cached model carries neither lines nor its registry.
        model.attr(tk::name("source_lines"))(text.attr(tk::name("splitlines"))(true));
        model.attr(tk::name("registry")) = registry;
        for (py::handle child : links) add_import_child(model, py::reinterpret_borrow<py::object>(child));
        self.attr(tk::name("analysed")) = true;
        if (!lz.treeless && !(lz.treeless = PyList_New(0))) throw py::error_already_set();
        if (PyList_Append(lz.treeless, self.ptr()) != 0) throw py::error_already_set();
        return;
    }
    load_text(self, text, model);
    hand_back_in_idle_build();
    for (py::handle child : links) add_import_child(model, py::reinterpret_borrow<py::object>(child));
    self.attr(tk::name("analysed")) = false;
    self.attr(tk::name("analyse"))(py::arg("save") = save);
}

// Whether the source cache holds the model of the module's text already: a stand-in made from a
// cached entry needs nothing at exit (making it full would only read that entry back).
bool cache_holds_model(py::handle fast_module, py::handle model) {
    py::object cache = fast_module.attr(tk::name("registry")).attr(tk::name("source_cache"));
    if (!py::hasattr(cache, "holds")) return false;
    // The stand-in holds the digest of its text.
    return tk::truthy(cache.attr(tk::name("holds"))(fast_module.attr(tk::name("path")), fast_module.attr(tk::name("source_text")),
                                                    py::arg("digest") = model.attr(tk::name("source_hash")),
                                                    py::arg("name") = fast_module.attr(tk::name("fullname"))));
}

// The stand-in of a fast module that still waits to be made full, or none. A module without code
// (its import failed) is never made full.
py::object waiting_model(py::handle fast_module) {
    py::object model = py::getattr(fast_module, "source_module", py::none());
    if (model.is_none() || !is_lazy(model) || !py::hasattr(fast_module, "code")) return py::none();
    return model;
}

// Makes the first stand-in that still waits full (in the order of the imports), its model saved
// to the cache as the import road's analysis saves it; those no longer waiting leave the list.
// Answers whether any other still waits. The engine's import watcher calls it, one module at a
// time, once the program's imports have quietened: the program's first reload of a module, and
// its exit, then find the model made. `cached` false skips a model the cache holds already (the
// exit's saving needs nothing for it).
// A module's syntax trees (the tree it was loaded from, the executed node's, and the nodes its
// source model was read from), kept until its next reload, hidden from the program's full
// collections where they can be part of no cycle. A tree holds no back references (no parent
// links; the model's symbols point into it, not it into them), so all of it is hidden as a rule;
// the walk checks that rather than assumes it. The model itself stays with the collector: its
// symbols are tied in cycles and a reload changes them. At 10,000 lines the walk passes some
// 115,000 objects: `let_run` gives the program's threads the interpreter lock between its steps.
void hide_kept_trees(py::handle fast_module, const std::function<void()>& let_run) {
    py::list roots;
    py::object tree = own_tree(py::reinterpret_borrow<py::object>(fast_module));
    if (!tree.is_none()) roots.append(tree);
    py::object executed = py::getattr(fast_module, "executed_node", py::none());
    if (!executed.is_none())
        for (const char* part : {"node", "lines"}) {
            py::object held = py::getattr(executed, part, py::none());
            if (!held.is_none()) roots.append(held);
        }
    py::object model = py::getattr(fast_module, "source_module", py::none());
    if (!model.is_none() && !is_lazy(model)) roots.append(model);
    static const tk::ReleaseKinds walked{{"ast", "tessaly.vexil.source_analysis", "tessaly.fast.source_analysis"}, {}, {}, {}};
    static const std::vector<std::string_view> trees{"ast"};
    tk::untrack_acyclic(std::move(roots), walked, trees, let_run);
}

bool make_next_full(bool cached) {
    if (!lz.waiting) return false;
    while (PyList_GET_SIZE(lz.waiting) > 0) {
        py::object fast_module = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(lz.waiting, 0));
        if (PySequence_DelItem(lz.waiting, 0) != 0) throw py::error_already_set();
        py::object model = waiting_model(fast_module);
        if (model.is_none()) continue;
        if (!cached && cache_holds_model(fast_module, model)) continue;
        py::object guard = tk::module("tessaly.vexil.errors").attr(tk::name("defensive_guard"))();
        // Only the import watcher passes `cached`.
        tk::within(guard, [&] { make_full(model, cached ? Maker::idle : Maker::exit); });
        return PyList_GET_SIZE(lz.waiting) > 0;
    }
    return false;
}

// The executed node of the first module made full from the cache that has none yet: its
// executed text read as load_text reads it, transformed as the plain transformation does and
// marked so. A module whose model was replaced meanwhile (a reload), or that transforms its tree
// otherwise, gets none; a text that does not parse now (the interpreter's grammar is the same,
// so only an engine fault) leaves it to the first reload's whole parse. Answers whether others
// still wait.
bool make_next_executed_node() {
    if (!lz.treeless) return false;
    while (PyList_GET_SIZE(lz.treeless) > 0) {
        py::object self = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(lz.treeless, 0));
        if (PySequence_DelItem(lz.treeless, 0) != 0) throw py::error_already_set();
        py::object model = py::getattr(self, "source_module", py::none());
        py::object raw = py::getattr(self, "source_text", py::none());
        if (model.is_none() || is_lazy(model) || !tk::truthy(model.attr(tk::name("from_cache"))) ||
            !PyUnicode_Check(raw.ptr()) || !plain_transform(self) || frame_contexts_on())
            continue;
        py::object guard = tk::module("tessaly.vexil.errors").attr(tk::name("defensive_guard"))();
        tk::within(guard, [&] {
            tk::GcPause pause;  // many objects, and no user code runs here
            py::object text = tk::module("tessaly.vexil.source_analysis.options").attr(tk::name("preprocess_option_comments"))(raw);
            if (!PyUnicode_Check(text.ptr())) return;
            py::object tree;
            try {
                tree = tk::module("tessaly.vexil.utils.ast_utils").attr(tk::name("parse_source_again"))(text, tk::path_text(self.attr(tk::name("path"))));
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_Exception)) throw;
                return;
            }
            if (!self.attr(tk::name("transform"))(tree).is(tree)) return;
            module_processor::mark_plain_transform(tree);
            // The collectors a reload's read runs, which a start from the cache never loaded.
            for (const char* name : {"tessaly.fast.source_analysis.symbol_collector", "tessaly.fast.source_analysis.import_collector"})
                tk::module(name);
            py::object node_type = tk::module("tessaly.vexil.source_analysis.source_symbols").attr(tk::name("ModuleNode"));
            self.attr(tk::name("executed_node")) = node_type(py::arg("node") = tree, py::arg("lines") = text.attr(tk::name("splitlines"))(true));
            hide_kept_trees(self, [&] { pause.hand_back(let_the_program_run); });
        });
        return PyList_GET_SIZE(lz.treeless) > 0;
    }
    return false;
}

// The trees the module keeps hidden, unless hidden already or its model still waits. The tree's
// address is remembered in the module, not the tree (which a reload replaces and must be free
// to let go). Answers whether they were hidden now.
bool hide_tree_of(py::handle fast_module, const std::function<void()>& let_run) {
    static py::handle mark = tk::intern("__qz_hidden_tree__");
    py::object tree = own_tree(py::reinterpret_borrow<py::object>(fast_module));
    py::object model = py::getattr(fast_module, "source_module", py::none());
    if (tree.is_none() || model.is_none() || is_lazy(model)) return false;
    py::dict d = instance_dict(py::reinterpret_borrow<py::object>(fast_module));
    PyObject* hidden = PyDict_GetItemWithError(d.ptr(), mark.ptr());
    if (!hidden && PyErr_Occurred()) throw py::error_already_set();
    if (hidden && PyLong_AsVoidPtr(hidden) == tree.ptr()) return false;
    py::object address = py::reinterpret_steal<py::object>(PyLong_FromVoidPtr(tree.ptr()));
    if (!address) throw py::error_already_set();
    hide_kept_trees(fast_module, let_run);
    if (PyDict_SetItem(d.ptr(), mark.ptr(), address.ptr()) != 0) throw py::error_already_set();
    return true;
}

// The next loaded module whose tree (a model made full at its import, with no cache to start
// from) was not hidden yet, hidden; a tree a reload made is hidden only if the watcher idles
// again, after a later import. Answers whether one was.
bool hide_next_kept_tree() {
    py::object registry = tk::get_attr(core(), rn->module_registry);
    for (py::handle fast_module : py::dict(registry.attr(tk::name("modules"))).attr(tk::name("values"))())
        if (hide_tree_of(fast_module, let_the_program_run)) return true;
    return false;
}

// The next full model of the registry not hidden yet, hidden (and first, the hidden ones the
// registry no longer holds given back). Answers whether one was.
bool hide_next_model() {
    py::object registry = tk::get_attr(core(), rn->module_registry);
    py::list models(py::dict(registry.attr(tk::name("module_symbols"))).attr(tk::name("values"))());
    std::unordered_set<PyObject*> current;
    for (py::handle model : models) current.insert(model.ptr());
    module_processor::expose_all_but(current);
    for (py::handle model : models)
        if (!is_lazy(model) && module_processor::hide_model(model)) return true;
    return false;
}

bool waits(PyObject* list) { return list && PyList_GET_SIZE(list) > 0; }

// The import watcher's step while the program idles. `soon` (a short lull after the imports):
// what a first reload needs, the next stand-in made full, or once none waits the next executed
// node. Otherwise (a longer lull) also, first, the next model left unsaved saved, and last the
// next kept tree hidden, or once none is left the next model hidden. Answers whether more may
// wait (a step that did anything but hide answers yes: the hiding comes after it).
py::bool_ make_waiting_full(bool soon) {
    if (!soon && waits(lz.unsaved)) {
        save_next_unsaved();
        return py::bool_(true);
    }
    if (waits(lz.waiting)) {
        make_next_full(true);
        return py::bool_(true);
    }
    if (make_next_executed_node()) return py::bool_(true);
    if (soon) return py::bool_(false);
    if (hide_next_kept_tree()) return py::bool_(true);
    return py::bool_(hide_next_model());
}

py::object stepped_parse(py::object text, py::object path, py::object between) {
    std::optional<py::object> tree = module_processor::parse_in_steps(text, path, [&] {
        if (!between.is_none()) between();
    });
    return tree ? *tree : py::object(py::none());
}

// At exit: the models left unsaved are saved, then the stand-ins still waiting (the import
// watcher had no quiet time for them) are made full and saved, for the next start's cache, for
// as long as the exit's budget lasts; the rest are made on the next run. Nothing to do with the cache off, nor for a model the cache holds.
constexpr double kExitBudget = 0.05;  // seconds

// The source models and syntax trees of every loaded module, hidden from the collector: they
// live until the process ends and hold nothing with a finalizer, and the interpreter's last
// collections would otherwise walk every one of their objects (for a few hundred full models,
// longer than all the rest of the process's end).
void hide_models_from_collector() {
    py::object registry = tk::get_attr(core(), rn->module_registry);
    py::list roots;
    for (py::handle model : py::dict(registry.attr(tk::name("module_symbols"))).attr(tk::name("values"))()) roots.append(model);
    for (py::handle fast_module : py::dict(registry.attr(tk::name("modules"))).attr(tk::name("values"))()) {
        py::object tree = own_tree(py::reinterpret_borrow<py::object>(fast_module));
        if (!tree.is_none()) roots.append(tree);
        py::object executed = py::getattr(fast_module, "executed_node", py::none());
        if (!executed.is_none()) roots.append(executed);
    }
    static const tk::ReleaseKinds model_kinds{{"tessaly.vexil.source_analysis", "tessaly.fast.source_analysis", "ast"}, {}, {}, {}};
    tk::untrack_reachable(std::move(roots), model_kinds);
}

void make_all_full() {
    try {
        if ((lz.waiting || lz.unsaved) && tk::truthy(tk::module("tessaly.lib.environ").attr(tk::name("env")).attr(tk::name("cache")))) {
            auto start = std::chrono::steady_clock::now();
            auto spent = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() > kExitBudget; };
            for (bool more = true; more && !spent();) more = save_next_unsaved();
            for (bool more = true; more && !spent();) more = make_next_full(false);
        }
        hide_models_from_collector();
    } catch (py::error_already_set&) {
        // The interpreter is ending: what cannot be saved now is analysed at the next start.
    }
}

// Runs the module body in the module's namespace. The source registry learns which code,
// module and model belong together before any of the module's code runs. The body runs
// through importlib's frame-removing call, so a traceback through the import statement loses
// the import machinery's frames as it does for the interpreter's own loader. The user-code guard
// (which keeps its arguments when made and entered, and does nothing on a body that ends well)
// is made for an error only.
py::object module_exec_error() { return tk::get_attr(this_module(), tk::name("ModuleExecError")); }

void fast_execute(py::object self, py::object target) {
    if (debug_on())
        debug(py::str("Executing module ") + py::str(sanitizer().attr(tk::name("sanitize_dotted_name"))(self.attr(tk::name("fullname")))));
    py::object running = core();
    py::object code = tk::get_attr(self, rn->code);
    auto run_body = [&] {
        py::object registry = tk::get_attr(running, tk::name("source_registry"));
        if (!registry.is_none()) {
            py::object model = tk::get_attr(self, rn->source_module);
            PyObject* call[] = {registry.ptr(), code.ptr(), target.ptr(), model.ptr()};
            py::object done = py::reinterpret_steal<py::object>(
                PyObject_VectorcallMethod(tk::name("register").ptr(), call, 4 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
            if (!done) throw py::error_already_set();
        }
        py::object name = tk::get_attr(target, tk::name("__name__"));
        bool main = PyUnicode_CheckExact(name.ptr()) ? _PyUnicode_EqualToASCIIString(name.ptr(), "__main__")
                                                     : py::str(name).equal(py::str("__main__"));
        py::object exec = tk::builtin("exec");
        py::object globals = tk::get_attr(target, tk::name("__dict__"));
        // The body may block for any time, also on a daemon thread ended at shutdown. The
        // program's main module is not imported: its frame is the bottom of its stack, as
        // under the interpreter, with no import-machinery frame below it.
        py::object args, run;
        if (main) {
            run = exec;
            args = py::reinterpret_steal<py::object>(PyTuple_Pack(2, code.ptr(), globals.ptr()));
        } else {
            // The interpreter's own loader reads the function from the bootstrap module it was
            // set up with, fixed for the process; the attribute is read at each call, as there.
            py::handle bootstrap = tk::made_once([] { return py::object(tk::module("importlib._bootstrap")); });
            run = tk::get_attr(bootstrap, tk::name("_call_with_frames_removed"));
            args = py::reinterpret_steal<py::object>(PyTuple_Pack(3, exec.ptr(), code.ptr(), globals.ptr()));
        }
        if (!args) throw py::error_already_set();
        py::object done;
        {
            tk::ProgramCode program;
            // A script's body is the bottom of the program's stack, as under the interpreter,
            // which runs it without the builtin exec's level (a module run with -m has the
            // interpreter's runner below it, as deep as the engine's calls here).
            std::optional<tk::FreshRecursionBudget> bottom;
            if (main && py::str(tk::get_attr(self, tk::name("fullname"))).equal(py::str("__main__"))) bottom.emplace(1);
            done = py::reinterpret_steal<py::object>(tk::call_parking(run.ptr(), args.ptr()));
        }
        // A body that its reload handler ran anew (or dropped) returns early through this error:
        // the body has ended normally.
        if (!done) {
            py::error_already_set error;
            if (!error.matches(module_exec_error())) throw error;
        }
    };
    auto body = [&] {
        tk::within_on_failure(
            [&] { return errors().attr(tk::name("user_code_guard"))(tk::get_attr(self, rn->path), py::bool_(false)); }, run_body);
    };
    py::object fast_debug = tk::get_attr(running, tk::name("fast_debug"));
    try {
        if (!fast::module_processor::needs_trace_scope(fast_debug))
            body();
        else
            tk::within(fast_debug.attr(tk::name("trace_scope"))(true), body);
    } catch (py::error_already_set& failed) {
        // The body's error is the one the importer sees: a failure to unlink does not replace it.
        try {
            unlink_from_parent(self);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
        throw;
    }
}

bool fast_equal(py::object self, py::object other) {
    if (!tk::is_instance(other, tk::module("tessaly.fast.module_processor").attr(tk::name("FastModule")))) return false;
    return self.attr(tk::name("fullname")).equal(other.attr(tk::name("fullname")));
}

py::object collectors_error() {
    return tk::module("tessaly.fast.source_analysis.import_collector").attr(tk::name("ModuleProcessError"));
}

}  // namespace

namespace fast::module_processor {

bool needs_trace_scope(py::handle fast_debug) {
    if (fast_debug.is_none() || !PyObject_HasAttr(fast_debug.ptr(), tk::name("trace_scope").ptr())) return false;
    PyObject* switches = nullptr;
    if (_PyObject_LookupAttr(fast_debug.ptr(), tk::name("switches_tracing").ptr(), &switches) < 0) throw py::error_already_set();
    if (!switches) return true;
    return tk::truthy(py::reinterpret_steal<py::object>(switches));
}

void road_process(py::handle fast_module) {
    py::object self = py::reinterpret_borrow<py::object>(fast_module);
    run_step(self, own.process, [&] { fast_process(self); });
}

void road_compile(py::handle fast_module) {
    py::object self = py::reinterpret_borrow<py::object>(fast_module);
    run_step(self, own.compile, [&] { fast_compile(self, true); });
}

void road_execute(py::handle fast_module, py::handle target) {
    py::object self = py::reinterpret_borrow<py::object>(fast_module);
    run_step(self, own.execute, [&] { fast_execute(self, py::reinterpret_borrow<py::object>(target)); }, target);
}

void road_analyse(py::handle fast_module) {
    py::object self = py::reinterpret_borrow<py::object>(fast_module);
    run_step(self, own.analyse, [&] { fast_analyse(self, true); });
}

py::object fast_module_type() { return tk::get_attr(this_module(), tk::name("FastModule")); }

py::object new_fast_module(py::handle type, py::handle path, py::handle fullname) {
    auto* cls = reinterpret_cast<PyTypeObject*>(type.ptr());
    bool plain = own.init.fn && type.ptr() == own.type && Py_IS_TYPE(type.ptr(), &PyType_Type) &&
                 cls->tp_new == PyBaseObject_Type.tp_new && _PyType_Lookup(cls, own.init.name) == own.init.fn;
    if (!plain) {
        PyObject* args[] = {path.ptr(), fullname.ptr()};
        py::object made = py::reinterpret_steal<py::object>(PyObject_Vectorcall(type.ptr(), args, 2, nullptr));
        if (!made) throw py::error_already_set();
        return made;
    }
    py::object self = py::reinterpret_steal<py::object>(cls->tp_new(cls, py::tuple().ptr(), nullptr));
    if (!self) throw py::error_already_set();
    as_called([&] {
        fast_init(self, py::reinterpret_borrow<py::object>(path), py::reinterpret_borrow<py::str>(fullname));
    });
    return self;
}

py::object waiting_text(py::handle model) {
    if (!is_lazy(model)) return {};
    PyObject* owner = PyDict_GetItemWithError(instance_dict(model).ptr(), lz.owner_key);
    if (!owner) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return {};
    }
    py::object text = tk::get_attr_or(py::handle(owner), rn->source_text, Py_None);
    if (!PyUnicode_Check(text.ptr())) return {};
    return text;
}

}  // namespace fast::module_processor

TESSALY_MODULE(module_processor) {
    intern_road_names();
    g_this_module = tk::keep(py::reinterpret_borrow<py::object>(m)).ptr();
    tk::make_logger_now(m);
    py::object ModuleExecError = tk::make_exception(m, "ModuleExecError", PyExc_Exception);
    // The collectors' error, offered here under its old name; read from their module when first
    // asked for, as the import road loads the collectors only for a model it builds.
    tk::lazy_module_value(m, "ModuleProcessError", py::cpp_function(&collectors_error));

    m.def("make_waiting_full", &make_waiting_full, py::arg("soon") = false);
    m.def("parse_in_steps", &stepped_parse, py::arg("text"), py::arg("path") = "<unknown>", py::arg("between") = py::none(),
          "The tree of a module's text parsed in parts, `between` called after each but the last; None when it is parsed whole.");
    m.def("hidden_model_objects", [] { return module_processor::hidden_object_count(); },
          "How many objects of the current source models are hidden from the collector now.");
    m.def("return_from_module", [ModuleExecError](py::args, py::kwargs) { tk::raise_py(ModuleExecError, ""); });
    py::module_ names = tk::module("tessaly.vexil.injected_names");
    names.attr(tk::name("injected_holder")).attr(tk::name("install"))(names.attr(tk::name("InjectedNames")).attr(tk::name("return_from_module")),
                                                  m.attr(tk::name("return_from_module")));
    // The recorder of the tracking block that every class's __init__ and __post_init__ starts
    // with, also in code that comes from the cache: a builtin, which the block calls, and the
    // holder's attribute of the same name, which code an earlier engine cached calls.
    py::object recorder_name = names.attr(tk::name("InjectedNames")).attr(tk::name("track_instance"));
    py::object recorder = tk::module("tessaly.fast.transformers").attr(tk::name("track_instance"));
    names.attr(tk::name("injected_holder")).attr(tk::name("install"))(recorder_name, recorder);
    tk::module("builtins").attr(recorder_name) = recorder;

    tk::ClassBuilder fast(m, "FastModule");
    fast.doc("One user module that the engine loads itself: its source model, tree and code.");
    fast.def("__init__", &fast_init, py::arg("path"), py::arg("fullname"));
    fast.def("process", &fast_process);
    fast.def("transform", &fast_transform, py::arg("tree"));
    fast.def("register_handled_exceptions", &fast_register_handled_exceptions, py::arg("tree"));
    fast.def("add_object_tracker", &fast_add_object_tracker, py::arg("tree"));
    fast.def("load", &fast_load);
    fast.def("report_option_errors", &fast_report_option_errors);
    fast.def("register", &fast_register);
    fast.def("analyse", &fast_analyse, py::arg("save") = true);
    fast.def("link_to_parent", &fast_link_to_parent);
    fast.def("__eq__", &fast_equal, py::arg("other"));
    fast.def("__repr__", [](py::object self) { return py::str(self.attr(tk::name("fullname"))); });
    fast.def("save_to_cache", &fast_save_to_cache);
    fast.def("load_from_cache", &fast_load_from_cache);
    fast.def("compile", &fast_compile, py::arg("save") = true);
    fast.def("execute", &fast_execute, py::arg("module"));
    // Stale when the file's current source model (the registry's, which a reload replaces) is:
    // the file's text changed since that model was made.
    fast.def_property("is_stale", [](py::object self) {
        py::object model = tk::get_path_item(self.attr(tk::name("registry")).attr(tk::name("module_symbols")), self.attr(tk::name("path")));
        if (model.is_none()) model = py::getattr(self, "source_module", py::none());
        return model.is_none() || tk::truthy(model.attr(tk::name("is_stale")));
    });
    fast.def("__ne__", [](py::object self, py::object other) { return !fast_equal(self, other); }, py::arg("other"));
    fast.def_property("tree", &fast_tree, [](py::object self, py::object tree) { instance_dict(self)["tree"] = tree; });
    fast.def_property("lock", &fast_lock, [](py::object self, py::object lock) { instance_dict(self)["lock"] = lock; });
    fast.attr("__hash__", py::none());
    py::object FastModule = fast.finish();
    if (!own.register_step.fn) {
        py::dict methods = py::reinterpret_borrow<py::dict>(reinterpret_cast<PyTypeObject*>(FastModule.ptr())->tp_dict);
        auto keep = [&](OwnMethod& method, const char* text) {
            method.name = tk::intern(text).ptr();
            method.fn = tk::keep(methods[py::handle(method.name)]).ptr();
        };
        keep(own.register_step, "register");
        keep(own.link, "link_to_parent");
        keep(own.process, "process");
        keep(own.compile, "compile");
        keep(own.execute, "execute");
        keep(own.analyse, "analyse");
        keep(own.init, "__init__");
        own.type = tk::keep(FastModule).ptr();
    }

    tk::ClassBuilder standalone(m, "StandaloneFastModule", py::make_tuple(FastModule));
    standalone.doc("A fresh model of a module's file: never read from the cache, never registered.");
    standalone.def("register", [](py::object) {});
    standalone.def("load_from_cache", [](py::object) { return py::none(); });
    // Its package's model already holds it from the module's first load.
    standalone.def("link_to_parent", [](py::object) {});
    standalone.finish();

    py::list all;
    for (const char* name : {"FastModule", "StandaloneFastModule", "ModuleExecError", "ModuleProcessError",
                             "return_from_module"})
        all.append(name);
    m.attr(tk::name("__all__")) = all;
}
