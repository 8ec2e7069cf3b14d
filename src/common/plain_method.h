// Methods whose parameters are all py::object or py::handle and whose only annotations are
// parameter names (py::arg, without defaults): a built-in function over a capsule that owns the
// C++ callable, made without pybind11's function machinery.
//
// A pybind11 function costs some five thousand instructions to make (its function record, the
// signature text built character by character, copies of its texts, the overload bookkeeping),
// as much as a small class's share of the interpreter's work; most methods of the engine's
// classes take only objects. Such a method reads as the pybind11 one did: a built-in function
// under an instance method, the same name, the same signature text as its __doc__ and
// __qualname__ ("PyCapsule.name"), no __module__; arguments bind as pybind11 binds them
// (positions, then the named parameters by keyword, None refused where pybind11 refuses it), a
// call that does not fit fails with pybind11's message, and a C++ exception becomes the Python
// error pybind11 makes of it. What it does not keep is what nothing uses here: pybind11 recognising
// the function as its own (overloads added later, a C++ function taken back out of it).
#pragma once

#include "common/type_names.h"
#include <pybind11/pybind11.h>

#include <cstddef>
#include <initializer_list>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace tk {
namespace py = pybind11;

namespace plain {

// The C++ side of one method; owned by the capsule that is the function's __self__.
// A named parameter: pybind11 refuses None for one whose annotation says so, and for the self
// that it adds in front of names given for the parameters after it.
struct Param {
    py::object name;  // interned text
    bool none = true;
};

struct Record {
    PyMethodDef def{};      // points into name and doc
    std::string name;
    std::string doc;        // "name(self: object, arg0: object) -> None\n"
    std::string signature;  // "(self: object, arg0: object) -> None"
    std::vector<Param> params;  // empty: unnamed parameters, taken by position only
    void (*destroy)(Record*) = nullptr;  // deletes the whole record (no virtual table per method)
};

// The signature text pybind11 writes for a method from its type text (`descr.text`, arguments
// in braces, "%" where a type is named at run time) and the parameter names (none: "self",
// "arg0", ...): empty when the text names a type at run time, which this path does not do.
// A method's first parameter is "self"; a plain function's are "arg0", "arg1", ...
std::string signature_text(const char* descr_text, const std::vector<Param>& params, bool method = true);

// The parameters of a method that names them: `names` for every parameter, or for those after
// self (which pybind11 then names "self" and refuses None for).
std::vector<Param> params_of(std::size_t arity, std::initializer_list<const py::arg*> names);

// Binds the arguments of a call to the named parameters of `record` into `out` (one per
// parameter, borrowed): false when they do not fit.
bool bind(const Record& record, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out);

// The instance method (or, `method` false, the bare function) over a built record (takes
// ownership of it).
py::object make(const char* name, Record* record, bool method = true);

// The record of a function made here, read back by the function's call.
Record* record_of(PyObject* capsule);

// Sets pybind11's TypeError for a call that fits no parameters of `name` and returns null.
PyObject* incompatible_call(const char* name, const std::string& signature, PyObject* const* args,
                            Py_ssize_t nargs, PyObject* kwnames);

// The Python error for the C++ exception being handled (as pybind11's dispatcher sets it).
void set_python_error();

template <class T>
constexpr bool is_object_param = std::is_same_v<T, py::object> || std::is_same_v<T, py::handle>;

template <std::size_t N, class... Types>
constexpr bool names_no_type_at_run_time(const py::detail::descr<N, Types...>&) {
    return sizeof...(Types) == 0;
}

// The type text pybind11 makes for a function of this C++ signature (py::detail::descr).
template <class R, class... A>
constexpr auto type_descr() {
    using out = std::conditional_t<std::is_void_v<R>, py::detail::void_type, R>;
    return py::detail::const_name("(") + py::detail::argument_loader<A...>::arg_names + py::detail::const_name(") -> ") +
           py::detail::make_caster<out>::name;
}

// Decided at compile time, so that a method made here instantiates nothing of pybind11's
// function machinery: only objects in, and a result whose type has a fixed name.
template <class Signature>
struct fits : std::false_type {};
template <class R, class... A>
struct fits<R(A...)>
    : std::bool_constant<sizeof...(A) >= 1 && (is_object_param<A> && ...) && !std::is_reference_v<R> &&
                         !std::is_pointer_v<R> && names_no_type_at_run_time(type_descr<R, A...>())> {};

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
        PyObject* bound[sizeof...(A)];
        const bool positional = nargs == static_cast<Py_ssize_t>(sizeof...(A)) && !(kwnames && PyTuple_GET_SIZE(kwnames));
        if (self->params.empty() ? !positional : !bind(*self, args, nargs, kwnames, bound))
            return incompatible_call(self->def.ml_name, self->signature, args, nargs, kwnames);
        try {
            return self->invoke(self->params.empty() ? args : bound, std::index_sequence_for<A...>{});
        } catch (...) {
            set_python_error();
            return nullptr;
        }
    }
};

// The type text of methods of one C++ signature.
template <class R, class... A>
const char* type_text() {
    static constexpr auto text = type_descr<R, A...>();
    return text.text;
}

// The signature text of unnamed methods (or functions) of one C++ signature, made once.
template <bool Method, class R, class... A>
const std::string& unnamed_signature() {
    static const std::string text = signature_text(type_text<R, A...>(), {}, Method);
    return text;
}

template <class F, class R, class... A>
py::object build(const char* name, F&& f, std::string signature, std::vector<Param> params, bool as_method) {
    using M = Method<std::decay_t<F>, R, A...>;
    auto* record = new M(std::forward<F>(f));
    record->destroy = [](Record* r) { delete static_cast<M*>(r); };
    record->signature = std::move(signature);
    record->params = std::move(params);
    record->def.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&M::call));
    record->def.ml_flags = METH_FASTCALL | METH_KEYWORDS;
    return make(name, record, as_method);
}

// The method (its signature's types have fixed names: fits).
template <class F, class R, class... A, class... Names>
py::object method(const char* name, F&& f, R (*)(A...), const Names&... names) {
    std::vector<Param> params = params_of(sizeof...(A), {&names...});
    std::string signature =
        params.empty() ? unnamed_signature<true, R, A...>() : signature_text(type_text<R, A...>(), params);
    return build<F, R, A...>(name, std::forward<F>(f), std::move(signature), std::move(params), true);
}

// The same for a function that is no method (a property's getter or setter: its first
// parameter is "arg0", as pybind11 names it), unnamed parameters only.
template <class F, class R, class... A>
py::object function(const char* name, F&& f, R (*)(A...)) {
    return build<F, R, A...>(name, std::forward<F>(f), unnamed_signature<false, R, A...>(), {}, false);
}

}  // namespace plain
}  // namespace tk
