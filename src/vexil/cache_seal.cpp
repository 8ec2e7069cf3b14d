// The seal of the analysis cache. Cache entries are pickles and hold code objects that the
// engine executes in a later run, so an entry is only ever read back when this engine wrote it
// for this user:
//   - the cache folders are private: made 0700, owned by the user (a folder of another owner,
//     or a symbolic link, makes the cache unusable for the run), files 0600;
//   - every entry file is sealed: a magic text, a keyed BLAKE2b digest (32 bytes, keyed with a
//     per-user key) of the magic, the file's context (cache name and entry key) and its
//     contents, then the contents; the seal is checked, in constant time, before anything of the
//     contents is read;
//   - the contents are unpickled by an unpickler that builds only the engine's own classes,
//     syntax-tree nodes and plain data;
//   - files are written to a private temporary file and renamed over the old one.
// The key lives in "keys/cache.key" of the product home folder, made once per user (0600 in a
// 0700 folder) from the system's random source.
#include "common/paths.h"
#include "common/calls.h"
#include "common/module_macros.h"
#include "common/py.h"
#include "common/toolkit.h"
#include "vexil/constants.h"
#include "vexil/cache_seal.h"
#include "vexil/cache_seal_parts.h"
#include "vexil/utils/misc.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace py = pybind11;

namespace {

// The last byte is the seal's kind: 2 for the keyed BLAKE2b (files of kind 1 are refused).
constexpr char kMagic[] = "TSLY-CACHE\x02";
constexpr std::size_t kMagicSize = sizeof(kMagic) - 1;
constexpr std::size_t kMacSize = 32;
constexpr std::size_t kKeySize = 32;

// The user's key, read once per process (kept for the process).
std::string g_key;

[[noreturn]] void refuse(const std::string& why) { tk::raise_py(PyExc_PermissionError, why); }

// A path's bytes as the file system names it (a name that is not UTF-8 keeps its bytes).
std::string text_of(py::handle path) {
    py::object text;
    if (PyUnicode_Check(path.ptr())) text = py::reinterpret_borrow<py::object>(path);
    else if (PyObject* cached = tk::cached_path_text(path)) text = py::reinterpret_borrow<py::object>(cached);  // what os.fspath gives
    else text = tk::module("os").attr(tk::name("fspath"))(path);
    return tk::fs_string(text);
}

// A folder that only this user can use: created 0700 when missing; one of ours that is open to
// others is closed; a symbolic link, another owner or no folder at all is refused.
void private_folder(const std::string& folder) {
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        refuse("cannot create the private folder " + folder + ": " + std::strerror(errno));
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) refuse("cannot inspect " + folder + ": " + std::strerror(errno));
    if (!S_ISDIR(st.st_mode)) refuse(folder + " is not a folder");
    if (st.st_uid != ::getuid()) refuse(folder + " belongs to another user");
    if ((st.st_mode & 0077) != 0 && ::chmod(folder.c_str(), 0700) != 0)
        refuse("cannot make " + folder + " private: " + std::strerror(errno));
}

// Every folder from `base` down to `folder` (base included) made private.
void private_folders(py::object base, py::object folder) {
    py::object path = tk::module("pathlib").attr(tk::name("Path"))(folder);
    base = tk::module("pathlib").attr(tk::name("Path"))(base);
    py::list chain;
    for (py::object p = path;; p = p.attr(tk::name("parent"))) {
        chain.insert(0, p);
        if (p.equal(base) || p.equal(p.attr(tk::name("parent")))) break;
    }
    if (!py::object(chain[0]).equal(base)) tk::raise_py(PyExc_ValueError, "the folder is not below its base");
    py::object parent = base.attr(tk::name("parent"));
    parent.attr(tk::name("mkdir"))(py::arg("parents") = true, py::arg("exist_ok") = true);
    for (py::handle p : chain) private_folder(text_of(p));
}

using vexil::misc::FileBytes;

