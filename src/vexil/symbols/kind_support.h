// What the kind modules (module_symbols, class_symbols, dataclass_symbols) share: the names of
// the runtime model they read, the builders of kind and action records, and the few operations
// on live objects that several kinds need (copying syntax trees before they run, re-pointing
// __class__ cells, telling the interpreter that a class dictionary changed, undoing an action
// whose apply failed half way).
//
// Header only, compiled into the core library alone. Every handle kept here is leaked on purpose
// (tk::keep): the kinds live as long as the process.
#pragma once

#include "common/calls.h"
#include "common/py.h"
#include "common/toolkit.h"
#include "vexil/report_sanitizer.h"
#include "vexil/source_analysis/source_analysis.h"
#include "vexil/public.h"
#include "vexil/symbols/class_cells.h"
#include "vexil/symbols/symbol_base.h"
#include "vexil/utils/misc.h"

#include <set>
#include <string>

namespace kinds {
namespace py = pybind11;
using vexil::symbols::cell_named;
using vexil::symbols::class_cell_of;
using vexil::symbols::closure_by_name;
using vexil::symbols::give_code;
using vexil::symbols::give_code_back;
using vexil::symbols::owner_class_of;
using vexil::symbols::same_free_variables;
using vexil::symbols::share_class_cell;

// --- the runtime model, reached by name ---------------------------------------------------------

inline py::object symbols_module(const char* name) {
    return tk::module((std::string("tessaly.vexil.symbols.") + name).c_str());
}
inline py::object base_class(const char* name) { return symbols_module("symbol_base").attr(name); }
inline py::object module_symbol_class() { return symbols_module("module_symbol").attr("ModuleSymbol"); }
inline py::object source_class(const char* name) {
    return vexil::source_analysis::source_symbols(name);
}
inline bool is_source(py::handle record, const char* kind) {
    return py::isinstance(record, source_class(kind));
}
// The hook types handed to the user's after-reload hooks.
inline py::object public_class(const char* name) { return vexil::public_types::public_class(name); }

// A symbol's source record (the old version during a reload), its syntax-tree node and lines.
inline py::object record_of(py::handle symbol) { return symbol.attr("symbol"); }
inline py::object node_of(py::handle record) { return record.attr("typed_node").attr("ast_node"); }
inline py::object start_line(py::handle record) { return record.attr("typed_node").attr("start_line"); }
inline py::object end_line(py::handle record) { return record.attr("typed_node").attr("end_line"); }
inline py::object name_of(py::handle record) { return record.attr("name"); }
// The module's code index (functions by code object and by first line).
inline py::object code_index(py::handle symbol) { return symbol.attr("module").attr("code_lookup"); }

inline py::object super_of(py::handle cls, py::handle self) { return tk::builtin("super")(cls, self); }
inline bool equals(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// type.__setattr__ / type.__delattr__, past the guards of a metaclass (the enum type refuses to
// rebind or delete a member's name).
inline void type_setattr(py::handle cls, py::handle name, py::handle value) {
    if (PyType_Type.tp_setattro(cls.ptr(), name.ptr(), value.ptr()) < 0) throw py::error_already_set();
}
inline void type_delattr(py::handle cls, py::handle name) {
    if (PyType_Type.tp_setattro(cls.ptr(), name.ptr(), nullptr) < 0) throw py::error_already_set();
}

// New containers holding the items of the given ones. (py::dict(x) and py::list(x) of a dict
// or a list are the same object, not copies.)
inline py::dict copy_dict(py::handle mapping) {
    if (PyDict_Check(mapping.ptr())) {
        PyObject* copy = PyDict_Copy(mapping.ptr());
        if (!copy) throw py::error_already_set();
        return py::reinterpret_steal<py::dict>(copy);
    }
    return tk::builtin("dict")(mapping);
}
inline py::list copy_list(py::handle items) {
    PyObject* copy = PySequence_List(items.ptr());
    if (!copy) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(copy);
}

// Saved tables and namespaces are put back with the one in-place merge of the symbol base: the
// live mapping is never emptied and refilled, so another thread reading it meanwhile finds every
// name that the mapping holds both before and after.
using vexil::symbols::merge_in_place;

// Statements and expressions handed to exec_stmt and eval_expr are always copies: running them
// may instrument them in place, and the source model's records must stay as they were parsed.
inline py::object tree_copy(py::handle node) { return tk::module("copy").attr("deepcopy")(node); }

// A copy of a function definition whose decorators are replaced by one that returns the function
// unchanged, placed where the first decorator was: the new code keeps the first line that the
// interpreter gives a decorated function, and decorators with effects of their own (registering
// the function somewhere) run only when the definition first ran, not at every edit of its body.
inline py::object without_decorators(py::handle def_node) {
    py::object copy = tree_copy(def_node);
    py::list decorators = copy.attr("decorator_list");
    if (py::len(decorators) == 0) return copy;
    py::object ast_mod = tk::module("ast");
    py::object identity = ast_mod.attr("parse")("lambda __qz_fn__: __qz_fn__", "<decorator>", "eval").attr("body");
    py::object first = decorators[py::int_(0)];
    for (py::handle node : ast_mod.attr("walk")(identity)) {
        if (!py::hasattr(node, "lineno")) continue;
        for (const char* a : {"lineno", "col_offset", "end_lineno", "end_col_offset"}) py::setattr(node, a, first.attr(a));
    }
    py::list replaced;
    replaced.append(identity);
    copy.attr("decorator_list") = replaced;
    return copy;
}

// static_getattr: whether inspect.getattr_static finds the attribute (no descriptor runs).
inline bool static_getattr(py::handle obj, const char* name) {
    try {
        tk::module("inspect").attr("getattr_static")(obj, name);
        return true;
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_AttributeError)) return false;
        throw;
    }
}

