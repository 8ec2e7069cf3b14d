// The on-disk analysis cache: results computed per source file (source models, compiled code)
// kept between runs of the user's program. One folder per project root and cache name, holding
// "info.json" and one pickle file per entry; an entry whose file text has changed is stale and
// is not used.
#include "common/paths.h"
#include "common/module_macros.h"
#include "common/toolkit.h"
#include "common/modules.h"
#include "common/calls.h"
#include "common/py.h"
#include "vexil/report_sanitizer.h"
#include "vexil/cache.h"
#include "vexil/cache_parts.h"
#include "vexil/constants.h"
#include "vexil/testing.h"
#include "vexil/stub.h"
#include "vexil/path_map.h"
#include "vexil/__version__.h"
#include "vexil/utils/misc.h"
#include "vexil/cache_seal.h"

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <string_view>

namespace py = pybind11;

namespace {

// The layout of an entry file's contents, recorded in "info.json": a cache of another layout is
// dropped as a whole. Layout 2: a header pickle (the entry's class, the digest of the source
// text it was made from), then the entry's state pickled with the entry itself as a persistent
// reference, so that the state can be restored into an object that already exists and a stale
// entry is known before its state is read. Layout 3: the same, with import symbols keyed by the
// name they bind (a model of layout 2 keys `from m import x as y` by `x`). Layout 4: the same
// in files of the seal's second kind (a cache of sealed files of the first kind is dropped at
// once rather than refused file by file). Layout 5: the same, with compiled code whose written
// blocks give no trace event and whose classes hand their __class__ cell on only where a method
// uses it (code of layout 4 would keep the old rewriting until its file changed). Layout 6: the
// same, with a source model's file named by its path and its module's name (a model of layout 5
// is named by the path alone, so a file loaded under two names shared one model and its name).
// Layout 7: the same, with methods compiled as their text is, no __class__ cell written into them
// (code of layout 6 gives every method a cell, and its class bodies hold the cell back).
// Layout 8: the same, with a package's model free of the modules that the run saving it had
// loaded (a model of layout 7 names them as if its text imported them).
constexpr int kFormat = 8;

// The entries of plain data (their class's `plain_state` is true: every value of their state but
// the path is what marshal writes, as compiled code's is) take one marshalled record instead of
// the two pickles: the mark kPlainMark, then (class module, class name, source digest, state
// without the path). The path is the one the entry is loaded for (its file is named by the
// path's digest). A pickle never starts with the mark.
constexpr char kPlainMark = 'M';

// The pickle protocol of the entries: the highest the interpreter writes (the pickler's C module,
// which pickle re-exports, does not name it itself).
constexpr int kPickleProtocol = 5;

// path / part
py::object join(py::handle a, py::handle b) {
    PyObject* r = PyNumber_TrueDivide(a.ptr(), b.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::object md5_hex(py::handle value) {
    return vexil::hashing::md5_hex(value);
}
// The key of a file's entry, and of a project root's folder: the digest of the path's name as
// the file system has it.
py::object key_of(py::handle path) { return vexil::hashing::md5_hex_of_path(path); }
// The key of the entry load and holds look for: a source model's (made for a module name) is of
// the path and that name, any other entry's of the path alone.
py::object entry_key(py::handle path, py::handle name) {
    py::object text = tk::path_text(path);
    return name.is_none() ? key_of(text) : vexil::hashing::md5_hex_of_module(text, name);
}
py::object current_text(py::handle path) { return vexil::path_map::text_of(path); }
// The environment's switch, as it is at the moment of the call (a program may turn it off).
bool cache_enabled() {
    static py::handle env = tk::intern("env"), cache = tk::intern("cache");
    return tk::truthy(tk::get_attr(tk::get_attr(tk::module("tessaly.lib.environ"), env), cache));
}

// Whether the cache may be used in this run (enabled, and its folder usable).
bool cache_usable(py::handle self) {
    static py::handle usable = tk::intern("usable");
    return cache_enabled() && tk::truthy(tk::get_attr(self, usable));
}
py::object sanitize_path(py::handle path) {
    return vexil::report_sanitizer::sanitize_path(path);
}
py::object engine_version() { return py::str(vexil::kVersion); }
py::object test_kind() { return tk::module("tessaly.vexil.settings").attr(tk::name("get_settings"))().attr(tk::name("test_kind")); }

// Whether a debug record would pass the cache's logger (as its own debug tests it): a debug
// message that costs a path sanitizing is built only then.
bool debug_on(py::object self) {
    static py::handle logger_name = tk::intern("logger"), debug_on_name = tk::intern("debug_on");
    py::object logger = tk::get_attr(self, logger_name);
    return !logger.is_none() && tk::truthy(tk::call_method(logger, debug_on_name));
}

void log(py::object self, const char* level, py::object message, bool exc_info = false) {
    py::object logger = self.attr(tk::name("logger"));
    if (logger.is_none()) return;
    if (exc_info)
        logger.attr(level)(message, py::arg("exc_info") = true);
    else
        logger.attr(level)(message);
}

// Log with `e` as the exception being handled (a C++ catch does not set it for the logger).
void log_handled(py::object self, const char* level, py::object message, py::error_already_set& e) {
    PyObject* previous = PyErr_GetHandledException();
    PyErr_SetHandledException(e.value().ptr());
    try {
        log(self, level, message, true);
    } catch (...) {
        PyErr_SetHandledException(previous);
        Py_XDECREF(previous);
        throw;
    }
    PyErr_SetHandledException(previous);
    Py_XDECREF(previous);
}

// The UTF-8 form of a text as a C++ text, as pybind11's cast to one gives it.
std::string utf8_of(py::handle text) { return std::string(tk::text_view(text)); }

using vexil::code_utils::unmarshal;

// --- CacheEntry ---------------------------------------------------------------------------

void entry_post_init(py::object self) {
    py::object path = self.attr(tk::name("path"));
    self.attr(tk::name("cache_key")) = key_of(tk::path_text(path));
    self.attr(tk::name("source_hash")) = md5_hex(current_text(path));
}

bool entry_is_stale(py::object self) {
    py::object digest = md5_hex(current_text(self.attr(tk::name("path"))));
    return !digest.equal(self.attr(tk::name("source_hash")));
}

// --- FileCache ----------------------------------------------------------------------------

py::object info_record() {
    py::dict info;
    info["version"] = engine_version();
    info["python_version"] = py::str(vexil::kBuildPythonVersion);
    info["format"] = py::int_(kFormat);
    return info;
}

// The text json.dumps gives the info record, made without the json module; empty when a value
// would need escaping (then the file is parsed).
std::string info_text() {
    std::string text = "{";
    bool first = true;
    for (auto item : py::dict(info_record())) {
        std::string key = py::str(item.first), value = py::str(item.second);
        for (const std::string* part : {&key, &value})
            for (char c : *part)
                if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e)
                    return "";
        // A number is written bare, a text quoted.
        bool number = PyLong_CheckExact(item.second.ptr());
        text += (first ? "\"" : ", \"") + key + "\": " + (number ? value : "\"" + value + "\"");
        first = false;
    }
    return text + "}";
}

// The cache's folders private to the user; false (logged) when they cannot be: the cache is
// then off for this run.
bool make_private(py::object self) {
    try {
        vexil::cache_seal::private_folders(vexil::constants::home_folder(), self.attr(tk::name("folder")));
        return true;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        log_handled(self, "warning", py::str("Cache folder is not private to this user, not caching"), e);
        self.attr(tk::name("usable")) = false;
        return false;
    }
}

// The entry file's context in its seal: the cache and the entry, so that no sealed file counts
// under another name.
std::string seal_context(py::object self, py::object key) {
    std::string context = utf8_of(py::str(self.attr(tk::name("name"))));
    context += ':';
    context += utf8_of(py::str(key));
    return context;
}

// Another engine process of the same project may be reading or writing the folder right now
// (several programs started at once, or a pool's workers). The folder is renamed aside in one
// step, so that no process finds it half deleted, and only then deleted; what cannot be deleted
// is left behind.
void discard_folder(py::object folder) {
    py::module_ os = tk::module("os");
    py::object aside = folder.attr(tk::name("with_name"))(py::str(folder.attr(tk::name("name"))) + py::str(".old-") +
                                                py::str(os.attr(tk::name("getpid"))()) + py::str("-") +
                                                py::str(tk::module("secrets").attr(tk::name("token_hex"))(4)));
    try {
        os.attr(tk::name("rename"))(folder, aside);
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_FileNotFoundError)) return;  // not there, or another process took it first
        throw;
    }
    tk::module("shutil").attr(tk::name("rmtree"))(aside, py::arg("ignore_errors") = true);
}