// The contents of a file of ours: not followed through a link, owned by this user and closed
// to others. Anything else reads as missing (nullopt). Opened without waiting (a named pipe or a
// device put in a file's place would hold the open, or the read, for ever) and read only once it
// is seen to be a regular file.
std::optional<FileBytes> read_private(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::optional<FileBytes> result;
    // A read that fails gives no contents, for which no seal holds (a broken entry).
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 0077) == 0)
        result = vexil::misc::read_open_file(fd, static_cast<std::size_t>(st.st_size), true).value_or(FileBytes{});
    ::close(fd);
    return result;
}

std::optional<std::string> read_private_text(const std::string& path) {
    std::optional<FileBytes> file = read_private(path);
    if (!file) return std::nullopt;
    return std::string(file->data.get(), file->size);
}

// A private temporary file in the folder of `path`, holding `data` whole; its name is returned.
std::string write_temporary(const std::string& path, const std::string& data) {
    std::string folder = path.substr(0, path.rfind('/') + 1);
    std::string temp = folder + ".tmp-XXXXXX";
    int fd = ::mkstemp(temp.data());  // 0600
    if (fd < 0) refuse("cannot write in " + folder + ": " + std::strerror(errno));
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            ::close(fd);
            ::unlink(temp.c_str());
            refuse("cannot write " + path + ": " + std::strerror(err));
        }
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return temp;
}

// Makes the file only where there is none (false: another process made it first), never
// seen half written.
bool create_private(const std::string& path, const std::string& data) {
    std::string temp = write_temporary(path, data);
    int result = ::link(temp.c_str(), path.c_str());
    int err = errno;
    ::unlink(temp.c_str());
    if (result == 0) return true;
    if (err == EEXIST) return false;
    refuse("cannot create " + path + ": " + std::strerror(err));
}

// Writes the file as a whole: a private temporary file in the same folder, renamed over it.
void write_private(const std::string& path, const std::string& data) {
    std::string temp = write_temporary(path, data);
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(temp.c_str());
        refuse("cannot replace " + path + ": " + std::strerror(err));
    }
}

std::string random_bytes(std::size_t n) {
    py::bytes data = tk::module("os").attr(tk::name("urandom"))(n);
    return std::string(data);
}

// The key read or made at the first seal of the run: out of line, so that every later seal's
// road is only the test of the key held.
[[gnu::noinline]] const std::string& load_user_key() {
    py::object home = vexil::constants::home_folder();
    py::object folder = home.attr(tk::name("__truediv__"))("keys");
    private_folders(home, folder);
    std::string path = text_of(folder.attr(tk::name("__truediv__"))("cache.key"));
    std::optional<std::string> key = read_private_text(path);
    if (!key) {
        // A first run. Programs started at once agree on one key: the first to make the file
        // wins and the others read its key.
        std::string made = random_bytes(kKeySize);
        key = create_private(path, made) ? std::optional<std::string>(made) : read_private_text(path);
    }
    if (!key || key->size() != kKeySize) {
        // A key file that is not ours, or not a key: a new key (older entries then fail their
        // seal and are made anew).
        key = random_bytes(kKeySize);
        write_private(path, *key);
    }
    g_key = *key;
    return g_key;
}

const std::string& user_key() { return g_key.empty() ? load_user_key() : g_key; }

// A seal's digest.
using Mac = std::array<unsigned char, kMacSize>;

// The keyed BLAKE2b digest (32 bytes) of the seal's message: the magic, the file's context, a
// zero byte, then the contents (a whole entry, hashed where it lies, never copied for it).
Mac keyed_digest(const std::string& key, const std::string& context, const char* contents, std::size_t size) {
    static const char zero = '\0';
    Mac mac;
    vexil::cache_seal::keyed_blake2b(key,
                                     {std::string_view(kMagic, kMagicSize), context, std::string_view(&zero, 1),
                                      std::string_view(contents, size)},
                                     mac.data(), mac.size());
    return mac;
}