// --- records -----------------------------------------------------------------------------------

// A kind: a record without generated text form or equality (symbols compare by identity).
inline tk::RecordBuilder kind_record(py::handle m, const char* name, py::tuple bases) {
    tk::RecordBuilder b(m, name, std::move(bases));
    tk::RecordOptions o;
    o.repr = false;
    o.eq = false;
    b.options(o);
    return b;
}

// An action nested in a kind: a record without generated text form; equality from the fields.
inline tk::RecordBuilder action_record(py::handle m, const std::string& kind, const char* name, py::tuple bases) {
    tk::RecordBuilder b(m, name, std::move(bases));
    b.qualname(kind + "." + name);
    tk::RecordOptions o;
    o.repr = false;
    b.options(o);
    return b;
}

// The answers of a kind to the protocol: its words, its public type, its priority.
inline void kind_words(tk::RecordBuilder& b, const char* word, const char* public_type) {
    b.attr("kind_word", py::str(word));
    b.attr("public_type", py::str(public_type));
    std::string type = public_type;
    b.def("to_public", [type](py::object self) { return self.attr("build_public")(public_class(type.c_str())); });
}
inline void constant_priority(tk::RecordBuilder& b, long long value) {
    b.def_classmethod("priority", [value](py::object) { return py::int_(value); });
}
// The priority of the next class in the kind's method order, plus 10. `kind` is the module
// state's handle of the class being built, read when the priority is asked.
inline void raised_priority(tk::RecordBuilder& b, const py::handle* kind) {
    b.def_classmethod("priority", [kind](py::object cls) {
        return py::int_(super_of(*kind, cls).attr("priority")().cast<long long>() + 10);
    });
}
inline py::handle finish(tk::RecordBuilder& b) { return tk::keep(b.finish()); }
inline py::handle finish_action(tk::RecordBuilder& b) { return tk::keep(b.finish(false)); }
inline void nest(py::handle kind, const char* name, py::handle action) { py::setattr(kind, name, action); }

// A Move is an Update of a definition that only changed its lines: written to the log at debug
// level only, not printed, and never rolled back.
inline void move_overrides(tk::RecordBuilder& b, py::handle logger) {
    b.attr("name", py::str("Move"));
    b.def("rollback", [](py::object) {});
    b.def("before_apply", [logger](py::object self) {
        py::object text = vexil::report_sanitizer::sanitizer().attr("sanitize_symbol")(self);
        logger.attr("debug")(py::str("Executing action ") + py::str(text));
    });
    b.def("after_apply", [](py::object) {});
}

// The module's export list: the kinds that the symbols package takes into its namespace, where
// the kind registry finds them.
inline void export_names(py::handle m, std::initializer_list<const char*> names) {
    py::list all;
    for (const char* name : names) all.append(name);
    m.attr("__all__") = all;
}