void reset_folder(py::object self) {
    discard_folder(self.attr(tk::name("folder")));
    if (!make_private(self)) return;
    self.attr(tk::name("on_reset"))();
    py::object info = info_record();
    self.attr(tk::name("info")) = info;
    py::object text = tk::module("json").attr(tk::name("dumps"))(info);
    vexil::cache_seal::write_private(self.attr(tk::name("info_path")), py::bytes(py::str(text).cast<std::string>()));
}

// A cache that cannot be reset is off for this run; the program runs on without it.
void cache_reset(py::object self) {
    try {
        reset_folder(self);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        log_handled(self, "warning", py::str("Cache folder could not be reset, not caching"), e);
        self.attr(tk::name("usable")) = false;
    }
}

// A path's bytes as the file system names it.
std::string fs_bytes(py::handle path) { return tk::fs_string(py::str(tk::module("os").attr("fspath")(path))); }

// Once per process, at the first cache's start: the project's folder in the cache folder is
// claimed for this process (a prune leaves it alone), and the cache folder is pruned when due.
void claim_and_prune(py::object self) {
    static bool done = false;
    if (done) return;
    done = true;
    py::object root_folder = self.attr(tk::name("folder")).attr(tk::name("parent"));
    std::string folder_text = fs_bytes(root_folder), root = fs_bytes(self.attr(tk::name("root")));
    // A folder pruned between its making and its claim is made again.
    if (!vexil::cache::claim_root_folder(folder_text, root) && make_private(self))
        vexil::cache::claim_root_folder(folder_text, root);
    vexil::cache::prune_if_due(fs_bytes(root_folder.attr(tk::name("parent"))), folder_text);
}

