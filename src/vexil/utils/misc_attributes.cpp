// sync_attributes(target, namespace, delete_missing=True): makes the attributes of `target` those
// of `namespace` (its __module__, __doc__ and __dict__ entries aside), deleting the ones the
// namespace lacks unless told not to.
#include "common/py.h"
#include "vexil/utils/misc_parts.h"

#include <string>

namespace py = pybind11;

namespace vexil::misc {

namespace {

void sync_attributes(py::object target, py::object namespace_, bool delete_missing) {
    py::object set_type = tk::builtin("set");
    py::object old_names = set_type(target.attr("__dict__").attr("copy")());
    py::object new_names = set_type(namespace_.attr("keys")());
    if (delete_missing) {
        for (auto name : old_names)
            if (!new_names.contains(name)) py::delattr(target, name);
    }
    for (auto name : new_names) {
        std::string key = py::str(name).cast<std::string>();
        if (key == "__module__" || key == "__doc__" || key == "__dict__") continue;
        py::setattr(target, name, namespace_[name]);
    }
}

}  // namespace

void define_attributes(py::module_& m) {
    m.def("sync_attributes", &sync_attributes, py::arg("target"), py::arg("namespace"),
          py::arg("delete_missing") = true);
}

}  // namespace vexil::misc
