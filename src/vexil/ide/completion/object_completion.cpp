// Completion against a namespace of the running program (a module's globals, or those merged
// with a running frame's locals), the shared base of the global, local and frame commands.
// Without a "parent" it offers the namespace's names; with one it finds the parent's value and
// offers its members (attribute mode) or its indexes and keys (subscript mode).
//
// The parent text comes from the IDE's port, which any local process can reach: it is never
// evaluated. It is read as a dotted name with attribute reads and subscripts by constants
// ("a.b[0].c", "d['k']"), and resolved by those lookups alone; any other expression finds
// nothing.
#include "common/module_macros.h"
#include "common/py.h"
#include "common/toolkit.h"
#include "vexil/ide/neighbours.h"

#include <string>

namespace py = pybind11;

namespace {

// The module's state: handles kept for the life of the process (a body that runs again
// replaces them).
struct State {
    py::handle module;  // this module
    py::handle logger;  // this module's logger, taken once when the module loads
};
State g_state;


py::object completer_class() { return tk::module("tessaly.vexil.ide.completion.completer").attr("Completer"); }
py::object item_class() { return tk::module("tessaly.vexil.ide.completion.completer").attr("CompletionItem"); }

py::object make_item(py::object name, py::object py_type, py::object type_text = py::none(),
                     py::object tail = py::none()) {
    return item_class()(name, py_type, type_text, tail);
}

// ---------------------------------------------------------------------------------------------
// Set-up and log

void post_init(py::object self) {
    completer_class().attr("__post_init__")(self);
    py::object data = self.attr("data");
    self.attr("parent") = data.attr("get")("parent");
    self.attr("mode") = g_state.module.attr("CompletionMode")(data["mode"]);
    self.attr("namespace") = self.attr("get_namespace")();
}

py::object namespace_missing(py::object) {
    PyErr_SetNone(PyExc_NotImplementedError);
    throw py::error_already_set();
}

py::object log_payload(py::object self) {
    py::object shown = completer_class().attr("log_payload")(self);
    if (shown.contains("parent") && PyUnicode_Check(py::object(shown["parent"]).ptr()))
        shown["parent"] = ide::sanitize_dotted_name(shown["parent"]);
    return shown;
}

// ---------------------------------------------------------------------------------------------
// Resolving the parent

struct Unresolved {};  // the parent names nothing, or is not a plain lookup

// A name as the namespace sees it: its own entry, else a builtin.
py::object lookup_name(py::handle ns, py::handle name) {
    py::dict names = py::reinterpret_borrow<py::dict>(ns);
    if (names.contains(name)) return names[name];
    py::object builtins = tk::module("builtins");
    if (names.contains("__builtins__")) {
        py::object given = names["__builtins__"];
        builtins = PyDict_Check(given.ptr()) ? given : py::object(given.attr("__dict__"));
    } else {
        builtins = builtins.attr("__dict__");
    }
    if (builtins.contains(name)) return builtins[name];
    throw Unresolved{};
}

// The constant of a subscript: a literal, or a negated number.
py::object subscript_constant(py::handle node, py::module_& ast) {
    if (py::isinstance(node, ast.attr("Constant"))) return node.attr("value");
    if (py::isinstance(node, ast.attr("UnaryOp")) && py::isinstance(node.attr("op"), ast.attr("USub")) &&
        py::isinstance(node.attr("operand"), ast.attr("Constant"))) {
        py::object value = node.attr("operand").attr("value");
        if (PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr())) return value.attr("__neg__")();
    }
    throw Unresolved{};
}

py::object resolve(py::handle node, py::handle ns, py::module_& ast) {
    if (py::isinstance(node, ast.attr("Name"))) return lookup_name(ns, node.attr("id"));
    if (py::isinstance(node, ast.attr("Attribute")))
        return resolve(node.attr("value"), ns, ast).attr(node.attr("attr"));
    if (py::isinstance(node, ast.attr("Subscript"))) {
        py::object container = resolve(node.attr("value"), ns, ast);
        return container[subscript_constant(node.attr("slice"), ast)];
    }
    throw Unresolved{};
}

// The parent's value, or none when it names nothing or reading it raised.
py::object evaluate_parent(py::object self) {
    py::module_ ast = tk::module("ast");
    py::object text = py::str(self.attr("parent")).attr("strip")(" \t");
    try {
        py::object tree = ast.attr("parse")(text, py::arg("mode") = "eval");
        return resolve(tree.attr("body"), self.attr("namespace"), ast);
    } catch (Unresolved&) {
        py::dict shown;
        shown["parent"] = ide::sanitize_dotted_name(text);
        py::reinterpret_borrow<py::object>(g_state.logger).attr("debug")("Completion parent is no dotted name", shown);
        return py::none();
    } catch (py::error_already_set&) {
        return py::none();
    }
}

// ---------------------------------------------------------------------------------------------
// Candidates

py::set namespace_items(py::object self) {
    py::set items;
    for (auto entry : self.attr("namespace").attr("items")()) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(entry);
        py::object name = pair[0], value = pair[1];
        py::object kind = self.attr("type_name")(value);
        items.add(make_item(name, kind, kind, self.attr("describe")(value, name)));
    }
    return items;
}

py::str type_text(py::object, py::object kind, py::object owner) { return py::str(kind) + py::str(" ") + py::str(owner); }