void cache_init(py::object self) {
    if (!cache_enabled()) return;
    py::object info_path = join(self.attr(tk::name("folder")), py::str("info.json"));
    self.attr(tk::name("info_path")) = info_path;
    if (!make_private(self)) return;
    claim_and_prune(self);
    if (!py::bool_(info_path.attr(tk::name("exists"))())) {
        self.attr(tk::name("reset"))();
        return;
    }
    py::object info;
    py::module_ json;
    try {
        // Written private to the user: anything else in its place (another's file, a pipe that
        // would hold the read for ever) is no info file, and the folder is reset.
        std::optional<std::string> bytes = vexil::cache_seal::read_private_file(info_path);
        if (!bytes) {
            self.attr(tk::name("reset"))();
            return;
        }
        py::str text = py::reinterpret_steal<py::str>(PyUnicode_DecodeUTF8(bytes->data(), static_cast<Py_ssize_t>(bytes->size()), nullptr));
        if (!text) throw py::error_already_set();
        // The file as this version writes it is the usual case: no JSON parser is loaded for it.
        std::string written = info_text();
        if (!written.empty() && py::str(text).cast<std::string>() == written) {
            self.attr(tk::name("info")) = info_record();
            return;
        }
        json = tk::module("json");
        info = json.attr(tk::name("loads"))(text);
    } catch (py::error_already_set& e) {
        if (!json) json = tk::module("json");
        if (e.matches(json.attr(tk::name("JSONDecodeError")))) {
            log_handled(self, "error", py::str("Error during decoding cache info file"), e);
            self.attr(tk::name("reset"))();
            return;
        }
        if (e.matches(PyExc_OSError)) {
            // Gone since it was seen: another engine process is resetting the folder.
            self.attr(tk::name("reset"))();
            return;
        }
        if (!e.matches(PyExc_UnicodeDecodeError)) throw;
        info = py::none();
    }
    bool compatible = py::isinstance<py::dict>(info) && info.contains("version") &&
                      info.contains("python_version") && py::object(info["version"]).equal(engine_version()) &&
                      py::object(info["python_version"]).equal(py::str(vexil::kBuildPythonVersion)) && info.contains("format") &&
                      py::object(info["format"]).equal(py::int_(kFormat));
    if (!compatible) {
        log(self, "info", py::str("Incompatible cache. Deleting."));
        self.attr(tk::name("reset"))();
        return;
    }
    self.attr(tk::name("info")) = info;
}

// The folder of a cache of the given name in its project's folder. Compiled code depends on the
// interpreter's optimisation level (-O leaves out asserts and `if __debug__:` blocks, -OO
// docstrings too), so a run at another level keeps entries of its own, as the interpreter's
// byte-code cache keeps ".opt-1" and ".opt-2" files beside the plain ones.
py::object folder_name(py::handle name) {
    long level = tk::module("sys").attr("flags").attr("optimize").cast<long>();
    if (level == 0) return py::reinterpret_borrow<py::object>(name);
    return py::str("{}.opt-{}").format(name, level);
}

void cache_post_init(py::object self) {
    py::object folder = vexil::constants::get("cache_folder")();
    folder = tk::module("pathlib").attr(tk::name("Path"))(folder);
    self.attr(tk::name("folder")) =
        join(join(folder, key_of(self.attr(tk::name("root")))), folder_name(self.attr(tk::name("name"))));
    std::string name = py::str(self.attr(tk::name("name")));
    if (!name.empty()) name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
    py::object logger = py::none();
    try {
        logger = tk::logger_named(py::str(name + "Cache"));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
    }
    self.attr(tk::name("logger")) = logger;
    self.attr(tk::name("usable")) = true;
    self.attr(tk::name("init"))();
}

// Whether the class keeps plain data: its `plain_state`, false when it cannot be read.
bool plain_entry(py::handle cls) {
    static py::handle plain_state = tk::intern("plain_state");
    return tk::truthy(tk::get_attr_or(cls, plain_state, Py_False));
}

py::bytes plain_serialize(py::object entry, py::object cls) {
    py::dict state = py::dict(entry.attr(tk::name("__getstate__"))());
    if (state.contains("path")) PyDict_DelItemString(state.ptr(), "path");
    py::tuple record = py::make_tuple(cls.attr(tk::name("__module__")), cls.attr(tk::name("__qualname__")),
                                      entry.attr(tk::name("source_hash")), state);
    py::bytes data = tk::module("marshal").attr(tk::name("dumps"))(record);
    return py::bytes(std::string(1, kPlainMark) + std::string(data));
}

// The entry's state with the entry itself as the persistent reference "entry".
py::bytes cache_serialize(py::object, py::object entry) {
    py::object cls_of_entry = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(entry.ptr())));
    if (plain_entry(cls_of_entry)) return plain_serialize(entry, cls_of_entry);
    py::object state = entry.attr(tk::name("__getstate__"))();
    py::module_ pickle = tk::module("_pickle");
    py::int_ protocol(kPickleProtocol);
    py::object stream = tk::module("io").attr(tk::name("BytesIO"))();
    py::object cls = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(entry.ptr())));
    pickle.attr(tk::name("Pickler"))(stream, protocol).attr(tk::name("dump"))(py::make_tuple(cls, entry.attr(tk::name("source_hash"))));
    py::object body = pickle.attr(tk::name("Pickler"))(stream, protocol);
    PyObject* self_ref = entry.ptr();
    body.attr(tk::name("persistent_id")) = py::cpp_function([self_ref](py::handle obj) -> py::object {
        if (obj.ptr() == self_ref) return py::str("entry");
        return py::none();
    });
    body.attr(tk::name("dump"))(state);
    return stream.attr(tk::name("getvalue"))();
}

