// The kinds of runtime symbol for classes and what they hold: the class itself, its methods,
// __init__ and __post_init__ (re-run on live instances), lambda methods, the accessors of
// properties, enums and their members.
//
// A class keeps its identity across every reload that does not change its bases: instances keep
// their class, and the class is patched in place. New methods are compiled inside a class-shaped
// template that bears the class's name, so that zero-argument super() and __class__ get a cell,
// which is then pointed at the live class.
#include "common/module_macros.h"
#include "vexil/symbols/block_definitions.h"
#include "vexil/symbols/kind_support.h"
#include "vexil/symbols/enum_members.h"
#include "vexil/report_sanitizer.h"
#include "vexil/errors.h"
#include "vexil/testing.h"
#include "vexil/utils/misc.h"
#include "vexil/constants.h"
#include "vexil/injected_names.h"

#include <algorithm>
#include <string>

namespace py = pybind11;
using namespace kinds;

namespace {

// --- module state ----------------------------------------------------------------------------------
// The classes this module makes and the objects it calls often. Filled once by the module body,
// kept for the life of the process.
struct State {
    py::handle logger, module_symbols;
    py::handle ClassSymbol, ClassAdd, ClassUpdate, TableUpdate;
    py::handle MethodSymbol, MethodUpdate, MethodMove;
    py::handle InitSymbol, InitUpdate;
    py::handle LambdaMethodSymbol;
    py::handle PropertySymbol, PropertyDelete;
    py::handle EnumSymbol, EnumAdd, EnumMemberSymbol, EnumMemberUpdate, EnumMemberDelete, EnumOrder;
    py::handle ClassTemplate;  // the metaclass of the class template (compile_in_class)
};
State s;

const char* const kMemberTables[] = {"_member_names_", "_member_map_", "_value2member_map_"};

py::object ms(const char* name) { return py::reinterpret_borrow<py::object>(s.module_symbols).attr(name); }
py::object logger() { return py::reinterpret_borrow<py::object>(s.logger); }
py::object enum_base() { return tk::module("enum").attr("Enum"); }

// --- classes ---------------------------------------------------------------------------------------------

bool class_matches(py::object, py::args args, py::kwargs kw) {
    MatchArgs a = match_args(args, kw);
    if (!PyType_Check(a.py_obj.ptr())) return false;
    return equals(py::str(a.record.attr("key")), a.py_obj.attr("__name__"));
}

// A class decorator may bind, under the class's name, a class made from the one the body made
// (a subclass given the same name): the members the body defined stay in that base's own dict,
// and instances of the subclass reach them there. The class symbol works on the class the body
// made: among the classes of the bound class's method order that bear its name and belong to its
// module, the one whose own dict holds the most of the body's members; the bound class itself
// when none holds more than it does (an empty body tells nothing).
py::object body_class(py::handle bound, py::handle record, py::handle module_name) {
    py::object name = py::reinterpret_borrow<py::object>(bound).attr("__name__");
    py::list members;
    for (auto item : py::dict(record.attr("children"))) members.append(name_of(item.second));
    auto score = [&](PyObject* cls) {
        PyObject* dict = reinterpret_cast<PyTypeObject*>(cls)->tp_dict;
        long count = 0;
        for (py::handle member : members) count += PyDict_Contains(dict, member.ptr()) == 1;
        return count;
    };
    PyObject* best = bound.ptr();
    long best_score = score(best);
    if (best_score == static_cast<long>(py::len(members))) return py::reinterpret_borrow<py::object>(bound);
    py::tuple mro = py::reinterpret_borrow<py::tuple>(reinterpret_cast<PyTypeObject*>(bound.ptr())->tp_mro);
    for (py::handle cls : mro) {
        if (cls.is(bound) || !equals(cls.attr("__name__"), name)) continue;
        PyObject* owner = PyDict_GetItemString(reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dict, "__module__");
        if (!owner || !equals(owner, module_name)) continue;
        long found = score(cls.ptr());
        if (found > best_score) {
            best = cls.ptr();
            best_score = found;
        }
    }
    return py::reinterpret_borrow<py::object>(best);
}

// The symbol of a class is made for the class its body made (body_class); what the container's
// name holds, when that is another class, is kept as `bound`, to be bound again by a rollback.
py::object class_create(py::object cls, py::object symbol, py::object py_obj, py::object parent, py::object key) {
    py::object live = py_obj;
    if (PyType_Check(py_obj.ptr()) && is_source(symbol, "SourceClass"))
        live = body_class(py_obj, symbol, parent.attr("module").attr("py_obj").attr("__name__"));
    py::object made = super_of(s.ClassSymbol, cls).attr("create")(py::arg("symbol") = symbol, py::arg("py_obj") = live,
                                                                  py::arg("parent") = parent, py::arg("key") = key);
    made.attr("bound") = live.is(py_obj) ? py::object(py::none()) : py_obj;
    return made;
}

// A deleted class's name is bound again, on rollback, to what it held: the decorator's class
// where one replaced the body's.
void class_delete_rollback(py::object self) {
    base_class("ObjectSymbol").attr("Delete").attr("rollback")(self);
    py::object symbol = self.attr("symbol");
    py::object bound = py::getattr(symbol, "bound", py::none());
    if (!bound.is_none())
        py::setattr(self.attr("parent").attr("py_obj"), py::str(record_of(symbol).attr("key").attr("value")), bound);
}

// The statements at the top of a class body that bind `name`, or that declare a field (every
// annotated assignment) when `name` is null.
py::list body_bindings(py::handle class_node, const char* name) {
    py::list found;
    py::object Assign = ast("Assign"), AnnAssign = ast("AnnAssign"), Name = ast("Name");
    for (py::handle stmt : class_node.attr("body")) {
        if (!name) {
            if (py::isinstance(stmt, AnnAssign)) found.append(stmt);
            continue;
        }
        py::list targets;
        if (py::isinstance(stmt, Assign)) targets = stmt.attr("targets");
        else if (py::isinstance(stmt, AnnAssign)) targets.append(stmt.attr("target"));
        for (py::handle target : targets)
            if (py::isinstance(target, Name) && equals(target.attr("id"), py::str(name))) found.append(stmt);
    }
    return found;
}

[[noreturn]] void refuse(py::object reason) { tk::raise_instance(vexil::errors::cannot_reload_error()(reason)); }

// What a new __slots__ statement would list: its literal, or its text.
py::str new_slots_text(py::handle stmts) {
    if (py::len(stmts) == 0) return slots_text(py::none());
    py::object value = stmts[py::int_(py::len(stmts) - 1)].attr("value");
    try {
        return slots_text(ast("literal_eval")(value));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError) && !e.matches(PyExc_SyntaxError)) throw;
        return py::str(ast("unparse")(value));
    }
}

bool is_named_tuple(py::handle cls) {
    return PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(cls.ptr()), &PyTuple_Type) && own_dict(cls).contains("_fields");
}

bool is_typed_dict(py::handle cls) {
    return equals(py::type::of(cls).attr("__name__"), py::str("_TypedDictMeta")) &&
           own_dict(cls).contains("__required_keys__");
}

// The names that a body's annotated assignments declare, in order.
py::list field_names(py::handle class_node) {
    py::list names;
    for (py::handle stmt : body_bindings(class_node, nullptr)) {
        py::object target = stmt.attr("target");
        names.append(py::isinstance(target, ast("Name")) ? py::object(target.attr("id")) : py::object(ast("dump")(target)));
    }
    return names;
}

// The layout of a live class's instances was fixed when the class was made: new slots, or other
// fields of a named tuple (whose instances are tuples of its old length), cannot reach it.
void refuse_layout_change(py::handle self, py::handle old_node, py::handle new_node) {
    py::object ast_equal = tk::module("tessaly.fast.utils.ast_utils").attr("ast_equal");
    py::object cls = self.attr("py_obj");
    py::object fullname = record_of(self).attr("fullname");
    py::list old_slots = body_bindings(old_node, "__slots__"), new_slots = body_bindings(new_node, "__slots__");
    if (!tk::truthy(ast_equal(old_slots, new_slots))) {
        py::dict own = own_dict(cls);
        py::str live = slots_text(own.contains("__slots__") ? py::object(own["__slots__"]) : py::object(py::none()));
        py::str wanted = new_slots_text(new_slots);
        // The same names written otherwise (a list for a tuple) keep the layout.
        if (!live.equal(wanted))
            refuse(vexil::constants::messages().attr("changes").attr("slots_changed")(fullname, live, wanted));
    }
    if (is_named_tuple(cls) && !field_names(old_node).equal(field_names(new_node)))
        refuse(vexil::constants::messages().attr("changes").attr("named_tuple_fields_changed")(fullname));
}

// --- classes whose statement makes tables of their body as a whole -------------------------------------

// A typed dictionary's key tables and a named tuple's defaults and constructor are made from its
// body's annotated assignments (and keywords) when its class statement runs: a changed field is
// not one attribute of the class. The statement runs again beside the live class, and the tables
// are put on the live one.
const char* const kTypedDictAttrs[] = {"__annotations__", "__required_keys__", "__optional_keys__", "__total__"};
// The constructor holds the defaults; it refers to no class.
const char* const kNamedTupleAttrs[] = {"__annotations__", "_field_defaults", "__new__"};

void table_update_post_init(py::object self) {
    super_of(s.TableUpdate, self).attr("__post_init__")();
    py::dict own = own_dict(self.attr("symbol").attr("py_obj"));
    py::dict saved = self.attr("saved_attrs");
    for (py::handle name : py::list(self.attr("attrs")))
        if (own.contains(name)) saved[name] = own[name];
}

