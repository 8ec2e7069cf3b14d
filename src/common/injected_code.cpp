#include "common/injected_code.h"

#include "common/code_table.h"

#include <opcode.h>

#include <memory>
#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace tk::injected_code {

namespace {

int index_of(PyObject* names, const char* text) {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(names); ++i) {
        PyObject* name = PyTuple_GET_ITEM(names, i);
        if (PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, text) == 0) return static_cast<int>(i);
    }
    return -1;
}

PyCodeObject* as_code(PyObject* code) { return reinterpret_cast<PyCodeObject*>(code); }

// Calls f(opcode, oparg) for each instruction of the code (its plain form: no specialised
// instruction, caches as CACHE units), with EXTENDED_ARG folded into the argument.
template <class F>
bool any_instruction(PyCodeObject* code, F f) {
    py::object bytes = py::reinterpret_steal<py::object>(PyCode_GetCode(code));
    if (!bytes) throw py::error_already_set();
    const unsigned char* units = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(bytes.ptr()));
    Py_ssize_t size = PyBytes_GET_SIZE(bytes.ptr());
    unsigned extended = 0;
    for (Py_ssize_t i = 0; i + 1 < size; i += 2) {
        unsigned op = units[i], arg = units[i + 1] | extended;
        extended = op == EXTENDED_ARG ? arg << 8 : 0;
        if (op == EXTENDED_ARG || op == CACHE) continue;
        if (f(op, arg)) return true;
    }
    return false;
}

bool is_deref(unsigned op) {
    return op == LOAD_DEREF || op == STORE_DEREF || op == DELETE_DEREF || op == LOAD_CLASSDEREF || op == LOAD_CLOSURE;
}

// The class body's last four code units hand the cell on:
//     LOAD_CLOSURE __class__; COPY 1; STORE_NAME __classcell__; RETURN_VALUE
// When no function of the class uses the cell they become
//     NOP; NOP; LOAD_CONST <a constant>; RETURN_VALUE
// which the interpreter's class creation takes as a body that made no cell (only a cell
// returned is checked against the class made). The units keep their locations: the NOPs stand
// at the line of the units they replace, which emitted no event of their own.
void pass_cell_only_where_used(PyCodeObject* body) {
    int classcell = index_of(body->co_names, "__classcell__");
    if (classcell < 0 || classcell > 255) return;
    _Py_CODEUNIT* units = _PyCode_CODE(body);
    Py_ssize_t count = Py_SIZE(body);
    if (count < 5) return;
    _Py_CODEUNIT* tail = units + count - 4;
    if (_Py_OPCODE(tail[0]) != LOAD_CLOSURE || _Py_OPCODE(tail[-1]) == EXTENDED_ARG) return;
    if (_Py_OPCODE(tail[1]) != COPY || _Py_OPARG(tail[1]) != 1) return;
    if (_Py_OPCODE(tail[2]) != STORE_NAME || _Py_OPARG(tail[2]) != classcell) return;
    if (_Py_OPCODE(tail[3]) != RETURN_VALUE) return;
    unsigned cell = _Py_OPARG(tail[0]);
    PyObject* consts = body->co_consts;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(consts); ++i) {
        PyObject* constant = PyTuple_GET_ITEM(consts, i);
        if (PyCode_Check(constant) && uses_class_cell(constant)) return;
    }
    // The class body itself reading the cell (not only making the functions' closures of it).
    bool reads = any_instruction(body, [&](unsigned op, unsigned arg) {
        return op != LOAD_CLOSURE && is_deref(op) && arg == cell;
    });
    if (reads || PyTuple_GET_SIZE(consts) == 0) return;
    int constant = 0;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(consts) && i < 256; ++i)
        if (PyTuple_GET_ITEM(consts, i) == Py_None) constant = static_cast<int>(i);
    tail[0] = _Py_MAKECODEUNIT(NOP, 0);
    tail[1] = _Py_MAKECODEUNIT(NOP, 0);
    tail[2] = _Py_MAKECODEUNIT(LOAD_CONST, constant);
    tail[3] = _Py_MAKECODEUNIT(RETURN_VALUE, 0);
    Py_CLEAR(body->_co_code);
}

