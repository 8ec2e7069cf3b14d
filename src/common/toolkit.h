// The shared toolkit for Python-visible types made in C++.
//
// Both libraries compile this file; every class it registers with pybind11 is module-local,
// so the two copies never meet. What it offers:
//   - ClassBuilder: a class made by its metaclass (type, ABCMeta, ...) from real Python bases
//     (threading.Thread, logging.Logger, int, str, BaseException, ...) whose methods are C++.
//   - RecordBuilder: a record, a class with a data class's fields and generated methods
//     (fields, defaults, __post_init__, eq/repr/hash/order/frozen; record_methods.h).
//   - make_enum: a real enum.Enum (functional API).
//   - make_exception: an exception class with exact bases.
//   - raise_py: raise any Python exception type with a message from C++.
//   - make_lazy_iterator: a Python iterator over a C++ generator function.
// The small helpers for calling Python (builtin, truthy, module lookup, ...) are in py.h.
#pragma once

#include "common/type_names.h"
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/functional.h>

#include "common/plain_method.h"
#include "common/py.h"

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tk {
namespace py = pybind11;

// ---------------------------------------------------------------------------------------------
// Small helpers

// Raise a Python exception of any type with a text message (for types that pybind11 has no
// C++ translation for: TimeoutError, ModuleNotFoundError, AssertionError, ...).
[[noreturn]] void raise_py(PyObject* type, const std::string& message);
[[noreturn]] void raise_py(py::handle type, const std::string& message);
// Raise an already built exception instance.
[[noreturn]] void raise_instance(py::handle exc);

// property / classmethod / staticmethod around C++ callables: the interpreter's own types,
// made through the C API (a class statement's decorators are these types too; a class of the
// engine does not change with a builtin that user code replaces).
py::object property(py::object getter, py::object setter = py::none(), py::object deleter = py::none());
py::object wrap_classmethod(py::handle function);
py::object wrap_staticmethod(py::handle function);

// pybind11 treats functions named __init__ / __setstate__ as constructors of its own classes;
// these are plain functions on a Python class, so they carry another internal name.
const char* function_name(const char* name);

// Number of parameters of a callable (lambda, function pointer).
template <class F>
struct arity;
template <class R, class... A>
struct arity<R(A...)> {
    static constexpr std::size_t value = sizeof...(A);
};

// Wrap a C++ callable as a method that binds self when stored on a class (an instancemethod).
// With only py::object / py::handle parameters and no annotations but their names, the method
// is a plain built-in function (plain_method.h); otherwise a pybind11 function. Both read the same.
// The first parameter of f receives the instance (take it as py::object or py::handle).
// Keyword annotations (py::arg) may name either the parameters after self only, as for pybind11
// methods, or every parameter including self:
//   b.def("get", [](py::object self, py::object key) {...}, py::arg("key"));
//   b.def("get", [](py::object self, py::object key) {...}, py::arg("self"), py::arg("key"));
template <class F, class... Extra>
py::object method(const char* name, F&& f, const Extra&... extra) {
    using signature = py::detail::function_signature_t<std::decay_t<F>>;
    constexpr std::size_t named = py::detail::constexpr_sum(std::is_base_of<py::arg, Extra>::value...);
    constexpr bool only_names = (std::is_same_v<Extra, py::arg> && ...);
    if constexpr (plain::fits<signature>::value && only_names &&
                  (named == 0 || named == arity<signature>::value || named + 1 == arity<signature>::value)) {
        // Only objects in, no annotations but names: the cheap built-in function (plain_method.h).
        return plain::method(function_name(name), std::forward<F>(f), static_cast<signature*>(nullptr), extra...);
    } else if constexpr (named != 0 && named == arity<signature>::value) {
        py::cpp_function cf(std::forward<F>(f), py::name(function_name(name)), extra...);
        PyObject* m = PyInstanceMethod_New(cf.ptr());
        if (!m) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(m);
    } else {
        // is_method without a class: pybind11 counts self and wraps the function in an
        // instancemethod itself.
        return py::cpp_function(std::forward<F>(f), py::name(function_name(name)), py::is_method(py::handle()),
                                extra...);
    }
}

// Class-level and static methods: keyword annotations name every parameter (for a class
// method include py::arg("cls") first when you annotate at all).
template <class F, class... Extra>
py::object classmethod(const char* name, F&& f, const Extra&... extra) {
    return wrap_classmethod(py::cpp_function(std::forward<F>(f), py::name(name), extra...));
}

template <class F, class... Extra>
py::object staticmethod(const char* name, F&& f, const Extra&... extra) {
    return wrap_staticmethod(py::cpp_function(std::forward<F>(f), py::name(name), extra...));
}

// The stand-in that NamespaceBuilder::lazy_attr stores in a class body.
py::object lazy_class_attribute(const char* name, py::object factory);

// A stand-in for an abstract method: marked with __isabstractmethod__ so that ABCMeta counts
// it; calling it raises NotImplementedError with the method's name.
py::object abstract_method(const char* name);

// ---------------------------------------------------------------------------------------------
// The class body shared by ClassBuilder and RecordBuilder: methods, properties and attributes
// collected into the namespace the class is made from.

template <class Self>
class NamespaceBuilder {
public:
    // Set the qualified name (for nested classes "Outer.Inner"); defaults to the name.
    Self& qualname(std::string q) {
        qualname_ = std::move(q);
        return self();
    }
    Self& doc(const char* text) {
        ns_["__doc__"] = py::str(text);
        return self();
    }
    // Instance method: f(self, ...).
    template <class F, class... Extra>
    Self& def(const char* name, F&& f, const Extra&... extra) {
        ns_[name] = method(name, std::forward<F>(f), extra...);
        return self();
    }
    template <class F, class... Extra>
    Self& def_classmethod(const char* name, F&& f, const Extra&... extra) {
        ns_[name] = classmethod(name, std::forward<F>(f), extra...);
        return self();
    }
    template <class F, class... Extra>
    Self& def_staticmethod(const char* name, F&& f, const Extra&... extra) {
        ns_[name] = staticmethod(name, std::forward<F>(f), extra...);
        return self();
    }
    // Read-only (or read-write) property; getter(self), setter(self, value).
    template <class G>
    Self& def_property(const char* name, G&& getter) {
        ns_[name] = property(accessor(name, std::forward<G>(getter)));
        return self();
    }
    template <class G, class S>
    Self& def_property(const char* name, G&& getter, S&& setter) {
        ns_[name] = property(accessor(name, std::forward<G>(getter)), accessor(name, std::forward<S>(setter)));
        return self();
    }
    Self& def_abstract(const char* name) {
        ns_[name] = abstract_method(name);
        return self();
    }
    // Any class attribute.
    Self& attr(const char* name, py::object value) {
        ns_[name] = std::move(value);
        return self();
    }
    // A class attribute made by factory() when it is first read (through the class or an
    // instance), then stored on the class as a plain attribute: for tables whose making imports
    // what a run may never need.
    Self& lazy_attr(const char* name, py::object factory) {
        ns_[name] = lazy_class_attribute(name, std::move(factory));
        return self();
    }
    py::dict& ns() { return ns_; }

protected:
    // A property's getter or setter: a plain function when it takes only objects (plain_method.h).
    template <class G>
    static py::object accessor(const char* name, G&& g) {
        using signature = py::detail::function_signature_t<std::decay_t<G>>;
        if constexpr (plain::fits<signature>::value)
            return plain::function(name, std::forward<G>(g), static_cast<signature*>(nullptr));
        else
            return py::cpp_function(std::forward<G>(g), py::name(name));
    }

    NamespaceBuilder(py::handle module, std::string name, py::tuple bases)
        : module_(py::reinterpret_borrow<py::object>(module)), name_(name), qualname_(std::move(name)),
          bases_(std::move(bases)) {}
    // The namespace with __module__ and __qualname__ set.
    py::dict class_namespace() const;

    py::object module_;
    std::string name_, qualname_;
    py::tuple bases_;
    py::dict ns_;

private:
    Self& self() { return static_cast<Self&>(*this); }
};

// ---------------------------------------------------------------------------------------------
// Classes with Python bases

class ClassBuilder : public NamespaceBuilder<ClassBuilder> {
public:
    // `module` gives __module__ and is where finish() binds the class (unless bind is false).
    // `bases` are Python classes; empty means (object,). `metaclass` none means: the metaclass
    // Python would pick from the bases (type(bases[0]) and its derivations).
    ClassBuilder(py::handle module, std::string name, py::tuple bases = py::tuple(),
                 py::object metaclass = py::none());

    // Create the class; bind it on the module when bind is true. Returns the class.
    py::object finish(bool bind = true);

private:
    py::object metaclass_;
};

// ---------------------------------------------------------------------------------------------
// Records (data classes without the data-class machinery: record_methods.h)

struct Field {
    std::string name;
    py::object type;              // annotation; none gives typing.Any
    py::object default_value;     // unset: no default (use has_default)
    py::object default_factory;   // unset: none
    bool has_default = false;
    bool init = true;
    bool repr = true;
    bool compare = true;
    bool kw_only = false;
    bool initvar = false;         // a constructor parameter handed to __post_init__, not kept

    static Field required(std::string name, py::object type = py::none());
    static Field with_default(std::string name, py::object value, py::object type = py::none());
    static Field with_factory(std::string name, py::object factory, py::object type = py::none());
    Field& no_init() { init = false; return *this; }
    Field& no_repr() { repr = false; return *this; }
    Field& no_compare() { compare = false; return *this; }
    Field& keyword_only() { kw_only = true; return *this; }
    Field& init_only() { initvar = true; return *this; }
};

struct RecordOptions {
    bool init = true, repr = true, eq = true, order = false, unsafe_hash = false, frozen = false;
    bool kw_only = false;
};

class RecordBuilder : public NamespaceBuilder<RecordBuilder> {
public:
    RecordBuilder(py::handle module, std::string name, py::tuple bases = py::tuple());
    RecordBuilder& field(Field f);
    RecordBuilder& options(RecordOptions o);

    // Post-construction set-up: f(self). Runs after the generated __init__.
    template <class F>
    RecordBuilder& post_init(F&& f) {
        ns_["__post_init__"] = method("__post_init__", std::forward<F>(f));
        return *this;
    }

    py::object finish(bool bind = true);

private:
    std::vector<Field> fields_;
    RecordOptions opts_;
};

template <class Self>
py::dict NamespaceBuilder<Self>::class_namespace() const {
    py::dict ns = py::reinterpret_steal<py::dict>(PyDict_Copy(ns_.ptr()));
    if (module_ && !module_.is_none())
        ns["__module__"] = py::isinstance<py::module_>(module_) ? py::object(module_.attr("__name__")) : module_;
    ns["__qualname__"] = py::str(qualname_);
    return ns;
}

// ---------------------------------------------------------------------------------------------
// Enumerations and exceptions

// A real enum made with the functional API. `base` is enum.Enum unless given (IntEnum, a str
// mix-in through `mixin`, ...). Members in order.
py::object make_enum(py::handle module, const std::string& name,
                     const std::vector<std::pair<std::string, py::object>>& members,
                     py::object base = py::none(), py::object mixin = py::none(),
                     bool bind = true, const std::string& qualname = "");

// An exception class deriving from `base` (a Python exception class).
py::object make_exception(py::handle module, const std::string& name, py::handle base,
                          py::dict ns = py::dict(), bool bind = true);

// ---------------------------------------------------------------------------------------------
// Lazy iterators: `next` returns the next item or std::nullopt at the end.
py::object make_lazy_iterator(std::function<std::optional<py::object>()> next);

// ---------------------------------------------------------------------------------------------
// Registration of the toolkit's own helper classes in a library (call once from the library's
// module entry before anything else uses the toolkit).
void register_toolkit(py::module_& library);

}  // namespace tk