// --- typed dictionaries derived from one another ---------------------------------------------------

// What a base expression of a class statement names, read without running code: a name of the
// module's globals, or an attribute of a module that such a name holds. Null for anything else.
PyObject* named_object(py::handle expr, py::handle globals) {
    if (py::isinstance(expr, ast("Name"))) return PyDict_GetItem(globals.ptr(), expr.attr("id").ptr());
    if (!py::isinstance(expr, ast("Attribute"))) return nullptr;
    PyObject* owner = named_object(expr.attr("value"), globals);
    if (!owner || !PyModule_Check(owner)) return nullptr;
    return PyDict_GetItem(PyModule_GetDict(owner), expr.attr("attr").ptr());
}

// The module symbols of the loaded user modules.
py::list loaded_module_symbols() {
    py::object registry = vexil::symbols::current_core().attr("source_registry");
    py::list found;
    py::object main = registry.attr("get_main_module")();
    if (!main.is_none()) found.append(main);
    for (auto item : py::dict(tk::module("sys").attr("modules").attr("copy")())) {
        py::object file = py::getattr(item.second, "__file__", py::none());
        if (!PyUnicode_Check(file.ptr())) continue;
        for (py::handle entry : py::list(registry.attr("get_modules")(file)))
            if (py::object(entry.attr("py_obj")).is(item.second) && !found.contains(entry)) found.append(entry);
    }
    return found;
}

// A typed dictionary takes its bases' keys when its statement runs, and keeps no link to them
// (its only base is dict): the classes derived from a changed one are found through their
// statements, whose bases name it. Each found class comes after every one of its bases that is
// found too, so that its statement, run again, reads their new keys. The module-level typed
// dictionaries of the loaded modules are looked at, as (class symbol, statement node) pairs.
py::list derived_typed_dicts(py::handle changed) {
    struct Candidate {
        py::object symbol, node;
        std::vector<PyObject*> bases;  // the typed dictionaries its statement names
    };
    std::vector<Candidate> candidates;
    for (py::handle module : loaded_module_symbols()) {
        py::object globals = module.attr("get_namespace")();
        py::object model = module.attr("symbol");
        if (model.is_none()) continue;
        for (auto item : py::dict(model.attr("children"))) {
            py::object record = py::reinterpret_borrow<py::object>(item.second);
            py::object node = node_of(record);
            if (!py::isinstance(node, ast("ClassDef"))) continue;
            PyObject* live = PyDict_GetItem(globals.ptr(), name_of(record).ptr());
            if (!live || live == changed.ptr() || !PyType_Check(live) || !is_typed_dict(py::handle(live))) continue;
            Candidate c;
            for (py::handle base : node.attr("bases")) {
                PyObject* named = named_object(base, globals);
                if (named && PyType_Check(named) && is_typed_dict(py::handle(named))) c.bases.push_back(named);
            }
            if (c.bases.empty()) continue;
            c.symbol = module.attr("get_child")(record);
            if (c.symbol.is_none() || !py::object(c.symbol.attr("py_obj")).is(py::handle(live))) continue;
            c.node = node;
            candidates.push_back(std::move(c));
        }
    }
    // The classes reached from the changed one, each once its reached bases are in.
    std::vector<PyObject*> reached{changed.ptr()};
    py::list ordered;
    auto in = [&](PyObject* cls) { return std::find(reached.begin(), reached.end(), cls) != reached.end(); };
    for (bool grew = true; grew;) {
        grew = false;
        for (Candidate& c : candidates) {
            PyObject* live = c.symbol.attr("py_obj").ptr();
            if (in(live) || std::none_of(c.bases.begin(), c.bases.end(), in)) continue;
            // A base that is derived from the changed class too comes first.
            bool waiting = false;
            for (PyObject* base : c.bases)
                for (Candidate& other : candidates)
                    if (other.symbol.attr("py_obj").ptr() == base && !in(base)) waiting = true;
            if (waiting) continue;
            reached.push_back(live);
            ordered.append(py::make_tuple(c.symbol, c.node));
            grew = true;
        }
    }
    return ordered;
}

// The class that the action's new class statement makes, run beside the live class (the live
// namespace is not touched, the code index not told of its functions).
py::object class_made_beside(py::object self) {
    py::object result = self.attr("container").attr("exec_stmt")(tree_copy(self.attr("node")),
                                                                 self.attr("new_symbol").attr("module"),
                                                                 py::arg("register") = false);
    return result.attr("namespace")[name_of(record_of(self.attr("symbol")))];
}

void table_update_apply(py::object self) {
    py::object live = self.attr("symbol").attr("py_obj");
    py::dict fresh = own_dict(class_made_beside(self));
    apply_or_undo(self, [&] {
        for (py::handle name : py::list(self.attr("attrs")))
            if (fresh.contains(name)) type_setattr(live, name, fresh[name]);
        if (!is_typed_dict(live) || py::getattr(self, "derived", py::bool_(false)).cast<bool>()) return;
        // The typed dictionaries derived from this one take its new keys, as when their
        // statements first ran; each is undone with this update.
        py::list done;
        self.attr("derived_updates") = done;
        for (py::handle pair : derived_typed_dicts(live)) {
            py::object derived = py::reinterpret_borrow<py::object>(s.TableUpdate)(
                pair[py::int_(0)], record_of(pair[py::int_(0)]), py::arg("node") = pair[py::int_(1)],
                py::arg("attrs") = self.attr("attrs"));
            derived.attr("derived") = py::bool_(true);
            derived.attr("apply")();
            done.append(derived);
        }
    });
}

void table_update_rollback(py::object self) {
    py::list derived = py::getattr(self, "derived_updates", py::list());
    for (Py_ssize_t i = py::len(derived) - 1; i >= 0; --i) derived[py::int_(i)].attr("rollback")();
    self.attr("derived_updates") = py::list();
    py::object live = self.attr("symbol").attr("py_obj");
    for (auto item : copy_dict(self.attr("saved_attrs"))) type_setattr(live, item.first, item.second);
}

py::list table_update_for(py::handle self, py::handle change, py::handle old_node, py::handle new_node) {
    py::object ast_equal = tk::module("tessaly.fast.utils.ast_utils").attr("ast_equal");
    py::object cls = self.attr("py_obj");
    py::list attrs;
    if (is_typed_dict(cls))
        for (const char* name : kTypedDictAttrs) attrs.append(name);
    else if (is_named_tuple(cls))
        for (const char* name : kNamedTupleAttrs) attrs.append(name);
    else
        return py::list();
    if (tk::truthy(ast_equal(body_bindings(old_node, nullptr), body_bindings(new_node, nullptr))) &&
        tk::truthy(ast_equal(old_node.attr("keywords"), new_node.attr("keywords"))))
        return py::list();
    return list_of({py::reinterpret_borrow<py::object>(s.TableUpdate)(
        self, change.attr("new_symbol"), py::arg("node") = change.attr("node"), py::arg("attrs") = attrs)});
}

// A named tuple's field is no class attribute of its own: the class holds its accessor there,
// and its default lives in the constructor, which the table update brings.
py::object class_get_child(py::object self, py::object record) {
    if (is_source(record, "SourceVariable") && is_named_tuple(self.attr("py_obj")) &&
        py::isinstance(node_of(record), ast("AnnAssign")))
        return py::none();
    return base_class("ContainerSymbol").attr("get_child")(self, record);
}

py::list class_make_update(py::object self, py::object change) {
    py::object ast_equal = tk::module("tessaly.fast.utils.ast_utils").attr("ast_equal");
    py::object old_node = node_of(record_of(self)), new_node = node_of(change.attr("new_symbol"));
    if (!tk::truthy(ast_equal(old_node.attr("bases"), new_node.attr("bases"))))
        refuse(vexil::constants::messages().attr("changes").attr("base_class_changed")(record_of(self).attr("fullname")));
    refuse_layout_change(self, old_node, new_node);
    return table_update_for(self, change, old_node, new_node);
}

// The answers an abstract class keeps of its isinstance and issubclass checks (its ABC caches)
// were given by its old members: a class the reload changed, and every subclass of it, starts
// afresh. Its registrations stay (the program made them). Its abstract methods are counted again
// from its own members and its bases', bases first: a method made abstract in a base (or one no
// longer abstract) reaches the classes derived from it, as when their statements first ran. The
// subclasses are read through the interpreter's own functions, past any metaclass override.
void clear_abc_caches(py::handle cls) {
    py::handle abc_meta = tk::made_once([] { return py::object(tk::module("abc").attr("ABCMeta")); });
    py::handle clear = tk::made_once([] { return py::object(tk::module("_abc").attr("_reset_caches")); });
    py::handle recount = tk::made_once([] { return py::object(tk::module("abc").attr("update_abstractmethods")); });
    py::handle subclasses = tk::made_once([] { return py::object(py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type)).attr("__subclasses__")); });
    if (!PyType_Check(cls.ptr())) return;
    std::vector<py::object> found{py::reinterpret_borrow<py::object>(cls)};
    py::set seen;
    seen.add(cls);
    for (std::size_t next = 0; next < found.size(); ++next)
        for (py::handle sub : py::reinterpret_borrow<py::object>(subclasses)(found[next]))
            if (!seen.contains(sub)) {
                seen.add(sub);
                found.push_back(py::reinterpret_borrow<py::object>(sub));
            }
    // A base's method order is shorter than that of every class derived from it.
    std::stable_sort(found.begin(), found.end(), [](const py::object& a, const py::object& b) {
        return PyTuple_GET_SIZE(reinterpret_cast<PyTypeObject*>(a.ptr())->tp_mro) <
               PyTuple_GET_SIZE(reinterpret_cast<PyTypeObject*>(b.ptr())->tp_mro);
    });
    for (const py::object& c : found) {
        if (!PyType_IsSubtype(Py_TYPE(c.ptr()), reinterpret_cast<PyTypeObject*>(abc_meta.ptr()))) continue;
        py::reinterpret_borrow<py::object>(clear)(c);
        py::reinterpret_borrow<py::object>(recount)(c);
    }
}

