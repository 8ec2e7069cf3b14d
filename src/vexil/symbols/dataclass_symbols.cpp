// The kind of runtime symbol for data classes. What the data-class decorator generates from the
// class body (the field table, the option record, __init__, __repr__, the equality and ordering
// methods) cannot follow a changed field by new code in one function: when anything other than
// the class's function definitions changes, the class statement runs again beside the live
// class, with its nested classes stubbed out, and the regenerated members and new non-function
// attributes are copied onto the live class. The live class object stays the same.
#include "common/module_macros.h"
#include "vexil/symbols/kind_support.h"
#include "vexil/constants.h"
#include "vexil/errors.h"

#include <string>
#include <vector>

namespace py = pybind11;
using namespace kinds;

namespace {

// --- module state ----------------------------------------------------------------------------------
// Filled once by the module body, kept for the life of the process.
struct State {
    py::handle DataClassSymbol, DataClassUpdate;
    py::handle EmptyDataclass;  // an empty data class: its namespace is what every data class has (made on first use)
    // The classes that rebuilds made beside the live ones (a weak set): they derive from the live
    // bases until the collector frees them, and are no class of the program's.
    py::handle rebuilt;
};
State s;

// The attributes that carry a data class's fields; __match_args__ follows the fields too.
const char* const kDataclassAttrs[] = {"__dataclass_fields__", "__annotations__", "__dataclass_params__", "__repr__",
                                       "__init__", "__match_args__"};
// Generated methods that read the field list: taken over when the live class has the generated
// one (a method the user wrote is kept).
const char* const kGeneratedMethods[] = {"__eq__", "__lt__", "__le__", "__gt__", "__ge__", "__hash__",
                                         "__setattr__", "__delattr__"};


// A copy of the tree without its function definitions, at any depth.
void strip_functions(py::handle node) {
    py::object FunctionDef = ast("FunctionDef"), AsyncFunctionDef = ast("AsyncFunctionDef"), AST = ast("AST");
    for (py::handle field : node.attr("_fields")) {
        py::object value = py::getattr(node, field, py::none());
        if (PyList_Check(value.ptr())) {
            py::list kept;
            for (py::handle item : value) {
                if (py::isinstance(item, FunctionDef) || py::isinstance(item, AsyncFunctionDef)) continue;
                if (py::isinstance(item, AST)) strip_functions(item);
                kept.append(item);
            }
            py::setattr(node, field, kept);
        } else if (py::isinstance(value, AST)) {
            strip_functions(value);
        }
    }
}

// The text of an expression that reaches the live class from the module's globals through the
// own attributes of its enclosing classes ("Outer.__dict__['D']"), or none when the names the
// symbols carry do not lead to the live class (the program rebound one of them).
py::object live_path(py::handle symbol) {
    std::vector<py::object> names;
    py::object module_cls = module_symbol_class();
    for (py::object at = py::reinterpret_borrow<py::object>(symbol); !py::isinstance(at, module_cls); at = at.attr("parent"))
        names.insert(names.begin(), name_of(record_of(at)));
    py::dict globals = symbol.attr("module").attr("get_namespace")();
    if (names.empty() || !globals.contains(names[0])) return py::none();
    py::object reached = globals[names[0]];
    std::string text = py::str(names[0]);
    for (std::size_t i = 1; i < names.size(); ++i) {
        if (!PyType_Check(reached.ptr()) || !own_dict(reached).contains(names[i])) return py::none();
        reached = own_dict(reached)[names[i]];
        text += ".__dict__[" + std::string(py::repr(names[i])) + "]";
    }
    if (!reached.is(symbol.attr("py_obj"))) return py::none();
    return py::str(text);
}

// `Name = <path>.__dict__['Name']` on the lines of the nested class statement it stands for.
py::object nested_class_reference(py::handle path, py::handle nested) {
    py::object name = nested.attr("name");
    std::string text = std::string(py::str(name)) + " = " + std::string(py::str(path)) + ".__dict__[" +
                       std::string(py::repr(name)) + "]";
    py::object stmt = vexil::ast_utils::body_of(py::str(text))[py::int_(0)];
    for (py::handle node : ast("walk")(stmt)) {
        if (!py::hasattr(node, "lineno")) continue;
        for (const char* a : {"lineno", "end_lineno"}) node.attr(a) = nested.attr("lineno");
        node.attr("col_offset") = 0;
        node.attr("end_col_offset") = 0;
    }
    return stmt;
}

// Class statements at any depth become `pass` on the class's lines.
void stub_classes(py::handle node) {
    py::object ClassDef = ast("ClassDef"), AST = ast("AST");
    for (py::handle field : node.attr("_fields")) {
        py::object value = py::getattr(node, field, py::none());
        if (!PyList_Check(value.ptr())) {
            if (py::isinstance(value, AST)) stub_classes(value);
            continue;
        }
        py::list items = py::reinterpret_borrow<py::list>(value);
        for (std::size_t i = 0; i < py::len(items); ++i) {
            py::object item = items[py::int_(i)];
            if (py::isinstance(item, ClassDef)) {
                py::object stub = ast("fix_missing_locations")(ast("Pass")());
                stub.attr("lineno") = item.attr("lineno");
                py::object end = py::getattr(item, "end_lineno", py::none());
                if (!end.is_none()) stub.attr("end_lineno") = end;
                items[py::int_(i)] = stub;
            } else if (py::isinstance(item, AST)) {
                stub_classes(item);
            }
        }
    }
}

// Made on the first update of a data class: the data-class machinery loads only when a program
// has data classes to reload.
py::handle empty_dataclass() {
    if (!s.EmptyDataclass) {
        py::object empty = tk::builtin("type")("EmptyDataclass", py::tuple(),
                                                py::dict(py::arg("__module__") = "tessaly.vexil.symbols.dataclass_symbols"));
        s.EmptyDataclass = tk::keep(tk::module("dataclasses").attr("dataclass")(empty));
    }
    return s.EmptyDataclass;
}

bool dataclass_matches(py::object, py::args args, py::kwargs kw) {
    py::object ClassSymbol = symbols_module("class_symbols").attr("ClassSymbol");
    if (!tk::truthy(ClassSymbol.attr("matches")(*args, **kw))) return false;
    return static_getattr(match_args(args, kw).py_obj, "__dataclass_fields__");
}

py::list dataclass_make_update(py::object self, py::object change) {
    py::object old_tree = tree_copy(node_of(record_of(self)));
    py::object new_tree = tree_copy(node_of(change.attr("new_symbol")));
    strip_functions(old_tree);
    strip_functions(new_tree);
    if (tk::truthy(tk::module("tessaly.fast.utils.ast_utils").attr("ast_equal")(old_tree, new_tree))) return py::list();
    py::object node = change.attr("node");
    if (!is_source(change.attr("new_symbol"), "SourceClass") || !py::isinstance(node, ast("ClassDef")))
        tk::raise_py(PyExc_AssertionError, "");
    py::list out;
    out.append(self.attr("Update")(self, change.attr("new_symbol"), py::arg("node") = node));
    return out;
}

py::list dataclass_make_add(py::object self, py::object change) {
    bool variables_only = true;
    for (py::handle record : py::list(change.attr("added")))
        if (!is_source(record, "SourceVariable")) variables_only = false;
    if (variables_only) return py::list();
    return symbols_module("class_symbols").attr("ClassSymbol").attr("make_add")(self, change);
}

// A statement of a data class's body is never run on its own: the change of the body makes the
// data class's update, which runs the whole new class statement.
py::list dataclass_make_exec(py::object, py::object) { return py::list(); }

py::object dataclass_get_child(py::object self, py::object record) {
    if (is_source(record, "SourceVariable")) return py::none();
    return symbols_module("class_symbols").attr("ClassSymbol").attr("get_child")(self, record);
}

// The live class's own value of an attribute is saved; an attribute it lacks is recorded as
// added, so that the rollback removes it again.
void save_attr(py::object self, py::handle live, py::handle name) {
    py::dict saved = self.attr("saved_attrs");
    py::list added = self.attr("added_attrs");
    if (saved.contains(name) || added.contains(name)) return;
    py::dict own = own_dict(live);
    if (own.contains(name)) saved[name] = own[name];
    else added.append(name);
}

void dataclass_update_post_init(py::object self) {
    super_of(s.DataClassUpdate, self).attr("__post_init__")();
    py::object live = self.attr("symbol").attr("py_obj");
    if (!own_dict(live).contains("__annotations__")) py::setattr(live, "__annotations__", py::dict());
    for (const char* name : kDataclassAttrs) save_attr(self, live, py::str(name));
}

bool generated_function(py::handle value) {
    py::list functions;
    member_functions(value, functions);
    for (py::handle f : functions)
        if (equals(f.attr("__code__").attr("co_filename"), py::str("<string>"))) return true;
    return false;
}

void set_on_live(py::object self, py::handle live, py::handle name, py::handle value, py::handle fresh) {
    save_attr(self, live, name);
    rebind_class_cells(value, fresh, live);
    py::setattr(live, name, value);
}

// A field's default is a class attribute that the decorator made from the body: a field the new
// body no longer has (removed, renamed), or now has without a plain default (none, a factory),
// takes it along, or instances would still read it.
void drop_removed_defaults(py::object self, py::handle live, py::handle fresh_own) {
    py::dict own = own_dict(live);
    py::dict fields = own.contains("__dataclass_fields__") ? py::dict(own["__dataclass_fields__"]) : py::dict();
    py::dict fresh = py::reinterpret_borrow<py::dict>(fresh_own);
    for (py::handle name : copy_dict(fields).attr("keys")()) {
        if (fresh.contains(name) || !own.contains(name)) continue;
        save_attr(self, live, name);
        py::delattr(live, name);
    }
}

// A nested class of the body stays the live nested class: its statement becomes a reference to
// the live one (a field default that names it finds the very class), or `pass` when the live
// class cannot be reached by its names.
void reference_nested_classes(py::handle symbol, py::handle class_node) {
    py::object path = live_path(symbol);
    py::object live = symbol.attr("py_obj");
    py::list body = class_node.attr("body");
    for (std::size_t i = 0; i < py::len(body); ++i) {
        py::object item = body[py::int_(i)];
        if (path.is_none() || !py::isinstance(item, ast("ClassDef")) || !own_dict(live).contains(item.attr("name"))) continue;
        body[py::int_(i)] = nested_class_reference(path, item);
    }
}

// The instance layout of a slotted data class is fixed when its class is made: the rebuilt
// class's slot descriptors describe the rebuilt class's instances, not the live class's. The same
// slots keep the live class's own descriptors (and __slots__), which go on working; other slots
// are refused before anything changes. Answers the names the update must not copy.
py::set check_slots(py::handle live, py::handle fresh, py::handle record) {
    py::set kept;
    py::dict live_own = own_dict(live), fresh_own = own_dict(fresh);
    if (!live_own.contains("__slots__") && !fresh_own.contains("__slots__")) return kept;
    auto names = [](py::dict own) {
        py::list found;
        if (!own.contains("__slots__")) return found;
        py::object slots = own["__slots__"];
        if (PyUnicode_Check(slots.ptr())) found.append(slots);
        else
            for (py::handle name : slots) found.append(name);
        return found;
    };
    py::list old_slots = names(live_own), new_slots = names(fresh_own);
    // A slot is reached by its name, whatever its place: fields moved keep the live descriptors.
    auto sorted = [](py::list l) { return tk::builtin("sorted")(l); };
    if (!sorted(old_slots).equal(sorted(new_slots))) {
        py::object reason = vexil::constants::messages().attr("changes").attr("slots_changed")(
            record.attr("fullname"), slots_text(old_slots), slots_text(new_slots));
        tk::raise_instance(vexil::errors::cannot_reload_error()(reason));
    }
    kept.add(py::str("__slots__"));
    for (py::handle name : new_slots) kept.add(name);
    return kept;
}

// --- the data classes derived from a rebuilt one -----------------------------------------------------

// The generated members of a data class were made from the fields of its bases as they were when
// its class statement ran: a base's rebuild leaves them behind. The data classes derived from a
// rebuilt class are rebuilt from their own running class statements after it, each with its own
// update (kept by the base's for its rollback), and those rebuild the ones derived from them.

// The data classes that derive from `live` with no data class between them (plain classes are
// looked through), each once, in the order of the class tree.
py::list nearest_derived_dataclasses(py::handle live) {
    py::list found;
    py::set seen;
    py::object subclasses = tk::builtin("type").attr("__subclasses__");
    std::vector<py::object> todo{py::reinterpret_borrow<py::object>(live)};
    for (std::size_t next = 0; next < todo.size(); ++next) {
        for (py::handle sub : subclasses(todo[next])) {
            if (seen.contains(sub) || s.rebuilt.contains(sub)) continue;
            seen.add(sub);
            if (own_dict(sub).contains("__dataclass_fields__")) found.append(sub);
            else todo.push_back(py::reinterpret_borrow<py::object>(sub));
        }
    }
    return found;
}

// Where a live data class derived from a rebuilt one is found.
struct DerivedSymbol {
    py::object symbol;  // its runtime symbol, or none
    // No symbol, and none to be had: the class was made inside a function, or in a module the
    // engine did not load. (A class of a loaded module whose name leads to another class is an
    // object the program replaced: a slotted data class's first class, a class defined again.)
    bool unreachable = false;
};

// The runtime symbol of a live data class, found by its module and qualified name in the source
// model its module runs.
DerivedSymbol dataclass_symbol_of(py::handle cls) {
    py::dict own = own_dict(cls);
    if (!own.contains("__module__")) return {py::none(), true};
    py::dict modules = tk::module("sys").attr("modules");
    py::object name = own["__module__"];
    if (!modules.contains(name)) return {py::none(), true};
    py::object module = modules[name];
    py::object file = py::getattr(module, "__file__", py::none());
    if (file.is_none()) return {py::none(), true};
    py::list parts = cls.attr("__qualname__").attr("split")(".");
    if (parts.contains(py::str("<locals>"))) return {py::none(), true};
    py::object key_of = tk::module("tessaly.fast.source_analysis.symbol_trace").attr("SymbolKey");
    for (py::handle entry : py::list(vexil::symbols::current_core().attr("source_registry").attr("get_modules")(file))) {
        if (!py::object(entry.attr("py_obj")).is(module)) continue;
        py::object symbol = py::reinterpret_borrow<py::object>(entry);
        py::object record = entry.attr("symbol");
        for (py::handle part : parts) {
            record = record.attr("find")(py::make_tuple(key_of(part)));
            if (record.is_none()) return {};
            symbol = symbol.attr("get_child")(record);
            if (symbol.is_none()) return {};
        }
        if (py::object(symbol.attr("py_obj")).is(cls) && tk::is_instance(symbol, s.DataClassSymbol)) return {symbol};
        return {};
    }
    return {py::none(), true};
}

// A class's name as the user wrote it: "mod.make.Local" for "make.<locals>.Local" of "mod".
py::object class_name(py::handle cls) {
    return py::str(cls.attr("__module__")) + py::str(".") + cls.attr("__qualname__").attr("replace")(".<locals>", "");
}

// The derived class's statement refused the base's new fields (a field without a default after
// one with a default, a field turned into a class variable...): the reload cannot go on.
[[noreturn]] void refuse_derived(py::handle cls, py::handle base, py::handle error) {
    py::object exception = py::reinterpret_borrow<py::object>(error);
    if (tk::is_instance(error, vexil::errors::user_code_error())) exception = error.attr("exception");
    py::str text = py::str(py::type::of(exception).attr("__name__")) + py::str(": ") + py::str(exception);
    py::object reason = vexil::constants::messages().attr("changes").attr("derived_dataclass_refused")(
        class_name(cls), class_name(base), text);
    tk::raise_instance(vexil::errors::cannot_reload_error()(reason));
}

// A data class's statement runs again with its data-class decorators alone: the others (one
// that registers the class somewhere) did their work when the statement first ran, as a
// function's decorators do. A statement that names no data-class decorator (one of the program's
// own makes the class a data class) keeps them all.
py::object with_dataclass_decorators(py::handle class_node) {
    py::object node = tree_copy(class_node);
    py::list kept;
    for (py::handle decorator : node.attr("decorator_list")) {
        py::object callee = py::isinstance(decorator, ast("Call")) ? py::object(decorator.attr("func"))
                                                                    : py::reinterpret_borrow<py::object>(decorator);
        py::object named = py::isinstance(callee, ast("Name")) ? py::object(callee.attr("id"))
                           : py::isinstance(callee, ast("Attribute")) ? py::object(callee.attr("attr"))
                                                                      : py::object(py::none());
        if (equals(named, py::str("dataclass"))) kept.append(decorator);
    }
    if (py::len(kept) > 0) node.attr("decorator_list") = kept;
    return node;
}

void rebuild_derived(py::object self, py::handle live) {
    py::list done = self.attr("derived_updates");
    py::list kept = self.attr("kept_derived");
    for (py::handle cls : nearest_derived_dataclasses(live)) {
        DerivedSymbol found = dataclass_symbol_of(cls);
        py::object symbol = found.symbol;
        if (!symbol || symbol.is_none()) {
            if (found.unreachable)
                kept.append(vexil::constants::messages().attr("changes").attr("derived_dataclass_kept")(
                    class_name(cls), class_name(live)));
            continue;
        }
        py::object record = record_of(symbol);
        py::object update = py::reinterpret_borrow<py::object>(s.DataClassUpdate)(
            symbol, record, py::arg("node") = node_of(record), py::arg("derived") = true);
        update.attr("before_apply")();
        try {
            update.attr("apply")();
        } catch (py::error_already_set& e) {
            // A refusal of its own (its slots) is the user's answer already.
            if (e.matches(vexil::errors::cannot_reload_error())) throw;
            if (!e.matches(vexil::errors::user_code_error())) throw;
            refuse_derived(cls, live, e.value());
        }
        done.append(update);
    }
}

void dataclass_update_apply(py::object self) {
    py::object symbol = self.attr("symbol");
    py::object live = symbol.attr("py_obj");
    py::object node = with_dataclass_decorators(self.attr("node"));
    reference_nested_classes(symbol, node);
    stub_classes(node);
    // The new class statement runs beside the live class: the class it makes stays in the
    // statement's own scope, and the module's globals are neither read back nor written. Not
    // registered in the code index: the rebuilt class's functions are thrown away, and the index
    // must keep finding the live methods by their lines.
    py::object result = symbol.attr("module").attr("exec_stmt")(node, self.attr("new_symbol").attr("module"),
                                                                 py::arg("register") = false);

    py::object fresh = result.attr("namespace")[name_of(record_of(symbol))];
    s.rebuilt.attr("add")(fresh);
    if (!own_dict(fresh).contains("__annotations__")) py::setattr(fresh, "__annotations__", py::dict());
    py::set slots = check_slots(live, fresh, record_of(symbol));
    apply_or_undo(self, [&] {
        py::dict fresh_own = own_dict(fresh);
        drop_removed_defaults(self, live, fresh_own);
        for (const char* n : kDataclassAttrs) {
            py::str name(n);
            if (fresh_own.contains(name)) set_on_live(self, live, name, fresh_own[name], fresh);
        }
        py::dict live_own = own_dict(live);
        for (const char* n : kGeneratedMethods) {
            py::str name(n);
            if (!fresh_own.contains(name)) {
                // An option turned off (frozen, order) leaves the rebuilt class without the
                // method: the live class's generated one goes too, or a class no longer frozen
                // would refuse the assignments of its own new __init__.
                if (live_own.contains(name) && !live_own[name].is_none() && generated_function(live_own[name])) {
                    save_attr(self, live, name);
                    py::delattr(live, name);
                    live_own = own_dict(live);
                }
                continue;
            }
            py::object value = fresh_own[name];
            bool fresh_generated = value.is_none() || generated_function(value);
            bool live_generated = !live_own.contains(name) || live_own[name].is_none() || generated_function(live_own[name]);
            if (fresh_generated && live_generated) set_on_live(self, live, name, value, fresh);
        }
        // A derived class's own body did not change: its class attributes keep what the program
        // made of them.
        if (!tk::truthy(self.attr("derived"))) {
            py::dict empty = own_dict(empty_dataclass());
            for (auto item : copy_dict(fresh_own)) {
                if (PyFunction_Check(item.second.ptr())) continue;
                if (empty.contains(item.first) || slots.contains(item.first)) continue;
                set_on_live(self, live, item.first, item.second, fresh);
            }
        }
        rebuild_derived(self, live);
    });
}

// The rebuilt derived classes are printed after the update's own line, then those that could
// not follow are named.
void dataclass_update_after_apply(py::object self) {
    super_of(s.DataClassUpdate, self).attr("after_apply")();
    for (py::handle update : py::list(self.attr("derived_updates"))) update.attr("after_apply")();
    for (py::handle text : py::list(self.attr("kept_derived"))) tell_user(text);
    self.attr("kept_derived") = py::list();
}

void dataclass_update_rollback(py::object self) {
    py::list derived = self.attr("derived_updates");
    for (std::size_t i = py::len(derived); i-- > 0;) derived[py::int_(i)].attr("rollback")();
    self.attr("derived_updates") = py::list();
    py::object live = self.attr("symbol").attr("py_obj");
    for (auto item : copy_dict(self.attr("saved_attrs"))) py::setattr(live, item.first, item.second);
    py::dict own = own_dict(live);
    for (py::handle name : copy_list(self.attr("added_attrs")))
        if (own.contains(name)) py::delattr(live, name);
}

}  // namespace

