// The scope in which a reload runs a statement of the user's source inside a live container (a
// module or a class): the locals of the statement's exec, whose globals stay the module's own
// dictionary. The scope reads the container's live namespace, so the statement sees the names as
// the program holds them at that moment, and it either
//   - writes through: each name the statement binds or deletes is changed in the live container
//     at once, as a module or class body changes its own namespace, and the name's earlier value
//     is kept in a record of written names (a "name log"); or
//   - keeps the statement's bindings to itself ("beside" the live namespace), for a definition the
//     engine only takes parts from (a fresh function's code, a rebuilt class's members).
// No other name of the container is ever read back or written: what the program's threads write
// to the module or class while a reload runs stays as they wrote it. Undoing a name log puts back
// only the names whose value is still the one the statement left.
#include "vexil/symbols/symbol_base.h"

#include "common/py.h"
#include "common/toolkit.h"

namespace py = pybind11;

namespace vexil::symbols {

namespace {

// Immortal: the scope class (made by symbol_base's body), the marker of an absent name and the
// interned name of the scope's state.
struct ScopeTypes {
    py::handle scope_class;
    py::handle missing;
    py::handle state_name;
};
ScopeTypes T;

// Where a container's names live: the mapping that is read, and for a class the class itself,
// which is written through setattr so that the interpreter's attribute caches hear of it.
struct Target {
    py::object live;
    py::object owner;  // none unless a class
};

Target target_of(py::handle container) {
    py::object obj = container.attr("py_obj");
    if (PyType_Check(obj.ptr()))
        return {py::reinterpret_borrow<py::object>(reinterpret_cast<PyTypeObject*>(obj.ptr())->tp_dict), obj};
    return {container.attr("get_namespace")(), py::none()};
}

// The live value of `key`, or null when the namespace does not hold it.
py::object lookup(const Target& t, py::handle key) {
    if (PyDict_Check(t.live.ptr())) {
        PyObject* found = PyDict_GetItemWithError(t.live.ptr(), key.ptr());
        if (!found && PyErr_Occurred()) throw py::error_already_set();
        return py::reinterpret_borrow<py::object>(found);
    }
    PyObject* found = PyObject_GetItem(t.live.ptr(), key.ptr());
    if (!found) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
        PyErr_Clear();
    }
    return py::reinterpret_steal<py::object>(found);
}

// Binds (value given) or removes (null) one name of the live container. A class is changed
// past the guards of its metaclass (the enum type refuses to rebind a member's name), as the
// interpreter's own type does. Removing a name that is gone already is no error.
void store(const Target& t, py::handle key, PyObject* value) {
    int r;
    if (!t.owner.is_none()) {
        r = PyType_Type.tp_setattro(t.owner.ptr(), key.ptr(), value);
        if (r < 0 && !value && PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            r = 0;
        }
    } else if (value) {
        r = PyObject_SetItem(t.live.ptr(), key.ptr(), value);
    } else {
        r = PyObject_DelItem(t.live.ptr(), key.ptr());
        if (r < 0 && PyErr_ExceptionMatches(PyExc_KeyError)) {
            PyErr_Clear();
            r = 0;
        }
    }
    if (r < 0) throw py::error_already_set();
}

PyObject* or_missing(PyObject* value) { return value ? value : T.missing.ptr(); }

// Changes one name in the live container and enters it in `log`: the first write of a name
// keeps what the name held before; every write keeps what it holds after.
void logged_store(const Target& t, py::handle log, py::handle key, PyObject* value) {
    PyObject* entry = PyDict_GetItemWithError(log.ptr(), key.ptr());
    if (!entry && PyErr_Occurred()) throw py::error_already_set();
    if (!entry) {
        py::object prior = lookup(t, key);
        py::list fresh;
        fresh.append(py::handle(or_missing(prior.ptr())));
        fresh.append(py::handle(T.missing));
        if (PyDict_SetItem(log.ptr(), key.ptr(), fresh.ptr()) < 0) throw py::error_already_set();
        entry = fresh.ptr();
    }
    store(t, key, value);
    py::handle after(or_missing(value));
    if (PyList_SetItem(entry, 1, after.inc_ref().ptr()) < 0) throw py::error_already_set();
}

[[noreturn]] void key_error(py::handle key) {
    PyErr_SetObject(PyExc_KeyError, key.ptr());
    throw py::error_already_set();
}

// The scope's state, one tuple: (target mapping, class or none, name log or none, bound, gone).
// `bound` holds the names the statement bound, with their values; `gone` the names it deleted
// that the live namespace still holds (kept beside only).
struct Scope {
    Target target;
    py::object log, bound, gone;
    bool through() const { return !log.is_none(); }
};

Scope scope_of(py::handle self) {
    py::tuple s = py::reinterpret_borrow<py::tuple>(tk::get_attr(self, T.state_name));
    return {{s[0], s[1]}, s[2], s[3], s[4]};
}

bool contains(py::handle set_or_dict, py::handle key) {
    int r = PySequence_Contains(set_or_dict.ptr(), key.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

py::object scope_getitem(py::object self, py::object key) {
    Scope s = scope_of(self);
    if (!s.through()) {
        PyObject* found = PyDict_GetItemWithError(s.bound.ptr(), key.ptr());
        if (found) return py::reinterpret_borrow<py::object>(found);
        if (PyErr_Occurred()) throw py::error_already_set();
        if (contains(s.gone, key)) key_error(key);
    }
    py::object value = lookup(s.target, key);
    if (!value) key_error(key);
    return value;
}

void scope_setitem(py::object self, py::object key, py::object value) {
    Scope s = scope_of(self);
    if (s.through()) logged_store(s.target, s.log, key, value.ptr());
    else if (PySet_Discard(s.gone.ptr(), key.ptr()) < 0) throw py::error_already_set();
    if (PyDict_SetItem(s.bound.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

void scope_delitem(py::object self, py::object key) {
    Scope s = scope_of(self);
    bool was_bound = contains(s.bound, key);
    bool live = static_cast<bool>(lookup(s.target, key));
    if (s.through()) {
        if (!live) key_error(key);
        logged_store(s.target, s.log, key, nullptr);
    } else {
        if (!was_bound && (!live || contains(s.gone, key))) key_error(key);
        if (live && PySet_Add(s.gone.ptr(), key.ptr()) < 0) throw py::error_already_set();
    }
    if (was_bound && PyDict_DelItem(s.bound.ptr(), key.ptr()) < 0) throw py::error_already_set();
}

bool scope_contains(py::object self, py::object key) {
    Scope s = scope_of(self);
    if (!s.through()) {
        if (contains(s.bound, key)) return true;
        if (contains(s.gone, key)) return false;
    }
    return static_cast<bool>(lookup(s.target, key));
}

py::list scope_keys(py::object self) {
    Scope s = scope_of(self);
    py::list keys;
    for (py::handle key : py::list(s.target.live.attr("keys")()))
        if (s.through() || (!contains(s.gone, key) && !contains(s.bound, key))) keys.append(key);
    if (!s.through())
        for (py::handle key : py::list(s.bound.attr("keys")())) keys.append(key);
    return keys;
}

py::object scope_iter(py::object self) { return py::iter(scope_keys(self)); }
py::int_ scope_len(py::object self) { return py::int_(py::len(scope_keys(self))); }

py::dict scope_copy(py::object self) {
    py::dict copy;
    for (py::handle key : scope_keys(self)) copy[key] = scope_getitem(self, py::reinterpret_borrow<py::object>(key));
    return copy;
}

py::object scope_get(py::object self, py::object key, py::object fallback) {
    if (!scope_contains(self, key)) return fallback;
    return scope_getitem(self, key);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// symbol_base.h

py::handle missing_value() { return T.missing; }

py::object statement_scope(py::handle container, py::handle log) {
    Target t = target_of(container);
    py::object scope = py::reinterpret_borrow<py::object>(T.scope_class)();
    py::object state = py::make_tuple(t.live, t.owner, log ? py::reinterpret_borrow<py::object>(log) : py::none(),
                                      py::dict(), py::set());
    tk::set_attr(scope, T.state_name, state);
    return scope;
}

py::dict scope_names(py::handle scope) { return py::reinterpret_borrow<py::dict>(scope_of(scope).bound); }

void write_name(py::handle container, py::handle log, py::handle key, py::handle value) {
    logged_store(target_of(container), log, key, value.ptr());
}

void undo_names(py::handle container, py::handle log) {
    Target t = target_of(container);
    py::list entries(log.attr("items")());
    for (std::size_t i = py::len(entries); i-- > 0;) {
        py::tuple item = entries[i];
        py::list entry = item[1];
        py::object current = lookup(t, item[0]);
        // The program rebound the name since: its value is the program's now, not the reload's.
        if (or_missing(current.ptr()) != entry[1].ptr()) continue;
        py::object prior = entry[0];
        store(t, item[0], prior.is(T.missing) ? nullptr : prior.ptr());
    }
    PyDict_Clear(log.ptr());
}

void make_statement_scope(py::module_& m) {
    if (!T.missing) {
        T.missing = tk::keep(tk::builtin("object")());
        T.state_name = tk::intern("_scope");
    }
    // A mutable mapping in full (items, values, update, pop, ...): the statement may use what
    // locals() gives as the module body uses its dictionary.
    tk::ClassBuilder b(m, "StatementScope", py::make_tuple(tk::module("collections.abc").attr("MutableMapping")));
    b.doc("The names a statement run by a reload sees and binds: the container's own, read live.");
    b.def("__getitem__", &scope_getitem, py::arg("key"));
    b.def("__setitem__", &scope_setitem, py::arg("key"), py::arg("value"));
    b.def("__delitem__", &scope_delitem, py::arg("key"));
    b.def("__contains__", &scope_contains, py::arg("key"));
    b.def("keys", &scope_keys);
    b.def("__iter__", &scope_iter);
    b.def("__len__", &scope_len);
    b.def("get", &scope_get, py::arg("key"), py::arg("default") = py::none());
    b.def("copy", &scope_copy);
    T.scope_class = tk::keep(b.finish(false));
}

}  // namespace vexil::symbols