inline py::list list_of(std::initializer_list<py::handle> items) {
    py::list out;
    for (py::handle h : items) out.append(h);
    return out;
}
inline py::object ast(const char* name) { return tk::module("ast").attr(name); }
// A class's own attribute dictionary (not the read-only view).
inline py::dict own_dict(py::handle cls) {
    return py::reinterpret_borrow<py::dict>(reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dict);
}

// --- the kind protocol --------------------------------------------------------------------------

// matches is called by keyword; the source record arrives as `symbol` (or `source`), the live
// object as `py_obj`, the asking container as `container` (or `container_symbol`).
struct MatchArgs {
    py::object record, py_obj, container;
};
inline MatchArgs match_args(const py::args& args, const py::kwargs& kw) {
    auto pick = [&](const char* a, const char* b, std::size_t pos) -> py::object {
        if (kw.contains(a)) return kw[a];
        if (b && kw.contains(b)) return kw[b];
        if (args.size() > pos) return args[pos];
        return py::none();
    };
    return {pick("symbol", "source", 0), pick("py_obj", nullptr, 1), pick("container", "container_symbol", 2)};
}

// --- live objects --------------------------------------------------------------------------------

// The functions behind a class member: the function itself, the function of a static or class
// method, the accessors of a property, and the functions a decorator wrapped (__wrapped__).
inline void member_functions(py::handle member, py::list& out, int depth = 0) {
    if (!member || member.is_none() || depth > 8) return;
    if (PyFunction_Check(member.ptr())) {
        out.append(member);
    } else if (py::isinstance(member, tk::builtin("staticmethod")) || py::isinstance(member, tk::builtin("classmethod"))) {
        member_functions(member.attr("__func__"), out, depth + 1);
        return;
    } else if (py::isinstance(member, tk::builtin("property"))) {
        for (const char* a : {"fget", "fset", "fdel"}) member_functions(member.attr(a), out, depth + 1);
        return;
    } else if (py::isinstance(member, tk::module("functools").attr("cached_property")) ||
               py::isinstance(member, tk::module("functools").attr("singledispatchmethod"))) {
        // A dispatching method's default implementation is its `func`, the very function its
        // registry holds for `object`: new code there is what an unregistered type now runs.
        member_functions(member.attr("func"), out, depth + 1);
        return;
    }
    PyObject* wrapped = PyObject_GetAttrString(member.ptr(), "__wrapped__");
    if (!wrapped) {
        PyErr_Clear();
        return;
    }
    py::object w = py::reinterpret_steal<py::object>(wrapped);
    member_functions(w, out, depth + 1);
}

// --- a function's new attributes -----------------------------------------------------------------

// What an update of a function takes from the function of its new definition.
inline constexpr const char* kPatchedAttrs[] = {"__code__", "__defaults__", "__kwdefaults__", "__doc__"};

// The doc that a function's own definition gives it: the first constant of its code when that is
// a text (the interpreter puts None first for a function that has none).
inline py::object own_doc(py::handle code) {
    py::tuple consts = code.attr("co_consts");
    if (py::len(consts) > 0 && PyUnicode_Check(consts[0].ptr())) return consts[0];
    return py::none();
}

// Puts back the attributes an update saved (`old_attrs`), the closure it replaced first, so that
// the old code finds the cells it was made for.
inline void restore_function(py::handle action, py::handle fn) {
    py::dict saved = action.attr("old_attrs");
    py::object closure = py::getattr(action, "old_closure", py::none());
    if (!closure.is_none()) {
        give_code_back(fn, saved.contains("__code__") ? py::object(saved["__code__"]) : fn.attr("__code__"), closure);
        action.attr("old_closure") = py::none();
    }
    for (auto item : saved) py::setattr(fn, item.first, item.second);
}