TESSALY_MODULE(symbols_dataclass_symbols) {

    py::object ClassSymbol = symbols_module("class_symbols").attr("ClassSymbol");
    auto b = kind_record(m, "DataClassSymbol", py::make_tuple(ClassSymbol));
    kind_words(b, "DataClass", "DataClass");
    b.def_classmethod("matches", &dataclass_matches);
    b.def("make_update", &dataclass_make_update);
    b.def("make_add", &dataclass_make_add);
    b.def("make_exec", &dataclass_make_exec);
    b.def("get_child", &dataclass_get_child);
    raised_priority(b, &s.DataClassSymbol);
    s.DataClassSymbol = tk::keep(b.finish());
    s.rebuilt = tk::keep(tk::module("weakref").attr("WeakSet")());

    auto u = action_record(m, "DataClassSymbol", "Update", py::make_tuple(ClassSymbol.attr("Update")));
    u.field(tk::Field::required("node"));
    u.field(tk::Field::with_factory("saved_attrs", tk::builtin("dict")).no_init());
    u.field(tk::Field::with_factory("added_attrs", tk::builtin("list")).no_init());
    // Set for the rebuild of a class derived from a rebuilt one (its own text unchanged).
    u.field(tk::Field::with_default("derived", py::bool_(false)));
    u.field(tk::Field::with_factory("derived_updates", tk::builtin("list")).no_init());
    u.field(tk::Field::with_factory("kept_derived", tk::builtin("list")).no_init());
    py::list attrs;
    for (const char* n : kDataclassAttrs) attrs.append(n);
    u.attr("dataclass_attrs", attrs);
    u.def("__post_init__", &dataclass_update_post_init);
    u.def("apply", &dataclass_update_apply);
    u.def("after_apply", &dataclass_update_after_apply);
    u.def("rollback", &dataclass_update_rollback);
    s.DataClassUpdate = tk::keep(u.finish(false));
    py::setattr(s.DataClassSymbol, "Update", s.DataClassUpdate);

    export_names(m, {"DataClassSymbol"});
}