// Makes the class's attributes equal to the mapping. A name whose value is already the very
// object is left alone: rebinding it would only invalidate the class's caches, and the enum type
// refuses to rebind a member's name.
void class_merge_namespace(py::object self, py::object mapping) {
    py::object cls = self.attr("py_obj");
    py::dict wanted = copy_dict(mapping);
    py::dict own = own_dict(cls);
    py::list stale;
    for (auto item : own)
        if (!wanted.contains(item.first)) stale.append(item.first);
    for (py::handle name : stale) {
        if (equals(name, py::str("__dict__")) || equals(name, py::str("__weakref__"))) continue;
        py::delattr(cls, name);
    }
    for (auto item : wanted) {
        std::string name = py::str(item.first);
        if (name == "__module__" || name == "__doc__" || name == "__dict__") continue;
        PyObject* current = PyDict_GetItem(own.ptr(), item.first.ptr());
        if (current == item.second.ptr()) continue;
        py::setattr(cls, item.first, item.second);
    }
    clear_abc_caches(cls);
}

py::tuple class_get_live_object(py::object self, py::object record) {
    if (is_source(record, "SourceProperty")) {
        py::object prop = self.attr("get_namespace")()[name_of(record)];
        py::object fn = prop.attr((std::string("f") + std::string(py::str(record.attr("accessor")))).c_str());
        return py::make_tuple(name_of(record), fn);
    }
    return base_class("ContainerSymbol").attr("get_live_object")(self, record);
}

// The added definitions are made in the live class, one after the other, as the class body makes
// them: a later one sees what an earlier one bound. Methods are compiled in the class template so
// that their __class__ cell holds the live class; every other statement runs in the class itself.
// Each name written is entered in the action's name log (old_namespace, made by before_apply),
// and only those are put back on rollback.
void class_add_apply(py::object self) {
    py::object symbol = self.attr("symbol");
    py::object log = self.attr("old_namespace");
    py::object index = code_index(symbol);
    for (py::handle record : py::list(self.attr("added"))) {
        // A property's accessor too: its text may use super() or __class__ as a method's may.
        if (is_source(record, "SourceMethod") || is_source(record, "SourceProperty")) {
            py::tuple pair = py::reinterpret_borrow<py::object>(s.MethodSymbol).attr("compile_in_class")(symbol, record);
            index.attr("add_code")(py::arg("function") = pair[0]);
            vexil::symbols::write_name(symbol, log, name_of(record), pair[1]);
        } else {
            py::object result = symbol.attr("run_stmt")(tree_copy(node_of(record)), log, symbol.attr("module").attr("symbol"));
            index.attr("codes")(result.attr("code"));
        }
    }
    clear_abc_caches(symbol.attr("py_obj"));
}

// A class's __init_subclass__ ran for each class derived from it when that class was made: a new
// or changed one runs for the classes made from now on, and the user hears that those made
// before keep what the old one did (running it again could register a class twice).
void tell_init_subclass_change(py::handle cls, py::handle name) {
    if (!equals(name, py::str("__init_subclass__"))) return;
    py::object subclasses = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type)).attr("__subclasses__");
    if (py::len(subclasses(cls)) == 0) return;
    py::object fullname = py::str(cls.attr("__module__")) + py::str(".") + py::str(cls.attr("__qualname__"));
    tell_user(vexil::constants::messages().attr("changes").attr("init_subclass_changed")(fullname));
}

void class_add_after_apply(py::object self) {
    super_of(s.ClassAdd, self).attr("after_apply")();
    for (py::handle record : py::list(self.attr("added")))
        tell_init_subclass_change(self.attr("symbol").attr("py_obj"), name_of(record));
}

void class_add_rollback(py::object self) {
    base_class("ContainerSymbol").attr("Add").attr("rollback")(self);
    clear_abc_caches(self.attr("symbol").attr("py_obj"));
}

// A member set or deleted changes what isinstance and issubclass answer of the class and its
// subclasses (a protocol's members), so the answers ABCMeta cached go with it.
void class_set_attr(py::object self, py::object child) {
    base_class("ContainerSymbol").attr("set_attr")(self, child);
    clear_abc_caches(self.attr("py_obj"));
}

void class_delete_attr(py::object self, py::object child) {
    base_class("ContainerSymbol").attr("delete_attr")(self, child);
    clear_abc_caches(self.attr("py_obj"));
}

py::object class_update_end_line(py::object self) {
    py::object record = self.attr("new_symbol");
    py::object last = py::none();
    for (auto item : py::dict(record.attr("children"))) {
        if (is_source(item.second, "SourceFunction")) break;
        py::object line = start_line(item.second);
        if (last.is_none() || line.cast<long long>() > last.cast<long long>()) last = line;
    }
    return last.is_none() ? end_line(record) : last;
}

// --- methods -----------------------------------------------------------------------------------------------

// The metaclass of the class template: the template's body reads the live class's attributes
// as its own names (a default value or a decorator that names a class attribute finds it, as in
// the class body), binds only its own, and the template class is made of what it bound.
py::object template_prepare(py::object self, py::args, py::kwargs) {
    return vexil::symbols::statement_scope(self.attr("class_symbol"), py::handle());
}
py::object template_make(py::object, py::object name, py::object bases, py::object scope, py::kwargs) {
    return tk::builtin("type")(name, bases, copy_dict(vexil::symbols::scope_names(scope)));
}

// A named tuple's class body cannot hand its __class__ cell on (python refuses the class
// statement: "__class__ not set defining ..."), so a method of one that uses super() or __class__
// would work only until the program starts again, when its import fails: the save is refused.
void refuse_class_cell_in_named_tuple(py::handle class_symbol, py::handle functions) {
    py::object cls = class_symbol.attr("py_obj");
    if (!PyType_Check(cls.ptr()) || !is_named_tuple(cls)) return;
    py::str cell_name("__class__");
    for (py::handle f : functions)
        if (py::tuple(f.attr("__code__").attr("co_freevars")).contains(cell_name))
            refuse(vexil::constants::messages().attr("changes").attr("named_tuple_class_cell")(
                record_of(class_symbol).attr("fullname"), f.attr("__name__")));
}

// Runs the statement `node` inside a class statement named after the live class (so name
// mangling and the __class__ cells are those of the class body), beside the live class, and
// returns the template class made of what it bound.
py::object run_in_class_template(py::object class_symbol, py::object node, py::object source_module) {
    py::object class_name = name_of(record_of(class_symbol));
    std::string text = "\nclass " + std::string(py::str(class_name)) + "(metaclass=__qz_class_template__):\n    def fun():\n        pass\n";
    py::object cls_node = vexil::ast_utils::body_of(py::str(text))[py::int_(0)];
    py::list(cls_node.attr("body"))[py::int_(0)] = node;
    py::object scope = vexil::symbols::statement_scope(class_symbol, py::handle());
    py::object metaclass = py::reinterpret_borrow<py::object>(s.ClassTemplate)();
    metaclass.attr("class_symbol") = class_symbol;
    scope["__qz_class_template__"] = metaclass;
    py::object result = vexil::symbols::run_in_scope(class_symbol, cls_node, source_module, true, scope);
    return result.attr("namespace")[class_name];
}

// compile_in_class: runs the new definition in the class template (run_in_class_template) and
// returns the new function and what the template class holds under the method's name.
py::tuple compile_in_class(py::object, py::object class_symbol, py::object record, bool run_decorators) {
    py::object def = run_decorators ? tree_copy(node_of(record)) : without_decorators(node_of(record));
    py::object tmpl = run_in_class_template(class_symbol, def, record.attr("module"));
    py::object member = own_dict(tmpl)[name_of(record)];
    py::object fn = code_index(class_symbol).attr("function_for_line")(py::arg("line") = start_line(record));
    if (fn.is_none() || !PyFunction_Check(fn.ptr()) || !equals(fn.attr("__name__"), name_of(record))) {
        // The index did not see the function: take it from the member the decorators made.
        py::list functions;
        member_functions(member, functions);
        for (py::handle f : functions)
            if (equals(f.attr("__code__").attr("co_firstlineno"), start_line(record)) && equals(f.attr("__name__"), name_of(record)))
                fn = py::reinterpret_borrow<py::object>(f);
    }
    if (fn.is_none()) tk::raise_py(PyExc_AssertionError, "");
    rebind_class_cells(fn, tmpl, class_symbol.attr("py_obj"));
    rebind_class_cells(member, tmpl, class_symbol.attr("py_obj"));
    py::list functions;
    member_functions(member, functions);
    refuse_class_cell_in_named_tuple(class_symbol, functions);
    // Added to the class, the member's functions share the __class__ cell of its other methods.
    for (py::handle f : functions) share_class_cell(f, class_symbol.attr("py_obj"));
    return py::make_tuple(fn, member);
}