py::object unpickler_cls() { return vexil::cache_seal::unpickler_class(); }

struct Header {
    py::object cls, source_hash;
};

[[noreturn]] void not_an_entry(const char* why) {
    tk::raise_instance(tk::module("pickle").attr(tk::name("UnpicklingError"))(why));
}

void check_entry_class(py::handle cls) {
    static py::handle entry_name = tk::intern("CacheEntry");
    py::object entry_cls = tk::get_attr(tk::module("tessaly.vexil.cache"), entry_name);
    if (!PyType_Check(cls.ptr()) || !tk::is_subclass(cls, entry_cls)) not_an_entry("not a cache entry class");
}

// The header of an entry's contents: an engine entry class and a digest.
Header read_header(py::object stream) {
    py::object header = unpickler_cls()(stream).attr(tk::name("load"))();
    if (!PyTuple_Check(header.ptr()) || PyTuple_GET_SIZE(header.ptr()) != 2) not_an_entry("not a cache entry");
    py::object cls = header[py::int_(0)];
    check_entry_class(cls);
    return Header{cls, header[py::int_(1)]};
}

// A plain entry's record: its class (resolved as the unpickler resolves classes, and of plain
// state itself), its digest and its state.
struct PlainRecord {
    Header header;
    py::dict state;
};

PlainRecord read_plain(std::string_view data) {
    py::object record = unmarshal(data.data() + 1, static_cast<Py_ssize_t>(data.size() - 1));
    PyObject* r = record.ptr();
    if (!PyTuple_Check(r) || PyTuple_GET_SIZE(r) != 4 || !PyUnicode_Check(PyTuple_GET_ITEM(r, 0)) ||
        !PyUnicode_Check(PyTuple_GET_ITEM(r, 1)) || !PyDict_CheckExact(PyTuple_GET_ITEM(r, 3)))
        not_an_entry("not a cache entry");
    auto item = [r](Py_ssize_t i) { return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(r, i)); };
    py::object cls = vexil::cache_seal::entry_class(item(0), item(1));
    check_entry_class(cls);
    if (!plain_entry(cls)) not_an_entry("not an entry of plain data");
    return PlainRecord{Header{cls, item(2)}, py::reinterpret_borrow<py::dict>(item(3))};
}

bool is_plain(std::string_view data) { return !data.empty() && data[0] == kPlainMark; }

std::string_view bytes_view(py::handle data) {
    return std::string_view(PyBytes_AS_STRING(data.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(data.ptr())));
}

// A stream over a pickled entry's contents: its header, then its state.
py::object entry_stream(std::string_view data) {
    return tk::module("io").attr(tk::name("BytesIO"))(py::bytes(data.data(), data.size()));
}

// The persistent reference "entry" of an entry's state: the object the state is restored into
// (the function's self). A plain C function bound to the object, made for each entry read.
PyObject* entry_reference(PyObject* target, PyObject* pid) {
    int is_entry = PyUnicode_Check(pid) ? PyUnicode_CompareWithASCIIString(pid, "entry") == 0 : 0;
    if (!is_entry) {
        try {
            tk::raise_instance(tk::module("_pickle").attr(tk::name("UnpicklingError"))("unknown persistent reference"));
        } catch (py::error_already_set& e) {
            e.restore();
        }
        return nullptr;
    }
    Py_INCREF(target);
    return target;
}

PyMethodDef g_entry_reference = {"persistent_load", reinterpret_cast<PyCFunction>(&entry_reference), METH_O,
                                 "The object an entry's state is restored into."};

// The object an entry is restored into: `into` (an instance of the header's class) or a new one.
py::object entry_target(const Header& header, py::object into) {
    if (into.is_none()) {
        py::object target = py::reinterpret_steal<py::object>(PyBaseObject_Type.tp_new(
            reinterpret_cast<PyTypeObject*>(header.cls.ptr()), py::tuple().ptr(), nullptr));
        if (!target) throw py::error_already_set();
        return target;
    }
    if (!tk::is_instance(into, header.cls)) tk::raise_py(PyExc_TypeError, "the entry is of another class than the object to restore it into");
    return into;
}

// CacheEntry.__setstate__ (immortal: set by the first run of the body).
py::handle g_entry_setstate;

// The state into the entry's __dict__, as CacheEntry.__setstate__ puts it.
void entry_setstate(py::object self, py::object state) {
    static py::handle dict_name = tk::intern("__dict__");
    tk::set_attr(self, dict_name, state);
}