// The members of the object, each attributed to the most basic class of the object's class
// order whose dir() holds it, or to the object's class itself.
void member_items(py::object self, py::object obj, py::set& items) {
    py::object dir = tk::builtin("dir");
    py::object failed = tk::module("tessaly.vexil.ide.completion.completer").attr("MemberReadFailed");
    bool is_module = py::isinstance(obj, tk::module("types").attr("ModuleType"));
    py::object cls, order, class_names;
    if (!is_module) {
        cls = obj.attr("__class__");
        order = py::list();
        class_names = py::list();
        py::list mro = py::list(cls.attr("__mro__"));
        for (std::size_t i = py::len(mro); i-- > 0;) {
            order.attr("append")(mro[i]);
            class_names.attr("append")(tk::builtin("set")(dir(mro[i])));
        }
    }
    for (auto name : dir(obj)) {
        py::object value = self.attr("get_member")(obj, name);
        if (value.is(failed)) continue;
        py::object tail = self.attr("describe")(value);
        py::object kind = self.attr("type_name")(value);
        if (is_module) {
            items.add(make_item(py::reinterpret_borrow<py::object>(name), kind, py::none(), tail));
            continue;
        }
        py::object owner = cls;
        for (std::size_t i = 0; i < py::len(order); ++i) {
            if (class_names[py::int_(i)].contains(name)) {
                owner = order[py::int_(i)];
                break;
            }
        }
        items.add(make_item(py::reinterpret_borrow<py::object>(name), kind,
                            self.attr("type_text")(kind, owner.attr("__name__")), tail));
    }
}

py::str key_name(py::handle key) {
    if (PyUnicode_Check(key.ptr())) return py::str("\"") + py::str(key) + py::str("\"");
    if (PyLong_Check(key.ptr())) return py::str(key);
    return py::repr(key);
}

// Indexes of a list or tuple (and the namespace's integers that fit), keys of a dictionary
// (and, unless a quote is being typed, the namespace's names).
void subscript_items(py::object self, py::object obj, py::set& items) {
    py::object ns = self.attr("namespace");
    if (PyList_Check(obj.ptr()) || PyTuple_Check(obj.ptr())) {
        std::size_t length = py::len(obj);
        for (std::size_t i = 0; i < length; ++i) items.add(make_item(py::str(py::int_(i)), py::str("int")));
        for (auto entry : ns.attr("items")()) {
            py::tuple pair = py::reinterpret_borrow<py::tuple>(entry);
            py::object value = pair[1];
            if (PyLong_Check(value.ptr()) && value < py::int_(length))
                items.add(make_item(pair[0], py::str("int")));
        }
        return;
    }
    if (PyDict_Check(obj.ptr())) {
        // A live dictionary of the program: walked as a copy, which another thread's changes
        // cannot break.
        py::list entries = py::list(obj.attr("items")());
        for (auto entry : entries) {
            py::tuple pair = py::reinterpret_borrow<py::tuple>(entry);
            items.add(make_item(key_name(pair[0]), self.attr("type_name")(pair[0]), py::none(),
                                self.attr("describe")(pair[1])));
        }
        if (py::str(self.attr("prompt")).contains(py::str("\""))) return;
        py::set own = namespace_items(self);
        for (auto item : own) items.add(item);
    }
}

py::set candidates(py::object self) {
    py::set items;
    if (!tk::truthy(self.attr("namespace"))) return items;
    py::object parent = self.attr("parent");
    if (parent.is_none() || !tk::truthy(parent)) return namespace_items(self);
    py::object obj = self.attr("evaluate_parent")();
    if (obj.is_none()) return items;
    py::object modes = g_state.module.attr("CompletionMode");
    if (self.attr("mode").is(modes.attr("Attribute")))
        member_items(self, obj, items);
    else
        subscript_items(self, obj, items);
    return items;
}

py::object execute(py::object self) {
    return completer_class().attr("Return")(self.attr("suggest")());
}

}  // namespace

TESSALY_MODULE(ide_completion_object_completion) {
    g_state.module = tk::keep(py::reinterpret_borrow<py::object>(m));
    g_state.logger = tk::keep(m.attr("logger"));
    py::object abc = tk::module("abc").attr("ABC");

    tk::make_enum(m, "CompletionMode", {{"Attribute", py::int_(0)}, {"Subscript", py::int_(1)}});

    tk::RecordBuilder base(m, "ObjectCompletion", py::make_tuple(completer_class(), abc));
    base.doc("Completion of the names, members or items of a namespace of the running program.");
    base.field(tk::Field::required("parent").no_init());
    base.field(tk::Field::required("mode").no_init());
    base.field(tk::Field::required("namespace", tk::builtin("dict")).no_init());
    base.post_init(&post_init);
    base.def("get_namespace", &namespace_missing);
    base.def("log_payload", &log_payload);
    base.def("evaluate_parent", &evaluate_parent);
    base.def("namespace_items", &namespace_items);
    base.def("type_text", &type_text, py::arg("type_name"), py::arg("owner"));
    base.def("candidates", &candidates);
    base.def("execute", &execute);
    base.finish();

    m.attr("__all__") = py::list(py::make_tuple("ObjectCompletion", "CompletionMode"));
}
