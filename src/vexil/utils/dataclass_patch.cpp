// Replaces the generator of the __setattr__/__delattr__ pair of frozen data classes
// (dataclasses._frozen_get_del_attr) by the engine's own: on an instance of the class itself
// every assignment and deletion fails; on an instance of a subclass only the class's own
// field names are protected.
#include "common/module_macros.h"
#include "common/toolkit.h"
#include "common/py.h"

#include <string>

namespace py = pybind11;

namespace {

py::object required_name(py::module_& dataclasses, const char* name) {
    if (!py::hasattr(dataclasses, name))
        tk::raise_py(PyExc_ImportError, std::string("cannot import name '") + name + "' from 'dataclasses'");
    return dataclasses.attr(name);
}

// "('x','y',)" for the fields x and y, "()" without fields.
std::string field_tuple_text(py::handle fields) {
    std::string names;
    for (py::handle field : fields) {
        if (!names.empty()) names += ",";
        names += py::repr(field.attr("name")).cast<std::string>();
    }
    return names.empty() ? "()" : "(" + names + ",)";
}

void install_dataclass_patch() {
    py::module_ dataclasses = tk::module("dataclasses");
    py::object frozen_error = required_name(dataclasses, "FrozenInstanceError");
    py::object create_fn = required_name(dataclasses, "_create_fn");

    py::cpp_function replacement(
        [frozen_error, create_fn](py::object cls, py::object fields, py::object globals) {
            py::dict locals;
            locals["cls"] = cls;
            locals["FrozenInstanceError"] = frozen_error;
            std::string test = "if type(self) is cls or name in " + field_tuple_text(fields) + ":";

            py::list set_body;
            set_body.append(test);
            set_body.append(" raise FrozenInstanceError(f\"cannot assign to field {name!r}\")");
            set_body.append("super(cls, self).__setattr__(name, value)");
            py::object setter = create_fn("__setattr__", py::make_tuple("self", "name", "value"), set_body,
                                          py::arg("locals") = locals, py::arg("globals") = globals);

            py::list del_body;
            del_body.append(test);
            del_body.append(" raise FrozenInstanceError(f\"cannot delete field {name!r}\")");
            del_body.append("super(cls, self).__delattr__(name)");
            py::object deleter = create_fn("__delattr__", py::make_tuple("self", "name"), del_body,
                                           py::arg("locals") = locals, py::arg("globals") = globals);
            return py::make_tuple(setter, deleter);
        },
        py::name("_frozen_get_del_attr"), py::arg("cls"), py::arg("fields"), py::arg("globals"));
    dataclasses.attr("_frozen_get_del_attr") = replacement;
}

}  // namespace

TESSALY_MODULE(utils_dataclass_patch) {
    m.def("install_dataclass_patch", &install_dataclass_patch);
}
