// The objects handed to the user's hooks: the public form of a runtime symbol (Object and its
// kinds, Module) and of an action (Action and its kinds). They carry live objects and names,
// never the engine's own symbols, so a hook cannot reach into the engine through them.
#include "common/calls.h"
#include "common/py.h"
#include "common/module_macros.h"
#include "common/toolkit.h"

namespace py = pybind11;
using tk::Field;

namespace {

py::object make_record(py::module_& m, const char* name, py::tuple bases, const char* doc,
                       std::initializer_list<Field> fields) {
    tk::RecordBuilder b(m, name, bases);
    b.doc(doc);
    for (const Field& f : fields) b.field(f);
    return b.finish();
}

}  // namespace

TESSALY_MODULE(public) {

    py::object object = make_record(m, "Object", py::tuple(), "A live object of the program with its names.",
                                    {Field::required("py_obj").keyword_only(), Field::required("module").keyword_only(),
                                     Field::required("name").keyword_only(), Field::required("fullname").keyword_only(),
                                     Field::required("namespace").keyword_only()});
    make_record(m, "Container", py::make_tuple(object), "A live object whose members are objects of the program.", {});
    make_record(m, "Module", py::make_tuple(object), "A loaded module of the program.",
                {Field::with_default("module", py::none()).no_init(), Field::required("path").keyword_only()});

    // The kinds of Object, one per kind of runtime symbol (containers derive from Container).
    py::object container = m.attr("Container");
    for (const char* name : {"Function", "Lambda", "Variable", "All", "Import", "Imported", "Method", "LambdaMethod",
                             "PropertyMethod", "PropertyGet", "PropertySet", "PropertyDel", "EnumAttr"})
        make_record(m, name, py::make_tuple(object), "A live object of the program with its names.", {});
    for (const char* name : {"Dictionary", "Iterable", "Class", "Enum", "DataClass"})
        make_record(m, name, py::make_tuple(container), "A live object whose members are objects of the program.", {});
    make_record(m, "List", py::make_tuple(m.attr("Iterable")), "A live list of the program.", {});
    make_record(m, "Tuple", py::make_tuple(m.attr("Iterable")), "A live tuple of the program.", {});

    tk::RecordBuilder action(m, "Action");
    action.doc("A change that a reload made; obj is the public form of what it changed.");
    action.field(Field::required("obj").keyword_only());
    action.def_property("name", [](py::object self) { return py::type::of(self).attr("__name__"); });
    py::object action_cls = action.finish();
    for (const char* name : {"Update", "Delete", "DeepUpdate"})
        make_record(m, name, py::make_tuple(action_cls), "A change that a reload made.", {});

    py::list all;
    for (const char* name : {"Object", "Container", "Module", "Action", "Update", "Delete", "DeepUpdate", "Function",
                             "Lambda", "Variable", "All", "Dictionary", "Import", "Imported", "Iterable", "List",
                             "Tuple", "Class", "Method", "LambdaMethod", "PropertyMethod", "PropertyGet",
                             "PropertySet", "PropertyDel", "Enum", "EnumAttr", "DataClass"})
        all.append(name);
    m.attr("__all__") = all;
}
