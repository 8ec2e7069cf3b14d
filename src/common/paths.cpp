#include "common/paths.h"
#include "common/py.h"
#include "common/toolkit.h"

#include <structmember.h>

#include <algorithm>
#include <cstddef>
#include <ctime>

#include <sys/stat.h>

namespace tk {
namespace {

// The slots of pathlib's PurePath this layer fills, by their offsets in a PosixPath.
enum Slot { drv, root, parts, str, hash, pparts, cparts, kSlots };
constexpr const char* kSlotNames[kSlots] = {"_drv", "_root", "_parts", "_str", "_hash", "_pparts", "_cached_cparts"};

struct PathState {
    bool checked = false;
    bool usable = false;
    PyObject* path_cls = nullptr;    // pathlib.Path as it was when checked
    PyTypeObject* posix = nullptr;   // pathlib.PosixPath
    PyObject* root_text = nullptr;   // "/"
    PyObject* separator = nullptr;   // "/"
    unsigned int version = 0;        // PosixPath's type version when checked: any change to the
                                     // class or its bases (a replaced method) gives another
    Py_ssize_t offset[kSlots] = {};
};
PathState g;  // its objects kept for the process

PyObject*& slot_of(PyObject* path, Slot slot) {
    return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(path) + g.offset[slot]);
}

// The member descriptor's offset of a slot, or -1 when the class holds no such slot.
Py_ssize_t member_offset(PyTypeObject* type, const char* name) {
    PyObject* descr = _PyType_Lookup(type, py::str(name).ptr());
    if (!descr || Py_TYPE(descr) != &PyMemberDescr_Type) return -1;
    PyMemberDef* member = reinterpret_cast<PyMemberDescrObject*>(descr)->d_member;
    if (member->type != T_OBJECT_EX) return -1;
    return member->offset;
}

// Appends to `parts` the parts of raw[begin, stop) as pathlib's parse_parts takes them (each
// name between slashes interned, empty and "." names dropped); `dropped` set when one is.
bool add_parts(PyObject* raw, Py_ssize_t begin, Py_ssize_t stop, PyObject* parts, bool& dropped) {
    if (begin > stop) return true;
    int kind = PyUnicode_KIND(raw);
    const void* data = PyUnicode_DATA(raw);
    for (;;) {
        Py_ssize_t end = begin;
        while (end < stop && PyUnicode_READ(kind, data, end) != '/') ++end;
        Py_ssize_t length = end - begin;
        if (length == 0 || (length == 1 && PyUnicode_READ(kind, data, begin) == '.')) {
            dropped = true;
        } else {
            PyObject* part = PyUnicode_Substring(raw, begin, end);
            if (!part) return false;
            PyUnicode_InternInPlace(&part);
            int added = PyList_Append(parts, part);
            Py_DECREF(part);
            if (added < 0) return false;
        }
        if (end >= stop) return true;
        begin = end + 1;
    }
}

// The folder of the last path made (the text before its last slash) and its parts: the modules
// of one folder come one after another. Owned here, replaced by each new folder.
struct LastFolder {
    PyObject* text = nullptr;
    PyObject* parts = nullptr;
    bool dropped = false;
};
LastFolder g_folder;

// A PosixPath of the parsed absolute text `raw` (starting with one "/"), its caches filled:
// what pathlib's parse_parts, __str__, __hash__, parts and _cparts make of it. Null with the
// error set when an allocation fails.
PyObject* make_absolute(PyObject* raw) {
    Py_ssize_t size = PyUnicode_GET_LENGTH(raw);
    Py_ssize_t cut = PyUnicode_FindChar(raw, '/', 0, size, -1);  // 0 at least
    if (cut < 0) return nullptr;
    bool dropped = false;  // whether pathlib's text of the path differs from raw
    py::object parts;
    if (g_folder.text && PyUnicode_GET_LENGTH(g_folder.text) == cut &&
        PyUnicode_Tailmatch(raw, g_folder.text, 0, cut, -1) == 1) {
        parts = py::reinterpret_steal<py::object>(PyList_GetSlice(g_folder.parts, 0, PY_SSIZE_T_MAX));
        if (!parts) return nullptr;
        dropped = g_folder.dropped;
    } else {
        if (PyErr_Occurred()) return nullptr;
        parts = py::reinterpret_steal<py::object>(PyList_New(1));
        if (!parts) return nullptr;
        PyList_SET_ITEM(parts.ptr(), 0, Py_NewRef(g.root_text));
        if (!add_parts(raw, 1, cut, parts.ptr(), dropped)) return nullptr;
        PyObject* folder = PyUnicode_Substring(raw, 0, cut);
        if (!folder) return nullptr;
        PyObject* folder_parts = PyList_GetSlice(parts.ptr(), 0, PY_SSIZE_T_MAX);
        if (!folder_parts) {
            Py_DECREF(folder);
            return nullptr;
        }
        Py_XSETREF(g_folder.text, folder);
        Py_XSETREF(g_folder.parts, folder_parts);
        g_folder.dropped = dropped;
    }
    if (!add_parts(raw, cut + 1, size, parts.ptr(), dropped)) return nullptr;
    // pathlib's text: the root and the parts joined; raw itself when it drops nothing.
    py::object text = py::reinterpret_borrow<py::object>(raw);
    if (dropped) {
        py::object rest = py::reinterpret_steal<py::object>(PyList_GetSlice(parts.ptr(), 1, PY_SSIZE_T_MAX));
        if (!rest) return nullptr;
        py::object joined = py::reinterpret_steal<py::object>(PyUnicode_Join(g.separator, rest.ptr()));
        if (!joined) return nullptr;
        text = py::reinterpret_steal<py::object>(PyUnicode_Concat(g.root_text, joined.ptr()));
        if (!text) return nullptr;
    }
    py::object tuple = py::reinterpret_steal<py::object>(PyList_AsTuple(parts.ptr()));
    if (!tuple) return nullptr;
    Py_hash_t hashed = PyObject_Hash(tuple.ptr());
    if (hashed == -1) return nullptr;
    py::object hash_value = py::reinterpret_steal<py::object>(PyLong_FromSsize_t(hashed));
    if (!hash_value) return nullptr;
    PyObject* path = g.posix->tp_alloc(g.posix, 0);
    if (!path) return nullptr;
    slot_of(path, drv) = PyUnicode_New(0, 0);
    slot_of(path, root) = Py_NewRef(g.root_text);
    slot_of(path, Slot::parts) = Py_NewRef(parts.ptr());
    slot_of(path, Slot::str) = text.release().ptr();
    slot_of(path, Slot::hash) = hash_value.release().ptr();
    slot_of(path, pparts) = tuple.release().ptr();
    // The posix flavour's casefold_parts gives the parts list itself.
    slot_of(path, cparts) = Py_NewRef(parts.ptr());
    return path;
}

// Whether a path made here and one pathlib makes agree on everything this layer fills.
bool agrees_with_pathlib(const char* sample) {
    py::str raw(sample);
    py::object made = py::reinterpret_steal<py::object>(make_absolute(raw.ptr()));
    if (!made) throw py::error_already_set();
    py::object theirs = py::reinterpret_borrow<py::object>(g.path_cls)(raw).attr("absolute")();
    if (Py_TYPE(theirs.ptr()) != g.posix) return false;
    // pathlib's own caches, read through its own code, against the ones filled here.
    for (const char* name : {"_drv", "_root", "_parts", "_cparts", "parts"})
        if (!theirs.attr(name).equal(made.attr(name))) return false;
    return py::str(theirs).equal(py::reinterpret_borrow<py::object>(slot_of(made.ptr(), Slot::str))) &&
           py::hash(theirs) == PyLong_AsSsize_t(slot_of(made.ptr(), Slot::hash)) && theirs.equal(made);
}

// Checked once: a 3.11 pathlib whose Path makes PosixPaths with the slots above, a posix flavour
// without an alternative separator, and a sample that comes out as pathlib makes it.
bool check() {
    g.checked = true;
    if (PY_VERSION_HEX < 0x030B0000 || PY_VERSION_HEX >= 0x030C0000) return false;
    py::module_ pathlib = module("pathlib");
    py::object path_cls = pathlib.attr("Path");
    py::object posix = py::getattr(pathlib, "PosixPath", py::none());
    if (!PyType_Check(posix.ptr()) || !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(posix.ptr()),
                                                        reinterpret_cast<PyTypeObject*>(path_cls.ptr())))
        return false;
    py::object flavour = py::getattr(posix, "_flavour", py::none());
    if (flavour.is_none() || !py::str("/").equal(py::getattr(flavour, "sep", py::none())) ||
        !py::str("").equal(py::getattr(flavour, "altsep", py::none())))
        return false;
    g.posix = reinterpret_cast<PyTypeObject*>(keep(posix).ptr());
    for (int i = 0; i < kSlots; ++i) {
        g.offset[i] = member_offset(g.posix, kSlotNames[i]);
        if (g.offset[i] < 0) return false;
    }
    g.path_cls = keep(path_cls).ptr();
    g.root_text = keep(py::str("/")).ptr();
    g.separator = g.root_text;
    for (const char* sample : {"/", "/a/b.py", "/a//b/./.c/.."})
        if (!agrees_with_pathlib(sample)) return false;
    if (!PyType_HasFeature(g.posix, Py_TPFLAGS_VALID_VERSION_TAG)) return false;
    g.version = g.posix->tp_version_tag;
    return true;
}