py::object method_update_new_function(py::object self, py::object) {
    // An update takes only the new function's code: the decorators ran when the method was made.
    py::tuple pair = compile_in_class(py::none(), self.attr("container"), self.attr("new_symbol"), false);
    return pair[0];
}

// The live method takes the new code in place, keeping the function object, wherever its closure
// can be built for it by name: a __class__ it lacks (the new text uses super() or __class__) is
// the class's cell, shared with the methods that have one. A live method whose closure cannot
// take the new code (a free variable of another name, which a method has only in a class made
// inside a function) is replaced in its class by the new member.
void method_update_apply(py::object self) {
    py::object symbol = self.attr("symbol");
    py::object fn = symbol.attr("function");
    if (fn.is_none()) return;
    py::object fresh = self.attr("new_function")(fn);
    py::object cls = self.attr("container").attr("py_obj");
    bool in_class = PyType_Check(cls.ptr());
    py::object code = fresh.attr("__code__");
    bool same = same_free_variables(fn.attr("__code__"), code);
    py::object cell = !same && in_class ? class_cell_of(cls) : py::object(py::none());
    bool fits = same || !closure_by_name(fn, code, cell).is_none();
    if (fits || !in_class) {
        // The callable update, with the function just compiled.
        py::dict saved = self.attr("old_attrs");
        patch_function(self, fn, fresh, symbol.attr("py_obj"), cell);
        clear_abc_caches(cls);
        code_index(symbol).attr("add_code")(py::arg("function") = fn);
        apply_or_undo(self, [&] {
            clear_caches_after_update(self, fn);
            self.attr("refresh_lambdas")(fn, saved["__code__"]);
        });
        return;
    }
    // The replacement is the member as the decorators make it.
    py::tuple made = compile_in_class(py::none(), self.attr("container"), self.attr("new_symbol"), true);
    py::object name = name_of(self.attr("new_symbol"));
    py::dict own = own_dict(cls);
    self.attr("replaced_member") = own.contains(name) ? py::object(own[name]) : py::object(py::none());
    py::setattr(cls, name, made[1]);
    clear_abc_caches(cls);
    code_index(symbol).attr("add_code")(py::arg("function") = made[0]);
}

void method_update_after_apply(py::object self) {
    super_of(s.MethodUpdate, self).attr("after_apply")();
    if (equals(self.attr("name"), py::str("Move"))) return;
    tell_init_subclass_change(self.attr("container").attr("py_obj"), name_of(self.attr("new_symbol")));
}

void method_update_rollback(py::object self) {
    py::object replaced = py::getattr(self, "replaced_member", py::none());
    if (!replaced.is_none()) {
        py::setattr(self.attr("container").attr("py_obj"), name_of(self.attr("new_symbol")), replaced);
        self.attr("replaced_member") = py::none();
        return;
    }
    ms("CallableSymbol").attr("Update").attr("rollback")(self);
}

// A method whose decorators changed is a new object in every reference (the deep update). The
// class's own entry is written at once, not with the run's batched rewrite of the others:
// whether the class, and each class derived from it, is abstract is counted again from their
// entries right after (an abstract method made concrete, or the other way round).
void method_deep_update_apply(py::object self) {
    apply_or_undo(self, [&] {
        // Made in the class template, as an added method is: run in the class itself, a new text
        // that uses super() or __class__ would have no __class__ cell.
        py::tuple made = compile_in_class(py::none(), self.attr("parent"), self.attr("new_symbol"), true);
        code_index(self.attr("symbol")).attr("add_code")(py::arg("function") = made[0]);
        self.attr("new_object") = made[1];
        self.attr("replace_references")(self.attr("symbol").attr("py_obj"), made[1]);
        py::object cls = self.attr("parent").attr("py_obj");
        // The values a replaced cached property stored on the instances would hide the new
        // member (an instance's own attribute wins over a method or a plain value).
        py::object old = self.attr("symbol").attr("py_obj");
        if (py::isinstance(old, tk::module("functools").attr("cached_property"))) drop_cached_values(old, cls);
        py::object name = name_of(record_of(self.attr("symbol")));
        PyObject* entry = PyDict_GetItemWithError(own_dict(cls).ptr(), name.ptr());
        if (!entry && PyErr_Occurred()) throw py::error_already_set();
        if (entry == py::object(self.attr("symbol").attr("py_obj")).ptr()) {
            py::object made = self.attr("new_object");
            type_setattr(cls, name, made);
            self.attr("entry_written") = true;
            // The class statement tells each member its owner and name; one that now comes in
            // alone (a cached property) would refuse to work without it.
            if (py::hasattr(made, "__set_name__")) made.attr("__set_name__")(cls, name);
        }
        clear_abc_caches(cls);
    });
}

void method_deep_update_rollback(py::object self) {
    ms("CallableSymbol").attr("DeepUpdate").attr("rollback")(self);
    py::object cls = self.attr("parent").attr("py_obj");
    if (tk::truthy(self.attr("entry_written"))) {
        py::object name = name_of(record_of(self.attr("symbol")));
        PyObject* entry = PyDict_GetItemWithError(own_dict(cls).ptr(), name.ptr());
        if (!entry && PyErr_Occurred()) throw py::error_already_set();
        if (entry == py::object(self.attr("new_object")).ptr()) type_setattr(cls, name, self.attr("symbol").attr("py_obj"));
        self.attr("entry_written") = false;
    }
    clear_abc_caches(cls);
}

// --- __init__ re-execution -------------------------------------------------------------------------------

bool unit_test_run() {
    py::object kind = tk::module("tessaly.vexil.settings").attr("get_settings")().attr("test_kind");
    if (kind.is_none()) return false;
    if (equals(kind, py::str("unit"))) return true;
    py::object unit = vexil::testing::test_kind().attr("unit");
    return equals(kind, unit) || equals(kind, unit.attr("value"));
}

// Calls the live initialiser on one instance inside the user-code guard; an error already
// reported as the user's is swallowed, any other leaves.
void reinit_instance(py::object init, py::object instance, py::object path) {
    py::object guard = vexil::errors::user_code_guard(path, false);
    py::object UserCodeError = vexil::errors::user_code_error();
    try {
        tk::within(guard, [&]() -> py::object {
            init(instance);
            if (unit_test_run()) vexil::misc::sleep_seconds(py::float_(1.0));
            return py::none();
        });
    } catch (py::error_already_set& e) {
        if (e.matches(UserCodeError)) return;
        throw;
    }
}

py::object instance_state(py::handle instance) {
    if (!py::hasattr(instance, "__dict__")) return py::none();
    return copy_dict(instance.attr("__dict__"));
}
void restore_instance_state(py::handle instance, py::handle state) {
    if (state.is_none()) return;
    merge_in_place(instance.attr("__dict__"), state);
}

void init_update_restore_instances(py::object self) {
    py::list done = py::getattr(self, "reinitialised", py::list());
    for (std::size_t i = py::len(done); i-- > 0;) {
        py::tuple pair = done[py::int_(i)];
        restore_instance_state(pair[0], pair[1]);
    }
    self.attr("reinitialised") = py::list();
}

void init_update_rollback(py::object self) {
    init_update_restore_instances(self);
    py::reinterpret_borrow<py::object>(s.MethodUpdate).attr("rollback")(self);
}

// After the new code is in place: the initialiser runs once more on every live instance the
// instance tracker recorded. An initialiser that needs arguments besides the instance cannot be
// re-run and is skipped with a warning. When re-running fails, the instances already
// re-initialised get their earlier attributes back and the initialiser its earlier code.
void init_update_after_apply(py::object self) {
    super_of(s.InitUpdate, self).attr("after_apply")();
    logger().attr("info")(py::str("Re-executing ") + py::str(self.attr("name")) + py::str(" "));
    py::object cls = self.attr("container").attr("py_obj");
    py::object table = py::getattr(cls, vexil::injected_names::names().attr("instance_table"), py::dict());
    py::list instances;
    for (py::handle ref : copy_list(table.attr("values")())) {
        py::object instance = py::reinterpret_borrow<py::object>(ref)();
        if (instance.is_none() || !tk::truthy(instance)) continue;
        instances.append(instance);
    }
    self.attr("reinitialised") = py::list();
    if (py::len(instances) == 0) return;
    py::object init = self.attr("symbol").attr("py_obj");
    py::object signature = tk::module("inspect").attr("signature");
    try {
        signature(init).attr("bind")(instances[py::int_(0)]);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
        py::object sanitizer = vexil::report_sanitizer::sanitizer();
        logger().attr("warning")("Initialiser needs arguments and is not re-executed",
                                 py::dict(py::arg("fullname") = sanitizer.attr("sanitize_dotted_name")(
                                              record_of(self.attr("symbol")).attr("fullname"))));
        return;
    }
    py::object path = self.attr("symbol").attr("module").attr("path");
    if (unit_test_run()) {
        py::object Thread = tk::module("threading").attr("Thread");
        for (py::handle instance : instances) {
            py::object target = py::cpp_function(
                [init, instance = py::reinterpret_borrow<py::object>(instance), path]() { reinit_instance(init, instance, path); });
            Thread(py::arg("target") = target, py::arg("name") = "init-reload", py::arg("daemon") = true).attr("start")();
        }
        return;
    }
    py::list done = self.attr("reinitialised");
    try {
        for (py::handle instance : instances) {
            done.append(py::make_tuple(instance, instance_state(instance)));
            reinit_instance(init, py::reinterpret_borrow<py::object>(instance), path);
        }
    } catch (py::error_already_set&) {
        init_update_rollback(self);
        throw;
    }
}

