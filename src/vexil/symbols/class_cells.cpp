// Closures built by name for new code: see class_cells.h.
//
// The interpreter copies a function's closure into each frame when the call starts, so a call
// running when the closure is swapped keeps the cells it began with. A call must never find the
// new closure with the old code (the frame would read cells by position past the tuple's end):
// the closure and the code are set together, with the GIL held, after the audit event that a
// `__code__` assignment raises, and the replaced closure and code live on in the caller's hands,
// so no finalizer of the program runs between the two.
#include "vexil/symbols/class_cells.h"

#include "common/py.h"
#include "common/toolkit.h"
#include "vexil/utils/misc.h"

#include <string>

namespace vexil::symbols {

namespace {

// The free variables of a code object are the last names of its locals.
PyObject* free_name(PyCodeObject* code, Py_ssize_t i) {
    return PyTuple_GET_ITEM(code->co_localsplusnames, PyTuple_GET_SIZE(code->co_localsplusnames) - code->co_nfreevars + i);
}

PyCodeObject* code_of(py::handle fn) { return reinterpret_cast<PyCodeObject*>(PyFunction_GET_CODE(fn.ptr())); }

PyObject* cell_in(py::handle fn, PyObject* name) {
    PyObject* closure = PyFunction_GET_CLOSURE(fn.ptr());
    if (!closure) return nullptr;
    PyCodeObject* code = code_of(fn);
    for (Py_ssize_t i = 0; i < code->co_nfreevars && i < PyTuple_GET_SIZE(closure); ++i)
        if (PyUnicode_Compare(free_name(code, i), name) == 0) return PyTuple_GET_ITEM(closure, i);
    return nullptr;
}

// The functions behind a class dictionary's value, read without running code: the function
// itself, a static or class method's function, a property's accessors.
void functions_of(PyObject* value, py::list& out) {
    if (PyFunction_Check(value)) {
        out.append(value);
        return;
    }
    if (Py_TYPE(value) == &PyStaticMethod_Type || Py_TYPE(value) == &PyClassMethod_Type) {
        PyObject* inner = PyObject_GetAttrString(value, "__func__");
        if (!inner) throw py::error_already_set();
        py::object owned = py::reinterpret_steal<py::object>(inner);
        if (PyFunction_Check(inner)) out.append(owned);
        return;
    }
    if (Py_TYPE(value) == &PyProperty_Type) {
        for (const char* accessor : {"fget", "fset", "fdel"}) {
            py::object inner = py::reinterpret_steal<py::object>(PyObject_GetAttrString(value, accessor));
            if (!inner) throw py::error_already_set();
            if (PyFunction_Check(inner.ptr())) out.append(inner);
        }
    }
}

// The __class__ cell holding `cls` that a function of the class's own dictionary has, or none.
py::object existing_class_cell(py::handle cls) {
    static py::handle class_name = tk::intern("__class__");
    if (!PyType_Check(cls.ptr())) return py::none();
    PyObject* own = reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dict;
    PyObject *key, *value;
    Py_ssize_t at = 0;
    py::list functions;
    while (own && PyDict_Next(own, &at, &key, &value)) functions_of(value, functions);
    for (py::handle f : functions) {
        PyObject* cell = cell_in(f, class_name.ptr());
        if (cell && PyCell_Check(cell) && PyCell_GET(cell) == cls.ptr()) return py::reinterpret_borrow<py::object>(cell);
    }
    return py::none();
}

}  // namespace

py::object class_cell_of(py::handle cls) {
    py::object found = existing_class_cell(cls);
    if (!found.is_none()) return found;
    PyObject* made = PyCell_New(cls.ptr());
    if (!made) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(made);
}

void share_class_cell(py::handle fn, py::handle cls) {
    static py::handle class_name = tk::intern("__class__");
    if (!PyFunction_Check(fn.ptr()) || !PyType_Check(cls.ptr())) return;
    PyObject* own = cell_in(fn, class_name.ptr());
    if (!own || !PyCell_Check(own) || PyCell_GET(own) != cls.ptr()) return;
    py::object shared = existing_class_cell(cls);
    if (shared.is_none() || shared.ptr() == own) return;
    PyObject* closure = PyFunction_GET_CLOSURE(fn.ptr());
    py::tuple fresh(PyTuple_GET_SIZE(closure));
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(closure); ++i) {
        PyObject* cell = PyTuple_GET_ITEM(closure, i) == own ? shared.ptr() : PyTuple_GET_ITEM(closure, i);
        Py_INCREF(cell);
        PyTuple_SET_ITEM(fresh.ptr(), i, cell);
    }
    if (PyFunction_SetClosure(fn.ptr(), fresh.ptr()) < 0) throw py::error_already_set();
}

py::object cell_named(py::handle fn, const char* name) {
    if (!PyFunction_Check(fn.ptr())) return py::none();
    PyObject* cell = cell_in(fn, py::str(name).ptr());
    return cell ? py::reinterpret_borrow<py::object>(cell) : py::none();
}

