// The code index of one module: which live function runs a code object, and which function
// starts on a source line. A reload finds the functions that new code created through it, and
// the kinds find the new code object that begins on a definition's line.
//
// The index holds functions only through weak references and code objects only by identity
// number, so it never keeps a replaced function or old code alive. An entry whose function has
// died, or whose function now runs other code, is dropped when the map has grown to twice its
// size after the last pruning: a reload loop keeps the index at the size of the live module.
#include "common/calls.h"
#include "common/py.h"
#include "common/module_macros.h"
#include "common/toolkit.h"

#include <string>
#include <unordered_map>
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

void prune(py::object self) {
    py::dict by_code = self.attr("functions_by_code");
    Py_ssize_t size = py::len(by_code);
    Py_ssize_t limit = py::getattr(self, "_prune_at", py::int_(64)).cast<Py_ssize_t>();
    if (size < limit) return;
    py::list stale;
    for (auto item : by_code) {
        PyObject* fn = PyWeakref_GetObject(item.second.ptr());
        bool live = fn && fn != Py_None && PyFunction_Check(fn) &&
                    reinterpret_cast<std::uintptr_t>(PyFunction_GET_CODE(fn)) == item.first.cast<std::uintptr_t>();
        if (!live) stale.append(item.first);
    }
    for (py::handle key : stale) PyDict_DelItem(by_code.ptr(), key.ptr());
    py::dict by_line = self.attr("functions_by_line");
    py::list dead;
    for (auto item : by_line) {
        PyObject* fn = PyWeakref_GetObject(item.second.ptr());
        if (!fn || fn == Py_None) dead.append(item.first);
    }
    for (py::handle key : dead) PyDict_DelItem(by_line.ptr(), key.ptr());
    self.attr("_prune_at") = py::int_(std::max<Py_ssize_t>(64, 2 * py::len(by_code)));
}

void add_function(py::object self, py::object code, py::object function) {
    self.attr("functions_by_code")[py::int_(reinterpret_cast<std::uintptr_t>(code.ptr()))] =
        tk::module("weakref").attr("ref")(function);
    prune(self);
}

void add_code(py::object self, py::object function) {
    py::object code = function.attr("__code__");
    add_function(self, code, function);
    self.attr("functions_by_line")[code.attr("co_firstlineno")] = tk::module("weakref").attr("ref")(function);
}

void index_module(py::object self) {
    py::object code = self.attr("module").attr("code")();
    if (code.is_none() || !py::bool_(code)) return;
    self.attr("codes")(self.attr("module").attr("code")());
}

// The functions of the module's namespace made from the code objects of `code`. One walk of the
// collector's objects finds every function whose globals are the namespace, whatever the number
// of code objects.
void codes(py::object self, py::object code) {
    std::vector<py::object> walk;
    nested_code(code, walk);
    std::unordered_map<PyObject*, bool> wanted;
    for (const py::object& c : walk) {
        if (std::string(py::str(c.attr("co_name"))) == "<module>") continue;
        wanted[c.ptr()] = true;
    }
    if (wanted.empty()) return;
    py::object namespace_;
    py::list referrers;
    try {
        namespace_ = self.attr("module").attr("get_namespace")();
        referrers = tk::module("gc").attr("get_referrers")(namespace_);
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_RuntimeError)) return;
        throw;
    }
    // Functions in the order of the walk of code objects, as each code object asks for them.
    std::unordered_map<PyObject*, std::vector<py::object>> by_code;
    for (py::handle ref : referrers) {
        if (!PyFunction_Check(ref.ptr())) continue;
        if (PyFunction_GET_GLOBALS(ref.ptr()) != namespace_.ptr()) continue;
        PyObject* fn_code = PyFunction_GET_CODE(ref.ptr());
        if (wanted.count(fn_code)) by_code[fn_code].push_back(py::reinterpret_borrow<py::object>(ref));
    }
    for (const py::object& c : walk) {
        auto found = by_code.find(c.ptr());
        if (found == by_code.end()) continue;
        for (const py::object& fn : found->second) self.attr("add_code")(py::arg("function") = fn);
    }
}

py::object function_for_line(py::object self, py::object line) {
    py::dict by_line = self.attr("functions_by_line");
    if (!by_line.contains(line)) return py::none();
    return by_line[line]();
}

py::object code_for_line(py::object self, py::object line, py::object code) {
    std::vector<py::object> walk;
    nested_code(code, walk);
    for (const py::object& c : walk)
        if (py::object(c.attr("co_firstlineno")).equal(line)) return c;
    tk::raise_py(PyExc_RuntimeError, "Could not get code for line " + std::string(py::str(line)));
}

py::object function_for_code(py::object self, py::object code, py::object namespace_) {
    py::dict by_code = self.attr("functions_by_code");
    py::int_ key(reinterpret_cast<std::uintptr_t>(code.ptr()));
    if (by_code.contains(key)) {
        py::object fn = by_code[key]();
        if (py::bool_(fn)) return fn;
    }
    py::list found(tk::module("tessaly.vexil.utils.code_utils").attr("functions_using_code")(code, namespace_));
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
    b.def("codes", &codes, py::arg("code"));
    b.def("add_code", &add_code, py::arg("function"));
    b.def("add_function", &add_function, py::arg("code"), py::arg("function"));
    b.def("function_for_line", &function_for_line, py::arg("line"));
    b.def("code_for_line", &code_for_line, py::arg("line"), py::arg("code"));
    b.def("function_for_code", &function_for_code, py::arg("code"), py::arg("namespace"));
    b.finish();
    py::list all;
    all.append("CodeIndex");
    m.attr("__all__") = all;
}