// --- properties ----------------------------------------------------------------------------------------------

bool property_matches(py::object cls, py::args args, py::kwargs kw) {
    MatchArgs a = match_args(args, kw);
    if (!is_source(a.record, "SourceProperty")) return false;
    return equals(a.record.attr("accessor"), cls.attr("accessor_word"));
}

py::object live_property(py::object self) { return py::getattr(self.attr("parent").attr("py_obj"), name_of(record_of(self))); }

void property_delete_post_init(py::object self) {
    super_of(s.PropertyDelete, self).attr("__post_init__")();
    py::object cls = self.attr("symbol").attr("parent").attr("py_obj");
    py::dict own = own_dict(cls);
    py::object name = name_of(record_of(self.attr("symbol")));
    self.attr("saved_property") = own.contains(name) ? py::object(own[name]) : py::object(py::none());
}

// The accessors of one property may be removed in one reload in any order: once the getter's
// removal has taken the property away, the removal of a setter or deleter has nothing left to do.
void property_delete_apply(py::object self) {
    py::object cls = self.attr("symbol").attr("parent").attr("py_obj");
    py::object name = name_of(record_of(self.attr("symbol")));
    if (!own_dict(cls).contains(name)) return;
    py::setattr(cls, name, self.attr("new_property")());
}

void property_get_delete_apply(py::object self) {
    py::object cls = self.attr("symbol").attr("parent").attr("py_obj");
    py::object name = name_of(record_of(self.attr("symbol")));
    if (own_dict(cls).contains(name)) py::delattr(cls, name);
}

void property_delete_rollback(py::object self) {
    py::object saved = self.attr("saved_property");
    if (saved.is_none()) return;
    py::setattr(self.attr("symbol").attr("parent").attr("py_obj"), name_of(record_of(self.attr("symbol"))), saved);
}

py::object current_property(py::object self) {
    py::object cls = self.attr("symbol").attr("parent").attr("py_obj");
    return own_dict(cls)[name_of(record_of(self.attr("symbol")))];
}

// --- enums ----------------------------------------------------------------------------------------------------

// Copies of the enum's member tables: apply edits the live tables in place.
py::dict copy_tables(py::handle cls) {
    py::dict out;
    for (const char* t : kMemberTables) {
        py::object table = cls.attr(t);
        out[t] = PyList_Check(table.ptr()) ? py::object(copy_list(table)) : py::object(copy_dict(table));
    }
    return out;
}
void restore_tables(py::handle cls, py::dict saved) {
    for (const char* t : kMemberTables) {
        py::object live = cls.attr(t);
        py::object copy = saved[t];
        if (PyList_Check(live.ptr())) {
            if (PySequence_SetSlice(live.ptr(), 0, PY_SSIZE_T_MAX, copy.ptr()) < 0) throw py::error_already_set();
        } else {
            merge_in_place(live, copy);
        }
    }
}

void enter_value(py::handle cls, py::handle member) {
    py::object value = member.attr("_value_");
    py::dict v2m = cls.attr("_value2member_map_");
    try {
        v2m[value] = member;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TypeError)) throw;
        if (py::hasattr(cls, "_unhashable_values_")) py::list(cls.attr("_unhashable_values_")).append(value);
    }
}

// A flag enum's masks are counted from its members when its class is made, and each member
// caches its inversion, each combination of members its pseudo-member, under those masks: after
// its members changed, the masks are counted again from the members (as the enum type counts
// them) and the caches dropped, so that combinations and inversions take every member in.
void refresh_flag_tables(py::handle cls) {
    py::handle flag = tk::made_once([] { return py::object(tk::module("enum").attr("Flag")); });
    py::handle single_bit = tk::made_once([] { return py::object(tk::module("enum").attr("_is_single_bit")); });
    if (!tk::is_subclass(cls, flag) || !own_dict(cls).contains("_flag_mask_")) return;
    py::dict members = cls.attr("_member_map_");
    py::int_ single(0), multi(0);
    py::set kept;
    for (py::handle member : copy_dict(members).attr("values")()) {
        kept.add(py::int_(reinterpret_cast<std::uintptr_t>(member.ptr())));
        py::object value = member.attr("_value_");
        if (!PyLong_Check(value.ptr())) continue;
        if (tk::truthy(py::reinterpret_borrow<py::object>(single_bit)(value))) single = single | value;
        else multi = multi | value;
        member.attr("_inverted_") = py::none();
    }
    type_setattr(cls, py::str("_flag_mask_"), single);
    py::int_ bits = (single | multi).attr("bit_length")();
    type_setattr(cls, py::str("_all_bits_"), py::int_(2).attr("__pow__")(bits) - py::int_(1));
    py::dict v2m = cls.attr("_value2member_map_");
    for (auto item : copy_dict(v2m))
        if (!kept.contains(py::int_(reinterpret_cast<std::uintptr_t>(item.second.ptr())))) PyDict_DelItem(v2m.ptr(), item.first.ptr());
}

// --- members whose value is their data -------------------------------------------------------

// Whether a fresh member holds the live member's value as it is (same type, equal value): then
// the live member needs no new object.
bool same_value(py::handle member, py::handle fresh) {
    py::object old_value = member.attr("_value_"), value = fresh.attr("_value_");
    return Py_TYPE(old_value.ptr()) == Py_TYPE(value.ptr()) && equals(old_value, value);
}

// Members of an enum with a data type that took a new value are new member objects in their
// places (vexil::symbols::replace_members); the action keeps the undo steps in `member_swaps`
// and tells the user where old members stay.
void replace_and_tell(py::handle self, py::handle live, py::handle symbol,
                      const std::vector<std::pair<py::object, py::object>>& renewed) {
    if (renewed.empty()) return;
    py::list undo, told;
    self.attr("member_swaps") = undo;
    vexil::symbols::replace_members(live, symbol, renewed, undo, told);
    for (py::handle text : told) tell_user(text);
}

void undo_replacements(py::handle self) {
    py::object undo = py::getattr(self, "member_swaps", py::none());
    if (!undo.is_none()) vexil::symbols::undo_member_replacements(undo);
}

// The members of an enum with a data type whose values the new statement changed, each a new
// object in its places: all of them at once, by the first member update of the run that finds
// its member changed (one look at the referrers and one rewrite of the heap for all, where a
// walk per member cost two walks each); the updates of the others find their member renewed
// already and do nothing. The first one's undo steps put them all back.
void renew_changed_members(py::handle self, py::handle live, py::handle fresh) {
    py::dict live_map = live.attr("_member_map_");
    std::vector<std::pair<py::object, py::object>> renewed;
    for (auto item : copy_dict(fresh.attr("_member_map_"))) {
        if (!live_map.contains(item.first)) continue;
        py::object member = live_map[item.first];
        // An alias shares its member's value.
        if (!equals(member.attr("_name_"), item.first)) continue;
        if (!same_value(member, item.second)) renewed.emplace_back(member, py::reinterpret_borrow<py::object>(item.second));
    }
    replace_and_tell(self, live, self.attr("symbol"), renewed);
    refresh_flag_tables(live);
}

// Whether an earlier member update of the run gave the member named `name` its new object.
bool renewed_already(py::handle live, py::handle member, py::handle name, py::handle fresh_member) {
    py::dict live_map = live.attr("_member_map_");
    if (!live_map.contains(name)) return false;
    py::object current = live_map[name];
    return !current.is(member) && same_value(current, fresh_member);
}

// --- the members' order and counted values ----------------------------------------------------------

// The members as the enum type made them from the body: iteration follows the order the body
// lists them in, and an auto() value is counted from the members before it. A save that moves
// members, or changes one an auto() counts from, changes members whose own lines did not change;
// once the member actions of the run are done, the live members take the order and the values of
// the members of the fresh enum made from the new statement. Live members the fresh enum lacks
// keep their relative order after the others.
py::list fresh_order(py::handle names, py::handle fresh_names) {
    py::list order;
    py::list live_names = py::reinterpret_borrow<py::list>(names);
    for (py::handle name : fresh_names)
        if (live_names.contains(name)) order.append(name);
    for (py::handle name : live_names)
        if (!order.contains(name)) order.append(name);
    return order;
}

void refill(py::handle table, py::handle content) {
    py::dict d = py::reinterpret_borrow<py::dict>(table);
    d.clear();
    for (auto item : py::reinterpret_borrow<py::dict>(content)) d[item.first] = item.second;
}