py::object closure_by_name(py::handle fn, py::handle code_object, py::handle class_cell) {
    static py::handle class_name = tk::intern("__class__");
    auto* code = reinterpret_cast<PyCodeObject*>(code_object.ptr());
    // Only __class__ may come or go: a closure whose other names changed keeps its code, as the
    // nested-function kind's rules say (the user hears of it there).
    PyCodeObject* live = code_of(fn);
    for (Py_ssize_t i = 0; i < live->co_nfreevars; ++i) {
        PyObject* name = free_name(live, i);
        if (PyUnicode_Compare(name, class_name.ptr()) == 0) continue;
        bool kept = false;
        for (Py_ssize_t j = 0; j < code->co_nfreevars && !kept; ++j) kept = PyUnicode_Compare(free_name(code, j), name) == 0;
        if (!kept) return py::none();
    }
    py::tuple closure(code->co_nfreevars);
    for (Py_ssize_t i = 0; i < code->co_nfreevars; ++i) {
        PyObject* name = free_name(code, i);
        PyObject* cell = cell_in(fn, name);
        if (!cell && PyUnicode_Compare(name, class_name.ptr()) == 0 && class_cell && PyCell_Check(class_cell.ptr()))
            cell = class_cell.ptr();
        if (!cell) return py::none();
        Py_INCREF(cell);
        PyTuple_SET_ITEM(closure.ptr(), i, cell);
    }
    return std::move(closure);
}

py::object owner_class_of(py::handle fn) {
    // The holders of the function that a class dictionary may hold instead of it.
    py::list holders;
    holders.append(fn);
    for (py::handle r : vexil::misc::referrers_of(py::make_tuple(fn))) {
        PyTypeObject* type = Py_TYPE(r.ptr());
        if (type == &PyStaticMethod_Type || type == &PyClassMethod_Type || type == &PyProperty_Type) holders.append(r);
    }
    for (py::handle r : vexil::misc::referrers_of(py::tuple(holders))) {
        if (!PyDict_Check(r.ptr())) continue;
        for (py::handle owner : vexil::misc::referrers_of(py::make_tuple(r)))
            if (PyType_Check(owner.ptr()) && reinterpret_cast<PyTypeObject*>(owner.ptr())->tp_dict == r.ptr())
                return py::reinterpret_borrow<py::object>(owner);
    }
    return py::none();
}

bool same_free_variables(py::handle a, py::handle b) {
    auto* x = reinterpret_cast<PyCodeObject*>(a.ptr());
    auto* y = reinterpret_cast<PyCodeObject*>(b.ptr());
    if (x->co_nfreevars != y->co_nfreevars) return false;
    for (Py_ssize_t i = 0; i < x->co_nfreevars; ++i)
        if (PyUnicode_Compare(free_name(x, i), free_name(y, i)) != 0) return false;
    return true;
}

namespace {

// What `fn.__code__ = code` does, with the closure replaced in the same step.
void set_code_and_closure(py::handle fn, py::handle code, py::handle closure) {
    if (PySys_Audit("object.__setattr__", "OsO", fn.ptr(), "__code__", code.ptr()) < 0) throw py::error_already_set();
    auto* function = reinterpret_cast<PyFunctionObject*>(fn.ptr());
    Py_ssize_t cells = closure.is_none() ? 0 : PyTuple_GET_SIZE(closure.ptr());
    if (cells != reinterpret_cast<PyCodeObject*>(code.ptr())->co_nfreevars) tk::raise_py(PyExc_ValueError, "closure and code differ");
    if (PyFunction_SetClosure(fn.ptr(), closure.ptr()) < 0) throw py::error_already_set();
    // The interpreter's specialised calls know the function by its version: a new code is a new one.
    function->func_version = 0;
    Py_INCREF(code.ptr());
    Py_XSETREF(function->func_code, code.ptr());
}

}  // namespace

py::object give_code(py::handle fn, py::handle code, py::handle class_cell) {
    if (!PyFunction_Check(fn.ptr()) || !PyCode_Check(code.ptr()) || same_free_variables(PyFunction_GET_CODE(fn.ptr()), code)) {
        py::setattr(fn, "__code__", code);
        return py::none();
    }
    py::object closure = closure_by_name(fn, code, class_cell);
    if (closure.is_none()) {
        // Refused with fn unchanged, also where the counts agree (the interpreter checks no more).
        std::string text = std::string(py::str(fn.attr("__qualname__"))) +
                           "() has no cell for a free variable of its new code (" +
                           std::string(py::str(py::str(", ").attr("join")(code.attr("co_freevars")))) + ")";
        tk::raise_py(PyExc_ValueError, text.c_str());
    }
    PyObject* had = PyFunction_GET_CLOSURE(fn.ptr());
    py::object old = py::make_tuple(had ? py::reinterpret_borrow<py::object>(had) : py::object(py::none()));
    set_code_and_closure(fn, code, py::len(closure) == 0 ? py::object(py::none()) : closure);
    return old;
}

void give_code_back(py::handle fn, py::handle code, py::handle old_closure) {
    if (old_closure && !old_closure.is_none())
        set_code_and_closure(fn, code, py::reinterpret_borrow<py::tuple>(old_closure)[0]);
    else
        py::setattr(fn, "__code__", code);
}

}  // namespace vexil::symbols