bool equal_in_constant_time(const char* a, const Mac& b) {
    unsigned char diff = 0;
    for (std::size_t i = 0; i < b.size(); ++i) diff |= static_cast<unsigned char>(static_cast<unsigned char>(a[i]) ^ b[i]);
    return diff == 0;
}

py::bytes seal(const std::string& context, const std::string& contents) {
    Mac mac = keyed_digest(user_key(), context, contents.data(), contents.size());
    std::string sealed(kMagic, kMagicSize);
    sealed.append(reinterpret_cast<const char*>(mac.data()), mac.size());
    sealed += contents;
    return py::bytes(sealed);
}

// The contents of a sealed file, or an error naming why the file is refused.
std::string_view unseal(const std::string& context, std::string_view sealed) {
    if (sealed.size() < kMagicSize + kMacSize || sealed.compare(0, kMagicSize, std::string_view(kMagic, kMagicSize)) != 0)
        tk::raise_py(PyExc_ValueError, "not a cache file of this engine");
    std::string_view contents = sealed.substr(kMagicSize + kMacSize);
    if (!equal_in_constant_time(sealed.data() + kMagicSize, keyed_digest(user_key(), context, contents.data(), contents.size())))
        tk::raise_py(PyExc_ValueError, "the cache file's seal does not match: not written by this engine for this user");
    return contents;
}

// ---------------------------------------------------------------------------------------------
// The unpickler

bool in_engine(std::string_view module) {
    for (std::string_view package : {std::string_view("tessaly.vexil"), std::string_view("tessaly.fast")})
        if (module.starts_with(package) && (module.size() == package.size() || module[package.size()] == '.')) return true;
    return false;
}

bool allowed_plain(const std::string& module, const std::string& name) {
    static const std::pair<const char*, const char*> kPlain[] = {
        {"builtins", "set"},         {"builtins", "frozenset"},   {"builtins", "list"},    {"builtins", "dict"},
        {"builtins", "tuple"},       {"builtins", "bytes"},       {"builtins", "bytearray"}, {"builtins", "str"},
        {"builtins", "int"},         {"builtins", "float"},       {"builtins", "complex"}, {"builtins", "bool"},
        {"builtins", "slice"},       {"builtins", "range"},       {"builtins", "object"},  {"collections", "defaultdict"},
        {"collections", "OrderedDict"}, {"collections", "deque"}, {"pathlib", "PosixPath"}, {"pathlib", "PurePosixPath"},
        {"pathlib", "Path"},         {"copyreg", "_reconstructor"},
    };
    for (const auto& [m, n] : kPlain)
        if (module == m && name == n) return true;
    return false;
}

[[gnu::noinline]] py::object resolve_class(py::object self, py::str module_obj, py::str name_obj);