void sync_members(py::handle self, py::handle live, py::handle fresh) {
    py::dict live_map = live.attr("_member_map_");
    py::dict fresh_map = fresh.attr("_member_map_");
    bool payload = vexil::symbols::members_hold_payload(live);
    std::vector<std::pair<py::object, py::object>> renewed;
    for (auto item : copy_dict(fresh_map)) {
        if (!live_map.contains(item.first)) continue;
        py::object member = live_map[item.first];
        // An alias shares its member's value.
        if (!equals(member.attr("_name_"), item.first)) continue;
        if (payload && !same_value(member, item.second)) {
            renewed.emplace_back(member, py::reinterpret_borrow<py::object>(item.second));
            continue;
        }
        member.attr("_value_") = item.second.attr("_value_");
    }
    replace_and_tell(self, live, self.attr("symbol"), renewed);
    // An alias of the new body names the live member it stands for, and is no member of its own
    // (an add made the fresh enum's member for it, or it was a member before).
    py::list fresh_names = fresh.attr("_member_names_");
    py::set aliases;
    for (auto item : copy_dict(fresh_map)) {
        py::object target = item.second.attr("_name_");
        if (equals(target, item.first) || !live_map.contains(target)) continue;
        aliases.add(item.first);
        py::object member = live_map[target];
        if (live_map.contains(item.first) && py::object(live_map[item.first]).is(member)) continue;
        type_setattr(live, item.first, member);
        live_map[item.first] = member;
    }
    py::list names = live.attr("_member_names_");
    py::list order;
    for (py::handle name : fresh_order(names, fresh_names))
        if (!aliases.contains(name)) order.append(name);
    if (PySequence_SetSlice(names.ptr(), 0, PY_SSIZE_T_MAX, order.ptr()) < 0) throw py::error_already_set();
    py::dict by_order;
    for (py::handle name : fresh_order(py::list(live_map.attr("keys")()), py::list(fresh_map.attr("keys")())))
        by_order[name] = live_map[name];
    refill(live_map, by_order);
    // By value: each value finds the first member that holds it, in the new order.
    py::dict values;
    for (auto item : by_order) {
        py::object value = item.second.attr("_value_");
        try {
            if (!values.contains(value)) values[value] = item.second;
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_TypeError)) throw;
        }
    }
    refill(live.attr("_value2member_map_"), values);
    refresh_flag_tables(live);
}

void enum_order_post_init(py::object self) {
    super_of(s.EnumOrder, self).attr("__post_init__")();
    py::object live = self.attr("symbol").attr("py_obj");
    self.attr("saved_tables") = copy_tables(live);
    py::dict values;
    for (auto item : copy_dict(live.attr("_member_map_"))) values[item.first] = item.second.attr("_value_");
    self.attr("saved_values") = values;
}

void enum_order_apply(py::object self) {
    py::object live = self.attr("symbol").attr("py_obj");
    py::object fresh = class_made_beside(self);
    apply_or_undo(self, [&] { sync_members(self, live, fresh); });
}

void enum_order_rollback(py::object self) {
    undo_replacements(self);
    py::object live = self.attr("symbol").attr("py_obj");
    py::dict members = live.attr("_member_map_");
    for (auto item : py::dict(self.attr("saved_values")))
        if (members.contains(item.first)) members[item.first].attr("_value_") = item.second;
    py::dict saved = self.attr("saved_tables");
    py::list names = live.attr("_member_names_");
    if (PySequence_SetSlice(names.ptr(), 0, PY_SSIZE_T_MAX, py::object(saved["_member_names_"]).ptr()) < 0)
        throw py::error_already_set();
    refill(members, saved["_member_map_"]);
    refill(live.attr("_value2member_map_"), saved["_value2member_map_"]);
    // The class attributes an alias was bound to name their members again.
    py::dict own = own_dict(live);
    for (auto item : py::dict(saved["_member_map_"]))
        if (own.contains(item.first) && !py::object(own[item.first]).is(item.second)) type_setattr(live, item.first, item.second);
    refresh_flag_tables(live);
}

// The plain assignments of a class body, in order: an enum's members (and aliases).
py::list member_statements(py::handle class_node) {
    py::list found;
    py::object Assign = ast("Assign");
    for (py::handle stmt : class_node.attr("body"))
        if (py::isinstance(stmt, Assign)) found.append(stmt);
    return found;
}

// The names the assignments bind, in order.
py::list bound_names(const py::list& statements) {
    py::list names;
    for (py::handle stmt : statements)
        for (py::handle target : stmt.attr("targets"))
            names.append(tk::module("ast").attr("dump")(target));
    return names;
}

// Whether a value is counted by auto() (a call of a name or attribute `auto`).
bool counts_auto(const py::list& statements) {
    py::object Call = ast("Call"), walk = tk::module("ast").attr("walk");
    for (py::handle stmt : statements)
        for (py::handle node : walk(stmt.attr("value"))) {
            if (!py::isinstance(node, Call)) continue;
            py::object func = node.attr("func");
            py::object word = py::getattr(func, "id", py::getattr(func, "attr", py::none()));
            if (!word.is_none() && equals(word, py::str("auto"))) return true;
        }
    return false;
}

// The members' order and counted values need the statement run once more only where names came,
// went or moved, or where a changed body counts values with auto(): a member's own new value is
// its update's (the statement's other calls do not run again for it).
py::list enum_make_update(py::object self, py::object change) {
    py::list actions = class_make_update(self, change);
    py::object ast_equal = tk::module("tessaly.fast.utils.ast_utils").attr("ast_equal");
    py::object old_node = node_of(record_of(self)), new_node = node_of(change.attr("new_symbol"));
    py::list old_members = member_statements(old_node), new_members = member_statements(new_node);
    if (tk::truthy(ast_equal(old_members, new_members))) return actions;
    if (bound_names(old_members).equal(bound_names(new_members)) && !counts_auto(new_members)) return actions;
    actions.append(py::reinterpret_borrow<py::object>(s.EnumOrder)(self, change.attr("new_symbol"),
                                                                        py::arg("node") = change.attr("node")));
    return actions;
}

bool enum_matches(py::object, py::args args, py::kwargs kw) {
    py::object obj = match_args(args, kw).py_obj;
    if (!PyType_Check(obj.ptr())) return false;
    return tk::is_subclass(obj, enum_base());
}

void enum_add_post_init(py::object self) {
    super_of(s.EnumAdd, self).attr("__post_init__")();
    self.attr("saved_tables") = copy_tables(self.attr("symbol").attr("py_obj"));
}

// New members join the live enum: each is taken from a fresh enum built from the new class
// statement, re-classed to the live enum and entered in its tables after the existing members.
void enum_add_apply(py::object self) {
    py::list added = self.attr("added");
    if (py::len(added) == 1 && is_source(added[py::int_(0)], "SourceFunction")) {
        self.attr("function_only") = true;
        class_add_apply(self);
        return;
    }
    self.attr("function_only") = false;
    py::object symbol = self.attr("symbol");
    py::object live = symbol.attr("py_obj");
    py::object new_symbol = self.attr("new_symbol");
    apply_or_undo(self, [&] {
        // The fresh enum is thrown away: its functions stay out of the code index, which must keep
        // finding the live methods by their lines.
        py::object result = symbol.attr("parent").attr("exec_stmt")(tree_copy(node_of(new_symbol)),
                                                                    new_symbol.attr("module"), py::arg("register") = false);
        py::object fresh = result.attr("namespace")[name_of(record_of(symbol))];
        for (py::handle record : added) {
            if (!is_source(record, "SourceVariable")) continue;
            py::object name = name_of(record);
            py::object member = py::getattr(fresh, name);
            if (!py::isinstance(member, fresh)) continue;  // not a member (a private name, a descriptor)
            member = vexil::symbols::member_for_live(live, member);
            py::setattr(live, name, member);
            py::list(live.attr("_member_names_")).append(name);
            py::dict(live.attr("_member_map_"))[name] = member;
            enter_value(live, member);
        }
        refresh_flag_tables(live);
    });
}

void enum_add_rollback(py::object self) {
    if (tk::truthy(py::getattr(self, "function_only", py::bool_(false)))) {
        base_class("ContainerSymbol").attr("Add").attr("rollback")(self);
        return;
    }
    py::object symbol = self.attr("symbol");
    py::object live = symbol.attr("py_obj");
    restore_tables(live, self.attr("saved_tables"));
    py::setattr(symbol.attr("parent").attr("py_obj"), name_of(record_of(symbol)), live);
    py::dict own = own_dict(live);
    for (py::handle record : py::list(self.attr("added"))) {
        py::object name = name_of(record);
        if (own.contains(name)) py::delattr(live, name);
    }
    refresh_flag_tables(live);
}

bool enum_member_matches(py::object, py::args args, py::kwargs kw) {
    return py::isinstance(match_args(args, kw).py_obj, enum_base());
}

void enum_member_update_post_init(py::object self) {
    super_of(s.EnumMemberUpdate, self).attr("__post_init__")();
    py::object member = self.attr("symbol").attr("py_obj");
    self.attr("old_value") = member.attr("_value_");
    self.attr("saved_values") = copy_dict(self.attr("symbol").attr("parent").attr("py_obj").attr("_value2member_map_"));
}

// What the enum's own constructor sets on a member is made from its value: the live member takes
// the fresh member's attributes (the enum type's own bookkeeping apart), and keeps those the
// program set that the fresh one lacks.
void take_constructed_attributes(py::handle self, py::handle member, py::handle fresh_member) {
    py::object own = py::getattr(member, "__dict__", py::none()), made = py::getattr(fresh_member, "__dict__", py::none());
    if (!PyDict_Check(own.ptr()) || !PyDict_Check(made.ptr())) return;
    self.attr("old_attributes") = copy_dict(own);
    for (auto item : copy_dict(made)) {
        std::string key = py::str(item.first);
        if (key == "__objclass__" || key == "_name_" || key == "_sort_order_" || key == "_value_") continue;
        if (PyDict_SetItem(own.ptr(), item.first.ptr(), item.second.ptr()) < 0) throw py::error_already_set();
    }
}

