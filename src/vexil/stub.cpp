// Stub: an int-derived placeholder that absorbs what is done with it. Calls, attribute and
// item reads, arithmetic and rounding give a new Stub; assignments and deletions are ignored;
// it is false in a test and shows as empty text. What it does not define behaves as its int
// value (ordering, bitwise operators, float conversion).
#include "common/module_macros.h"
#include "common/toolkit.h"
#include "common/py.h"
#include "vexil/stub.h"

namespace py = pybind11;

namespace {

// The int value itself, read without going through the absorbing __int__/__index__.
long long int_value(py::handle self) {
    long long value = PyLong_AsLongLong(self.ptr());
    if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
    return value;
}

// Stub: made by the first run of the body, immortal (a body that runs again binds the same).
py::handle g_stub;

}  // namespace

py::object vexil::stub::stub_class() { return tk::module_state(g_stub, "tessaly.vexil.stub"); }

// Before the module's body ran there is no Stub to be.
bool vexil::stub::is_plain_stub(py::handle obj) {
    return g_stub && Py_TYPE(obj.ptr()) == reinterpret_cast<PyTypeObject*>(g_stub.ptr());
}

TESSALY_MODULE(stub) {
    py::object int_type = tk::module("builtins").attr("int");
    tk::ClassBuilder b(m, "Stub", py::make_tuple(int_type));

    // Every Stub an operation gives is built without arguments (value 1). The class is found
    // through the module at call time.
    py::handle module = m;
    auto fresh = [module]() -> py::object { return module.attr("Stub")(); };

    b.def_staticmethod(
        "__new__",
        [int_type](py::object cls, py::object value, py::args, py::kwargs) {
            return int_type.attr("__new__")(cls, value);
        },
        py::arg("cls"), py::arg("value") = 1);

    auto absorb_any = [fresh](py::object, py::args, py::kwargs) { return fresh(); };
    auto absorb_none = [fresh](py::object) { return fresh(); };
    auto absorb_one = [fresh](py::object, py::object) { return fresh(); };

    b.def("__call__", absorb_any);
    b.def("__getattr__", absorb_one);
    b.def("__setattr__", [](py::object, py::object, py::object) {});
    b.def("__getitem__", absorb_one);
    b.def("__setitem__", [](py::object, py::object, py::object) {});
    b.def("__delitem__", [](py::object, py::object) {});
    b.def("__iter__", [fresh](py::object self) {
        long long remaining = int_value(self);
        return tk::make_lazy_iterator([fresh, remaining]() mutable -> std::optional<py::object> {
            if (remaining <= 0) return std::nullopt;
            --remaining;
            return fresh();
        });
    });
    b.def("__len__", [](py::object self) { return int_value(self); });
    b.def("__bool__", [](py::object) { return false; });
    b.def("__eq__", absorb_one);
    b.def("__ne__", absorb_one);
    b.def("__hash__", absorb_none);
    b.def("__repr__", [](py::object) { return py::str(""); });
    b.def("__str__", [](py::object) { return py::str(""); });
    b.def("__pow__", [fresh](py::object, py::object, py::object) { return fresh(); }, py::arg("self"),
          py::arg("other"), py::arg("mod") = py::none());
    b.def("__rpow__", absorb_any);
    b.def("__round__", [fresh](py::object, py::object) { return fresh(); }, py::arg("self"),
          py::arg("ndigits") = py::none());
    for (const char* name : {"__mul__", "__rmul__", "__imul__", "__sub__", "__rsub__", "__floordiv__",
                             "__rfloordiv__", "__truediv__", "__rtruediv__", "__mod__", "__rmod__",
                             "__divmod__", "__rdivmod__", "__add__", "__radd__"})
        b.def(name, absorb_one);
    for (const char* name : {"__pos__", "__neg__", "__abs__", "__invert__", "__int__", "__index__",
                             "__floor__", "__ceil__", "__trunc__"})
        b.def(name, absorb_none);
    py::object stub = b.finish();
    if (!g_stub) g_stub = tk::keep(stub);
    m.attr("Stub") = g_stub;

    py::list exported;
    exported.append("Stub");
    m.attr("__all__") = exported;
}