// Classes already resolved, by module and then name: the same few classes are named by every
// entry. Kept for the process (classes live as long as their modules). Two tables of texts
// rather than one of pairs: the unpickler gives new texts for every name it reads, and a pair
// would be built, hashed and compared for each.
py::object find_class(py::object self, py::str module_obj, py::str name_obj) {
    static py::handle resolved = tk::keep(py::dict());
    PyObject* names = PyDict_GetItemWithError(resolved.ptr(), module_obj.ptr());
    if (!names && PyErr_Occurred()) throw py::error_already_set();
    if (names) {
        PyObject* found = PyDict_GetItemWithError(names, name_obj.ptr());
        if (found) return py::reinterpret_borrow<py::object>(found);
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    py::object cls = resolve_class(self, module_obj, name_obj);
    if (!names) {
        py::dict made;
        if (PyDict_SetItem(resolved.ptr(), module_obj.ptr(), made.ptr()) != 0) throw py::error_already_set();
        names = made.ptr();  // held by the table
    }
    if (PyDict_SetItem(names, name_obj.ptr(), cls.ptr()) != 0) throw py::error_already_set();
    return cls;
}

// The unpickler's find_class, called for every class an entry names: a C function taking the
// interpreter's vector of arguments (self, module, name), by position as the unpickler passes
// them or by name.
PyObject* find_class_call(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* v[3] = {nargs > 0 ? args[0] : nullptr, nargs > 1 ? args[1] : nullptr, nargs > 2 ? args[2] : nullptr};
    if (nargs > 3) {
        PyErr_Format(PyExc_TypeError, "find_class() takes 2 arguments (%zd given)", nargs - 1);
        return nullptr;
    }
    Py_ssize_t named = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < named; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        int slot = !PyUnicode_Check(key) ? -1
                   : PyUnicode_CompareWithASCIIString(key, "module") == 0 ? 1
                   : PyUnicode_CompareWithASCIIString(key, "name") == 0   ? 2
                                                                            : -1;
        if (slot < 0 || v[slot]) {
            PyErr_Format(PyExc_TypeError, "find_class() got an unexpected or repeated argument '%S'", key);
            return nullptr;
        }
        v[slot] = args[nargs + k];
    }
    if (!v[0] || !v[1] || !v[2] || !PyUnicode_Check(v[1]) || !PyUnicode_Check(v[2])) {
        PyErr_SetString(PyExc_TypeError, "find_class() takes a module name and a class name, both texts");
        return nullptr;
    }
    return tk::c_entry([&] {
        return find_class(py::reinterpret_borrow<py::object>(v[0]), py::reinterpret_borrow<py::str>(v[1]),
                          py::reinterpret_borrow<py::str>(v[2]))
            .release()
            .ptr();
    });
}

PyMethodDef g_find_class = {"find_class", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&find_class_call)),
                            METH_FASTCALL | METH_KEYWORDS,
                            "find_class($self, module, name)\n--\n\nThe class named, when the cache may build it."};

py::object resolve_class(py::object self, py::str module_obj, py::str name_obj) {
    std::string module = module_obj, name = name_obj;
    auto refused = [&]() {
        tk::raise_instance(tk::module("_pickle").attr(tk::name("UnpicklingError"))(
            py::str("the analysis cache may not build " + module + "." + name)));
    };
    if (allowed_plain(module, name))
        return tk::module("_pickle").attr(tk::name("Unpickler")).attr(tk::name("find_class"))(self, module_obj, name_obj);
    py::object found;
    if (in_engine(module) || module == "ast" || module == "_ast") {
        if (name.find('.') != std::string::npos || name.rfind("_", 0) == 0) refused();
        py::object holder = tk::module("importlib").attr(tk::name("import_module"))(module_obj);
        found = py::getattr(holder, name_obj, py::none());
    }
    if (!found || !PyType_Check(found.ptr())) refused();
    if (module == "ast" || module == "_ast") {
        if (!tk::is_subclass(found, tk::module("ast").attr(tk::name("AST")))) refused();
        return found;
    }
    // An engine module's attribute must be one of the engine's own classes, not a class it
    // merely imported.
    py::object home = py::getattr(found, "__module__", py::none());
    if (home.is_none() || !in_engine(py::str(home).cast<std::string>())) refused();
    return found;
}

// The class a plain entry names: only the engine's own classes, as the unpickler resolves them.
py::object entry_class(py::str module_obj, py::str name_obj) {
    if (!in_engine(tk::text_view(module_obj)))
        tk::raise_instance(tk::module("pickle").attr(tk::name("UnpicklingError"))(
            py::str("the analysis cache may not build " + module_obj.cast<std::string>() + "." + name_obj.cast<std::string>())));
    return find_class(py::none(), module_obj, name_obj);
}

py::object restricted_loads(py::object unpickler_cls, py::bytes data) {
    py::object stream = tk::module("io").attr(tk::name("BytesIO"))(data);
    return unpickler_cls(stream).attr(tk::name("load"))();
}

// CacheUnpickler: made by the first run of the body, immortal (a body that runs again binds the
// same class).
py::handle g_unpickler;

}  // namespace

