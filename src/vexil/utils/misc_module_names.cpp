// Module names: ModuleName (the name "__main__" that compares equal to any text it is compared
// with as the main module's name would), the dotted name of a file below a root, splitting and
// joining dotted names, and loading a module from its file.
#include "vexil/utils/misc.h"

#include "common/py.h"
#include "common/toolkit.h"
#include "vexil/utils/misc_parts.h"

#include <string>

namespace py = pybind11;

namespace vexil::misc {

namespace {

py::object module_name_new(py::object cls, py::object value) { return tk::builtin("str").attr("__new__")(cls, value); }

py::object module_name_class(py::object) { return tk::builtin("str"); }

// It equals "__main__" whatever its own text, so it hashes as that text: a dictionary keyed by
// "__main__" finds it, and equal keys never hash apart.
py::int_ module_name_hash(py::handle) {
    static py::handle main_text = tk::keep(py::str("__main__"));
    Py_hash_t h = PyUnicode_Type.tp_hash(main_text.ptr());
    if (h == -1 && PyErr_Occurred()) throw py::error_already_set();
    return py::int_(static_cast<Py_ssize_t>(h));
}

py::object module_name_eq(py::handle, py::object other) {
    PyObject* r = PyObject_RichCompare(other.ptr(), py::str("__main__").ptr(), Py_EQ);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::object module_name_of_path(py::object path, py::object root) {
    py::object rel = path.attr("resolve")().attr("absolute")().attr("relative_to")(root.attr("resolve")());
    // Only the file's own ".py" suffix goes; dots inside folder names stay.
    if (rel.attr("suffix").cast<std::string>() == ".py") rel = rel.attr("with_suffix")("");
    std::string text = path_text(rel);
    for (char& c : text)
        if (c == '/' || c == '\\') c = '.';
    const std::string init = ".__init__";
    if (text.size() > init.size() && text.compare(text.size() - init.size(), init.size(), init) == 0)
        text.erase(text.size() - init.size());
    return tk::fs_text(text);
}




}  // namespace

py::object split_dotted_name(py::str name) { return name.attr("split")("."); }
py::object join_dotted_name(py::object parts) { return py::str(".").attr("join")(parts); }

py::object load_module_from_file(py::object path, py::object root, py::object name) {
    if (name.is_none() || !tk::truthy(name))
        name = tk::module("tessaly.vexil.utils.misc").attr("module_name_of_path")(path, root);
    py::module_ machinery = tk::module("importlib.machinery");
    py::module_ util = tk::module("importlib.util");
    py::object loader = machinery.attr("SourceFileLoader")(name, py::str(path));
    py::object spec = util.attr("spec_from_loader")(name, loader);
    if (spec.is_none()) {
        PyErr_SetNone(PyExc_AssertionError);
        throw py::error_already_set();
    }
    py::object module = util.attr("module_from_spec")(spec);
    loader.attr("exec_module")(module);
    return module;
}

void define_module_names(py::module_& m) {
    tk::ClassBuilder module_name(m, "ModuleName", py::make_tuple(tk::builtin("str")));
    module_name.def_staticmethod("__new__", &module_name_new);
    module_name.attr("__class__", tk::property(py::cpp_function(&module_name_class, py::name("__class__"))));
    module_name.def("__hash__", &module_name_hash);
    module_name.def("__eq__", &module_name_eq);
    module_name.finish();

    m.def("module_name_of_path", &module_name_of_path, py::arg("path"), py::arg("root"));
    m.def("split_dotted_name", &split_dotted_name, py::arg("name"));
    m.def("join_dotted_name", &join_dotted_name, py::arg("parts"));
    m.def("load_module_from_file", &load_module_from_file, py::arg("path"), py::arg("root"),
          py::arg("name") = py::none());
}

}  // namespace vexil::misc
