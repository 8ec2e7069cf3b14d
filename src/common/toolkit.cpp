/*
 * Builds Python classes, records, enums, exceptions and descriptors from C++ and turns C++
 * failures into Python exceptions. register_toolkit must run first: it creates three helper
 * classes and keeps them in file-level pointers, which the factory functions for lazy iterators,
 * abstract methods and lazy attributes test before making an instance. The builders gather names,
 * bases and attributes, and their finish calls hand a copy of that namespace to new_class or
 * make_record, then bind the result if asked. Where a C API call made here returns null, the
 * pending Python error is rethrown as py::error_already_set.
 */
#include "common/toolkit.h"
#include "common/record_methods.h"

#include <cstring>

namespace tk {

namespace {

// Classes of the toolkit itself, one copy per library (module-local).
PyObject* g_lazy_iterator_type = nullptr;
PyObject* g_abstract_method_type = nullptr;

// The state behind one Python iterator: __next__ calls `next` until it yields std::nullopt, and
// from then on `done` answers alone.
struct LazyIterator {
    std::function<std::optional<py::object>()> next;
    bool done = false;
};

// Carries just the method's name, which becomes the message of the NotImplementedError raised on a
// call.
struct AbstractMethod {
    std::string name;
};

struct LazyAttribute {
    py::object name;     // str
    py::object factory;  // called once, without arguments
};
PyObject* g_lazy_attribute_type = nullptr;

// The class in `owner`'s resolution order whose body holds `self` under its name gets the
// made value in its place.
py::object lazy_attribute_get(py::object self, py::object obj, py::object owner) {
    LazyAttribute& lazy = py::cast<LazyAttribute&>(self);
    // A read through an instance may come without an owner, so the search then starts from the
    // instance's own class.
    if (owner.is_none()) owner = py::type::of(obj);
    PyObject* mro = reinterpret_cast<PyTypeObject*>(owner.ptr())->tp_mro;
    for (Py_ssize_t i = 0; mro && i < PyTuple_GET_SIZE(mro); ++i) {
        auto* holder = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
        // The test is identity, not equality: a class that lacks the name gives null, and one that
        // overrides it gives another object, so both are passed over.
        if (PyDict_GetItemWithError(holder->tp_dict, lazy.name.ptr()) != self.ptr()) continue;
        py::object name = lazy.name, value = lazy.factory();  // the stand-in leaves the class below
        set_attr(py::handle(reinterpret_cast<PyObject*>(holder)), name, value);
        return value;
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    // Reached when no class in the order holds this very object under its recorded name, for
    // example when it was stored under a different one.
    raise_py(PyExc_AttributeError, "lazy class attribute read outside its class");
}


}  // namespace

// "__init__" becomes "_init_" and "__setstate__" becomes "_setstate_"; other names come back as
// the same pointer, so the caller's string must outlive the use of the result.
const char* function_name(const char* name) {
    if (std::strcmp(name, "__init__") == 0) return "_init_";
    if (std::strcmp(name, "__setstate__") == 0) return "_setstate_";
    return name;
}

void raise_py(PyObject* type, const std::string& message) {
    PyErr_SetString(type, message.c_str());
    throw py::error_already_set();
}

void raise_py(py::handle type, const std::string& message) { raise_py(type.ptr(), message); }

void raise_instance(py::handle exc) {
    // The type is taken from the instance itself, so the two cannot disagree and Python raises
    // this object rather than building a new one.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    throw py::error_already_set();
}

py::object property(py::object getter, py::object setter, py::object deleter) {
    // The trailing nullptr ends the variable argument list. A setter or deleter left as None
    // counts as absent for property.
    PyObject* made = PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PyProperty_Type), getter.ptr(),
                                                  setter.ptr(), deleter.ptr(), nullptr);
    if (!made) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(made);
}

py::object wrap_classmethod(py::handle function) {
    PyObject* made = PyClassMethod_New(function.ptr());
    if (!made) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(made);
}

py::object wrap_staticmethod(py::handle function) {
    PyObject* made = PyStaticMethod_New(function.ptr());
    if (!made) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(made);
}

py::object lazy_class_attribute(const char* name, py::object factory) {
    if (!g_lazy_attribute_type) throw std::runtime_error("toolkit not registered");
    return py::cast(LazyAttribute{py::str(name), std::move(factory)});
}

py::object abstract_method(const char* name) {
    if (!g_abstract_method_type) throw std::runtime_error("toolkit not registered");
    // Calls the registered class from C++ as Python would, which runs its py::init constructor.
    return py::reinterpret_borrow<py::object>(g_abstract_method_type)(std::string(name));
}

// ---------------------------------------------------------------------------------------------

ClassBuilder::ClassBuilder(py::handle module, std::string name, py::tuple bases, py::object metaclass)
    : NamespaceBuilder(module, std::move(name), std::move(bases)), metaclass_(std::move(metaclass)) {}

py::object ClassBuilder::finish(bool bind) {
    py::object cls = new_class(name_, bases_, class_namespace(), metaclass_);
    // `module` may also be something other than a module object, such as a name used for
    // __module__; there is then nothing to bind on, and the class is just returned.
    if (bind && py::isinstance<py::module_>(module_)) module_.attr(name_.c_str()) = cls;
    return cls;
}

// ---------------------------------------------------------------------------------------------

Field Field::required(std::string name, py::object type) {
    Field f;
    f.name = std::move(name);
    f.type = std::move(type);
    return f;
}

