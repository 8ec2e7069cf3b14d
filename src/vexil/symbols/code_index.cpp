// The code index of one module: which live function runs a code object, and which function
// starts on a source line. A reload finds the functions that new code created through it, and
// the kinds find the new code object that begins on a definition's line.
//
// The functions of a code object are found by walking what the module's namespace holds, not by
// a walk of the whole heap (see FunctionFinder), so the cost follows the module, not the program.
//
// The index holds functions and code objects only through weak references, so it never keeps a
// replaced function or old code alive. The map by code is keyed by the code's identity number;
// beside each entry a weak reference to the code itself tells whether the entry is for the code
// asked about (a dead code object's number is given to new objects). An entry stays while its
// function and its code live, also when the function now runs other code (a frame that still
// runs the old code asks for its function by that code); one whose function or code has died is
// dropped when the map has grown to twice its size after the last pruning: a reload loop keeps
// the index at the size of the live module.
#include "common/calls.h"
#include "common/py.h"
#include "common/module_macros.h"
#include "common/toolkit.h"
#include "vexil/utils/misc.h"

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace py = pybind11;
using tk::Field;

namespace {


// Every code object among the constants of `code`, recursively, nested ones before their holder,
// `code` itself last.
void nested_code(py::handle code, std::vector<py::object>& out) {
    py::tuple consts = code.attr("co_consts");
    for (py::handle item : consts)
        if (PyCode_Check(item.ptr())) nested_code(item, out);
    out.push_back(py::reinterpret_borrow<py::object>(code));
}

// The weak reference to the code registered under each identity number (a private map beside
// functions_by_code, keyed alike).
py::dict code_refs(py::object self) {
    py::object refs = py::getattr(self, "_code_refs", py::none());
    if (refs.is_none()) {
        refs = py::dict();
        self.attr("_code_refs") = refs;
    }
    return refs;
}

bool alive(PyObject* ref) {
    PyObject* target = ref ? PyWeakref_GetObject(ref) : nullptr;
    return target && target != Py_None;
}

void prune(py::object self) {
    py::dict by_code = self.attr("functions_by_code");
    Py_ssize_t size = py::len(by_code);
    Py_ssize_t limit = py::getattr(self, "_prune_at", py::int_(64)).cast<Py_ssize_t>();
    if (size < limit) return;
    py::dict refs = code_refs(self);
    py::list stale;
    for (auto item : by_code)
        if (!alive(item.second.ptr()) || !alive(PyDict_GetItem(refs.ptr(), item.first.ptr()))) stale.append(item.first);
    for (py::handle key : stale) {
        PyDict_DelItem(by_code.ptr(), key.ptr());
        if (PyDict_DelItem(refs.ptr(), key.ptr()) != 0) PyErr_Clear();
    }
    py::dict by_line = self.attr("functions_by_line");
    py::list dead;
    for (auto item : by_line) {
        PyObject* fn = PyWeakref_GetObject(item.second.ptr());
        if (!fn || fn == Py_None) dead.append(item.first);
    }
    for (py::handle key : dead) PyDict_DelItem(by_line.ptr(), key.ptr());
    self.attr("_prune_at") = py::int_(std::max<Py_ssize_t>(64, 2 * py::len(by_code)));
}

py::object weak_ref(py::handle target) {
    PyObject* ref = PyWeakref_NewRef(target.ptr(), nullptr);
    if (!ref) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(ref);
}

void add_function(py::object self, py::object code, py::object function) {
    py::int_ key(reinterpret_cast<std::uintptr_t>(code.ptr()));
    py::object by_code = self.attr("functions_by_code");
    py::object function_ref = weak_ref(function);
    if (PyObject_SetItem(by_code.ptr(), key.ptr(), function_ref.ptr()) < 0) throw py::error_already_set();
    if (PyDict_SetItem(code_refs(self).ptr(), key.ptr(), weak_ref(code).ptr()) < 0) throw py::error_already_set();
    prune(self);
}

void add_code(py::object self, py::object function) {
    py::object code = function.attr("__code__");
    add_function(self, code, function);
    py::object by_line = self.attr("functions_by_line");
    py::object line = code.attr("co_firstlineno");
    if (PyObject_SetItem(by_line.ptr(), line.ptr(), weak_ref(function).ptr()) < 0) throw py::error_already_set();
}

void index_module(py::object self) {
    py::object code = self.attr("module").attr("code")();
    if (code.is_none() || !py::bool_(code)) return;
    self.attr("codes")(self.attr("module").attr("code")());
}

// Finds the functions of one module by walking what its namespaces hold: functions, classes
// defined in the module (their members, nested classes), the functions inside static and class
// methods, properties, bound methods and partials, and the functions that decorators wrapped
// (__wrapped__, closure cells). A walk of these few objects replaces a walk of the whole heap:
// a function that nothing in the module's namespaces reaches is no definition a reload finds.
class FunctionFinder {
public:
    FunctionFinder(py::handle globals, py::handle module_name, const std::unordered_map<PyObject*, bool>& wanted)
        : globals_(globals), module_name_(module_name), wanted_(wanted),
          dispatch_method_type_(tk::module("functools").attr("singledispatchmethod")) {}

