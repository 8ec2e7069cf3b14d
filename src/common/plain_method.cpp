/*
 * Builds Python callables over heap-allocated records and handles their argument binding and error
 * reporting. Setup takes parameter names from params_of and text from signature_text, then make
 * wraps the finished record in a capsule and a built-in function. On a call, the function hands
 * that capsule back, record_of recovers the record, and bind lays the arguments out in parameter
 * order when the parameters are named. A mismatch goes to incompatible_call, and a C++ exception
 * to set_python_error. Everything here uses the Python API, so the interpreter lock must be held.
 */
#include "common/plain_method.h"

namespace tk::plain {

namespace {

const char kCapsuleName[] = "tessaly.plain_method";

// Runs when the capsule dies. Record has no virtual destructor, so deletion must go through
// destroy, which knows the full type.
void release_record(PyObject* capsule) {
    auto* record = static_cast<Record*>(PyCapsule_GetPointer(capsule, kCapsuleName));
    if (record) record->destroy(record);
}

// A failing repr must not hide the call error being built: its place is taken by fixed text and
// its exception is cleared.
void append_repr(std::string& text, PyObject* value) {
    py::object r = py::reinterpret_steal<py::object>(PyObject_Repr(value));
    const char* utf8 = r ? PyUnicode_AsUTF8(r.ptr()) : nullptr;
    text += utf8 ? utf8 : "<repr raised Error>";
    PyErr_Clear();
}

}  // namespace

// pybind11's rules (cpp_function::initialize_generic): a parameter's name, or without names
// "self" first for a method and "arg0", "arg1", ... for the others.
std::string signature_text(const char* descr_text, const std::vector<Param>& params, bool method) {
    std::string text;
    std::size_t arg_index = 0;
    // With no names and method true, "({object}, {object}) -> None" becomes "(self: object, arg0:
    // object) -> None": an opening brace writes the name, a closing one moves to the next
    // parameter.
    for (const char* c = descr_text; *c; ++c) {
        if (*c == '{') {
            if (c[1] == '*') return "";  // *args, **kwargs: not a plain method
            if (arg_index < params.size())
                text += PyUnicode_AsUTF8(params[arg_index].name.ptr());
            else
                text += method && arg_index == 0 ? "self" : "arg" + std::to_string(arg_index - (method ? 1 : 0));
            text += ": ";
        } else if (*c == '}') {
            ++arg_index;
        } else if (*c == '%') {
            return "";
        } else {
            text += *c;
        }
    }
    return text;
}

std::vector<Param> params_of(std::size_t arity, std::initializer_list<const py::arg*> names) {
    std::vector<Param> params;
    if (names.size() == 0) return params;
    // Arity 3 with two names gets "self" in front; three names are taken as they stand.
    if (names.size() + 1 == arity) params.push_back({py::reinterpret_steal<py::object>(PyUnicode_InternFromString("self")), false});
    for (const py::arg* a : names)
        params.push_back({py::reinterpret_steal<py::object>(PyUnicode_InternFromString(a->name)), a->flag_none});
    for (const Param& p : params)
        if (!p.name) throw py::error_already_set();
    return params;
}

// As pybind11's dispatcher binds a function without defaults, *args or **kwargs: the positions
// first, then each parameter after them by its keyword; every keyword must be used; None only
// where the parameter takes it.
bool bind(const Record& record, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) {
    const auto count = static_cast<Py_ssize_t>(record.params.size());
    const Py_ssize_t named = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    if (nargs > count) return false;
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
    Py_ssize_t used = 0;
    for (Py_ssize_t i = nargs; i < count; ++i) {
        PyObject* name = record.params[i].name.ptr();
        out[i] = nullptr;
        for (Py_ssize_t k = 0; k < named && !out[i]; ++k) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, k);
            // Names are interned, so the pointer test usually settles it; the text comparison
            // catches equal keys that are separate objects.
            if (key == name || PyUnicode_Compare(key, name) == 0) out[i] = args[nargs + k];
        }
        if (!out[i]) return false;
        ++used;
    }
    // An unknown keyword, or one repeating a positional argument, is never counted. For parameters
    // (self, a), one position plus a= and b= gives used 1, named 2: refused.
    if (used != named) return false;
    for (Py_ssize_t i = 0; i < count; ++i)
        if (!record.params[i].none && out[i] == Py_None) return false;
    return true;
}

Record* record_of(PyObject* capsule) { return static_cast<Record*>(PyCapsule_GetPointer(capsule, kCapsuleName)); }

py::object make(const char* name, Record* record, bool method) {
    record->name = name;
    record->doc = record->name + record->signature + "\n";
    // The definition borrows these buffers, so name and doc must not change once set.
    record->def.ml_name = record->name.c_str();
    record->def.ml_doc = record->doc.c_str();
    py::object capsule = py::reinterpret_steal<py::object>(PyCapsule_New(record, kCapsuleName, &release_record));
    if (!capsule) {
        // No capsule owns the record yet, so it is freed by hand; on later failures the capsule's
        // release does it.
        record->destroy(record);
        throw py::error_already_set();
    }
    py::object function = py::reinterpret_steal<py::object>(PyCFunction_NewEx(&record->def, capsule.ptr(), nullptr));
    if (!function) throw py::error_already_set();
    if (!method) return function;
    // A built-in function does not bind to an instance when looked up on its class; this wrapper
    // makes it receive self.
    PyObject* bound = PyInstanceMethod_New(function.ptr());
    if (!bound) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(bound);
}

// The message of pybind11's dispatcher when no overload takes the arguments.
PyObject* incompatible_call(const char* name, const std::string& signature, PyObject* const* args,
                            Py_ssize_t nargs, PyObject* kwnames) {
    std::string text = std::string(name) +
                       "(): incompatible function arguments. The following argument types are supported:\n    1. " +
                       signature + "\n\nInvoked with: ";
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        if (i) text += ", ";
        append_repr(text, args[i]);
    }
    Py_ssize_t named = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    if (named) {
        text += nargs ? "; kwargs: " : "kwargs: ";
        for (Py_ssize_t i = 0; i < named; ++i) {
            if (i) text += ", ";
            const char* key = PyUnicode_AsUTF8(PyTuple_GET_ITEM(kwnames, i));
            if (!key) PyErr_Clear();
            text += std::string(key ? key : "") + "=";
            // Keyword values follow the positional ones in args, in kwnames order.
            append_repr(text, args[nargs + i]);
        }
    }
    PyErr_SetString(PyExc_TypeError, text.c_str());
    return nullptr;
}

// Call only from inside a catch block, where there is a current exception to translate.
void set_python_error() { py::detail::translate_exception(std::current_exception()); }

}  // namespace tk::plain