// The member keeps its identity and takes the value the new class body gives it; lookup by value
// follows: the old value no longer finds it, the new one does (unless an earlier member holds it).
void enum_member_update_apply(py::object self) {
    py::object new_symbol = self.attr("new_symbol");
    py::object new_enum = new_symbol.attr("parent");
    if (new_enum.is_none()) tk::raise_py(PyExc_AssertionError, "");
    py::object enum_symbol = self.attr("parent");
    py::object result = enum_symbol.attr("exec_stmt")(tree_copy(node_of(new_enum)), new_symbol.attr("module"),
                                                      py::arg("register") = false);
    py::object fresh = result.attr("namespace")[name_of(new_enum)];
    py::object fresh_member = py::getattr(fresh, name_of(record_of(self.attr("symbol"))));
    py::object member = self.attr("symbol").attr("py_obj");
    py::object live = enum_symbol.attr("py_obj");
    py::object name = name_of(record_of(self.attr("symbol")));
    if (vexil::symbols::members_hold_payload(live) && renewed_already(live, member, name, fresh_member)) return;
    apply_or_undo(self, [&] {
        if (vexil::symbols::members_hold_payload(live) && !same_value(member, fresh_member)) {
            renew_changed_members(self, live, fresh);
            return;
        }
        take_constructed_attributes(self, member, fresh_member);
        py::object old_value = member.attr("_value_");
        member.attr("_value_") = fresh_member.attr("_value_");
        py::dict v2m = live.attr("_value2member_map_");
        try {
            if (v2m.contains(old_value) && PyDict_GetItem(v2m.ptr(), old_value.ptr()) == member.ptr()) PyDict_DelItem(v2m.ptr(), old_value.ptr());
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_TypeError)) throw;
        }
        py::object value = member.attr("_value_");
        bool taken = false;
        try {
            taken = v2m.contains(value);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_TypeError)) throw;
            taken = true;
        }
        if (!taken) enter_value(live, member);
        refresh_flag_tables(live);
    });
}

void enum_member_update_rollback(py::object self) {
    undo_replacements(self);
    py::object member = self.attr("symbol").attr("py_obj");
    member.attr("_value_") = self.attr("old_value");
    py::object attributes = py::getattr(self, "old_attributes", py::none());
    if (!attributes.is_none()) merge_in_place(member.attr("__dict__"), attributes);
    py::object live = self.attr("symbol").attr("parent").attr("py_obj");
    merge_in_place(live.attr("_value2member_map_"), self.attr("saved_values"));
    refresh_flag_tables(live);
}

void enum_member_delete_post_init(py::object self) {
    super_of(s.EnumMemberDelete, self).attr("__post_init__")();
    self.attr("saved_tables") = copy_tables(self.attr("symbol").attr("parent").attr("py_obj"));
}

void enum_member_delete_apply(py::object self) {
    py::object member = self.attr("symbol").attr("py_obj");
    py::object live = self.attr("symbol").attr("parent").attr("py_obj");
    py::object name = name_of(record_of(self.attr("symbol")));
    apply_or_undo(self, [&] {
        py::dict(live.attr("_member_map_")).attr("pop")(name);
        // An alias is no member of its own: its member keeps its place and its value.
        if (!equals(member.attr("_name_"), name)) {
            if (own_dict(live).contains(name)) py::delattr(live, name);
            return;
        }
        py::list(live.attr("_member_names_")).attr("remove")(name);
        py::dict v2m = live.attr("_value2member_map_");
        py::object value = member.attr("_value_");
        try {
            if (v2m.contains(value) && PyDict_GetItem(v2m.ptr(), value.ptr()) == member.ptr()) PyDict_DelItem(v2m.ptr(), value.ptr());
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_TypeError)) throw;
        }
        if (own_dict(live).contains(name)) py::delattr(live, name);
        refresh_flag_tables(live);
    });
}

// The member is bound again before the tables hold it (past the enum type's guard either way),
// then the tables get their contents from before the delete.
void enum_member_delete_rollback(py::object self) {
    py::object member = self.attr("symbol").attr("py_obj");
    py::object live = self.attr("symbol").attr("parent").attr("py_obj");
    type_setattr(live, name_of(record_of(self.attr("symbol"))), member);
    restore_tables(live, self.attr("saved_tables"));
    refresh_flag_tables(live);
}

// --- the kinds -----------------------------------------------------------------------------------------------

// ClassSymbol.Exec: the statement runs in the class template, so that the functions it defines
// are the class's methods (their names qualified by the class, super() and __class__ naming the
// live class); what it bound is written into the live class through the action's name log, and
// the definitions in its blocks keep their live objects, as a module's do
// (vexil::symbols::keep_block_definitions).
void class_exec_apply(py::object self) {
    py::object class_symbol = self.attr("symbol"), log = self.attr("old_namespace");
    py::object live = class_symbol.attr("py_obj");
    py::object tmpl = run_in_class_template(class_symbol, tree_copy(self.attr("ast_node")), py::none());
    for (auto item : copy_dict(own_dict(tmpl))) {
        std::string name = py::str(item.first);
        if (name == "__module__" || name == "__qualname__" || name == "__dict__" || name == "__weakref__") continue;
        if (name == "__doc__" && item.second.is_none()) continue;
        rebind_class_cells(item.second, tmpl, live);
        vexil::symbols::write_name(class_symbol, log, item.first, item.second);
    }
    vexil::symbols::keep_block_definitions(self, class_symbol, self.attr("ast_node"), log);
}

void class_exec_rollback(py::object self) {
    vexil::symbols::undo_exec_keeping_definitions(self, base_class("ContainerSymbol").attr("Exec"));
}


