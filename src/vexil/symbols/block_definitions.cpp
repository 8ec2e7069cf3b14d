// Definitions in the blocks of a compound top-level statement that a reload runs again (see
// block_definitions.h). The new objects are what the statement made; the live objects take from
// them what a top-level definition's update gives: a function its code, defaults and doc (a
// method whose new code uses super() or __class__ gets the live class's cell, built by name);
// a class the members its new body made.
#include "vexil/symbols/block_definitions.h"

#include "vexil/symbols/class_cells.h"

#include "common/py.h"
#include "common/toolkit.h"
#include "vexil/constants.h"
#include "vexil/symbols/kind_support.h"
#include "vexil/symbols/symbol_base.h"

#include <string>
#include <unordered_map>

namespace vexil::symbols {

namespace {

using Renamed = std::unordered_map<PyObject*, PyObject*>;  // new object -> live object

// Names of a class's own dict that belong to the class object, not to its body.
bool class_bookkeeping(const std::string& name) {
    return name == "__dict__" || name == "__weakref__" || name == "__module__" || name == "__qualname__" ||
           name == "_abc_impl" || name.rfind("__qz_", 0) == 0;
}

// The function a class member is made of (a plain function, a static or class method's, a
// property's getter), or null.
py::object member_function(py::handle value) {
    if (PyFunction_Check(value.ptr())) return py::reinterpret_borrow<py::object>(value);
    if (py::isinstance(value, tk::builtin("staticmethod")) || py::isinstance(value, tk::builtin("classmethod")))
        return member_function(value.attr("__func__"));
    if (py::isinstance(value, tk::builtin("property"))) {
        py::object getter = value.attr("fget");
        return getter.is_none() ? py::object() : member_function(getter);
    }
    return py::object();
}

// A function whose code was compiled from the module's file (not one that a decorator or a
// class-making library generated from text of its own).
bool defined_in(py::handle fn, py::handle path) {
    if (!PyFunction_Check(fn.ptr())) return false;
    return kinds::equals(fn.attr("__code__").attr("co_filename"), path);
}

// What a module's own definition named `name` made: a function whose code bears the name (not a
// decorator's wrapper), or a class of that name, made by the module `module_name`.
bool made_by_definition(py::handle obj, py::handle name, py::handle module_name, py::handle path) {
    if (PyFunction_Check(obj.ptr()))
        return defined_in(obj, path) && kinds::equals(obj.attr("__code__").attr("co_qualname"), name);
    if (!PyType_Check(obj.ptr())) return false;
    return kinds::equals(py::getattr(obj, "__qualname__", py::none()), name) &&
           kinds::equals(py::getattr(obj, "__module__", py::none()), module_name);
}

// Points the `__class__` cells of the new class's methods at the live class: what the new body
// made is then the live class's, super() and __class__ included.
void retarget_class_cells(py::handle fresh, py::handle live) {
    for (auto item : kinds::copy_dict(fresh.attr("__dict__"))) {
        for (py::handle fn : {member_function(item.second), py::isinstance(item.second, tk::builtin("property"))
                                                                ? member_function(item.second.attr("fset"))
                                                                : py::object()}) {
            if (!fn) continue;
            py::tuple free = fn.attr("__code__").attr("co_freevars");
            PyObject* closure = PyFunction_GET_CLOSURE(fn.ptr());
            for (Py_ssize_t i = 0; closure && i < static_cast<Py_ssize_t>(py::len(free)); ++i) {
                if (!kinds::equals(free[i], py::str("__class__"))) continue;
                PyObject* cell = PyTuple_GET_ITEM(closure, i);
                if (PyCell_GET(cell) == fresh.ptr() && PyCell_Set(cell, live.ptr()) < 0) throw py::error_already_set();
            }
        }
    }
}

py::object own_slots(py::handle cls) {
    py::dict own = cls.attr("__dict__");
    return own.contains("__slots__") ? py::object(own["__slots__"]) : py::object(py::none());
}

// Whether the live class can take the new body's members: the same metaclass (a plain class or
// an abstract one; an enum's members or another metaclass's own tables are made only with the
// class), the same bases (a base the statement made anew counts as its live class), the same
// slots.
bool graftable(py::handle live, py::handle fresh, const Renamed& renamed) {
    py::handle meta = reinterpret_cast<PyObject*>(Py_TYPE(live.ptr()));
    if (meta.ptr() != reinterpret_cast<PyObject*>(Py_TYPE(fresh.ptr()))) return false;
    if (meta.ptr() != reinterpret_cast<PyObject*>(&PyType_Type) && !meta.is(tk::module("abc").attr("ABCMeta")))
        return false;
    py::tuple live_bases = live.attr("__bases__"), fresh_bases = fresh.attr("__bases__");
    if (py::len(live_bases) != py::len(fresh_bases)) return false;
    for (std::size_t i = 0; i < py::len(live_bases); ++i) {
        PyObject* base = fresh_bases[i].ptr();
        auto found = renamed.find(base);
        if ((found == renamed.end() ? base : found->second) != live_bases[i].ptr()) return false;
    }
    return kinds::equals(py::repr(own_slots(live)), py::repr(own_slots(fresh)));
}


// Gives the live function the new one's code, defaults and doc; false (nothing changed) where the
// new code cannot go into the live function (a free variable it has no cell for). A method whose
// new code uses super() or __class__ takes `class_cell` (none outside a class).
bool patch(py::list& kept, py::handle live, py::handle fresh, py::handle class_cell = py::handle()) {
    py::object record = tk::module("types").attr("SimpleNamespace")();
    py::dict saved;
    for (const char* a : kinds::kPatchedAttrs)
        if (py::hasattr(live, a)) saved[a] = live.attr(a);
    record.attr("old_attrs") = saved;
    try {
        kinds::patch_function(record, live, fresh, live, class_cell);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return false;
    }
    kept.append(py::make_tuple(py::str("function"), live, record));
    return true;
}

void graft(py::list& kept, py::handle live, py::handle fresh, Renamed& renamed, py::handle path);

// Whether `value` is a class nested in `outer`'s body (made by the same module under its name).
bool class_of(py::handle value, py::handle outer) {
    if (!PyType_Check(value.ptr())) return false;
    py::str prefix = py::str(outer.attr("__qualname__")) + py::str(".");
    return kinds::equals(value.attr("__module__"), outer.attr("__module__")) &&
           tk::truthy(py::str(value.attr("__qualname__")).attr("startswith")(prefix));
}

// One member of the new body on the live class: a method defined in the module takes the new
// code in the live function, a nested class is grafted alike, anything else is bound anew.
void take_member(py::list& kept, py::handle live, py::handle name, py::handle value, Renamed& renamed,
                 py::handle path, py::handle class_cell) {
    py::dict own = live.attr("__dict__");
    py::object current = own.contains(name) ? py::object(own[name]) : py::object();
    if (current && defined_in(current, path) && defined_in(value, path) && patch(kept, current, value, class_cell))
        return;
    // A static or class method keeps its object too: its function takes the new code.
    bool wrapped_alike = current && Py_TYPE(current.ptr()) == Py_TYPE(value.ptr()) &&
                         (py::isinstance(value, tk::builtin("staticmethod")) ||
                          py::isinstance(value, tk::builtin("classmethod")));
    if (wrapped_alike && defined_in(current.attr("__func__"), path) && defined_in(value.attr("__func__"), path) &&
        patch(kept, current.attr("__func__"), value.attr("__func__"), class_cell))
        return;
    if (current && class_of(current, live) && class_of(value, live) &&
        kinds::equals(current.attr("__name__"), value.attr("__name__")) && graftable(current, value, renamed)) {
        graft(kept, current, value, renamed, path);
        return;
    }
    kinds::type_setattr(live, name, value);
}

void graft(py::list& kept, py::handle live, py::handle fresh, Renamed& renamed, py::handle path) {
    renamed[fresh.ptr()] = live.ptr();
    kept.append(py::make_tuple(py::str("class"), live, kinds::copy_dict(live.attr("__dict__"))));
    // Read before a member is replaced: the cell the live methods share, where one has it.
    py::object class_cell = class_cell_of(live);
    retarget_class_cells(fresh, live);
    py::dict fresh_own = kinds::copy_dict(fresh.attr("__dict__"));
    for (auto item : fresh_own) {
        if (class_bookkeeping(py::str(item.first))) continue;
        take_member(kept, live, item.first, item.second, renamed, path, class_cell);
    }
    // Members the new body no longer makes go; what the program set on the class stays.
    for (auto item : kinds::copy_dict(live.attr("__dict__"))) {
        if (fresh_own.contains(item.first) || class_bookkeeping(py::str(item.first))) continue;
        py::object fn = member_function(item.second);
        bool from_body = (fn && defined_in(fn, path)) || class_of(item.second, live);
        if (from_body) kinds::type_delattr(live, item.first);
    }
}

// The live object takes what the statement made of its definition: true when it did.
bool keep(py::list& kept, py::handle live, py::handle fresh, py::handle name, py::handle module_name, py::handle path,
          Renamed& renamed) {
    if (!made_by_definition(live, name, module_name, path) || !made_by_definition(fresh, name, module_name, path))
        return false;
    if (PyFunction_Check(live.ptr()) != PyFunction_Check(fresh.ptr())) return false;
    if (PyFunction_Check(live.ptr())) return patch(kept, live, fresh);
    if (!graftable(live, fresh, renamed)) return false;
    graft(kept, live, fresh, renamed, path);
    return true;
}

}  // namespace

void defined_names(py::handle stmt, py::list& names) {
    static const char* const kBlocks[] = {"body", "orelse", "finalbody", "handlers", "cases"};
    py::module_ ast = tk::module("ast");
    for (const char* field : kBlocks) {
        py::object items = py::getattr(stmt, field, py::none());
        if (!PyList_Check(items.ptr())) continue;
        for (py::handle item : items) {
            if (py::isinstance(item, ast.attr("FunctionDef")) || py::isinstance(item, ast.attr("AsyncFunctionDef")) ||
                py::isinstance(item, ast.attr("ClassDef")))
                names.append(item.attr("name"));
            else
                defined_names(item, names);
        }
    }
}

void keep_block_definitions(py::handle action, py::handle container, py::handle stmt, py::handle log) {
    py::list kept;
    action.attr("kept_definitions") = kept;
    py::list names;
    defined_names(stmt, names);
    if (py::len(names) == 0) return;
    py::object path = tk::module("os").attr("fspath")(container.attr("path"));
    py::object module_name = container.attr("py_obj").attr("__name__");
    Renamed renamed;
    py::list told;
    // In the order the statement wrote them: a base class made in the block comes before the
    // classes derived from it.
    for (auto item : kinds::copy_dict(log)) {
        if (!names.contains(item.first)) continue;
        py::list entry = py::reinterpret_borrow<py::list>(item.second);
        py::object live = entry[0], fresh = entry[1];
        if (live.is(fresh)) continue;
        if (keep(kept, live, fresh, item.first, module_name, path, renamed))
            write_name(container, log, item.first, live);
        else if (PyCallable_Check(live.ptr()) && PyCallable_Check(fresh.ptr()))
            told.append(item.first);
    }
    // What the program may hold of a callable that stays behind is named to the user.
    py::object line = stmt.attr("lineno"), shown = container.attr("fullname");
    for (py::handle name : told)
        kinds::tell_user(vexil::constants::messages().attr("changes").attr("block_definition_replaced")(name, line, shown));
}

void undo_block_definitions(py::handle action) {
    py::object kept = py::getattr(action, "kept_definitions", py::none());
    if (kept.is_none()) return;
    py::list steps = py::reinterpret_borrow<py::list>(kept);
    for (Py_ssize_t i = py::len(steps) - 1; i >= 0; --i) {
        py::tuple step = steps[i];
        py::object target = step[1], saved = step[2];
        if (kinds::equals(step[0], py::str("function"))) {
            kinds::restore_function(saved, target);
            kinds::restore_wrapper_docs(saved);
            continue;
        }
        py::dict before = py::reinterpret_borrow<py::dict>(saved);
        for (auto item : kinds::copy_dict(target.attr("__dict__")))
            if (!before.contains(item.first) && !class_bookkeeping(py::str(item.first)))
                kinds::type_delattr(target, item.first);
        py::dict own = target.attr("__dict__");
        for (auto item : before) {
            if (class_bookkeeping(py::str(item.first))) continue;
            if (own.contains(item.first) && py::object(own[item.first]).is(item.second)) continue;
            kinds::type_setattr(target, item.first, item.second);
        }
    }
    steps.attr("clear")();
}

}  // namespace vexil::symbols
