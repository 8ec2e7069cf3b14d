// MD5 digests as lower-case hexadecimal text: of a source text (UTF-8) or bytes, and of a
// path's text form as the file system names it (the key of a file's cache entry), by the
// interpreter's own MD5.
#include "common/module_macros.h"
#include "common/toolkit.h"
#include "common/py.h"
#include "vexil/utils/misc.h"

namespace py = pybind11;

namespace {

// The interpreter's own MD5 (its built-in module, the one hashlib falls back to) gives the same
// digests as hashlib's; hashlib would load the OpenSSL library first, a few milliseconds of
// every run's start.
py::handle md5_constructor() {
    return tk::made_once([] {
        PyObject* builtin = PyImport_ImportModule("_md5");
        if (builtin) return py::object(py::reinterpret_steal<py::object>(builtin).attr("md5"));
        PyErr_Clear();
        return py::object(tk::module("hashlib").attr("md5"));
    });
}

// The digest as hexdigest() gives it: a text is hashed as its UTF-8 bytes (strict: lone
// surrogates fail), encoded for the digest alone; anything else as the interpreter's MD5 takes or
// refuses it.
py::object md5_hex(py::handle source) {
    py::object data = py::reinterpret_borrow<py::object>(source);
    if (PyUnicode_Check(source.ptr())) {
        PyObject* encoded = PyUnicode_AsUTF8String(source.ptr());
        if (!encoded) throw py::error_already_set();
        data = py::reinterpret_steal<py::object>(encoded);
    }
    py::object hash = py::reinterpret_steal<py::object>(PyObject_CallOneArg(md5_constructor().ptr(), data.ptr()));
    if (!hash) throw py::error_already_set();
    static PyObject* hexdigest = tk::intern("hexdigest").ptr();
    PyObject* digest = PyObject_CallMethodNoArgs(hash.ptr(), hexdigest);
    if (!digest) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(digest);
}

// A path's text is hashed as its file-system bytes (os.fsencode): the same as its UTF-8 form
// for every name that is UTF-8, and the name's own bytes for one that is not (held in the text
// as surrogate escapes).
py::object md5_hex_of_path(py::handle path) {
    py::str text = py::str(path);
    std::string spare;
    std::string_view bytes = tk::fs_view(text, spare);
    return md5_hex(py::bytes(bytes.data(), bytes.size()));
}

// The path's file-system bytes, a NUL (which no path holds) and the module name's UTF-8 bytes.
py::object md5_hex_of_module(py::handle path, py::handle name) {
    py::str text = py::str(path);
    std::string spare;
    std::string data(tk::fs_view(text, spare));
    data.push_back('\0');
    data.append(tk::text_view(py::str(name)));
    return md5_hex(py::bytes(data.data(), data.size()));
}

}  // namespace

py::object vexil::hashing::md5_hex(py::handle source) { return ::md5_hex(source); }

py::object vexil::hashing::md5_hex_of_path(py::handle path) { return ::md5_hex_of_path(path); }

py::object vexil::hashing::md5_hex_of_module(py::handle path, py::handle name) { return ::md5_hex_of_module(path, name); }

TESSALY_MODULE(utils_hashing) {
    m.def("md5_hex", [](py::object source) { return md5_hex(source); }, py::arg("source"));
    m.def("md5_hex_of", [](py::object path) { return md5_hex_of_path(path); }, py::arg("path"));
    m.def("md5_hex_of_module", [](py::object path, py::object name) { return md5_hex_of_module(path, name); },
          py::arg("path"), py::arg("name"));
}