// Rewrites the function's location table with no location for the entries at kUnlocatedLine.
void unlocate(PyCodeObject* code) {
    if (!(code->co_flags & CO_OPTIMIZED)) return;
    const auto* start = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(code->co_linetable));
    Py_ssize_t size = PyBytes_GET_SIZE(code->co_linetable);
    code_table::Reader scan{start, start + size, code->co_firstlineno};
    bool found = false;
    while (!scan.done() && !found) {
        code_table::Entry e = scan.next();
        found = !e.none && e.line == kUnlocatedLine;
    }
    if (!found) return;
    auto buffer = std::make_unique<unsigned char[]>(static_cast<std::size_t>(size) * code_table::Writer::kLongestEntry + 1);
    code_table::Writer out{buffer.get()};
    code_table::Reader read{start, start + size, code->co_firstlineno};
    int previous = code->co_firstlineno;
    while (!read.done()) {
        code_table::Entry e = read.next();
        if (e.none || e.line == kUnlocatedLine) {
            out.none(e.length);
            continue;
        }
        out.entry(e.length, e.line - previous, e.end_line - e.line, e.column, e.end_column);
        previous = e.line;
    }
    PyObject* table = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(buffer.get()), out.p - buffer.get());
    if (!table) throw py::error_already_set();
    Py_SETREF(code->co_linetable, table);
    // The line array is made from the table when tracing first needs it.
    if (code->_co_linearray) {
        PyMem_Free(code->_co_linearray);
        code->_co_linearray = nullptr;
    }
}

}  // namespace

bool uses_class_cell(PyObject* code_object) {
    PyCodeObject* code = as_code(code_object);
    if (index_of(code->co_localsplusnames, "super") >= 0) return true;
    int cell = index_of(code->co_localsplusnames, "__class__");
    if (cell < 0) return false;
    int super_name = index_of(code->co_names, "super");
    return any_instruction(code, [&](unsigned op, unsigned arg) {
        if (super_name >= 0 && op == LOAD_GLOBAL && static_cast<int>(arg >> 1) == super_name) return true;
        if (super_name >= 0 && op == LOAD_NAME && static_cast<int>(arg) == super_name) return true;
        return is_deref(op) && static_cast<int>(arg) == cell;
    });
}

