// The texts of source files that the IDE sent, keyed by absolute path: the one place where the
// engine asks for the current text of a file.
//
// A file is read as the interpreter's source loader reads it. The common file (UTF-8 without a
// byte-order mark, no coding declaration, "\n" line ends) is read and decoded here directly;
// any other file, and any file this road cannot open, goes through the loader's own reading and
// decoding, which also raises its errors.
#include "common/module_macros.h"
#include "common/paths.h"
#include "common/toolkit.h"
#include "common/py.h"
#include "vexil/path_map.h"
#include "vexil/utils/misc.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace py = pybind11;

namespace {

constexpr const char* kModuleName = "tessaly.vexil.path_map";

// The one PathMap: made by the first run of the body, immortal (a body that runs again binds
// the same one).
py::handle g_path_map;

enum class Read { text, missing, other };

// The file's bytes, or why there are none: missing (what Path.exists() takes for an absent file)
// or other (left to the loader's road, which raises what it finds).
Read read_bytes(const char* file, vexil::misc::FileBytes& out) {
    int fd = ::open(file, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) ? Read::missing : Read::other;
    struct stat info;
    bool known = ::fstat(fd, &info) == 0;
    std::size_t expected = known && info.st_size > 0 ? static_cast<std::size_t>(info.st_size) : 0;
    std::optional<vexil::misc::FileBytes> read = vexil::misc::read_open_file(fd, expected, known && S_ISREG(info.st_mode));
    ::close(fd);
    if (!read) return Read::other;
    out = std::move(*read);
    return Read::text;
}

// Whether the bytes decode as the loader would decode them with plain UTF-8: no byte-order mark,
// no coding declaration in the first two lines (the word "coding" is enough to step aside), and
// no carriage return to translate.
bool plain_utf8(std::string_view data) {
    if (data.substr(0, 3) == "\xEF\xBB\xBF") return false;
    std::size_t first = data.find('\n');
    std::size_t second = first == std::string_view::npos ? std::string_view::npos : data.find('\n', first + 1);
    std::size_t head = second == std::string_view::npos ? data.size() : second;
    if (data.substr(0, head).find("coding") != std::string_view::npos) return false;
    return std::memchr(data.data(), '\r', data.size()) == nullptr;
}

// The path's file-system name as bytes (os.fsencode of what os.fspath gives), or null when it
// has none.
py::object file_name(py::handle path) {
    PyObject* raw = nullptr;
    PyObject* text = tk::cached_path_text(path);  // what os.fspath gives of a path
    if (!PyUnicode_FSConverter(text ? text : path.ptr(), &raw)) {
        PyErr_Clear();
        return py::object();
    }
    return py::reinterpret_steal<py::object>(raw);
}

// The file's text from the disk; nullopt when the file is missing.
std::optional<py::object> disk_text(py::object path) {
    py::object file = file_name(path);
    if (file) {
        vexil::misc::FileBytes data;
        Read how = read_bytes(PyBytes_AS_STRING(file.ptr()), data);
        if (how == Read::missing) return std::nullopt;
        if (how == Read::text && plain_utf8(data.view())) {
            PyObject* text = PyUnicode_DecodeUTF8(data.data.get(), static_cast<Py_ssize_t>(data.size), nullptr);
            if (text) return py::reinterpret_steal<py::object>(text);
            PyErr_Clear();  // the loader's road raises the decoding error
        }
    }
    if (!py::bool_(path.attr(tk::name("exists"))())) return std::nullopt;
    return vexil::source_reader::read_source(path);
}

py::object path_map_get(py::object self, py::object path) {
    // Paths only, as the path operations below demand of their argument.
    // An interned name: the type's attribute cache answers for it.
    if (!PyObject_HasAttr(path.ptr(), tk::name("exists").ptr())) py::getattr(path, "exists");
    // The disk is read even when a text is stored, so that its errors reach the caller.
    std::optional<py::object> text = disk_text(path);
    if (!text) return py::str("");
    py::dict texts = self.attr(tk::name("texts"));
    if (PyDict_GET_SIZE(texts.ptr()) == 0) return *text;
    py::object key = path.attr(tk::name("absolute"))();
    PyObject* stored = PyDict_GetItemWithError(texts.ptr(), key.ptr());
    if (stored) return py::reinterpret_borrow<py::object>(stored);
    if (PyErr_Occurred()) throw py::error_already_set();
    return *text;
}

}  // namespace

py::object vexil::path_map::path_map() { return tk::module_state(g_path_map, kModuleName); }

py::object vexil::path_map::text_of(py::handle path) {
    py::object p = py::reinterpret_borrow<py::object>(path);
    if (PyUnicode_Check(p.ptr())) p = tk::module("pathlib").attr(tk::name("Path"))(p);  // the map's keys are paths
    return path_map_get(path_map(), p);
}

namespace {

// The map's key of a path or of its text.
py::object map_key(py::handle path) {
    py::object p = py::reinterpret_borrow<py::object>(path);
    if (PyUnicode_Check(p.ptr())) p = tk::module("pathlib").attr(tk::name("Path"))(p);
    return p.attr(tk::name("absolute"))();
}

}  // namespace

py::object vexil::path_map::stored_text(py::handle path) {
    py::dict texts = path_map().attr(tk::name("texts"));
    if (PyDict_GET_SIZE(texts.ptr()) == 0) return py::none();
    py::object key = map_key(path);
    PyObject* stored = PyDict_GetItemWithError(texts.ptr(), key.ptr());
    if (!stored && PyErr_Occurred()) throw py::error_already_set();
    return stored ? py::reinterpret_borrow<py::object>(stored) : py::none();
}

bool vexil::path_map::hold(py::handle path, py::handle text) {
    py::dict texts = path_map().attr(tk::name("texts"));
    py::object key = map_key(path);
    if (texts.contains(key)) return false;
    texts[key] = text;
    return true;
}

void vexil::path_map::release(py::handle path, py::handle text) {
    py::dict texts = path_map().attr(tk::name("texts"));
    py::object key = map_key(path);
    PyObject* stored = PyDict_GetItemWithError(texts.ptr(), key.ptr());
    if (!stored) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return;
    }
    if (stored == text.ptr()) texts.attr("pop")(key, py::none());
}

TESSALY_MODULE(path_map) {
    py::module_ builtins = tk::module("builtins");

    tk::RecordBuilder path_map(m, "PathMap");
    path_map.field(tk::Field::with_factory("texts", builtins.attr(tk::name("dict")), builtins.attr(tk::name("dict"))).no_init());
    path_map.def(
        "set",
        [](py::object self, py::object path, py::object value) {
            self.attr(tk::name("texts"))[path.attr(tk::name("absolute"))()] = value;
        },
        py::arg("path"), py::arg("value"));
    path_map.def("get", &path_map_get, py::arg("path"));
    py::object cls = path_map.finish();
    if (!g_path_map) g_path_map = tk::keep(cls());
    m.attr(tk::name("path_map")) = g_path_map;
}