// Gives the live function the new definition's code, defaults and doc. The doc only where the
// live one is the doc of the old code: a doc that someone else gave the function (functools.wraps
// copies the wrapped function's doc onto its wrapper, so a wrapper's own definition has none)
// stays. A changed doc goes on to the wrappers above the function (`outer`, the object its name
// holds, down the __wrapped__ links) that hold the old one, as wraps would copy the new one; their
// old docs are kept on the action (`wrapper_docs`) for its rollback. New code whose free
// variables differ from the live code's gets its closure built by name, `class_cell` standing for
// a __class__ the live closure lacks (class_cells.h); the closure the function had is kept on the
// action (`old_closure`). A refused attribute (a code object whose free variables have no cell)
// leaves everything exactly as it was.
inline void patch_function(py::handle action, py::handle fn, py::handle fresh, py::handle outer,
                           py::handle class_cell = py::handle()) {
    py::dict saved = action.attr("old_attrs");
    py::object old_doc = saved.contains("__doc__") ? py::object(saved["__doc__"]) : py::object(py::none());
    bool own = !saved.contains("__code__") || equals(old_doc, own_doc(saved["__code__"]));
    py::list wrappers;
    action.attr("old_closure") = py::none();
    try {
        for (const char* a : kPatchedAttrs) {
            if (!py::hasattr(fresh, a)) continue;
            if (std::string(a) == "__doc__" && !own) continue;
            if (std::string(a) == "__code__")
                action.attr("old_closure") = give_code(fn, fresh.attr(a), class_cell);
            else
                py::setattr(fn, a, fresh.attr(a));
        }
        py::object new_doc = fn.attr("__doc__");
        if (own && !equals(old_doc, new_doc)) {
            py::object layer = py::reinterpret_borrow<py::object>(outer);
            for (int depth = 0; depth < 16 && layer && !layer.is_none() && !layer.is(fn); ++depth) {
                if (equals(py::getattr(layer, "__doc__", py::none()), old_doc)) {
                    wrappers.append(py::make_tuple(layer, old_doc));
                    py::setattr(layer, "__doc__", new_doc);
                }
                if (!static_getattr(layer, "__wrapped__")) break;
                layer = layer.attr("__wrapped__");
            }
        }
    } catch (py::error_already_set&) {
        restore_function(action, fn);
        for (py::handle pair : wrappers) py::setattr(pair[py::int_(0)], "__doc__", pair[py::int_(1)]);
        throw;
    }
    action.attr("wrapper_docs") = wrappers;
}

// Puts back the docs that patch_function gave the wrappers.
inline void restore_wrapper_docs(py::handle action) {
    for (py::handle pair : py::list(py::getattr(action, "wrapper_docs", py::list())))
        py::setattr(pair[py::int_(0)], "__doc__", pair[py::int_(1)]);
    action.attr("wrapper_docs") = py::list();
}

// --- the functools caches around a function ------------------------------------------------------

// The objects one layer below a decorator's result: what functools.wraps recorded
// (__wrapped__), a static or class method's function, a property's accessors, a cached
// property's getter, and, for a wrapper function written without functools.wraps, the callables
// in the cells of its closure.
inline py::list layers_below(py::handle obj) {
    py::list out;
    auto add = [&](py::handle o) {
        if (o && !o.is_none() && o.ptr() != obj.ptr()) out.append(o);
    };
    if (py::isinstance(obj, tk::builtin("staticmethod")) || py::isinstance(obj, tk::builtin("classmethod"))) {
        add(obj.attr("__func__"));
    } else if (py::isinstance(obj, tk::builtin("property"))) {
        for (const char* a : {"fget", "fset", "fdel"}) add(obj.attr(a));
    } else if (py::isinstance(obj, tk::module("functools").attr("cached_property")) ||
               py::isinstance(obj, tk::module("functools").attr("singledispatchmethod"))) {
        add(obj.attr("func"));
    } else if (PyFunction_Check(obj.ptr())) {
        PyObject* closure = PyFunction_GET_CLOSURE(obj.ptr());
        if (closure)
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(closure); ++i) {
                PyObject* content = PyCell_GET(PyTuple_GET_ITEM(closure, i));
                if (content && PyCallable_Check(content)) add(content);
            }
    }
    // Read without running a user's __getattr__ on anything but a real attribute.
    if (static_getattr(obj, "__wrapped__")) {
        PyObject* wrapped = PyObject_GetAttrString(obj.ptr(), "__wrapped__");
        if (wrapped) add(py::reinterpret_steal<py::object>(wrapped));
        else PyErr_Clear();
    }
    return out;
}