namespace {

// The function behind a class dictionary's value: itself, a static or class method's function,
// a property's getter, setter and deleter.
void functions_of(PyObject* value, PyObject* out) {
    if (PyFunction_Check(value)) {
        if (PyList_Append(out, value) < 0) throw py::error_already_set();
        return;
    }
    PyTypeObject* type = Py_TYPE(value);
    const char* const* names = nullptr;
    static const char* const wrapped[] = {"__func__", nullptr};
    static const char* const accessors[] = {"fget", "fset", "fdel", nullptr};
    if (type == &PyStaticMethod_Type || type == &PyClassMethod_Type) names = wrapped;
    else if (type == &PyProperty_Type) names = accessors;
    if (!names) return;
    for (; *names; ++names) {
        py::object inner = py::reinterpret_steal<py::object>(PyObject_GetAttrString(value, *names));
        if (!inner) {
            PyErr_Clear();
            continue;
        }
        if (PyFunction_Check(inner.ptr()) && PyList_Append(out, inner.ptr()) < 0) throw py::error_already_set();
    }
}

bool leads(PyObject* prefix, PyObject* qualname) {
    if (!PyUnicode_Check(prefix) || !PyUnicode_Check(qualname)) return false;
    Py_ssize_t size = PyUnicode_GET_LENGTH(prefix);
    if (PyUnicode_GET_LENGTH(qualname) <= size + 1 || PyUnicode_READ_CHAR(qualname, size) != '.') return false;
    return PyUnicode_Tailmatch(qualname, prefix, 0, size, -1) == 1;
}

void fill_cells_of(PyTypeObject* cls, PyObject* module_name, int depth) {
    if (depth > 32 || !(cls->tp_flags & Py_TPFLAGS_HEAPTYPE)) return;
    PyObject* own = cls->tp_dict;
    PyObject* module = own ? PyDict_GetItemString(own, "__module__") : nullptr;  // borrowed
    if (!module || PyObject_RichCompareBool(module, module_name, Py_EQ) != 1) {
        PyErr_Clear();
        return;
    }
    PyObject* qualname = reinterpret_cast<PyHeapTypeObject*>(cls)->ht_qualname;
    py::list functions;
    PyObject *key, *value;
    Py_ssize_t at = 0;
    py::list nested;  // owned: the dictionary may change while they are filled
    while (PyDict_Next(own, &at, &key, &value)) {
        if (PyType_Check(value) && value != reinterpret_cast<PyObject*>(cls)) {
            PyObject* inner = reinterpret_cast<PyTypeObject*>(value)->tp_flags & Py_TPFLAGS_HEAPTYPE
                                  ? reinterpret_cast<PyHeapTypeObject*>(value)->ht_qualname
                                  : nullptr;
            if (inner && leads(qualname, inner) && PyList_Append(nested.ptr(), value) < 0) throw py::error_already_set();
            continue;
        }
        functions_of(value, functions.ptr());
    }
    for (py::handle fn : functions)
        if (leads(qualname, reinterpret_cast<PyFunctionObject*>(fn.ptr())->func_qualname))
            fill_class_cell(fn.ptr(), reinterpret_cast<PyObject*>(cls));
    for (py::handle inner : nested) fill_cells_of(reinterpret_cast<PyTypeObject*>(inner.ptr()), module_name, depth + 1);
}

}  // namespace

void fill_class_cell(PyObject* function, PyObject* cls) {
    if (!PyFunction_Check(function) || !PyType_Check(cls)) return;
    PyObject* closure = PyFunction_GET_CLOSURE(function);
    if (!closure) return;
    auto* code = reinterpret_cast<PyCodeObject*>(PyFunction_GET_CODE(function));
    // The free variables are the last names of the code's locals.
    Py_ssize_t first_free = PyTuple_GET_SIZE(code->co_localsplusnames) - code->co_nfreevars;
    for (Py_ssize_t i = 0; i < code->co_nfreevars && i < PyTuple_GET_SIZE(closure); ++i) {
        PyObject* name = PyTuple_GET_ITEM(code->co_localsplusnames, first_free + i);
        PyObject* cell = PyTuple_GET_ITEM(closure, i);
        if (PyUnicode_CompareWithASCIIString(name, "__class__") == 0 && PyCell_Check(cell) && !PyCell_GET(cell))
            PyCell_Set(cell, cls);
    }
}

void fill_class_cells(PyObject* namespace_dict, PyObject* module_name) {
    if (!PyDict_Check(namespace_dict)) return;
    PyObject *key, *value;
    Py_ssize_t at = 0;
    py::list classes;
    while (PyDict_Next(namespace_dict, &at, &key, &value))
        if (PyType_Check(value) && PyList_Append(classes.ptr(), value) < 0) throw py::error_already_set();
    for (py::handle cls : classes) fill_cells_of(reinterpret_cast<PyTypeObject*>(cls.ptr()), module_name, 0);
}

void settle(PyObject* code_object, unsigned what) {
    if (!PyCode_Check(code_object)) return;
    PyCodeObject* code = as_code(code_object);
    if (what & kUnlocate) unlocate(code);
    if (what & kClassCells) pass_cell_only_where_used(code);
    PyObject* consts = code->co_consts;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(consts); ++i) {
        PyObject* constant = PyTuple_GET_ITEM(consts, i);
        if (PyCode_Check(constant)) settle(constant, what);
    }
}

}  // namespace tk::injected_code