Field Field::with_default(std::string name, py::object value, py::object type) {
    Field f = required(std::move(name), std::move(type));
    f.default_value = std::move(value);
    // The flag, not the value, marks a default, so None can itself be one.
    f.has_default = true;
    return f;
}

Field Field::with_factory(std::string name, py::object factory, py::object type) {
    Field f = required(std::move(name), std::move(type));
    // has_default stays false here: a factory is recognised by default_factory being set.
    f.default_factory = std::move(factory);
    return f;
}

RecordBuilder::RecordBuilder(py::handle module, std::string name, py::tuple bases)
    : NamespaceBuilder(module, std::move(name), std::move(bases)) {}

RecordBuilder& RecordBuilder::field(Field f) {
    fields_.push_back(std::move(f));
    return *this;
}

RecordBuilder& RecordBuilder::options(RecordOptions o) {
    // Replaces the whole set: a second call discards what the first one chose instead of merging
    // with it.
    opts_ = o;
    return *this;
}

py::object RecordBuilder::finish(bool bind) {
    py::object cls = make_record(name_, qualname_, bases_, class_namespace(), fields_, opts_);
    if (bind && py::isinstance<py::module_>(module_)) module_.attr(name_.c_str()) = cls;
    return cls;
}

// ---------------------------------------------------------------------------------------------

py::object make_enum(py::handle module, const std::string& name,
                     const std::vector<std::pair<std::string, py::object>>& members, py::object base,
                     py::object mixin, bool bind, const std::string& qualname) {
    py::object enum_base = base.is_none() ? tk::module("enum").attr("Enum") : base;
    py::list items;
    // A list of pairs keeps the members in the order given, which is the order the enum iterates
    // in.
    for (const auto& [key, value] : members) items.append(py::make_tuple(py::str(key), value));
    py::dict kw;
    bool is_module = py::isinstance<py::module_>(module);
    // Without this key the functional API works out the module from the calling Python frame,
    // which would not be the one meant here.
    if (is_module) kw["module"] = module.attr("__name__");
    kw["qualname"] = py::str(qualname.empty() ? name : qualname);
    if (!mixin.is_none()) kw["type"] = mixin;
    py::object cls = enum_base(py::str(name), items, **kw);
    if (bind && is_module) module.attr(name.c_str()) = cls;
    return cls;
}

py::object make_exception(py::handle module, const std::string& name, py::handle base, py::dict ns,
                          bool bind) {
    ClassBuilder b(module, name, py::make_tuple(base));
    for (auto item : ns) b.attr(py::str(item.first).cast<std::string>().c_str(),
                                py::reinterpret_borrow<py::object>(item.second));
    return b.finish(bind);
}

py::object make_lazy_iterator(std::function<std::optional<py::object>()> next) {
    if (!g_lazy_iterator_type) throw std::runtime_error("toolkit not registered");
    auto* it = new LazyIterator{std::move(next), false};
    // The Python object takes over the heap instance and deletes it when it is itself freed.
    return py::cast(it, py::return_value_policy::take_ownership);
}

void register_toolkit(py::module_& library) {
    // The first pointer doubles as the mark of a registered library, so a repeated call changes
    // nothing.
    if (g_lazy_iterator_type) return;
    register_record_types(library);
    auto lazy = py::class_<LazyIterator>(library, "_LazyIterator", py::module_local())
                    .def("__iter__", [](py::object self) { return self; })
                    .def("__next__", [](LazyIterator& self) -> py::object {
                        if (self.done) throw py::stop_iteration();
                        std::optional<py::object> item = self.next();
                        if (!item) {
                            self.done = true;
                            // Dropping the function at the end frees whatever it captured, even if
                            // the program keeps the exhausted iterator.
                            self.next = nullptr;
                            throw py::stop_iteration();
                        }
                        return *item;
                    });
    // release() gives up the handle without dropping its reference, so the class stays alive after
    // its name is deleted from the library below.
    g_lazy_iterator_type = lazy.release().ptr();

    // __get__ returns the marker unbound, so reading it through a class or an instance gives the
    // same object. Calling one made for "run" raises NotImplementedError with the message "run",
    // whatever the arguments.
    auto abstract = py::class_<AbstractMethod>(library, "_AbstractMethod", py::module_local())
                        .def(py::init([](std::string name) { return new AbstractMethod{std::move(name)}; }))
                        .def_property_readonly("__isabstractmethod__", [](AbstractMethod&) { return true; })
                        .def("__get__", [](py::object self, py::object, py::object) { return self; },
                             py::arg("obj"), py::arg("objtype") = py::none())
                        .def("__call__", [](AbstractMethod& self, py::args, py::kwargs) {
                            raise_py(PyExc_NotImplementedError, self.name);
                        });
    g_abstract_method_type = abstract.release().ptr();

    // Having __get__ but no __set__ makes this a non-data descriptor: an entry of the same name in
    // an instance's own dict is found before it. No constructor is exposed, so instances come from
    // lazy_class_attribute.
    auto lazy_attribute = py::class_<LazyAttribute>(library, "_LazyAttribute", py::module_local())
                              .def("__get__", &lazy_attribute_get, py::arg("obj"), py::arg("owner") = py::none());
    g_lazy_attribute_type = lazy_attribute.release().ptr();
    py::delattr(library, "_LazyAttribute");
    // The helper classes are internal: keep them off the package's public names.
    py::delattr(library, "_LazyIterator");
    py::delattr(library, "_AbstractMethod");
}

}  // namespace tk