// cls.__setstate__(target, state). A class made by `type` itself (no metaclass of its own to
// look the name up first) whose __setstate__ is CacheEntry's own is restored as that method
// restores, without the call through the class; any other through its method.
void restore_state(py::handle cls, py::handle target, py::handle state) {
    static py::handle setstate = tk::intern("__setstate__");
    if (Py_IS_TYPE(cls.ptr(), &PyType_Type) &&
        _PyType_Lookup(reinterpret_cast<PyTypeObject*>(cls.ptr()), setstate.ptr()) == g_entry_setstate.ptr()) {
        entry_setstate(py::reinterpret_borrow<py::object>(target), py::reinterpret_borrow<py::object>(state));
        return;
    }
    tk::get_attr(cls, setstate)(target, state);
}

py::object read_plain_entry(PlainRecord& record, py::object path, py::object into) {
    static py::handle path_name = tk::intern("path");
    py::object target = entry_target(record.header, into);
    if (PyDict_SetItem(record.state.ptr(), path_name.ptr(), path.ptr()) != 0) throw py::error_already_set();
    restore_state(record.header.cls, target, record.state);
    return target;
}

// The entry's state, restored into `into` (an instance of the header's class) or a new object.
py::object read_entry(py::object stream, const Header& header, py::object into) {
    py::object target = entry_target(header, into);
    py::object body = unpickler_cls()(stream);
    PyObject* reference = PyCFunction_New(&g_entry_reference, target.ptr());
    if (!reference) throw py::error_already_set();
    body.attr(tk::name("persistent_load")) = py::reinterpret_steal<py::object>(reference);
    py::object state = body.attr(tk::name("load"))();
    restore_state(header.cls, target, state);
    return target;
}

py::object cache_deserialize(py::object, py::bytes data, py::object into, py::object path) {
    tk::GcPause pause;
    if (is_plain(bytes_view(data))) {
        PlainRecord record = read_plain(bytes_view(data));
        return read_plain_entry(record, path, into);
    }
    py::object stream = tk::module("io").attr(tk::name("BytesIO"))(data);
    Header header = read_header(stream);
    return read_entry(stream, header, into);
}

// Sealed and written to a private temporary file that is renamed over the entry, so that a
// reader never sees half an entry.
void cache_save(py::object self, py::object entry) {
    if (!cache_usable(self)) return;
    if (py::bool_(entry.attr(tk::name("from_cache"))) && !py::bool_(entry.attr(tk::name("is_stale")))) return;
    py::object data = self.attr(tk::name("serialize"))(entry);
    py::object key = entry.attr(tk::name("cache_key"));
    py::object target = join(self.attr(tk::name("folder")), py::str(key) + py::str(".pkl"));
    try {
        vexil::cache_seal::write_sealed(target, py::str(seal_context(self, key)), data);
    } catch (py::error_already_set& e) {
        // The folder can vanish under a reset by another engine process: the entry is not
        // kept, and is made again on a later run.
        if (!e.matches(PyExc_OSError)) throw;
        log_handled(self, "warning", py::str("Could not save a cache entry"), e);
        return;
    }
    if (debug_on(self)) log(self, "debug", py::str("Saved for file \"") + py::str(sanitize_path(entry.attr(tk::name("path")))) + py::str("\""));
}

// The file of the entry of `key` and its seal's context, as C++ texts (the path object is made
// only for a message).
struct EntryNames {
    std::string file, context;
};

// The texts one after the other, made in one allocation.
std::string joined(std::initializer_list<std::string_view> parts) {
    std::size_t size = 0;
    for (std::string_view part : parts) size += part.size();
    std::string text(size, '\0');
    char* at = text.data();
    for (std::string_view part : parts) at = std::copy(part.begin(), part.end(), at);
    return text;
}

EntryNames entry_names(py::handle self, py::handle key) {
    static py::handle folder_name = tk::intern("folder"), cache_name = tk::intern("name");
    py::object given = tk::get_attr(self, folder_name);
    PyObject* text = tk::cached_path_text(given);  // what os.fspath gives of a path
    py::object folder = py::reinterpret_steal<py::object>(text ? Py_NewRef(text) : PyOS_FSPath(given.ptr()));
    if (!folder) throw py::error_already_set();
    py::str folder_text(folder), key_text(key), name_text(tk::get_attr(self, cache_name));
    std::string folder_spare;
    std::string_view folder_chars = tk::fs_view(folder_text, folder_spare), key_chars = tk::text_view(key_text),
                     name_chars = tk::text_view(name_text);
    return EntryNames{joined({folder_chars, "/", key_chars, ".pkl"}), joined({name_chars, ":", key_chars})};
}

// An entry read from its sealed file, with its header taken: a plain entry's whole record, a
// pickled one's stream left at its state. The file's bytes go once it is read.
struct OpenedEntry {
    Header header;
    std::optional<PlainRecord> record;  // a plain entry's
    py::object stream;                  // a pickled entry's
};

// The entry in the file of `names`; none when the file is missing or not a private file of this
// user. A seal that does not hold (a corrupt, truncated or foreign file) raises before anything of
// it is read. Called while the collector is paused: an entry is thousands of small objects, none
// of them cyclic garbage.
std::optional<OpenedEntry> open_entry(const EntryNames& names) {
    std::optional<vexil::cache_seal::SealedFile> file = vexil::cache_seal::read_sealed_file(names.file, names.context);
    if (!file) return std::nullopt;
    OpenedEntry opened;
    if (is_plain(file->contents)) {
        opened.record = read_plain(file->contents);
        opened.header = opened.record->header;
    } else {
        opened.stream = entry_stream(file->contents);
        opened.header = read_header(opened.stream);
    }
    return opened;
}