void build_classes(py::module_& m) {
    py::object ContainerSymbol = base_class("ContainerSymbol");
    py::object ObjectSymbol = base_class("ObjectSymbol");

    tk::ClassBuilder tmpl(m, "ClassTemplate");
    tmpl.doc("Makes the class template of compile_in_class: its body reads the live class's attributes.");
    tmpl.def("__prepare__", &template_prepare);
    tmpl.def("__call__", &template_make);
    s.ClassTemplate = tk::keep(tmpl.finish(false));

    auto cls = kind_record(m, "ClassSymbol", py::make_tuple(ContainerSymbol));
    kind_words(cls, "Class", "Class");
    constant_priority(cls, 30);
    cls.def_classmethod("allowed_containers", [](py::object) { return list_of({s.ClassSymbol, module_symbol_class()}); });
    cls.def_classmethod("matches", &class_matches);
    cls.def_classmethod("create", &class_create, py::arg("cls"), py::arg("symbol"), py::arg("py_obj"), py::arg("parent"),
                        py::arg("key"));
    cls.def("make_update", &class_make_update);
    cls.def("get_child", &class_get_child);
    cls.def("merge_namespace", &class_merge_namespace);
    cls.def("get_live_object", &class_get_live_object);
    cls.def("set_attr", &class_set_attr, py::arg("symbol"));
    cls.def("delete_attr", &class_delete_attr, py::arg("symbol"));
    s.ClassSymbol = finish(cls);
    auto add = action_record(m, "ClassSymbol", "Add", py::make_tuple(ContainerSymbol.attr("Add")));
    add.def("apply", &class_add_apply);
    add.def("after_apply", &class_add_after_apply);
    add.def("rollback", &class_add_rollback);
    s.ClassAdd = finish_action(add);
    nest(s.ClassSymbol, "Add", s.ClassAdd);
    auto update = action_record(m, "ClassSymbol", "Update", py::make_tuple(ContainerSymbol.attr("Update")));
    update.def("get_end_line", &class_update_end_line);
    s.ClassUpdate = finish_action(update);
    nest(s.ClassSymbol, "Update", s.ClassUpdate);
    auto exec = action_record(m, "ClassSymbol", "Exec", py::make_tuple(ContainerSymbol.attr("Exec")));
    exec.doc("Runs one new or changed statement of the class body; the definitions in its blocks keep their live objects.");
    exec.def("apply", &class_exec_apply);
    exec.def("rollback", &class_exec_rollback);
    nest(s.ClassSymbol, "Exec", finish_action(exec));
    auto del = action_record(m, "ClassSymbol", "Delete", py::make_tuple(ObjectSymbol.attr("Delete")));
    del.def("rollback", &class_delete_rollback);
    nest(s.ClassSymbol, "Delete", finish_action(del));
    auto table = action_record(m, "ClassSymbol", "TableUpdate", py::make_tuple(s.ClassUpdate));
    table.field(tk::Field::required("node"));
    table.field(tk::Field::required("attrs"));  // the names of the class's tables
    table.field(tk::Field::with_factory("saved_attrs", tk::builtin("dict")).no_init());
    table.def("__post_init__", &table_update_post_init);
    table.def("apply", &table_update_apply);
    table.def("rollback", &table_update_rollback);
    s.TableUpdate = finish_action(table);
    nest(s.ClassSymbol, "TableUpdate", s.TableUpdate);

    // Methods.
    auto method = kind_record(m, "MethodSymbol", py::make_tuple(ms("FunctionSymbol")));
    kind_words(method, "Method", "Method");
    constant_priority(method, 20);
    method.def_classmethod("allowed_containers", [](py::object) { return list_of({s.ClassSymbol}); });
    method.def_classmethod("matches", [](py::object, py::args args, py::kwargs kw) {
        return is_source(match_args(args, kw).record, "SourceMethod");
    });
    method.def_classmethod(
        "compile_in_class",
        &compile_in_class, py::arg("cls"), py::arg("class_symbol"), py::arg("source"), py::arg("run_decorators") = true);
    s.MethodSymbol = finish(method);
    auto mupdate = action_record(m, "MethodSymbol", "Update", py::make_tuple(ms("FunctionSymbol").attr("Update")));
    mupdate.field(tk::Field::with_default("replaced_member", py::none()).no_init().no_compare());
    mupdate.def("new_function", &method_update_new_function);
    mupdate.def("apply", &method_update_apply);
    mupdate.def("after_apply", &method_update_after_apply);
    mupdate.def("rollback", &method_update_rollback);
    s.MethodUpdate = finish_action(mupdate);
    nest(s.MethodSymbol, "Update", s.MethodUpdate);
    auto mdeep = action_record(m, "MethodSymbol", "DeepUpdate", py::make_tuple(ms("CallableSymbol").attr("DeepUpdate")));
    mdeep.field(tk::Field::with_default("entry_written", py::bool_(false)).no_init().no_compare());
    mdeep.def("apply", &method_deep_update_apply);
    mdeep.def("rollback", &method_deep_update_rollback);
    nest(s.MethodSymbol, "DeepUpdate", finish_action(mdeep));
    auto mmove = action_record(m, "MethodSymbol", "Move", py::make_tuple(s.MethodUpdate));
    move_overrides(mmove, s.logger);
    s.MethodMove = finish_action(mmove);
    nest(s.MethodSymbol, "Move", s.MethodMove);

    // __init__ and __post_init__.
    auto init = kind_record(m, "InitSymbol", py::make_tuple(s.MethodSymbol));
    init.attr("tracker_attribute", vexil::injected_names::names().attr("instance_table"));
    init.attr("kind_word", py::str("Init"));
    raised_priority(init, &s.InitSymbol);
    init.def_classmethod("matches", [](py::object cls, py::args args, py::kwargs kw) {
        if (!tk::truthy(super_of(s.InitSymbol, cls).attr("matches")(*args, **kw))) return false;
        std::string name = py::str(name_of(match_args(args, kw).record));
        return name == "__init__" || name == "__post_init__";
    });
    s.InitSymbol = finish(init);
    auto iupdate = action_record(m, "InitSymbol", "Update", py::make_tuple(s.MethodUpdate));
    iupdate.field(tk::Field::with_factory("reinitialised", tk::builtin("list")).no_init().no_compare());
    iupdate.def("after_apply", &init_update_after_apply);
    iupdate.def("order", [](py::object) { return 100; });
    iupdate.def("rollback", &init_update_rollback);
    s.InitUpdate = finish_action(iupdate);
    nest(s.InitSymbol, "Update", s.InitUpdate);

    // Lambdas bound in a class body.
    auto lambda = kind_record(m, "LambdaMethodSymbol", py::make_tuple(ms("LambdaSymbol")));
    kind_words(lambda, "LambdaMethod", "LambdaMethod");
    raised_priority(lambda, &s.LambdaMethodSymbol);
    lambda.def_classmethod("allowed_containers", [](py::object) { return list_of({s.ClassSymbol}); });
    lambda.def_classmethod("matches", [](py::object, py::args args, py::kwargs kw) {
        return ms("LambdaSymbol").attr("matches")(*args, **kw);
    });
    s.LambdaMethodSymbol = finish(lambda);

    // Properties: one symbol per accessor.
    auto prop = kind_record(m, "PropertySymbol", py::make_tuple(s.MethodSymbol));
    kind_words(prop, "PropertyMethod", "PropertyMethod");
    prop.attr("accessor_word", py::reinterpret_borrow<py::object>(Py_NotImplemented));
    prop.def_classmethod("allowed_containers", [](py::object) { return list_of({s.ClassSymbol}); });
    raised_priority(prop, &s.PropertySymbol);
    prop.def_classmethod("matches", &property_matches);
    prop.def("live_property", &live_property);
    s.PropertySymbol = finish(prop);
    auto pdelete = action_record(m, "PropertySymbol", "Delete", py::make_tuple(ObjectSymbol.attr("Delete")));
    pdelete.field(tk::Field::with_default("saved_property", py::none()).no_init());
    pdelete.def("__post_init__", &property_delete_post_init);
    pdelete.def("new_property", [](py::object) -> py::object { tk::raise_py(PyExc_NotImplementedError, ""); });
    pdelete.def("apply", &property_delete_apply);
    pdelete.def("rollback", &property_delete_rollback);
    s.PropertyDelete = finish_action(pdelete);
    nest(s.PropertySymbol, "Delete", s.PropertyDelete);

    struct Accessor {
        const char* name;
        const char* word;
        const char* accessor;
    };
    for (Accessor a : {Accessor{"PropertyGetSymbol", "PropertyGet", "get"}, Accessor{"PropertySetSymbol", "PropertySet", "set"},
                       Accessor{"PropertyDelSymbol", "PropertyDel", "del"}}) {
        auto k = kind_record(m, a.name, py::make_tuple(s.PropertySymbol));
        kind_words(k, a.word, a.word);
        k.attr("accessor_word", py::str(a.accessor));
        py::handle kind = finish(k);
        auto d = action_record(m, a.name, "Delete", py::make_tuple(s.PropertyDelete));
        std::string accessor = a.accessor;
        if (accessor == "get") {
            d.def("apply", &property_get_delete_apply);
        } else if (accessor == "set") {
            d.def("new_property", [](py::object self) {
                py::object p = current_property(self);
                return tk::builtin("property")(p.attr("fget"), py::none(), p.attr("fdel"));
            });
        } else {
            d.def("new_property", [](py::object self) {
                py::object p = current_property(self);
                return tk::builtin("property")(p.attr("fget"), p.attr("fset"), py::none());
            });
        }
        nest(kind, "Delete", finish_action(d));
    }

    // Enums and their members.
    auto en = kind_record(m, "EnumSymbol", py::make_tuple(s.ClassSymbol));
    kind_words(en, "Enum", "Enum");
    en.def_classmethod("allowed_containers", [](py::object) { return list_of({module_symbol_class(), s.ClassSymbol}); });
    en.def_classmethod("matches", &enum_matches);
    constant_priority(en, 40);
    en.def("make_update", &enum_make_update);
    s.EnumSymbol = finish(en);
    auto order = action_record(m, "EnumSymbol", "MemberOrder", py::make_tuple(s.ClassUpdate));
    order.field(tk::Field::required("node"));
    order.field(tk::Field::with_factory("saved_tables", tk::builtin("dict")).no_init());
    order.field(tk::Field::with_factory("saved_values", tk::builtin("dict")).no_init());
    order.def("__post_init__", &enum_order_post_init);
    order.def("apply", &enum_order_apply);
    order.def("rollback", &enum_order_rollback);
    // After the member actions of the run: the members it adds or deletes take their places too.
    order.def("order", [](py::object) { return 100; });
    s.EnumOrder = finish_action(order);
    nest(s.EnumSymbol, "MemberOrder", s.EnumOrder);
    auto eadd = action_record(m, "EnumSymbol", "Add", py::make_tuple(ContainerSymbol.attr("Add")));
    eadd.field(tk::Field::with_factory("saved_tables", tk::builtin("dict")).no_init());
    eadd.field(tk::Field::with_default("function_only", py::bool_(false)).no_init().no_compare());
    eadd.def("__post_init__", &enum_add_post_init);
    eadd.def("apply", &enum_add_apply);
    eadd.def("rollback", &enum_add_rollback);
    s.EnumAdd = finish_action(eadd);
    nest(s.EnumSymbol, "Add", s.EnumAdd);

    auto member = kind_record(m, "EnumMemberSymbol", py::make_tuple(ObjectSymbol));
    kind_words(member, "EnumAttr", "EnumAttr");
    member.def_classmethod("allowed_containers", [](py::object) { return list_of({s.EnumSymbol}); });
    member.def_classmethod("matches", &enum_member_matches);
    constant_priority(member, 10000000000LL);
    s.EnumMemberSymbol = finish(member);
    auto mu = action_record(m, "EnumMemberSymbol", "Update", py::make_tuple(ObjectSymbol.attr("Update")));
    mu.field(tk::Field::with_default("old_value", py::none()).no_init());
    mu.field(tk::Field::with_factory("saved_values", tk::builtin("dict")).no_init().no_compare());
    mu.def("__post_init__", &enum_member_update_post_init);
    mu.def("apply", &enum_member_update_apply);
    mu.def("rollback", &enum_member_update_rollback);
    s.EnumMemberUpdate = finish_action(mu);
    nest(s.EnumMemberSymbol, "Update", s.EnumMemberUpdate);
    auto md = action_record(m, "EnumMemberSymbol", "Delete", py::make_tuple(ObjectSymbol.attr("Delete")));
    md.field(tk::Field::with_factory("saved_tables", tk::builtin("dict")).no_init());
    md.def("__post_init__", &enum_member_delete_post_init);
    md.def("apply", &enum_member_delete_apply);
    md.def("rollback", &enum_member_delete_rollback);
    s.EnumMemberDelete = finish_action(md);
    nest(s.EnumMemberSymbol, "Delete", s.EnumMemberDelete);
}

}  // namespace

TESSALY_MODULE(symbols_class_symbols) {
    s.logger = tk::keep(m.attr("logger"));
    s.module_symbols = tk::keep(symbols_module("module_symbols"));

    build_classes(m);

    export_names(m, {"PropertyGetSymbol", "PropertySetSymbol", "PropertyDelSymbol", "ClassSymbol", "MethodSymbol",
                             "InitSymbol", "EnumSymbol", "EnumMemberSymbol", "LambdaMethodSymbol"});
}
