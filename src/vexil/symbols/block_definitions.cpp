// Definitions in the blocks of a compound statement of a module's or a class's body that a
// reload runs again (see block_definitions.h). The new objects are what the statement made; the
// live objects take from them what a definition's update gives: a function its code, defaults
// and doc (a method whose new code uses super() or __class__ gets the live class's cell, built by
// name), also where it is behind its decorators' result; a class the members its new body made.
#include "vexil/symbols/block_definitions.h"

#include "vexil/symbols/class_cells.h"

#include "common/py.h"
#include "common/toolkit.h"
#include "vexil/constants.h"
#include "vexil/symbols/kind_support.h"
#include "vexil/symbols/symbol_base.h"

#include <set>
#include <vector>
#include <string>
#include <unordered_map>

namespace vexil::symbols {

namespace {

using Renamed = std::unordered_map<PyObject*, PyObject*>;  // new object -> live object

// What one statement run again gives the matching: the module's file and name, its body as the
// running program's text had it and the statement's new text, its namespace, and the classes
// the statement made anew that the live ones stand for.
struct Block {
    py::object path, module_name, old_tree, stmt, space;
    py::object owner;   // the class whose body the statement is in, or None
    // The cell the owner's methods share (read before any member is replaced), for a method whose
    // new code uses super() or __class__; null outside a class.
    py::object class_cell;
    py::str prefix;     // the qualified names of its definitions start so ("" or "Class.")
    Renamed renamed;
};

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

// What a module's own definition of the qualified name `qualname` made: a function whose code
// bears the name (not a decorator's wrapper), or a class of that name, made by the module
// `module_name`.
bool made_by_definition(py::handle obj, py::handle qualname, py::handle module_name, py::handle path) {
    if (PyFunction_Check(obj.ptr()))
        return defined_in(obj, path) && kinds::equals(obj.attr("__code__").attr("co_qualname"), qualname);
    if (!PyType_Check(obj.ptr())) return false;
    return kinds::equals(py::getattr(obj, "__qualname__", py::none()), qualname) &&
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
bool patch(py::list& kept, py::handle live, py::handle fresh, py::handle outer, py::handle class_cell = py::handle()) {
    py::object record = tk::module("types").attr("SimpleNamespace")();
    py::dict saved;
    for (const char* a : kinds::kPatchedAttrs)
        if (py::hasattr(live, a)) saved[a] = live.attr(a);
    record.attr("old_attrs") = saved;
    try {
        kinds::patch_function(record, live, fresh, outer, class_cell);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return false;
    }
    record.attr("outer") = outer;
    kept.append(py::make_tuple(py::str("function"), live, record));
    return true;
}

// The functions of the module's definitions `qualname` behind a decorator's result: down its
// layers (__wrapped__, a static or class method's function, a property's accessors, the callables
// a wrapper's closure holds).
void inner_functions(py::handle obj, py::handle qualname, py::handle path, std::set<PyObject*>& found,
                     int depth = 0) {
    if (PyFunction_Check(obj.ptr()) && defined_in(obj, path) &&
        kinds::equals(obj.attr("__code__").attr("co_qualname"), qualname)) {
        found.insert(obj.ptr());
        return;
    }
    if (depth > 8) return;
    for (py::handle below : kinds::layers_below(obj)) inner_functions(below, qualname, path, found, depth + 1);
}

// The one function of the definition behind `obj`, or null (none, or several: a property's
// getter and setter bear the same name, and which new one is whose would be a guess).
py::object inner_function(py::handle obj, py::handle qualname, py::handle path) {
    std::set<PyObject*> found;
    inner_functions(obj, qualname, path, found);
    return found.size() == 1 ? py::reinterpret_borrow<py::object>(*found.begin()) : py::object();
}

// The decorators of the definition in `tree` named `name` whose first line (its first
// decorator's) is `line`, or null.
py::object decorators_at(py::handle tree, py::handle name, py::handle line) {
    py::module_ ast = tk::module("ast");
    for (py::handle node : ast.attr("walk")(tree)) {
        if (!py::isinstance(node, ast.attr("FunctionDef")) && !py::isinstance(node, ast.attr("AsyncFunctionDef")))
            continue;
        if (!kinds::equals(node.attr("name"), name)) continue;
        py::list decorators = node.attr("decorator_list");
        py::object first = py::len(decorators) > 0 ? py::object(decorators[0].attr("lineno")) : node.attr("lineno");
        if (kinds::equals(first, line)) return decorators;
    }
    return py::object();
}

// Whether the definitions of the live and the new function (the running text's and the new
// statement's, found by their first lines) carry the same decorators.
bool same_decorators(py::handle live_fn, py::handle fresh_fn, const Block& b) {
    py::object name = live_fn.attr("__name__");
    py::object before = decorators_at(b.old_tree, name, live_fn.attr("__code__").attr("co_firstlineno"));
    py::object after = decorators_at(b.stmt, name, fresh_fn.attr("__code__").attr("co_firstlineno"));
    return before && after && tk::truthy(tk::module("tessaly.fast.utils.ast_utils").attr("ast_equal")(before, after));
}

// The live function behind the decorator's result `live` takes the new code, and the caches on
// the way to it are emptied. False (nothing changed) where the code cannot go in.
bool take_code(py::list& kept, py::handle live, py::handle live_fn, py::handle fresh_fn, const Block& b,
               py::handle owner, py::handle class_cell) {
    py::object old_code = live_fn.attr("__code__");
    if (!patch(kept, live_fn, fresh_fn, live, class_cell)) return false;
    kinds::clear_caches_around(live, live_fn, b.space, owner);
    kinds::clear_again_after_running_calls(py::reinterpret_borrow<py::object>(live),
                                           py::reinterpret_borrow<py::object>(live_fn), b.space,
                                           py::reinterpret_borrow<py::object>(owner), old_code);
    return true;
}

// A property whose getter, setter and deleter are definitions of one name (`@x.setter def x`):
// the accessors pair by their role, each live one takes the code of the new one in its place,
// where the new property has the same roles and no accessor's decorators changed. True when the
// live property kept them all.
bool keep_accessors(py::list& kept, py::handle live, py::handle fresh, py::handle qualname, const Block& b,
                    py::handle owner, py::handle class_cell) {
    std::vector<std::pair<py::object, py::object>> pairs;
    for (const char* role : {"fget", "fset", "fdel"}) {
        py::object live_acc = live.attr(role), fresh_acc = fresh.attr(role);
        if (live_acc.is_none() && fresh_acc.is_none()) continue;
        if (live_acc.is_none() || fresh_acc.is_none()) return false;
        py::object live_fn = inner_function(live_acc, qualname, b.path), fresh_fn = inner_function(fresh_acc, qualname, b.path);
        if (!live_fn || !fresh_fn || !same_decorators(live_fn, fresh_fn, b)) return false;
        pairs.emplace_back(live_fn, fresh_fn);
    }
    if (pairs.empty()) return false;
    for (auto& [live_fn, fresh_fn] : pairs)
        if (!take_code(kept, live, live_fn, fresh_fn, b, owner, class_cell)) return false;
    return true;
}

// Where the old and the new object are a decorator's results of the same type over functions of
// the same definition whose decorators did not change, the live function behind the old takes the
// new code, as a top-level definition's update gives it (its decorators are not run again), and
// the caches on the way to it are emptied. True when it did.
bool keep_decorated(py::list& kept, py::handle live, py::handle fresh, py::handle qualname, const Block& b,
                    py::handle owner, py::handle class_cell = py::handle()) {
    if (Py_TYPE(live.ptr()) != Py_TYPE(fresh.ptr())) return false;
    if (py::isinstance(live, tk::builtin("property")))
        return keep_accessors(kept, live, fresh, qualname, b, owner, class_cell);
    py::object live_fn = inner_function(live, qualname, b.path), fresh_fn = inner_function(fresh, qualname, b.path);
    if (!live_fn || !fresh_fn || live_fn.is(live) || !same_decorators(live_fn, fresh_fn, b)) return false;
    return take_code(kept, live, live_fn, fresh_fn, b, owner, class_cell);
}

void graft(py::list& kept, py::handle live, py::handle fresh, Block& b);

// Whether `value` is a class nested in `outer`'s body (made by the same module under its name).
bool class_of(py::handle value, py::handle outer) {
    if (!PyType_Check(value.ptr())) return false;
    py::str prefix = py::str(outer.attr("__qualname__")) + py::str(".");
    return kinds::equals(value.attr("__module__"), outer.attr("__module__")) &&
           tk::truthy(py::str(value.attr("__qualname__")).attr("startswith")(prefix));
}

// One member of the new body on the live class: a method defined in the module takes the new
// code in the live function (a decorated one, a static or class method, a cached property, in the
// object its decorators made), a nested class is grafted alike, anything else is bound anew. A
// method whose new code uses super() or __class__ takes `class_cell`, the live class's.
void take_member(py::list& kept, py::handle live, py::handle name, py::handle value, Block& b, py::handle class_cell) {
    py::dict own = live.attr("__dict__");
    py::object current = own.contains(name) ? py::object(own[name]) : py::object();
    if (current && defined_in(current, b.path) && defined_in(value, b.path) &&
        patch(kept, current, value, current, class_cell))
        return;
    py::object qualname = py::str(live.attr("__qualname__")) + py::str(".") + py::str(name);
    if (current && keep_decorated(kept, current, value, qualname, b, live, class_cell)) return;
    if (current && class_of(current, live) && class_of(value, live) &&
        kinds::equals(current.attr("__name__"), value.attr("__name__")) && graftable(current, value, b.renamed)) {
        graft(kept, current, value, b);
        return;
    }
    kinds::type_setattr(live, name, value);
}

void graft(py::list& kept, py::handle live, py::handle fresh, Block& b) {
    b.renamed[fresh.ptr()] = live.ptr();
    kept.append(py::make_tuple(py::str("class"), live, kinds::copy_dict(live.attr("__dict__"))));
    // Read before a member is replaced: the cell the live methods share, where one has it.
    py::object class_cell = class_cell_of(live);
    retarget_class_cells(fresh, live);
    py::dict fresh_own = kinds::copy_dict(fresh.attr("__dict__"));
    for (auto item : fresh_own) {
        if (class_bookkeeping(py::str(item.first))) continue;
        take_member(kept, live, item.first, item.second, b, class_cell);
    }
    // Members the new body no longer makes go; what the program set on the class stays.
    for (auto item : kinds::copy_dict(live.attr("__dict__"))) {
        if (fresh_own.contains(item.first) || class_bookkeeping(py::str(item.first))) continue;
        py::object fn = member_function(item.second);
        bool from_body = (fn && defined_in(fn, b.path)) || class_of(item.second, live);
        if (from_body) kinds::type_delattr(live, item.first);
    }
}

// The live object takes what the statement made of its definition: true when it did.
bool keep(py::list& kept, py::handle live, py::handle fresh, py::handle name, Block& b) {
    py::str qualname = b.prefix + py::str(name);
    if (!made_by_definition(live, qualname, b.module_name, b.path) ||
        !made_by_definition(fresh, qualname, b.module_name, b.path))
        return keep_decorated(kept, live, fresh, qualname, b, b.owner, b.class_cell);
    if (PyFunction_Check(live.ptr()) != PyFunction_Check(fresh.ptr())) return false;
    if (PyFunction_Check(live.ptr())) return patch(kept, live, fresh, live, b.class_cell);
    if (!graftable(live, fresh, b.renamed)) return false;
    graft(kept, live, fresh, b);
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
    Block b;
    py::object module = container.attr("module");
    b.path = tk::module("os").attr("fspath")(module.attr("path"));
    b.module_name = module.attr("py_obj").attr("__name__");
    py::object live_container = container.attr("py_obj");
    b.owner = PyType_Check(live_container.ptr()) ? live_container : py::object(py::none());
    if (!b.owner.is_none()) b.class_cell = class_cell_of(b.owner);
    b.prefix = b.owner.is_none() ? py::str("") : py::str(live_container.attr("__qualname__")) + py::str(".");
    b.old_tree = container.attr("symbol").attr("typed_node").attr("ast_node");
    b.stmt = py::reinterpret_borrow<py::object>(stmt);
    b.space = container.attr("get_namespace")();
    py::list told;
    // In the order the statement wrote them: a base class made in the block comes before the
    // classes derived from it.
    for (auto item : kinds::copy_dict(log)) {
        if (!names.contains(item.first)) continue;
        py::list entry = py::reinterpret_borrow<py::list>(item.second);
        py::object live = entry[0], fresh = entry[1];
        if (live.is(fresh)) continue;
        if (keep(kept, live, fresh, item.first, b))
            write_name(container, log, item.first, live);
        else if (PyCallable_Check(live.ptr()) && PyCallable_Check(fresh.ptr()))
            told.append(b.prefix + py::str(item.first));
    }
    // What the program may hold of a callable that stays behind is named to the user.
    py::object line = stmt.attr("lineno"), shown = module.attr("fullname");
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
            // A cache around the function holds what the code put back did not compute.
            kinds::clear_caches_around(saved.attr("outer"), target, py::none(), py::none());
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

void exec_keeping_definitions(py::handle action, py::handle base) {
    base.attr("apply")(action);
    keep_block_definitions(action, action.attr("symbol"), action.attr("ast_node"), action.attr("old_namespace"));
}

void undo_exec_keeping_definitions(py::handle action, py::handle base) {
    undo_block_definitions(action);
    base.attr("rollback")(action);
}

}  // namespace vexil::symbols