    void visit_mapping(py::handle mapping, int depth) {
        if (!PyDict_Check(mapping.ptr())) return;
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        std::vector<py::object> values;
        while (PyDict_Next(mapping.ptr(), &pos, &key, &value)) values.push_back(py::reinterpret_borrow<py::object>(value));
        for (const py::object& v : values) visit(v, depth);
    }

    void visit(py::handle obj, int depth) {
        if (!obj || obj.is_none() || depth > kMaxDepth) return;
        if (!seen_.insert(obj.ptr()).second) return;
        if (PyFunction_Check(obj.ptr())) {
            if (PyFunction_GET_GLOBALS(obj.ptr()) == globals_.ptr() && wanted_.count(PyFunction_GET_CODE(obj.ptr())))
                found[PyFunction_GET_CODE(obj.ptr())].push_back(py::reinterpret_borrow<py::object>(obj));
            PyObject* closure = PyFunction_GET_CLOSURE(obj.ptr());
            if (closure)
                for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(closure); ++i) {
                    PyObject* content = PyCell_GET(PyTuple_GET_ITEM(closure, i));
                    if (content) visit(content, depth + 1);
                }
            visit_wrapped(obj, depth);
            return;
        }
        if (PyType_Check(obj.ptr())) {
            PyObject* dict = reinterpret_cast<PyTypeObject*>(obj.ptr())->tp_dict;
            if (!dict) return;
            PyObject* owner = PyDict_GetItemString(dict, "__module__");
            if (!owner || PyObject_RichCompareBool(owner, module_name_.ptr(), Py_EQ) != 1) {
                PyErr_Clear();
                return;  // a class of another module
            }
            visit_mapping(dict, depth + 1);
            return;
        }
        for (const char* name : {"__func__", "fget", "fset", "fdel", "func"}) {
            if (!has_static(obj, name)) continue;
            PyObject* inner = PyObject_GetAttrString(obj.ptr(), name);
            if (!inner) {
                PyErr_Clear();
                continue;
            }
            visit(py::reinterpret_steal<py::object>(inner), depth + 1);
        }
        // A dispatching method keeps its default implementation in its own dict.
        if (reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr())) == dispatch_method_type_.ptr()) visit_own(obj, "func", depth);
        visit_wrapped(obj, depth);
    }

    std::unordered_map<PyObject*, std::vector<py::object>> found;

private:
    static constexpr int kMaxDepth = 6;

    // Attributes read without running user code: the object's own dict, or a member of its
    // type that is a plain descriptor of the interpreter (staticmethod, property, partial).
    static bool has_static(py::handle obj, const char* name) {
        PyTypeObject* type = Py_TYPE(obj.ptr());
        if (type == &PyStaticMethod_Type || type == &PyClassMethod_Type || type == &PyProperty_Type ||
            type == &PyMethod_Type)
            return true;
        return std::string(type->tp_name) == "functools.partial" && std::string(name) == "func";
    }

    void visit_wrapped(py::handle obj, int depth) { visit_own(obj, "__wrapped__", depth); }

    // What the object's own dict holds under `name` (no attribute lookup, so no user code runs).
    void visit_own(py::handle obj, const char* name, int depth) {
        PyObject** dict_ptr = _PyObject_GetDictPtr(obj.ptr());
        if (!dict_ptr || !*dict_ptr) return;
        PyObject* inner = PyDict_GetItemString(*dict_ptr, name);
        if (inner) visit(inner, depth + 1);
    }

    py::handle globals_, module_name_;
    const std::unordered_map<PyObject*, bool>& wanted_;
    std::unordered_set<PyObject*> seen_;
    py::object dispatch_method_type_;
};

void record_found(py::object self, const std::vector<py::object>& walk,
                  const std::unordered_map<PyObject*, std::vector<py::object>>& found_by_code);