// The values a cached property stored on the instances of its class and of the subclasses
// (each instance keeps its own under the property's name) are dropped: the next read runs the
// getter again. The instances are found through their types: one walk of the heap, made only
// when a cached property's getter changed.
inline void drop_cached_values(py::handle prop, py::handle owner) {
    if (!owner || !PyType_Check(owner.ptr())) return;
    py::object name = prop.attr("attrname");
    if (name.is_none()) return;
    py::list types;
    types.append(owner);
    for (std::size_t i = 0; i < py::len(types); ++i)
        for (py::handle sub : types[py::int_(i)].attr("__subclasses__")()) types.append(sub);
    for (py::handle instance : vexil::misc::referrers_of(py::tuple(types))) {
        if (PyType_Check(instance.ptr()) || !PyObject_TypeCheck(instance.ptr(), reinterpret_cast<PyTypeObject*>(owner.ptr())))
            continue;
        if (Py_TYPE(instance.ptr())->tp_dictoffset == 0) continue;
        PyObject* d = PyObject_GenericGetDict(instance.ptr(), nullptr);
        if (!d) {
            PyErr_Clear();
            continue;
        }
        py::dict attrs = py::reinterpret_steal<py::dict>(d);
        if (attrs.contains(name) && PyDict_DelItem(attrs.ptr(), name.ptr()) < 0) PyErr_Clear();
    }
}

// The walk down a function's layers: the objects already walked (layers shared by several paths
// are walked once) and how many caches it emptied.
struct CacheWalk {
    std::set<PyObject*> seen;
    int cleared = 0;
};

// Clears, on the way from `obj` down through its layers to `fn`, every functools cache
// (lru_cache, cache, cached_property); true when `fn` is reached.
inline bool clear_caches_down_to(py::handle obj, py::handle fn, py::handle owner, int depth, CacheWalk& walk) {
    if (obj.ptr() == fn.ptr()) return true;
    if (depth > 8 || !walk.seen.insert(obj.ptr()).second) return false;
    bool reaches = false;
    for (py::handle below : layers_below(obj))
        if (clear_caches_down_to(below, fn, owner, depth + 1, walk)) reaches = true;
    if (!reaches) return false;
    py::object functools = tk::module("functools");
    if (py::isinstance(obj, functools.attr("_lru_cache_wrapper"))) {
        obj.attr("cache_clear")();
        ++walk.cleared;
    } else if (py::isinstance(obj, functools.attr("cached_property"))) {
        drop_cached_values(obj, owner);
        ++walk.cleared;
    }
    return true;
}

// A reload gave `fn` new code: what the functools caches around it hold was computed by the old
// code, so each is emptied and the next call runs the new code. The caches are those among the
// layers of `bound` (what the definition bound in its container, so references taken before the
// edit are the same objects) and the cache wrappers of `fn` bound elsewhere in that container
// (`fast = functools.lru_cache(f)`). `owner` is the class that holds a method, or none. A cache
// around a function whose code did not change is left alone. True when a cache was emptied.
inline bool clear_caches_around(py::handle bound, py::handle fn, py::handle namespace_, py::handle owner) {
    if (!fn || fn.is_none()) return false;
    CacheWalk walk;
    if (bound && !bound.is_none()) clear_caches_down_to(bound, fn, owner, 0, walk);
    if (namespace_ && PyDict_Check(namespace_.ptr())) {
        py::object lru = tk::module("functools").attr("_lru_cache_wrapper");
        for (py::handle value : copy_dict(namespace_).attr("values")())
            if (value.ptr() != bound.ptr() && py::isinstance(value, lru)) clear_caches_down_to(value, fn, owner, 0, walk);
    }
    return walk.cleared > 0;
}

// The frames, on any thread's stack, that run `code` now.
inline py::list frames_running(py::handle code) {
    py::list found;
    py::dict stacks = vexil::threads::all_current_frames();
    for (auto item : stacks)
        for (py::object frame = py::reinterpret_borrow<py::object>(item.second); !frame.is_none();
             frame = frame.attr("f_back"))
            if (py::object(frame.attr("f_code")).ptr() == code.ptr()) found.append(frame);
    return found;
}

inline bool any_still_running(py::handle frames, py::handle code) {
    py::list now = frames_running(code);
    for (py::handle frame : frames)
        for (py::handle running : now)
            if (frame.is(running)) return true;
    return false;
}

// A call of the old code that was running while its caches were emptied stores its old result
// when it returns, and the cache would give it from then on. So when such calls run, a watcher
// (an engine thread that looks at the stacks every 20 ms, the interpreter lock released while
// it sleeps) empties the caches once more after the last of them has returned.
inline void clear_again_after_running_calls(py::object bound, py::object fn, py::object space, py::object owner,
                                            py::object old_code) {
    py::list frames = frames_running(old_code);
    if (py::len(frames) == 0) return;
    py::cpp_function watch([bound, fn, space, owner, old_code, frames]() {
        while (any_still_running(frames, old_code)) vexil::misc::sleep_seconds(py::float_(0.02));
        clear_caches_around(bound, fn, space, owner);
    });
    vexil::threads::managed_thread()(py::arg("target") = watch, py::arg("name") = "cache watch").attr("start")();
}

