// The local user store: one user id, kept from run to run in "config.json" of the product home
// folder, that names this user of the engine to the usage-events service.
//
// The folder is private to the user (0700) and so is the file (0600). The file is never written
// in place: its first creation writes a unique temporary file and links it into place, so that
// engines started together agree on the first one made; a save writes a unique temporary file
// and renames it over the store. A file that cannot be read, is not JSON or holds no valid user
// record (an object whose "user" holds a canonical UUID text under "uuid") is replaced by a fresh
// record. Building a store never fails: where the home folder cannot be written, the store
// keeps a fresh id in memory for the run (`UserDb.persistent` false) and saves nothing.
#include "common/calls.h"
#include "common/module_macros.h"
#include "common/modules.h"
#include "common/toolkit.h"
#include "common/py.h"
#include "vexil/cache_seal.h"
#include "vexil/constants.h"
#include "vexil/report_sanitizer.h"
#include "vexil/telemetry/telemetry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

namespace py = pybind11;

namespace {

constexpr const char* kModuleName = "tessaly.vexil.telemetry.user_db";
constexpr std::size_t kMaxStoreBytes = 64 * 1024;

py::module_ own() { return tk::module(kModuleName); }
py::object logger() { return own().attr("logger"); }

std::string text_of(py::handle path) { return py::str(tk::module("os").attr("fspath")(path)).cast<std::string>(); }

[[noreturn]] void os_error(const std::string& what) {
    int err = errno;
    PyErr_SetObject(PyExc_OSError, py::make_tuple(err, what + ": " + std::strerror(err)).ptr());
    throw py::error_already_set();
}

// The store's text: none when there is no file. A file that is a link, belongs to another user
// or is too large is refused (an OSError, which makes it a corrupt store); one of ours that
// others may read is closed to them.
std::optional<std::string> read_store(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::nullopt;
        os_error("cannot open " + path);
    }
    struct stat st {};
    std::string text;
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::getuid() &&
              static_cast<std::size_t>(st.st_size) <= kMaxStoreBytes;
    if (ok && (st.st_mode & 0077) != 0) ::fchmod(fd, 0600);
    if (ok) {
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(fd, buffer, sizeof buffer)) != 0) {
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                ok = false;
                break;
            }
            text.append(buffer, static_cast<std::size_t>(n));
            if (text.size() > kMaxStoreBytes) {
                ok = false;
                break;
            }
        }
    }
    ::close(fd);
    if (!ok) {
        errno = EACCES;
        os_error("not a store file of this user: " + path);
    }
    return text;
}

// The two layouts of a store of one valid id, as json.dumps writes them (compact and indented):
// made here, so that reading and writing our own files needs no JSON package.
std::string compact_text(const std::string& uuid) { return "{\"user\": {\"uuid\": \"" + uuid + "\"}}"; }
std::string indented_text(const std::string& uuid) {
    return "{\n  \"user\": {\n    \"uuid\": \"" + uuid + "\"\n  }\n}";
}

std::string uuid_of(py::object content) { return py::str(content.attr("user").attr("uuid")).cast<std::string>(); }

// The id of a store in one of our layouts, else nothing (the JSON reader decides then).
std::optional<std::string> canonical_id(const std::string& text) {
    for (std::size_t start : {compact_text("").size() - 3, indented_text("").size() - 7}) {
        if (text.size() < start + 36) continue;
        std::string id = text.substr(start, 36);
        if (vexil::telemetry::is_canonical_uuid(id) && (text == compact_text(id) || text == indented_text(id))) return id;
    }
    return std::nullopt;
}

// The user record's id, when `text` is a store that holds a valid one; else the reason why not
// raises (a parse error of the JSON reader, or ValueError).
py::object parse_store(const std::string& text) {
    if (std::optional<std::string> id = canonical_id(text)) {
        py::dict user, data;
        user["uuid"] = py::str(*id);
        data["user"] = user;
        return data;
    }
    py::object data = tk::module("json").attr("loads")(py::bytes(text).attr("decode")("utf-8"));
    if (PyDict_Check(data.ptr()) && data.contains("user")) {
        py::object user = data["user"];
        if (PyDict_Check(user.ptr()) && user.contains("uuid") &&
            vexil::telemetry::is_canonical_uuid_object(py::object(user["uuid"])))
            return data;
    }
    tk::raise_py(PyExc_ValueError, "the store holds no valid user record");
}

bool valid_store(const std::string& path) {
    try {
        std::optional<std::string> text = read_store(path);
        if (!text) return false;
        parse_store(*text);
        return true;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    }
}

// Takes a corrupt store away. It is first moved aside under a unique name, so that only one of
// several engines that found it corrupt removes it; what was moved is looked at again, and a
// valid store that another engine made meanwhile is put back.
void remove_corrupt(const std::string& path) {
    std::string aside = path + ".corrupt-XXXXXX";
    int fd = ::mkstemp(aside.data());
    if (fd < 0) os_error("cannot write beside " + path);
    ::close(fd);
    if (::rename(path.c_str(), aside.c_str()) != 0) {
        int err = errno;
        ::unlink(aside.c_str());
        if (err == ENOENT) return;  // another engine took it away first
        errno = err;
        os_error("cannot remove " + path);
    }
    if (valid_store(aside)) (void)::link(aside.c_str(), path.c_str());  // EEXIST: a newer one is in place
    ::unlink(aside.c_str());
}

py::str fresh_id(py::object) {
    py::object given = tk::module("tessaly.lib.environ").attr("env").attr("user_id");
    if (tk::truthy(given)) {
        if (vexil::telemetry::is_canonical_uuid_object(given)) {
            logger().attr("info")("Using user id from env");
            return py::str(given);
        }
        logger().attr("warning")("The user id from env is no UUID, using a new one");
    }
    return vexil::telemetry::new_uuid4_text();
}