// Whether the classes are still those checked.
bool unchanged() {
    return PyType_HasFeature(g.posix, Py_TPFLAGS_VALID_VERSION_TAG) && g.posix->tp_version_tag == g.version;
}

bool usable() {
    if (!g.checked) g.usable = check();
    return g.usable && unchanged();
}

// An absolute text that starts with exactly one "/" (pathlib gives a "//" root a meaning of its own).
bool plain_absolute(PyObject* raw) {
    if (!PyUnicode_CheckExact(raw) || PyUnicode_READY(raw) < 0) return false;
    Py_ssize_t size = PyUnicode_GET_LENGTH(raw);
    if (size == 0 || PyUnicode_READ_CHAR(raw, 0) != '/') return false;
    return size == 1 || PyUnicode_READ_CHAR(raw, 1) != '/';
}

}  // namespace

py::object absolute_path(py::handle raw) {
    py::object path_cls = module("pathlib").attr(tk::name("Path"));
    if (plain_absolute(raw.ptr()) && usable() && path_cls.ptr() == g.path_cls) {
        PyObject* made = make_absolute(raw.ptr());
        if (!made) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(made);
    }
    return path_cls(raw).attr(tk::name("absolute"))();
}

PyObject* cached_path_text(py::handle path) {
    if (!usable() || Py_TYPE(path.ptr()) != g.posix) return nullptr;
    PyObject* text = slot_of(path.ptr(), Slot::str);
    return text && PyUnicode_CheckExact(text) ? text : nullptr;
}