// After an update gave `fn` new code, the functools caches around it are emptied; a Move (the
// same text on other lines) computes what it computed before, and its caches stay.
inline void clear_caches_after_update(py::handle action, py::handle fn) {
    if (equals(action.attr("name"), py::str("Move"))) return;
    py::object symbol = action.attr("symbol");
    py::object container = action.attr("container");
    py::object owner = container.is_none() ? py::object(py::none()) : py::getattr(container, "py_obj", py::none());
    if (!PyType_Check(owner.ptr())) owner = py::none();
    py::object space = container.is_none() ? py::object(py::none()) : container.attr("get_namespace")();
    py::object bound = symbol.attr("py_obj");
    if (!clear_caches_around(bound, fn, space, owner)) return;
    py::dict saved = action.attr("old_attrs");
    if (saved.contains("__code__"))
        clear_again_after_running_calls(bound, py::reinterpret_borrow<py::object>(fn), space, owner, saved["__code__"]);
}

// Cells of the member's functions that hold `from` (a throwaway class the new text was compiled
// in) are made to hold `to` (the live class): zero-argument super() and __class__ then resolve
// against the live class.
inline void rebind_class_cells(py::handle member, py::handle from, py::handle to) {
    py::list functions;
    member_functions(member, functions);
    for (py::handle f : functions) {
        py::object closure = f.attr("__closure__");
        if (closure.is_none()) continue;
        for (py::handle cell : closure) {
            PyObject* content = PyCell_GET(cell.ptr());
            if (content == from.ptr()) PyCell_Set(cell.ptr(), to.ptr());
        }
    }
}

// A dictionary that is some class's attribute dictionary was written directly: the interpreter's
// attribute caches of that class must hear of it. The owner is found among the dictionary's
// referrers (only dictionaries that look like a class namespace are searched).
inline void touch_owner_type(py::handle mapping) {
    if (!PyDict_Check(mapping.ptr())) return;
    if (!PyDict_GetItemString(mapping.ptr(), "__module__")) return;
    py::list referrers = vexil::misc::referrers_of(py::make_tuple(mapping));
    for (py::handle r : referrers) {
        if (PyType_Check(r.ptr()) && reinterpret_cast<PyTypeObject*>(r.ptr())->tp_dict == mapping.ptr())
            PyType_Modified(reinterpret_cast<PyTypeObject*>(r.ptr()));
    }
}

// The slot names that a value of __slots__ lists (a single name, or an iterable of names), as the
// user reads them: "x, y", or "no slots".
inline py::str slots_text(py::handle slots) {
    py::list names;
    if (slots && !slots.is_none()) {
        if (PyUnicode_Check(slots.ptr())) names.append(slots);
        else
            for (py::handle name : slots) names.append(py::str(name));
    }
    if (py::len(names) == 0) return py::str("no slots");
    return py::str(", ").attr("join")(names);
}

// A line for the user about what a reload could not do; a print that fails is logged, the reload
// stands.
inline void tell_user(py::handle text) {
    try {
        vexil::terminal::print_warning(text);
    } catch (py::error_already_set& e) {
        symbols_module("module_symbols")
            .attr("logger")
            .attr("warning")("Could not print a message", py::dict(py::arg("error") = e.type().attr("__name__")));
    }
}

// Runs an action's apply; when it fails part way, the action's own rollback puts back what it
// had changed before the error propagates (the reload run rolls back only actions whose execute
// returned, so a failing action must leave nothing behind).
template <class F>
void apply_or_undo(py::handle action, F&& apply) {
    try {
        apply();
    } catch (py::error_already_set&) {
        try {
            action.attr("rollback")();
        } catch (py::error_already_set& undo) {
            tk::module("tessaly.vexil.symbols.module_symbols")
                .attr("logger")
                .attr("warning")("Could not undo a failed action", py::dict(py::arg("error") = undo.type().attr("__name__")));
        }
        throw;
    }
}

}  // namespace kinds
