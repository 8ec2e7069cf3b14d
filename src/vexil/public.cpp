// The vocabulary in which a reload is handed to user code (the configuration's after_reload hook,
// the after-reload functions of a source): an action says by its class what was done and carries
// in `obj` the public object it acted on; a public object says by its class what kind of live
// object it stands for and carries the live object, its module, name, full name and namespace.
//
// Types only: no functions, no state. Every class is a data class with generated __init__ and
// __eq__ and no generated __repr__; instances are not hashable. A public object holds the live
// object by an ordinary reference and nothing of the engine's own symbols or actions.
#include "common/calls.h"
#include "common/module_macros.h"
#include "common/py.h"
#include "common/toolkit.h"
#include "vexil/public.h"

#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace {

py::str text(py::handle value) { return tk::builtin("format")(value, ""); }

py::str class_name(py::handle obj) { return py::str(py::type::of(obj).attr("__name__")); }

// "a.b: Function", or with a namespace "a.b: ext.Function".
py::str object_repr(py::object self) {
    py::object ns = self.attr("namespace");
    py::str prefix = tk::truthy(ns) ? py::str(text(ns) + py::str(".")) : py::str("");
    return py::str(text(self.attr("fullname")) + py::str(": ") + prefix + text(class_name(self)));
}

py::str action_name(py::object self) { return class_name(self); }

// "Update Function: a.b"; the namespace goes before the class name without a separator.
py::str action_repr(py::object self) {
    py::object obj = self.attr("obj");
    py::object name = self.attr("name");
    return py::str(text(name) + py::str(" ") + text(obj.attr("namespace")) + text(class_name(obj)) + py::str(": ") +
                   text(obj.attr("fullname")));
}

tk::RecordOptions no_repr() {
    tk::RecordOptions options;
    options.repr = false;
    return options;
}

// A kind with an empty body: the fields, constructor and rendering of its bases.
py::object kind(py::module_& m, const char* name, py::tuple bases) {
    tk::RecordBuilder b(m, name, bases);
    b.options(no_repr());
    return b.finish();
}

}  // namespace

py::object vexil::public_types::public_class(const char* name) { return tk::module("tessaly.vexil.public").attr(name); }

TESSALY_MODULE(public) {
    py::module_ typing = tk::module("typing");
    py::module_ dataclasses = tk::module("dataclasses");
    m.attr("Path") = tk::module("pathlib").attr("Path");
    m.attr("TYPE_CHECKING") = typing.attr("TYPE_CHECKING");
    m.attr("Any") = typing.attr("Any");
    m.attr("Optional") = typing.attr("Optional");
    m.attr("field") = dataclasses.attr("field");
    m.attr("dataclass") = dataclasses.attr("dataclass")(py::arg("repr") = false);

    py::list all;
    for (const char* name :
         {"Object", "Variable", "All", "Dictionary", "Import", "Imported", "Iterable", "List", "Tuple", "Function",
          "Lambda", "Container", "Class", "DataClass", "Method", "LambdaMethod", "PropertyMethod", "PropertyGet",
          "PropertyDel", "PropertySet", "Property", "ClassMethod", "StaticMethod", "Enum", "EnumAttr", "Dynamic",
          "Reference", "Module", "Action", "Add", "Update", "Delete", "DeepUpdate", "UpdateFrame"})
        all.append(name);
    m.attr("__all__") = all;

    py::object any = typing.attr("Any");
    py::object optional_module = typing.attr("Optional").attr("__getitem__")("Module");
    py::object str_type = tk::builtin("str");

    tk::RecordBuilder object_b(m, "Object");
    object_b.options(no_repr());
    object_b.field(tk::Field::required("py_obj", any))
        .field(tk::Field::required("module", optional_module))
        .field(tk::Field::required("name", str_type))
        .field(tk::Field::required("fullname", str_type))
        .field(tk::Field::required("namespace", str_type));
    object_b.def("__repr__", &object_repr);
    py::object object = object_b.finish();

    auto one = [](py::handle base) { return py::make_tuple(base); };
    kind(m, "Variable", one(object));
    kind(m, "All", one(object));
    kind(m, "Dictionary", one(object));
    kind(m, "Import", one(object));
    py::object iterable = kind(m, "Iterable", one(object));
    kind(m, "IterableItem", one(object));
    kind(m, "List", one(iterable));
    kind(m, "Tuple", one(iterable));
    py::object function = kind(m, "Function", one(object));
    kind(m, "DecoratedFunctionObject", one(function));
    kind(m, "CachedFunction", one(function));
    kind(m, "MockedFunction", one(object));
    kind(m, "DecoratedFunction", one(function));
    kind(m, "Lambda", one(function));
    py::object container = kind(m, "Container", one(object));
    py::object cls = kind(m, "Class", one(container));
    kind(m, "DataClass", one(cls));
    py::object method = kind(m, "Method", one(function));
    kind(m, "LambdaMethod", py::make_tuple(method, function));
    py::object property_method = kind(m, "PropertyMethod", one(method));
    kind(m, "PropertyGet", one(property_method));
    kind(m, "PropertyDel", one(property_method));
    kind(m, "PropertySet", one(property_method));
    for (const char* name : {"Property", "ClassMethod", "StaticMethod", "CachedStaticMethod", "CachedClassMethod",
                             "DecoratedStaticMethod", "DecoratedMethodObject"})
        kind(m, name, one(method));
    kind(m, "Enum", one(cls));
    kind(m, "EnumAttr", one(object));
    kind(m, "Dynamic", one(object));
    kind(m, "Reference", one(object));

    // `module` is declared again: it keeps its place among the fields but leaves the constructor
    // (a module belongs to no module) and reads None.
    tk::RecordBuilder module_b(m, "Module", one(object));
    module_b.options(no_repr());
    module_b.field(tk::Field::required("path", tk::module("pathlib").attr("Path")))
        .field(tk::Field::with_default("module", py::none(), optional_module).no_init());
    module_b.finish();

    kind(m, "Imported", one(object));

    tk::RecordBuilder action_b(m, "Action");
    action_b.options(no_repr());
    action_b.field(tk::Field::required("obj", object));
    action_b.def_property("name", &action_name);
    action_b.def("__repr__", &action_repr);
    py::object action = action_b.finish();
    for (const char* name : {"Add", "Update", "Delete", "DeepUpdate", "UpdateFrame"}) kind(m, name, one(action));
}
