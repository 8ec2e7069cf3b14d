// Methods whose parameters are all py::object or py::handle and that carry no annotations: a
// built-in function over a capsule that owns the C++ callable, made without pybind11's function
// machinery.
//
// A pybind11 function costs some five thousand instructions to make (its function record, the
// signature text built character by character, copies of its texts, the overload bookkeeping),
// as much as a small class's share of the interpreter's work; most methods of the engine's
// classes take only objects. Such a method reads as the pybind11 one did: a built-in function
// under an instance method, the same name, the same signature text as its __doc__ and
// __qualname__ ("PyCapsule.name"), no __module__; a call with the wrong number of arguments or
// with keywords fails with pybind11's message, and a C++ exception becomes the Python error
// pybind11 makes of it. What it does not keep is what nothing uses here: pybind11 recognising
// the function as its own (overloads added later, a C++ function taken back out of it).
#pragma once

#include "common/type_names.h"
#include <pybind11/pybind11.h>

#include <cstddef>
#include <string>
#include <type_traits>
#include <utility>

namespace tk {
namespace py = pybind11;

namespace plain {

// The C++ side of one method; owned by the capsule that is the function's __self__.
struct Record {
    PyMethodDef def{};      // points into name and doc
    std::string name;
    std::string doc;        // "name(self: object, arg0: object) -> None\n"
    std::string signature;  // "(self: object, arg0: object) -> None"
    virtual ~Record() = default;
};

// The signature text pybind11 writes for a method from its type text (`descr.text`, arguments
// in braces, "%" where a type is named at run time): empty when the text names a type at run
// time, which this path does not do.
std::string signature_text(const char* descr_text);

// The instance method over a built record (takes ownership of it).
py::object make(const char* name, Record* record);

// The record of a function made here, read back by the function's call.
Record* record_of(PyObject* capsule);

// Sets pybind11's TypeError for a call that fits no parameters of `name` and returns null.
PyObject* incompatible_call(const char* name, const std::string& signature, PyObject* const* args,
                            Py_ssize_t nargs, PyObject* kwnames);

// The Python error for the C++ exception being handled (as pybind11's dispatcher sets it).
void set_python_error();

template <class T>
constexpr bool is_object_param = std::is_same_v<T, py::object> || std::is_same_v<T, py::handle>;

template <class Signature>
struct fits : std::false_type {};
template <class R, class... A>
struct fits<R(A...)>
    : std::bool_constant<sizeof...(A) >= 1 && (is_object_param<A> && ...) && !std::is_reference_v<R> &&
                         !std::is_pointer_v<R>> {};

template <class F, class R, class... A>
struct Method : Record {
    explicit Method(F fn) : f(std::move(fn)) {}
    F f;

    template <std::size_t... I>
    PyObject* invoke(PyObject* const* args, std::index_sequence<I...>) {
        if constexpr (std::is_void_v<R>) {
            f(A(py::reinterpret_borrow<py::object>(args[I]))...);
            Py_RETURN_NONE;
        } else {
            const py::return_value_policy policy =
                py::detail::return_value_policy_override<R>::policy(py::return_value_policy::automatic);
            return py::detail::make_caster<R>::cast(f(A(py::reinterpret_borrow<py::object>(args[I]))...), policy,
                                                    py::handle(args[0]))
                .ptr();
        }
    }

    static PyObject* call(PyObject* capsule, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
        Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
        auto* self = static_cast<Method*>(record_of(capsule));
        if (!self) return nullptr;
        if (nargs != static_cast<Py_ssize_t>(sizeof...(A)) || (kwnames && PyTuple_GET_SIZE(kwnames)))
            return incompatible_call(self->def.ml_name, self->signature, args, nargs, kwnames);
        try {
            return self->invoke(args, std::index_sequence_for<A...>{});
        } catch (...) {
            set_python_error();
            return nullptr;
        }
    }
};

// The signature text of methods of one C++ signature, made once.
template <class R, class... A>
const std::string& signature_of() {
    using out = std::conditional_t<std::is_void_v<R>, py::detail::void_type, R>;
    static const std::string text = signature_text(
        (py::detail::const_name("(") + py::detail::argument_loader<A...>::arg_names + py::detail::const_name(") -> ") +
         py::detail::make_caster<out>::name)
            .text);
    return text;
}

template <class F, class R, class... A>
py::object method(const char* name, F&& f, R (*)(A...)) {
    const std::string& signature = signature_of<R, A...>();
    if (signature.empty()) return py::object();
    using M = Method<std::decay_t<F>, R, A...>;
    auto* record = new M(std::forward<F>(f));
    record->signature = signature;
    record->def.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&M::call));
    record->def.ml_flags = METH_FASTCALL | METH_KEYWORDS;
    return make(name, record);
}

}  // namespace plain
}  // namespace tk
