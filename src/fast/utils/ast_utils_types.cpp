// The Python-visible types of tessaly.fast.utils.ast_utils: FastNodeVisitor, FastNodeTransformer
// (heap types whose methods are the C functions of the walks) and LineNumberSetter, a
// transformer holding one line number.
//
// The method tables and the types are made once per process: the tables are static arrays the
// types point to, and a module body that runs again makes new types over the same tables.
#include "fast/utils/ast_utils_parts.h"

#include <string>
#include <vector>

namespace py = pybind11;

namespace ast_utils {

namespace {

// Each Python-visible method takes one argument `node`, by position or by keyword.
bool node_arg(const char* fname, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** node) {
    // In this calling convention keyword values follow the positional ones in `args`, so with
    // exactly one argument args[0] is the node either way: visit(x) gives nargs 1 and nkw 0,
    // visit(node=x) gives 0 and 1. The reference handed out is borrowed.
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    if (nargs + nkw != 1) {
        PyErr_Format(PyExc_TypeError, "%s() takes exactly one argument (node) (%zd given)", fname, nargs + nkw);
        return false;
    }
    if (nkw) {
        PyObject* kw = PyTuple_GET_ITEM(kwnames, 0);
        if (PyUnicode_Compare(kw, N.node) != 0) {
            // PyUnicode_Compare gives -1 both for a smaller string and for a failure; an error it
            // has set is kept.
            if (!PyErr_Occurred())
                PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", fname, kw);
            return false;
        }
    }
    *node = args[0];
    return true;
}

// The node classes that have a default per-node method, in slot order.
const char* const kNodeClasses[] = {
    "Module", "Interactive", "Expression", "FunctionDef", "AsyncFunctionDef", "ClassDef", "Return",
    "Delete", "Assign", "AugAssign", "AnnAssign", "For", "AsyncFor", "While", "If", "With",
    "AsyncWith", "Raise", "Try", "Assert", "Import", "ImportFrom", "Global", "Nonlocal", "Expr",
    "Pass", "Break", "Continue", "Slice", "BoolOp", "BinOp", "UnaryOp", "Lambda", "IfExp", "Dict",
    "Set", "ListComp", "SetComp", "DictComp", "GeneratorExp", "Await", "Yield", "YieldFrom",
    "Compare", "Call", "FormattedValue", "JoinedStr", "Constant", "Attribute", "Subscript",
    "Starred", "Name", "List", "Tuple", "Del", "Load", "Store", "And", "Or", "Add", "BitAnd",
    "BitOr", "BitXor", "Div", "FloorDiv", "LShift", "Mod", "Mult", "MatMult", "Pow", "RShift",
    "Sub", "Invert", "Not", "UAdd", "USub", "Eq", "Gt", "GtE", "In", "Is", "IsNot", "Lt", "LtE",
    "NotEq", "NotIn", "comprehension", "ExceptHandler", "arguments", "arg", "keyword", "alias",
    "withitem", "ExtSlice", "Index", "Suite", "AugLoad", "AugStore", "Param", "Num", "Str", "Bytes",
    "NameConstant", "Ellipsis"};
constexpr std::size_t kNodeClassCount = sizeof(kNodeClasses) / sizeof(kNodeClasses[0]);
// A change to the class list must change this number as well; the method tables are sized from the
// count.
static_assert(kNodeClassCount == 104);

// Must match the signature of the m_ functions: the interpreter chooses how to pass arguments from
// these flags, since as_cfunction erases the real type.
constexpr int kFlags = METH_FASTCALL | METH_KEYWORDS;

template <class F>
PyCFunction as_cfunction(F f) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// Immortal: the types point into these tables for the life of the process.
PyMethodDef g_visitor_methods[kNodeClassCount + 3];
// Three rows beyond the node classes: visit, generic_visit and the null row that ends the table,
// so 104 + 3 = 107.
PyMethodDef g_transformer_methods[kNodeClassCount + 3];
// Only generic_visit is replaced; visit and the visit_<class name> methods are inherited from
// FastNodeTransformer.
PyMethodDef g_setter_methods[] = {
    {"generic_visit", as_cfunction(&m_setter_generic), kFlags,
     "Stamps the setter's line on the node after transforming its children; returns the node."},
    {nullptr, nullptr, 0, nullptr}};

void fill_methods(PyMethodDef* table, PyCFunction generic, PyCFunction per_node, const char* generic_doc,
                  const char* per_node_doc) {
    static std::vector<std::string>* names = nullptr;  // immortal: the tables point into it
    // Both tables share these strings. Their c_str() pointers stay valid because the vector is
    // complete before the first one is taken and is neither changed nor freed afterwards.
    if (!names) {
        names = new std::vector<std::string>();
        names->reserve(kNodeClassCount);
        for (const char* c : kNodeClasses) names->push_back(std::string("visit_") + c);
    }
    table[0] = {"visit", as_cfunction(&m_visit), kFlags,
                "Dispatches the node to visit_<class name>, or to generic_visit; returns its result."};
    table[1] = {"generic_visit", generic, kFlags, generic_doc};
    // Row i + 2 belongs to class i: visit_Module is row 2, visit_Ellipsis row 105, and the null
    // row is 106. The class rows of a table carry one shared function, so a single comparison
    // tells whether a method is still the default.
    for (std::size_t i = 0; i < kNodeClassCount; ++i) table[i + 2] = {(*names)[i].c_str(), per_node, kFlags, per_node_doc};
    table[kNodeClassCount + 2] = {nullptr, nullptr, 0, nullptr};
}

void fill_tables() {
    // Types made by an earlier run of the module body still point into the tables, so a later run
    // leaves them untouched.
    static bool filled = false;
    if (filled) return;
    fill_methods(g_visitor_methods, as_cfunction(&m_visitor_generic), as_cfunction(&m_visitor_default),
                 "Visits every child node of the node, in field order; returns None.",
                 "Calls generic_visit with the node; returns None.");
    fill_methods(g_transformer_methods, as_cfunction(&m_transformer_generic), as_cfunction(&m_transformer_default),
                 "Transforms the children of the node in place; returns the node.", "Returns generic_visit of the node.");
    filled = true;
}

// ---------------------------------------------------------------------------------------------
// FastNodeVisitor and FastNodeTransformer: no state of their own

PyObject* walker_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
    // Arguments are refused only while the type has object's own init. A Python subclass with an
    // __init__ receives them there: FastNodeVisitor(1) raises TypeError, but a subclass defining
    // __init__(self, x) can be called with 1.
    bool excess = (args && PyTuple_GET_SIZE(args)) || (kwds && PyDict_GET_SIZE(kwds));
    if (excess && type->tp_init == PyBaseObject_Type.tp_init) {
        PyErr_Format(PyExc_TypeError, "%s() takes no arguments", _PyType_Name(type));
        return nullptr;
    }
    return type->tp_alloc(type, 0);
}

// A heap type's instance holds a reference to its type, released with the instance.
void walker_dealloc(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

py::object make_walker_type(const char* qualified, PyMethodDef* methods, const char* doc) {
    // The slot array is read only during PyType_FromSpec, so it can live on the stack, but the
    // method descriptors keep pointers to the rows of `methods`, which must therefore outlive the
    // type.
    PyType_Slot slots[] = {{Py_tp_new, reinterpret_cast<void*>(&walker_new)},
                           {Py_tp_dealloc, reinterpret_cast<void*>(&walker_dealloc)},
                           {Py_tp_methods, methods},
                           {Py_tp_doc, const_cast<char*>(doc)},
                           {0, nullptr}};
    // The last dot of `qualified` splits it into __module__ and __name__. BASETYPE lets Python
    // code subclass the walker to add its own visit_ methods.
    PyType_Spec spec = {qualified, static_cast<int>(sizeof(PyObject)), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
                        slots};
    PyObject* t = PyType_FromSpec(&spec);
    if (!t) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(t);
}

// ---------------------------------------------------------------------------------------------
// LineNumberSetter: a transformer with a `line`

PyObject* setter_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
    static const char* kw[] = {"line", nullptr};
    PyObject* line = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O:LineNumberSetter", const_cast<char**>(kw), &line)) return nullptr;
    // Checked before allocation, so an instance never exists without an int in `line`; the getter
    // relies on that.
    if (check_line(line) < 0) return nullptr;
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    Py_INCREF(line);
    reinterpret_cast<SetterObject*>(self)->line = line;
    return self;
}

// The argument was already taken by setter_new; calling __init__ again by hand leaves the line as
// it is, whatever is passed.
int setter_init(PyObject*, PyObject*, PyObject*) { return 0; }

void setter_dealloc(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    Py_CLEAR(reinterpret_cast<SetterObject*>(self)->line);
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyObject* setter_get_line(PyObject* self, void*) {
    return py::reinterpret_borrow<py::object>(reinterpret_cast<SetterObject*>(self)->line).release().ptr();
}

int setter_set_line(PyObject* self, PyObject* value, void*) {
    // A null value is how the interpreter asks a setter to delete the attribute; refusing it keeps
    // `line` non-null.
    if (!value) {
        PyErr_SetString(PyExc_AttributeError, "cannot delete attribute 'line'");
        return -1;
    }
    if (check_line(value) < 0) return -1;
    Py_INCREF(value);
    // Stores the new value before releasing the old one, since releasing an instance of an int
    // subclass can run Python code that reads `line`.
    Py_SETREF(reinterpret_cast<SetterObject*>(self)->line, value);
    return 0;
}

PyGetSetDef g_setter_getset[] = {
    {"line", &setter_get_line, &setter_set_line, "The line number given to every node.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

py::object make_setter_type(py::handle transformer) {
    PyType_Slot slots[] = {{Py_tp_new, reinterpret_cast<void*>(&setter_new)},
                           {Py_tp_init, reinterpret_cast<void*>(&setter_init)},
                           {Py_tp_dealloc, reinterpret_cast<void*>(&setter_dealloc)},
                           {Py_tp_methods, g_setter_methods},
                           {Py_tp_getset, g_setter_getset},
                           {Py_tp_doc, const_cast<char*>("A transformer that gives every node it visits one line.")},
                           {0, nullptr}};
    PyType_Spec spec = {"tessaly.fast.utils.ast_utils.LineNumberSetter", static_cast<int>(sizeof(SetterObject)), 0,
                        Py_TPFLAGS_DEFAULT, slots};
    py::tuple bases = py::make_tuple(transformer);
    PyObject* t = PyType_FromSpecWithBases(&spec, bases.ptr());
    if (!t) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(t);
}

}  // namespace

// Each expansion unpacks the one argument and hands it to the walk function; a null from either
// step means an error is set. The functions stay outside the anonymous namespace because the walks
// compare descriptors against their addresses.
#define NODE_METHOD(FN, NAME, BODY)                                                             \
    PyObject* FN(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) { \
        PyObject* node;                                                                         \
        if (!node_arg(NAME, args, nargs, kwnames, &node)) return nullptr;                       \
        return BODY(self, node);                                                                \
    }

// A default shared by the node classes can't tell which name it was called by, so its argument
// errors say just visit_().
NODE_METHOD(m_visit, "visit", do_visit)
NODE_METHOD(m_visitor_generic, "generic_visit", visitor_generic)
NODE_METHOD(m_visitor_default, "visit_", visitor_default)
NODE_METHOD(m_transformer_generic, "generic_visit", transformer_generic)
NODE_METHOD(m_transformer_default, "visit_", transformer_default)
NODE_METHOD(m_setter_generic, "generic_visit", setter_generic)
#undef NODE_METHOD

int check_line(PyObject* line) {
    // Subclasses of int pass, so True is accepted as a line, and the value's range isn't checked.
    if (!PyLong_Check(line)) {
        expected("int", line);
        return -1;
    }
    return 0;
}

py::object define_walker_types(py::module_& m) {
    // The tables must be filled first: PyType_FromSpec reads rows up to a null name, and in a
    // still zeroed table that is the first row, which would give a type without methods.
    fill_tables();
    py::object visitor = make_walker_type(
        "tessaly.fast.utils.ast_utils.FastNodeVisitor", g_visitor_methods,
        "Base of read-only walks over syntax trees: visit dispatches a node to visit_<class name>, "
        "found by attribute lookup, or to generic_visit, which visits the node's children.");
    py::object transformer = make_walker_type(
        "tessaly.fast.utils.ast_utils.FastNodeTransformer", g_transformer_methods,
        "Base of walks that rewrite syntax trees in place: what a visit returns takes the visited "
        "node's place (None removes it, a non-node result is spliced into a list).");
    py::object setter = make_setter_type(transformer);
    m.attr("FastNodeVisitor") = visitor;
    m.attr("FastNodeTransformer") = transformer;
    m.attr("LineNumberSetter") = setter;
    // Returned as well as set on the module, so that set_tree_lines can hold the type itself and
    // keep working if Python code rebinds the attribute.
    return setter;
}

}  // namespace ast_utils