// Whether the file's entry is there and was made from `text` (whose digest the caller may give):
// what load tests before it restores the entry, without restoring it (nor telling the log or the
// test harness of a load). Any failure to read the entry answers false: load would find no entry
// either.
bool cache_holds(py::object self, py::object path, py::object text, py::object digest, py::object name) {
    if (!cache_usable(self)) return false;
    try {
        py::object key = entry_key(path, name);
        EntryNames names = entry_names(self, key);
        tk::GcPause pause;
        std::optional<OpenedEntry> opened = open_entry(names);
        if (!opened) return false;
        py::object current = digest.is_none() ? md5_hex(text) : digest;
        return current.equal(opened->header.source_hash);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    }
}

// What a load does once it has the entry: marks it loaded from the cache, and tells the test
// harness and the log.
void note_loaded(py::object self, py::object entry, py::object path) {
    static py::handle from_cache = tk::intern("from_cache"), record_name = tk::intern("record"), cache_name = tk::intern("name");
    tk::set_attr(entry, from_cache, py::handle(Py_True));
    // Under a test harness, the harness hears which cache loaded which path. Only a harness's
    // probe records: the settings are read once such a probe is there. An ordinary run's
    // probe is the plain stub, whose every answer is a stub that does nothing: it is not
    // asked (asking it makes two stubs and reads the settings, for each module imported).
    py::object probe = vexil::testing::test_probe();
    if (!vexil::stub::is_plain_stub(probe)) {
        PyObject* record = nullptr;
        if (_PyObject_LookupAttr(probe.ptr(), record_name.ptr(), &record) < 0) throw py::error_already_set();
        py::object record_fn = py::reinterpret_steal<py::object>(record);
        if (record_fn && !test_kind().is_none()) record_fn(tk::get_attr(self, cache_name), path);
    }
    if (debug_on(self)) log(self, "debug", py::str("Loaded for file ") + py::str(sanitize_path(path)));
}

// Runs a load's `read` (which gives the entry or none): an entry that cannot be read is logged
// and taken as none, except under unit tests, where it is an error of the test.
template <class F>
py::object guarded_load(py::object self, F&& read) {
    try {
        return read();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        log_handled(self, "warning", py::str("Couldn't load ") + py::str(self.attr(tk::name("name"))), e);
        py::object kind = test_kind();
        if (!kind.is_none() && (kind.equal(py::str("unit")) ||
                                kind.equal(vexil::testing::test_kind().attr(tk::name("unit")))))
            throw;
        return py::none();
    }
}

// The file's entry that `fresh` accepts (given the opened entry and its file's names: its header,
// a plain entry's record), restored into `into` (or a new object), or none. `name`, for a source
// model, is the module name it is loaded as (see entry_key). Nothing of the
// entry's state is restored before it is accepted.
template <class F>
py::object load_accepted(py::object self, py::object path, py::object name, py::object into, F&& fresh) {
    if (!cache_usable(self)) return py::none();
    py::object key = entry_key(path, name);
    return guarded_load(self, [&]() -> py::object {
        EntryNames names = entry_names(self, key);
        py::object entry;
        {
            tk::GcPause pause;
            std::optional<OpenedEntry> opened = open_entry(names);
            if (!opened || !fresh(*opened, names)) return py::none();
            entry = opened->record ? read_plain_entry(*opened->record, path, into)
                                   : read_entry(opened->stream, opened->header, into);
        }
        note_loaded(self, entry, path);
        return entry;
    });
}

// The entry of the file, or none. `text`, when given, is the file's text the entry must have
// been made from (else its current text), and `digest` its digest when the caller has it; `into`
// an object to restore the entry into. Only the header is read before the freshness test: a
// stale entry's state is never unpickled.
py::object cache_load(py::object self, py::object path, py::object text, py::object into, py::object digest, py::object name) {
    return load_accepted(self, path, name, into, [&](const OpenedEntry& opened, const EntryNames& names) {
        py::object current_digest = digest;
        if (text.is_none() || digest.is_none()) current_digest = md5_hex(text.is_none() ? current_text(path) : text);
        if (current_digest.equal(opened.header.source_hash)) return true;
        if (debug_on(self))
            log(self, "debug", py::str("Stale cache ") + py::str(sanitize_path(tk::module("pathlib").attr(tk::name("Path"))(tk::fs_text(names.file)))) +
                                   py::str(", not loading"));
        return false;
    });
}