Py_hash_t path_hash(py::handle path) {
    if (usable() && Py_TYPE(path.ptr()) == g.posix) {
        PyObject* cached = slot_of(path.ptr(), Slot::hash);
        if (cached && PyLong_CheckExact(cached)) {
            // As the type's hash slot reads what __hash__ returned.
            Py_hash_t value = PyLong_AsSsize_t(cached);
            if (value == -1 && PyErr_Occurred()) {
                PyErr_Clear();
            } else {
                return value == -1 ? -2 : value;
            }
        }
    }
    Py_hash_t value = PyObject_Hash(path.ptr());
    if (value == -1) throw py::error_already_set();
    return value;
}

void set_path_item(py::handle dict, py::handle path, py::handle value) {
    if (!PyDict_CheckExact(dict.ptr())) {
        if (PyObject_SetItem(dict.ptr(), path.ptr(), value.ptr()) < 0) throw py::error_already_set();
        return;
    }
    if (_PyDict_SetItem_KnownHash(dict.ptr(), path.ptr(), value.ptr(), path_hash(path)) < 0) throw py::error_already_set();
}

py::object get_path_item(py::handle dict, py::handle path) {
    if (!PyDict_CheckExact(dict.ptr())) return dict.attr(tk::name("get"))(path);
    PyObject* found = _PyDict_GetItem_KnownHash(dict.ptr(), path.ptr(), path_hash(path));
    if (found) return py::reinterpret_borrow<py::object>(found);
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::none();
}

bool add_path(py::handle set, py::handle path) {
    if (!PySet_CheckExact(set.ptr())) tk::raise_py(PyExc_TypeError, "set expected");
    Py_ssize_t before = PySet_GET_SIZE(set.ptr());
    if (!cached_path_text(path)) {
        if (PySet_Add(set.ptr(), path.ptr()) < 0) throw py::error_already_set();
    } else {
        // A set updated from an exact dict takes each key with the hash the dict holds.
        py::object one = py::reinterpret_steal<py::object>(PyDict_New());
        if (!one) throw py::error_already_set();
        if (_PyDict_SetItem_KnownHash(one.ptr(), path.ptr(), Py_None, path_hash(path)) < 0 ||
            _PySet_Update(set.ptr(), one.ptr()) < 0)
            throw py::error_already_set();
    }
    return PySet_GET_SIZE(set.ptr()) != before;
}

py::object path_text(py::handle path) {
    if (PyObject* text = cached_path_text(path)) return py::reinterpret_borrow<py::object>(text);
    return py::str(path);
}

namespace {
long long nanoseconds(const timespec& t) { return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec; }
}  // namespace

py::object file_signature(py::handle path) {
    PyObject* raw = nullptr;
    PyObject* text = cached_path_text(path);
    if (!PyUnicode_FSConverter(text ? text : path.ptr(), &raw)) {
        PyErr_Clear();
        return py::none();
    }
    py::object name = py::reinterpret_steal<py::object>(raw);
    struct stat info {};
    if (::stat(PyBytes_AS_STRING(name.ptr()), &info) != 0) return py::none();
    return py::make_tuple(static_cast<long long>(info.st_size), nanoseconds(info.st_mtim), nanoseconds(info.st_ctim),
                          static_cast<unsigned long long>(info.st_ino), static_cast<unsigned long long>(info.st_dev));
}

bool signature_settled(py::handle signature) {
    constexpr long long kSettled = 2000000000LL;
    if (!PyTuple_Check(signature.ptr()) || PyTuple_GET_SIZE(signature.ptr()) != 5) return false;
    long long written = PyLong_AsLongLong(PyTuple_GET_ITEM(signature.ptr(), 1));
    long long changed = PyLong_AsLongLong(PyTuple_GET_ITEM(signature.ptr(), 2));
    if (PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    timespec now {};
    if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return false;
    return std::max(written, changed) <= nanoseconds(now) - kSettled;
}


}  // namespace tk