// The functions of the module made from the code objects of `code` (the code itself and every
// code nested in it, "<module>" bodies left out), recorded in the order of those code objects.
// `namespace` is a further mapping that holds what the code just made (the copy a statement
// ran in, before its caller merges it into the live namespace).
void codes(py::object self, py::object code, py::object namespace_) {
    std::vector<py::object> walk;
    nested_code(code, walk);
    std::unordered_map<PyObject*, bool> wanted;
    for (const py::object& c : walk) {
        if (std::string(py::str(c.attr("co_name"))) == "<module>") continue;
        wanted[c.ptr()] = true;
    }
    if (wanted.empty()) return;
    py::object globals;
    try {
        globals = self.attr("module").attr("get_namespace")();
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_RuntimeError)) return;
        throw;
    }
    py::object module_name = self.attr("module").attr("py_obj").attr("__name__");
    // What a statement made is bound in its namespace under the names it bound: the entries that
    // differ from the live namespace are looked at first, and the whole module only when they
    // hold none of the functions.
    if (!namespace_.is_none() && PyDict_Check(namespace_.ptr()) && PyDict_Check(globals.ptr())) {
        py::dict changed;
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(namespace_.ptr(), &pos, &key, &value))
            if (PyDict_GetItemWithError(globals.ptr(), key) != value) {
                if (PyErr_Occurred()) throw py::error_already_set();
                changed[key] = value;
            }
        FunctionFinder quick(globals, module_name, wanted);
        quick.visit_mapping(changed, 0);
        if (!quick.found.empty()) {
            record_found(self, walk, quick.found);
            return;
        }
    }
    FunctionFinder finder(globals, module_name, wanted);
    if (!namespace_.is_none()) finder.visit_mapping(namespace_, 0);
    finder.visit_mapping(globals, 0);
    record_found(self, walk, finder.found);
}

void record_found(py::object self, const std::vector<py::object>& walk,
                  const std::unordered_map<PyObject*, std::vector<py::object>>& found_by_code) {
    const auto& found_map = found_by_code;
    for (const py::object& c : walk) {
        auto found = found_map.find(c.ptr());
        if (found == found_map.end()) continue;
        for (const py::object& fn : found->second) add_code(self, fn);
    }
}

py::object function_for_line(py::object self, py::object line) {
    py::dict by_line = self.attr("functions_by_line");
    if (!by_line.contains(line)) return py::none();
    return by_line[line]();
}

// The code of the definition that starts on `line`. A comprehension, a lambda or a nested
// function written on the same line starts there too (and comes first in the walk): with the
// definition's name given, only a code of that name answers.
py::object code_for_line(py::object self, py::object line, py::object code, py::object name) {
    std::vector<py::object> walk;
    nested_code(code, walk);
    for (const py::object& c : walk)
        if (py::object(c.attr("co_firstlineno")).equal(line) && (name.is_none() || py::object(c.attr("co_name")).equal(name)))
            return c;
    tk::raise_py(PyExc_RuntimeError, "Could not get code for line " + std::string(py::str(line)));
}

py::object function_for_code(py::object self, py::object code, py::object namespace_) {
    py::dict by_code = self.attr("functions_by_code");
    py::int_ key(reinterpret_cast<std::uintptr_t>(code.ptr()));
    PyObject* code_ref = PyDict_GetItem(code_refs(self).ptr(), key.ptr());
    if (by_code.contains(key) && code_ref && PyWeakref_GetObject(code_ref) == code.ptr()) {
        py::object fn = by_code[key]();
        if (py::bool_(fn)) return fn;
    }
    py::list found(vexil::code_utils::functions_using_code(code, namespace_));
    if (py::len(found) == 0) tk::raise_py(PyExc_RuntimeError, "Could not retrieve fun");
    py::object fn = found[0];
    add_function(self, code, fn);
    return fn;
}

}  // namespace

TESSALY_MODULE(symbols_code_index) {
    py::object dict_type = tk::module("builtins").attr("dict");
    tk::RecordBuilder b(m, "CodeIndex");
    b.doc("One module's functions by code object and by first line, held weakly.");
    b.field(Field::required("module"));
    b.field(Field::with_factory("functions_by_code", dict_type).no_init());
    b.field(Field::with_factory("functions_by_line", dict_type).no_init());
    b.def("index_module", &index_module);
    b.def("codes", &codes, py::arg("code"), py::arg("namespace") = py::none());
    b.def("add_code", &add_code, py::arg("function"));
    b.def("add_function", &add_function, py::arg("code"), py::arg("function"));
    b.def("function_for_line", &function_for_line, py::arg("line"));
    b.def("code_for_line", &code_for_line, py::arg("line"), py::arg("code"), py::arg("name") = py::none());
    b.def("function_for_code", &function_for_code, py::arg("code"), py::arg("namespace"));
    b.finish();
    py::list all;
    all.append("CodeIndex");
    m.attr("__all__") = all;
}