// The file's entry of plain data when it holds the signature its file had when the entry's text
// was read, and that signature is `signature` (the file's now): the file still holds that text,
// which the caller then need not read. None for any other entry (the caller reads the file and
// asks load).
py::object cache_load_signed(py::object self, py::object path, py::object signature) {
    static py::handle signature_name = tk::intern("file_signature");
    if (signature.is_none()) return py::none();
    return load_accepted(self, path, py::none(), py::none(), [&](const OpenedEntry& opened, const EntryNames&) {
        if (!opened.record) return false;
        PyObject* recorded = PyDict_GetItemWithError(opened.record->state.ptr(), signature_name.ptr());
        if (!recorded && PyErr_Occurred()) throw py::error_already_set();
        if (!recorded) return false;
        int same = PyObject_RichCompareBool(recorded, signature.ptr(), Py_EQ);
        if (same < 0) throw py::error_already_set();
        return same == 1;
    });
}

// --- The calls of every loaded module ------------------------------------------------------
// load, load_signed and holds are asked once per module at its import, at the exit and at a model's first use,
// with their optional arguments by name: bound as C functions taking the interpreter's own
// vector of arguments, they skip the general binding's matching of names to parameters (some
// thousands of instructions a call).

// The arguments of a call by position and name into `values` (self first, then the named
// parameters in order); `required` of them (self included) must be given. False with a
// TypeError set when they do not fit.
bool parse_arguments(const char* function, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     std::initializer_list<const char*> names, Py_ssize_t required, PyObject** values) {
    Py_ssize_t count = static_cast<Py_ssize_t>(names.size()) + 1;
    if (nargs > count) {
        PyErr_Format(PyExc_TypeError, "%s() takes at most %zd arguments (%zd given)", function, count - 1, nargs - 1);
        return false;
    }
    for (Py_ssize_t i = 0; i < count; ++i) values[i] = i < nargs ? args[i] : nullptr;
    Py_ssize_t named = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < named; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        Py_ssize_t slot = -1, at = 1;
        for (const char* name : names) {
            if (PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, name) == 0) {
                slot = at;
                break;
            }
            ++at;
        }
        if (slot < 0) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", function, key);
            return false;
        }
        if (values[slot]) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%U'", function, key);
            return false;
        }
        values[slot] = args[nargs + k];
    }
    for (Py_ssize_t i = 0; i < required; ++i) {
        if (values[i]) continue;
        if (i == 0)
            PyErr_Format(PyExc_TypeError, "%s() needs the cache it is called on", function);
        else
            PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s'", function, *(names.begin() + (i - 1)));
        return false;
    }
    return true;
}

py::object value_or_none(PyObject* value) { return value ? py::reinterpret_borrow<py::object>(value) : py::object(py::none()); }

PyObject* load_call(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* v[6];
    if (!parse_arguments("load", args, nargs, kwnames, {"path", "text", "into", "digest", "name"}, 2, v)) return nullptr;
    return tk::c_entry([&] {
        return cache_load(value_or_none(v[0]), value_or_none(v[1]), value_or_none(v[2]), value_or_none(v[3]), value_or_none(v[4]),
                          value_or_none(v[5]))
            .release()
            .ptr();
    });
}

// The text an entry was made from, kept beside it in a private file of its own ("<key>.txt",
// UTF-8) for a caller that did not read the file for the entry (load_signed): the file may change
// before the caller needs the text. Read back only for the digest it must have; not sealed, as
// nothing of it runs: a text whose digest differs is none.
std::string kept_text_file(py::handle self, py::handle path) {
    EntryNames names = entry_names(self, key_of(tk::path_text(path)));
    return names.file.substr(0, names.file.size() - 4) + ".txt";
}

void cache_keep_text(py::object self, py::object path, py::str text) {
    if (!cache_usable(self)) return;
    py::object file = tk::fs_text(kept_text_file(self, path));
    try {
        vexil::cache_seal::write_private(file, py::bytes(text.attr(tk::name("encode"))("utf-8", "surrogatepass")));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        log_handled(self, "warning", py::str("Could not keep a source text"), e);
    }
}

py::object cache_kept_text(py::object self, py::object path, py::object digest) {
    if (!cache_usable(self)) return py::none();
    return guarded_load(self, [&]() -> py::object {
        std::optional<std::string> data = vexil::cache_seal::read_private_file(tk::fs_text(kept_text_file(self, path)));
        if (!data) return py::none();
        py::object text = py::reinterpret_steal<py::object>(
            PyUnicode_DecodeUTF8(data->data(), static_cast<Py_ssize_t>(data->size()), "surrogatepass"));
        if (!text) throw py::error_already_set();
        if (!md5_hex(text).equal(digest)) return py::none();
        return text;
    });
}

PyObject* load_signed_call(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* v[3];
    if (!parse_arguments("load_signed", args, nargs, kwnames, {"path", "signature"}, 3, v)) return nullptr;
    return tk::c_entry([&] { return cache_load_signed(value_or_none(v[0]), value_or_none(v[1]), value_or_none(v[2])).release().ptr(); });
}

PyObject* holds_call(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* v[5];
    if (!parse_arguments("holds", args, nargs, kwnames, {"path", "text", "digest", "name"}, 3, v)) return nullptr;
    return tk::c_entry([&] {
        bool held = cache_holds(value_or_none(v[0]), value_or_none(v[1]), value_or_none(v[2]), value_or_none(v[3]),
                                value_or_none(v[4]));
        return py::bool_(held).release().ptr();
    });
}