void vexil::cache_seal::private_folders(py::object base, py::object folder) { ::private_folders(base, folder); }

py::object vexil::cache_seal::read_sealed(py::object path, py::object context) {
    std::optional<SealedFile> file = read_sealed_file(text_of(path), context.cast<std::string>());
    if (!file) return py::none();
    return py::bytes(file->contents.data(), file->contents.size());
}

std::optional<vexil::cache_seal::SealedFile> vexil::cache_seal::read_sealed_file(const std::string& path,
                                                                                const std::string& context) {
    std::optional<FileBytes> file = read_private(path);
    if (!file) return std::nullopt;
    std::string_view contents = unseal(context, file->view());
    return SealedFile{std::move(file->data), contents};
}

std::optional<std::string> vexil::cache_seal::read_private_file(py::object path) { return read_private_text(text_of(path)); }

void vexil::cache_seal::write_sealed(py::object path, py::object context, py::bytes contents) {
    ::write_private(text_of(path), std::string(seal(context.cast<std::string>(), std::string(contents))));
}

void vexil::cache_seal::write_private(py::object path, py::bytes contents) {
    ::write_private(text_of(path), std::string(contents));
}

bool vexil::cache_seal::create_private(const std::string& path, const std::string& data) {
    return ::create_private(path, data);
}

const std::string& vexil::cache_seal::user_key() { return ::user_key(); }

py::object vexil::cache_seal::unpickler_class() { return tk::module_state(g_unpickler, "tessaly.vexil.cache_seal"); }

py::object vexil::cache_seal::entry_class(py::str module, py::str name) { return ::entry_class(module, name); }

py::object vexil::cache_seal::restricted_loads(py::bytes data) { return ::restricted_loads(unpickler_class(), data); }

TESSALY_MODULE(cache_seal) {
    m.def("private_folders", &private_folders, py::arg("base"), py::arg("folder"),
          "Makes every folder from base down to folder private to the user (0700, owner checked).");
    m.def("read_sealed", py::overload_cast<py::object, py::object>(&vexil::cache_seal::read_sealed), py::arg("path"), py::arg("context"),
          "The contents of a sealed file of ours, none when it is missing or not private to the user; "
          "ValueError when its seal does not hold.");
    m.def("write_sealed", &vexil::cache_seal::write_sealed, py::arg("path"), py::arg("context"), py::arg("contents"),
          "Seals the contents and writes the file atomically.");
    m.def("write_private", &vexil::cache_seal::write_private, py::arg("path"), py::arg("contents"),
          "Writes the file atomically, private to the user (0600).");

    // The pickler's C module itself (pickle re-exports its classes): reading an entry loads none
    // of pickle's pure-Python half.
    tk::ClassBuilder unpickler(m, "CacheUnpickler", py::make_tuple(tk::module("_pickle").attr(tk::name("Unpickler"))));
    unpickler.doc("Builds only the engine's own classes, syntax-tree nodes and plain data.");
    py::object find = py::reinterpret_steal<py::object>(PyCFunction_New(&g_find_class, nullptr));
    if (!find) throw py::error_already_set();
    PyObject* method = PyInstanceMethod_New(find.ptr());
    if (!method) throw py::error_already_set();
    unpickler.ns()["find_class"] = py::reinterpret_steal<py::object>(method);
    py::object cls = unpickler.finish();
    if (!g_unpickler) g_unpickler = tk::keep(cls);
    m.attr(tk::name("CacheUnpickler")) = g_unpickler;
    m.def("restricted_loads", &vexil::cache_seal::restricted_loads, py::arg("data"),
          "Unpickles data with CacheUnpickler.");

    py::list all;
    for (const char* name : {"private_folders", "read_sealed", "write_sealed", "write_private", "CacheUnpickler",
                             "restricted_loads"})
        all.append(name);
    m.attr(tk::name("__all__")) = all;
}