py::object new_content(py::object self, py::object uuid) {
    py::module_ m = own();
    py::object content = m.attr("DbContent")();
    content.attr("user") = m.attr("UserRecord")(uuid);
    return content;
}

void store_init(py::object self) {
    py::object sanitized = vexil::report_sanitizer::sanitizer().attr("sanitize_path")(self.attr("path"));
    logger().attr("info")(py::str("Db file location: ") + py::str(sanitized));
    std::string text = compact_text(py::str(self.attr("user_id")()).cast<std::string>());
    // false: another engine made it first; its record is the one read back.
    vexil::cache_seal::create_private(text_of(self.attr("path")), text);
}

void store_load(py::object self) {
    std::string path = text_of(self.attr("path"));
    try {
        std::optional<std::string> text = read_store(path);
        if (!text) return;
        parse_store(*text);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        tk::attach_traceback(e);
        tk::HandledError handled(e.value());
        logger().attr("warning")("Corrupted, deleting.", py::arg("exc_info") = true);
        remove_corrupt(path);
    }
}

void store_update(py::object self) {
    tk::holding(self.attr("lock"), [&] {
        logger().attr("info")("Updating db");
        std::optional<std::string> text = read_store(text_of(self.attr("path")));
        if (!text) os_error("the store is gone");
        self.attr("content") = own().attr("DbContent").attr("from_dict")(parse_store(*text));
    });
}

void store_save(py::object self) {
    if (!tk::truthy(self.attr("persistent"))) return;
    tk::holding(self.attr("lock"), [&] {
        logger().attr("info")("Saving db");
        std::string path = text_of(self.attr("path"));
        std::string text = indented_text(uuid_of(self.attr("content")));
        std::optional<std::string> now = read_store(path);
        if (!now) os_error("the store is gone");
        if (*now == text) {
            logger().attr("info")("Saving db not needed");
            return;
        }
        vexil::cache_seal::write_private(self.attr("path"), py::bytes(text));
        logger().attr("info")("Saved");
    });
}

// Sets the store up; where its folder or file cannot be made or read, the run goes on with a
// fresh id kept in memory.
void store_post_init(py::object self) {
    self.attr("lock") = tk::module("threading").attr("Lock")();
    try {
        if (self.attr("path").is_none()) tk::raise_py(PyExc_OSError, "no home folder");
        self.attr("path") = tk::module("pathlib").attr("Path")(self.attr("path"));
        py::object path = self.attr("path");
        py::object folder = path.attr("parent");
        std::string path_text = text_of(path);
        vexil::cache_seal::private_folders(folder, folder);  // made 0700, or closed to others
        if (::access(path_text.c_str(), F_OK) == 0) self.attr("load")();
        if (::access(path_text.c_str(), F_OK) != 0) self.attr("init")();
        self.attr("update")();
        self.attr("persistent") = true;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        tk::attach_traceback(e);
        tk::HandledError handled(e.value());
        logger().attr("warning")("No user store, the user id lasts for this run", py::arg("exc_info") = true);
        self.attr("persistent") = false;
        self.attr("content") = new_content(self, vexil::telemetry::new_uuid4_text());
    }
}

py::object record_from_dict(py::object cls, py::object data) { return cls(data["uuid"]); }

py::dict record_to_dict(py::object self) {
    py::dict d;
    d["uuid"] = self.attr("uuid");
    return d;
}

py::object content_from_dict(py::object cls, py::object data) {
    py::object content = cls();
    py::object user = data.contains("user") ? py::object(data["user"]) : py::object(py::dict());
    content.attr("user") = own().attr("UserRecord").attr("from_dict")(user);
    return content;
}

py::dict content_to_dict(py::object self) {
    py::dict d;
    py::object user = self.attr("user");
    d[user.attr("key_name")] = user.attr("to_dict")();
    return d;
}

// None where there is no home folder to name (no HOME and no entry for the user): the store
// then lasts for the run only.
py::object default_path() {
    try {
        return vexil::constants::home_folder().attr("__truediv__")("config.json");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return py::none();
    }
}

}  // namespace

TESSALY_MODULE(telemetry_user_db) {
    tk::RecordBuilder record(m, "UserRecord");
    record.doc("The user's id.");
    record.attr("key_name", py::str("user"));
    record.field(tk::Field::with_default("uuid", py::str("")));
    record.def_classmethod("from_dict", &record_from_dict, py::arg("cls"), py::arg("data"));
    record.def("to_dict", &record_to_dict);
    py::object record_cls = record.finish();

    tk::RecordBuilder content(m, "DbContent");
    content.doc("Everything the store file holds: the user record.");
    content.field(tk::Field::with_factory("user", record_cls).no_init());
    content.def_classmethod("from_dict", &content_from_dict, py::arg("cls"), py::arg("data"));
    content.def("to_dict", &content_to_dict);
    content.finish();

    tk::RecordBuilder db(m, "UserDb");
    db.doc("The local user store: config.json of the product home folder.");
    db.field(tk::Field::with_factory("path", py::cpp_function(&default_path, py::name("config_file"))));
    db.field(tk::Field::with_default("lock", py::none()).no_init());
    db.field(tk::Field::with_default("content", py::none()).no_init());
    db.field(tk::Field::with_default("persistent", py::bool_(false)).no_init());
    db.post_init(&store_post_init);
    db.def("user_id", &fresh_id);
    db.def("init", &store_init);
    db.def("load", &store_load);
    db.def("update", &store_update);
    db.def("save", &store_save);
    db.finish();

    py::list all;
    all.append("UserDb");
    m.attr("__all__") = all;
}