// A method of the class (it binds the instance as its first argument) made from a C function.
py::object vector_method(PyMethodDef* def) {
    py::object function = py::reinterpret_steal<py::object>(PyCFunction_New(def, nullptr));
    if (!function) throw py::error_already_set();
    PyObject* method = PyInstanceMethod_New(function.ptr());
    if (!method) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(method);
}

PyMethodDef g_load = {"load", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&load_call)), METH_FASTCALL | METH_KEYWORDS,
                      "load($self, path, text=None, into=None, digest=None, name=None)\n--\n\n"
                      "The entry of the file (a source model's: of the file loaded as the module name), or none."};
PyMethodDef g_load_signed = {
    "load_signed", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&load_signed_call)), METH_FASTCALL | METH_KEYWORDS,
    "load_signed($self, path, signature)\n--\n\nThe file's entry that holds its text, made while the file had this signature, or none."};
PyMethodDef g_holds = {"holds", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&holds_call)),
                       METH_FASTCALL | METH_KEYWORDS,
                       "holds($self, path, text, digest=None, name=None)\n--\n\nWhether the file's entry is there and was made from the text."};

}  // namespace

py::object vexil::cache::cache_class(const char* name) { return tk::module("tessaly.vexil.cache").attr(name); }

TESSALY_MODULE(cache) {
    using tk::Field;
    py::object str_t = tk::builtin("str"), bool_t = tk::builtin("bool");

    tk::RecordBuilder info(m, "CacheInfo");
    info.field(Field::required("version", str_t));
    info.field(Field::required("python_version", str_t));
    info.finish();

    tk::RecordBuilder entry(m, "CacheEntry");
    entry.field(Field::required("path"));
    entry.field(Field::with_default("from_cache", py::bool_(false), bool_t).no_init());
    entry.field(Field::required("cache_key", str_t).no_init());
    entry.field(Field::required("source_hash", str_t).no_init());
    entry.post_init(&entry_post_init);
    entry.def_property("is_stale", &entry_is_stale);
    entry.def("__getstate__", [](py::object self) { return py::dict(self.attr(tk::name("__dict__"))).attr(tk::name("copy"))(); });
    if (!g_entry_setstate) g_entry_setstate = tk::keep(tk::method("__setstate__", &entry_setstate, py::arg("state")));
    entry.ns()["__setstate__"] = g_entry_setstate;
    entry.finish();

    // FileCache[Entry] names a store of one entry class, and a store class derives from it; the
    // interpreter's own alias gives both (as a Generic base would) without importing typing.
    tk::RecordBuilder file_cache(m, "FileCache");
    file_cache.ns()["__class_getitem__"] =
        py::reinterpret_steal<py::object>(PyClassMethod_New(reinterpret_cast<PyObject*>(&Py_GenericAliasType)));
    file_cache.field(Field::required("root"));
    file_cache.field(Field::required("name", str_t));
    file_cache.field(Field::required("folder").no_init());
    file_cache.field(Field::required("info_path").no_init());
    file_cache.field(Field::with_default("info", py::none()).no_init());
    file_cache.field(Field::required("logger").no_init());
    file_cache.post_init(&cache_post_init);
    file_cache.def("init", &cache_init);
    file_cache.def("reset", &cache_reset);
    file_cache.def("on_reset", [](py::object) {});
    file_cache.def("serialize", &cache_serialize, py::arg("entry"));
    // Only the engine's own classes, syntax-tree nodes and plain data are built.
    // An entry of plain data takes `path` for its path.
    file_cache.def("deserialize", &cache_deserialize, py::arg("data"), py::arg("into") = py::none(), py::arg("path") = py::none());
    file_cache.def("save", &cache_save, py::arg("entry"));
    file_cache.ns()["load"] = vector_method(&g_load);
    file_cache.ns()["holds"] = vector_method(&g_holds);
    file_cache.ns()["load_signed"] = vector_method(&g_load_signed);
    file_cache.def("keep_text", &cache_keep_text, py::arg("path"), py::arg("text"));
    file_cache.def("kept_text", &cache_kept_text, py::arg("path"), py::arg("digest"));
    py::object FileCache = file_cache.finish();

    // The cache that keeps nothing: no folder, no info file, nothing saved or loaded.
    tk::RecordBuilder store(m, "CacheStore", py::make_tuple(FileCache));
    store.post_init([](py::object) {});
    store.def("save", [](py::object, py::object) {}, py::arg("entry"));
    store.def("load", [](py::object, py::object, py::object, py::object, py::object, py::object) { return py::none(); },
              py::arg("path"), py::arg("text") = py::none(), py::arg("into") = py::none(), py::arg("digest") = py::none(),
              py::arg("name") = py::none());
    store.def("holds", [](py::object, py::object, py::object, py::object, py::object) { return false; }, py::arg("path"),
              py::arg("text"), py::arg("digest") = py::none(), py::arg("name") = py::none());
    store.def("load_signed", [](py::object, py::object, py::object) { return py::none(); }, py::arg("path"),
              py::arg("signature"));
    store.def("keep_text", [](py::object, py::object, py::object) {}, py::arg("path"), py::arg("text"));
    store.def("kept_text", [](py::object, py::object, py::object) { return py::none(); }, py::arg("path"),
              py::arg("digest"));
    store.finish();
}
