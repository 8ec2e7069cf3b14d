// The kinds of runtime symbol for what a module's top level defines: functions (and, through
// them, the closures made from nested definitions), lambdas, variables, __all__, dictionary
// literals and their items, imports and imported names, lists and tuples.
//
// Live objects keep their identity wherever the interpreter allows it: a changed function keeps
// its function object and receives new code, defaults, keyword defaults and doc; a changed list
// keeps its list object; a changed dictionary literal is patched entry by entry. What cannot
// change in place (a tuple, a function whose decorators changed) is replaced, and the
// dictionaries that held the old object are rebound to the new one.
#include "common/module_macros.h"
#include "vexil/symbols/kind_support.h"
#include "vexil/report_sanitizer.h"
#include "vexil/constants.h"
#include "vexil/utils/misc.h"

#include <map>
#include <string>

namespace py = pybind11;
using namespace kinds;

namespace {

// --- module state ------------------------------------------------------------------------------
// The classes this module makes and the objects it calls often. Filled once by the module body,
// kept for the life of the process.
struct State {
    py::handle logger, sanitizer;
    py::handle ObjectSymbol, ContainerSymbol;
    py::handle CallableSymbol, CallableUpdate, CallableDeepUpdate;
    py::handle FunctionSymbol, FunctionUpdate, FunctionMove;
    py::handle ClosureFunctionSymbol, ClosureUpdate, ClosureMove;
    py::handle CodeObjectSymbol;
    py::handle LambdaSymbol, LambdaUpdate;
    py::handle VariableSymbol, AllSymbol;
    py::handle DictionarySymbol, DictionaryUpdate, DictionaryAdd, DictionaryItemSymbol, DictionaryItemUpdate;
    py::handle ImportSymbol, ImportedSymbol;
    py::handle IterableSymbol, ListSymbol, ListUpdate, TupleSymbol, TupleDeepUpdate;
};
State s;


py::object class_symbol_class() { return symbols_module("class_symbols").attr("ClassSymbol"); }

// --- callable symbols ----------------------------------------------------------------------------

// The name the compiler gives the code of a definition (a function's own name, "<lambda>"), or
// None for a node that names no code: the code index then matches by line alone.
py::object code_name(py::handle record) {
    py::object node = node_of(record);
    if (py::isinstance(node, ast("Lambda"))) return py::str("<lambda>");
    if (py::isinstance(node, ast("FunctionDef")) || py::isinstance(node, ast("AsyncFunctionDef"))) return node.attr("name");
    return py::none();
}

// The live function a definition made. The live object's own function that starts on the
// definition's line comes first: the index may hold, for that line, the function of a class that
// no longer runs (one deleted and made again under another name on the same lines keeps the old
// one alive). Only a function of this module's definition counts: its globals and its file are
// the module's (a decorator's wrapper from another file may start on the same line), and its code
// bears the definition's name where it has one. Then the code index's function for the line (of
// the definition's name where it has one); else a function that still runs the code the module
// made for the definition, wherever it is held
// (CodeIndex.function_for_definition): a decorator may keep it inside an object of its own (an
// instance that calls it), or the program may have bound the name to something else and kept the
// function elsewhere.
py::object live_function(py::handle self) {
    py::object line = start_line(record_of(self));
    py::object name = code_name(record_of(self));
    py::object module = self.attr("module");
    py::object globals = module.attr("get_namespace")();
    py::object file = py::getattr(module.attr("py_obj"), "__file__", py::none());
    py::list functions;
    member_functions(self.attr("py_obj"), functions);
    for (py::handle f : functions) {
        py::object code = f.attr("__code__");
        if (!equals(code.attr("co_firstlineno"), line)) continue;
        if (PyFunction_Check(f.ptr()) && PyFunction_GET_GLOBALS(f.ptr()) != globals.ptr()) continue;
        if (!name.is_none() && !equals(code.attr("co_name"), name)) continue;
        if (!file.is_none() && !equals(code.attr("co_filename"), file)) continue;
        return py::reinterpret_borrow<py::object>(f);
    }
    py::object index = code_index(self);
    if (name.is_none()) return index.attr("function_for_line")(py::arg("line") = line);
    // The index's function for the line counts only under the definition's name: a line may hold
    // another definition's function once a rolled-back reload left moved code in place (a
    // factory's closure on the line the factory had before).
    return index.attr("function_for_definition")(line, name);
}

void callable_post_init(py::object self) {
    super_of(s.CallableSymbol, self).attr("__post_init__")();
    self.attr("function") = live_function(self);
}

py::object callable_get_code(py::object self) { return self.attr("function").attr("__code__"); }

// Runs a copy of the new definition in the container (the live namespace keeps the old function)
// and returns the fresh function, which serves only as the source of the new attributes: its
// decorators are not run again (a lambda has none).
py::object callable_build_function(py::object self, py::object source, py::object parent, py::object) {
    py::object node = node_of(source);
    bool is_def = py::hasattr(node, "decorator_list");
    // The result keeps the fresh function alive while the index (which holds it weakly) is asked.
    py::object result = parent.attr("exec_stmt")(is_def ? without_decorators(node) : tree_copy(node), source.attr("module"));
    py::object fn = code_index(self).attr("function_for_line")(py::arg("line") = start_line(source));
    if (is_def && (fn.is_none() || !equals(fn.attr("__name__"), name_of(source)))) {
        // The definition bound its undecorated function under its name.
        py::dict made = result.attr("namespace");
        if (made.contains(name_of(source)) && PyFunction_Check(made[name_of(source)].ptr())) fn = made[name_of(source)];
    }
    return fn;
}

void callable_update_post_init(py::object self) {
    super_of(s.CallableUpdate, self).attr("__post_init__")();
    py::object fn = self.attr("symbol").attr("function");
    py::dict saved;
    if (!fn.is_none())
        for (const char* a : kPatchedAttrs) saved[a] = fn.attr(a);
    self.attr("old_attrs") = saved;
}

py::object callable_update_new_function(py::object self, py::object old) {
    return self.attr("symbol").attr("build_function")(self.attr("new_symbol"), self.attr("parent"), old);
}

// The names a code object reads from its enclosing function's scope, as the user would list them.
py::str free_names_text(py::handle code) {
    py::tuple names = code.attr("co_freevars");
    if (py::len(names) == 0) return py::str("none");
    return py::str(", ").attr("join")(names);
}

// The line that tells the user that `count` closures made like `live` keep their old code.
// A nested function's name as the user wrote it: "outer.inner" for "outer.<locals>.inner".
py::object qualified_name(py::handle live) { return live.attr("__qualname__").attr("replace")(".<locals>", ""); }

py::object kept_closures_text(py::handle live, py::handle count, py::handle old_code, py::handle new_code) {
    return vexil::constants::messages().attr("changes").attr("closures_kept")(
        qualified_name(live), count, free_names_text(old_code), free_names_text(new_code));
}

// --- lambdas made inside a function ---------------------------------------------------------------

// The code objects of a function's code tree that no source record reaches (the lambdas, and the
// methods of classes that the function defines), by their place: the path of names from the
// root, each with its rank among the constants of the same name in its parent
// ("/inner#0/<lambda>#1"). Their place is what ties them to their new versions.
void unreached_places(py::handle code, const std::string& path, std::map<std::string, py::object>& out) {
    // A class body's code is not optimized (its names live in a dictionary); a function's is.
    bool class_body = (reinterpret_cast<PyCodeObject*>(code.ptr())->co_flags & CO_OPTIMIZED) == 0;
    std::map<std::string, int> ranks;
    for (py::handle c : code.attr("co_consts")) {
        if (!PyCode_Check(c.ptr())) continue;
        std::string name = py::str(c.attr("co_name"));
        std::string place = path + "/" + name + "#" + std::to_string(ranks[name]++);
        bool function = (reinterpret_cast<PyCodeObject*>(c.ptr())->co_flags & CO_OPTIMIZED) != 0;
        if (name == "<lambda>" || (class_body && function)) out[place] = py::reinterpret_borrow<py::object>(c);
        unreached_places(c, place, out);
    }
}

// How many places of each name stand under each parent path.
std::map<std::string, int> sibling_counts(const std::map<std::string, py::object>& places) {
    std::map<std::string, int> counts;
    for (auto& entry : places) ++counts[entry.first.substr(0, entry.first.rfind('#'))];
    return counts;
}

// The cell a function made inside `fn` takes for a __class__ its closure lacks: a method's, the
// cell of the class that holds it; a lambda's (or a nested function's), the cell of the function
// around it. None when neither is known.
py::object class_cell_for(py::handle live, py::handle around) {
    // "f.<locals>.C.m": what follows the last function's locals is a class member where it has a dot.
    std::string qualname = py::str(live.attr("__qualname__"));
    std::size_t locals = qualname.rfind(".<locals>.");
    std::string tail = locals == std::string::npos ? qualname : qualname.substr(locals + 10);
    if (tail.find('.') != std::string::npos) {
        py::object owner = owner_class_of(live);
        if (!owner.is_none()) return class_cell_of(owner);
    }
    return cell_named(around, "__class__");
}

// The change maker knows nested definitions by name; a lambda made inside the function, or a
// method of a class the function makes, is reached by no record. Once the function has its new
// code, the live functions made from such code get the code at the same place in the new code,
// when their cells fit it (a new __class__ takes the class's cell, class_cell_for); the others
// keep their old code (the user is told once per place), as do those whose place no longer tells
// their new version.
// What was changed is kept in `lambda_codes` for the rollback.
void callable_update_refresh_lambdas(py::object self, py::object fn, py::object old_code) {
    py::object new_code = fn.attr("__code__");
    if (old_code.is(new_code)) return;
    std::map<std::string, py::object> before, after;
    unreached_places(old_code, "", before);
    if (before.empty()) return;
    unreached_places(new_code, "", after);
    // A place ties an old code to a new one only while as many of the same name stand beside it
    // in both versions: once one was added or removed, the places after it no longer tell which
    // is which, and those are marked with none.
    std::map<std::string, int> old_count = sibling_counts(before), new_count = sibling_counts(after);
    std::map<PyObject*, py::object> successor;
    for (auto& [place, code] : before) {
        std::string siblings = place.substr(0, place.rfind('#'));
        auto found = after.find(place);
        if (old_count[siblings] != new_count[siblings])
            successor[code.ptr()] = py::none();
        else if (!equals(code, found->second))
            successor[code.ptr()] = found->second;
    }
    if (successor.empty()) return;
    py::object space = fn.attr("__globals__");
    py::list changed = py::getattr(self, "lambda_codes", py::list());
    py::dict kept;  // old lambda code -> [the first live lambda, how many]
    for (py::handle live : vexil::misc::referrers_of(py::make_tuple(space))) {
        if (!PyFunction_Check(live.ptr()) || PyFunction_GET_GLOBALS(live.ptr()) != space.ptr()) continue;
        py::object code = py::reinterpret_borrow<py::object>(PyFunction_GET_CODE(live.ptr()));
        auto next = successor.find(code.ptr());
        if (next == successor.end()) continue;
        py::object cell = py::none();
        bool fits = !next->second.is_none() && same_free_variables(code, next->second);
        if (!next->second.is_none() && !fits) {
            cell = class_cell_for(live, fn);
            fits = !closure_by_name(live, next->second, cell).is_none();
        }
        if (fits) {
            py::object had = give_code(live, next->second, cell);
            changed.append(py::make_tuple(live, code, had));
        } else if (kept.contains(code)) {
            py::list entry = kept[code];
            entry[py::int_(1)] = py::int_(entry[py::int_(1)].cast<long long>() + 1);
        } else {
            kept[code] = list_of({live, py::int_(1)});
        }
    }
    self.attr("lambda_codes") = changed;
    py::list told = py::getattr(self, "kept_lambdas", py::list());
    for (auto item : kept) {
        py::list entry = py::reinterpret_borrow<py::list>(item.second);
        py::object live = entry[py::int_(0)];
        py::object next = successor[item.first.ptr()];
        told.append(next.is_none() ? vexil::constants::messages().attr("changes").attr("closures_kept_unmatched")(
                                         qualified_name(live), entry[py::int_(1)])
                                   : kept_closures_text(live, entry[py::int_(1)], item.first, next));
    }
    self.attr("kept_lambdas") = told;
}

void restore_lambdas(py::handle action) {
    py::list changed = py::getattr(action, "lambda_codes", py::list());
    for (py::handle entry : changed) give_code_back(entry[py::int_(0)], entry[py::int_(1)], entry[py::int_(2)]);
    action.attr("lambda_codes") = py::list();
}

// What the user reads of a definition whose update found no live function.
py::object not_found_text(py::handle symbol) {
    return vexil::constants::messages().attr("changes").attr("definition_not_found")(
        symbol.attr("kind_word"), record_of(symbol).attr("fullname"), py::type::of(symbol.attr("py_obj")).attr("__qualname__"));
}

void callable_update_apply(py::object self) {
    py::object fn = self.attr("symbol").attr("function");
    if (fn.is_none()) {
        // Nothing runs the code of the old definition: there is nothing to update, and the
        // user hears so instead of the action's line.
        self.attr("not_found") = py::bool_(true);
        return;
    }
    py::object fresh = self.attr("new_function")(fn);
    if (fresh.is_none()) tk::raise_py(PyExc_RuntimeError, "The new definition made no function");
    // A frame still running the old code (a restart's reload handler) asks the index for its
    // function by that code. The index knows the functions the module's namespace reaches; a
    // closure it learns of here, before the function takes the new code.
    code_index(self.attr("symbol")).attr("add_function")(fn.attr("__code__"), fn);
    patch_function(self, fn, fresh, self.attr("symbol").attr("py_obj"));
    code_index(self.attr("symbol")).attr("add_code")(py::arg("function") = fn);
    apply_or_undo(self, [&] {
        clear_caches_after_update(self, fn);
        // A closure's lambdas were taken care of by the update of the function around it.
        if (!py::isinstance(self.attr("symbol"), s.ClosureFunctionSymbol))
            self.attr("refresh_lambdas")(fn, self.attr("old_attrs")["__code__"]);
    });
}

void callable_update_rollback(py::object self) {
    py::object fn = self.attr("symbol").attr("function");
    if (fn.is_none()) return;
    restore_lambdas(self);
    restore_function(self, fn);
    restore_wrapper_docs(self);
    code_index(self.attr("symbol")).attr("add_code")(py::arg("function") = fn);
}

// The lambdas that kept their old code are reported after the update's own line. What the
// engine prints never decides a reload.
void callable_update_after_apply(py::object self) {
    if (tk::truthy(py::getattr(self, "not_found", py::bool_(false)))) {
        tell_user(not_found_text(self.attr("symbol")));
        return;
    }
    super_of(s.CallableUpdate, self).attr("after_apply")();
    for (py::handle text : py::list(py::getattr(self, "kept_lambdas", py::list()))) tell_user(text);
    self.attr("kept_lambdas") = py::list();
}

void callable_deep_update_apply(py::object self) {
    apply_or_undo(self, [&] {
        py::object node = tree_copy(node_of(self.attr("new_symbol")));
        py::object result = self.attr("parent").attr("exec_stmt")(node, self.attr("new_symbol").attr("module"));
        py::object fresh = result.attr("namespace")[name_of(record_of(self.attr("symbol")))];
        self.attr("new_object") = fresh;
        // The rewrite marks the classes whose dictionaries it wrote modified, and so does
        // each undo record.
        self.attr("replace_references")(self.attr("symbol").attr("py_obj"), fresh);
    });
}


// --- function symbols ----------------------------------------------------------------------------

py::list function_make_update(py::object self, py::object change) {
    py::object record = change.attr("new_symbol");
    if (!is_source(record, "SourceFunction")) tk::raise_py(PyExc_AssertionError, "");
    py::object ast_equal = tk::module("tessaly.fast.utils.ast_utils").attr("ast_equal");
    bool same = tk::truthy(ast_equal(record.attr("typed_node").attr("decorators"),
                                record_of(self).attr("typed_node").attr("decorators")));
    return list_of({same ? self.attr("Update")(self, record) : self.attr("DeepUpdate")(self, record)});
}

// A definition that only changed its lines takes the code of its new lines: its tracebacks
// show where it stands now, and the code index, which finds the live function of a definition
// by its first line, finds it at the next save that changes it.
py::list move_of(py::object self, py::object change, const char* kind) {
    py::object record = change.attr("new_symbol");
    if (!is_source(record, kind)) tk::raise_py(PyExc_AssertionError, "");
    return list_of({self.attr("Move")(self, record)});
}

py::list function_make_move(py::object self, py::object change) { return move_of(self, change, "SourceFunction"); }

// The children of a function are the code objects of its nested definitions, matched by name at
// any depth (the first in the walk wins).
py::object child_code(py::object self, py::object record, py::object code) {
    if (!is_source(record, "SourceFunction") || code.is_none()) return py::none();
    py::object name = name_of(record);
    py::object walk = vexil::code_utils::nested_code(code);
    for (py::handle c : walk) {
        if (!equals(c.attr("co_name"), name)) continue;
        return py::reinterpret_borrow<py::object>(s.CodeObjectSymbol)
            .attr("create")(py::arg("parent") = self, py::arg("py_obj") = c, py::arg("symbol") = record,
                            py::arg("key") = name);
    }
    return py::none();
}

py::object function_get_child(py::object self, py::object record) {
    if (self.attr("function").is_none()) return py::none();
    return child_code(self, record, self.attr("get_code")());
}

py::str function_kind_text(py::object self) {
    py::str word = self.attr("kind_word");
    if (tk::truthy(record_of(self).attr("is_coroutine")())) return py::str("Async") + word;
    return word;
}

// --- closures -------------------------------------------------------------------------------------

// Rebuilds the new nested definition inside a builder whose locals are exactly the live
// function's free variables, so the new code has the same free variables as the live closure.
py::object closure_build_function(py::object self, py::object source, py::object parent, py::object live) {
    std::string name = py::str(name_of(source));
    std::string free;
    for (py::handle v : live.attr("__code__").attr("co_freevars")) {
        if (!free.empty()) free += ";";
        free += std::string(py::str(v)) + "=None";
    }
    std::string text = "def __qz__builder():\n    " + free + "\n    def " + name + "():\n        pass\n    return " +
                       name + "\n";
    py::object builder = vexil::ast_utils::body_of(py::str(text))[py::int_(0)];
    py::object node = node_of(source);
    if (!py::isinstance(node, ast("FunctionDef")) && !py::isinstance(node, ast("AsyncFunctionDef")))
        tk::raise_py(PyExc_AssertionError, "");
    py::object copy = tree_copy(node);
    copy.attr("decorator_list") = py::list();
    py::list body = builder.attr("body");
    body[py::int_(py::len(body) - 2)] = copy;
    py::object result = parent.attr("exec_stmt")(builder, source.attr("module"), py::arg("register") = false);
    return result.attr("namespace")["__qz__builder"]();
}


// The interpreter gives a function object exactly as many cells as its code read from the
// enclosing scope when the function was made, and each cell belongs to one name: a closure made
// before an edit that changed those names cannot run the new code. It keeps its old code; the
// closures the enclosing function makes from now on run the new one. The user is told once for
// all the closures of one nested definition in a reload (they share one code object, so all of
// them or none are kept).
void closure_update_apply(py::object self) {
    py::object symbol = self.attr("symbol");
    if (symbol.attr("function").is_none()) return;
    py::object live = symbol.attr("py_obj");
    py::object code = code_index(symbol).attr("code_for_line")(start_line(self.attr("new_symbol")),
                                                               self.attr("parent").attr("get_code")(),
                                                               code_name(self.attr("new_symbol")));
    // A __class__ the closure lacks (the new body calls super()) is the one of the function around.
    py::object cell = py::none();
    if (!same_free_variables(code, live.attr("__code__"))) {
        cell = class_cell_for(live, py::getattr(self.attr("parent"), "function", py::none()));
        if (closure_by_name(live, code, cell).is_none()) {
            self.attr("kept_code") = code;
            return;
        }
    }
    apply_or_undo(self, [&] {
        callable_update_apply(self);
        py::object had = give_code(live, code, cell);
        if (!had.is_none() && py::getattr(self, "old_closure", py::none()).is_none()) self.attr("old_closure") = had;
        code_index(symbol).attr("add_code")(py::arg("function") = live);
    });
}

// A kept closure is not reported as updated; the first of its group says why it kept its code.
void closure_update_after_apply(py::object self, bool print_updated) {
    py::object kept = py::getattr(self, "kept_code", py::none());
    if (kept.is_none()) {
        if (print_updated) super_of(s.ClosureUpdate, self).attr("after_apply")();
        return;
    }
    py::dict group = py::getattr(self, "closure_group", py::dict());
    if (group.contains("told")) return;
    group["told"] = true;
    py::object live = self.attr("symbol").attr("py_obj");
    py::object count = group.contains("count") ? py::object(group["count"]) : py::object(py::int_(1));
    tell_user(kept_closures_text(live, count, live.attr("__code__"), kept));
}

// --- code objects of nested definitions -------------------------------------------------------------

py::object code_object_get_code(py::object self) {
    return code_index(self).attr("code_for_line")(start_line(record_of(self)), self.attr("parent").attr("get_code")(),
                                                  code_name(record_of(self)));
}

void code_object_post_init(py::object self) {
    super_of(s.CodeObjectSymbol, self).attr("__post_init__")();
    py::object found = vexil::code_utils::functions_using_code(self.attr("get_code")(),
                                                         self.attr("module").attr("get_namespace")());
    self.attr("functions") = copy_list(found);
}

py::list closure_actions(py::object self, py::object record, const char* action) {
    py::list out;
    py::list functions(self.attr("functions"));
    // Shared by the actions of one nested definition: the user hears once of closures that keep
    // their code.
    py::dict group;
    group["count"] = py::int_(py::len(functions));
    for (py::handle fn : functions) {
        py::object closure = py::reinterpret_borrow<py::object>(s.ClosureFunctionSymbol)
                                 .attr("create")(py::arg("py_obj") = fn, py::arg("symbol") = record_of(self),
                                                 py::arg("parent") = self.attr("parent"), py::arg("key") = fn);
        closure.attr("function") = fn;
        py::object made = closure.attr(action)(closure, record);
        made.attr("closure_group") = group;
        out.append(made);
    }
    return out;
}

py::list code_object_make_update(py::object self, py::object change) {
    return closure_actions(self, change.attr("new_symbol"), "Update");
}

py::list code_object_make_move(py::object self, py::object change) {
    if (!is_source(change.attr("new_symbol"), "SourceFunction")) tk::raise_py(PyExc_AssertionError, "");
    return closure_actions(self, change.attr("new_symbol"), "Move");
}

py::object code_object_get_child(py::object self, py::object record) {
    return child_code(self, record, self.attr("get_code")());
}

// --- lambdas -------------------------------------------------------------------------------------

bool lambda_matches(py::object, py::args args, py::kwargs kw) {
    MatchArgs a = match_args(args, kw);
    if (!is_source(a.record, "SourceLambda")) return false;
    if (!static_getattr(a.py_obj, "__name__")) return false;
    if (!PyCallable_Check(a.py_obj.ptr())) return false;
    return equals(a.py_obj.attr("__name__"), py::str("<lambda>"));
}

py::list lambda_make_update(py::object self, py::object change) {
    py::object record = change.attr("new_symbol");
    // An unchanged lambda is made anew only where the names its default values read changed
    // (the related run of a module that imports them marks its change so).
    bool refresh = tk::truthy(py::getattr(change, "defaults_changed", py::bool_(false)));
    if (!refresh && equals(record, record_of(self))) return py::list();
    if (!is_source(record, "SourceLambda") || !is_source(record_of(self), "SourceLambda"))
        tk::raise_py(PyExc_AssertionError, "");
    return list_of({self.attr("Update")(self, record)});
}

// --- dictionaries ----------------------------------------------------------------------------------

// The container whose names a dictionary literal's expressions see: the first container above
// the dictionary that is not itself a dictionary (for a module-level literal, the module).
py::object literal_scope(py::object dict_symbol) {
    py::object scope = dict_symbol.attr("parent");
    while (py::isinstance(scope, s.DictionarySymbol)) scope = scope.attr("parent");
    return scope;
}

py::tuple dictionary_get_live_object(py::object self, py::object record) {
    py::object key_node = tree_copy(record.attr("key").attr("value"));
    py::object key = self.attr("parent").attr("eval_expr")(key_node);
    py::dict live = self.attr("py_obj");
    py::object value = live.contains(key) ? py::object(live[key]) : py::object(py::none());
    return py::make_tuple(key, value);
}

// A one-entry dict literal of a key node and a value node, positioned, evaluated in `scope`.
py::dict evaluate_entry(py::object scope, py::object key_node, py::object value_node, py::object module) {
    py::object node = ast("Dict")(py::arg("keys") = list_of({tree_copy(key_node)}),
                                  py::arg("values") = list_of({tree_copy(value_node)}));
    node = ast("fix_missing_locations")(node);
    return scope.attr("eval_expr")(node, module);
}

// The new entries are written into the live dict one by one and entered in the action's name log
// (old_namespace): a rollback takes back only them, whatever else the program put in the dict.
void dictionary_add_apply(py::object self) {
    py::object symbol = self.attr("symbol");
    py::dict added;
    py::object module = self.attr("new_symbol").attr("module");
    // Every value is evaluated before the live dict is touched.
    for (py::handle record : py::list(self.attr("added"))) {
        py::dict entry = evaluate_entry(literal_scope(symbol), record.attr("key").attr("value"),
                                        node_of(record), module);
        for (auto item : entry) added[item.first] = item.second;
    }
    py::object log = self.attr("old_namespace");
    apply_or_undo(self, [&] {
        for (auto item : added) vexil::symbols::write_name(symbol, log, item.first, item.second);
    });
}

void dictionary_set_attr(py::object self, py::object child) {
    py::dict live = self.attr("py_obj");
    live[child.attr("key")] = child.attr("py_obj");
}

// An entry that the program already removed is logged and passed over, as the container does
// for a missing attribute. The record names the dictionary and the entry and gives the key's
// type only: keys and values are the program's data, and logs can leave the machine.
void dictionary_delete_attr(py::object self, py::object child) {
    py::object live = self.attr("py_obj");
    py::object key = child.attr("key");
    if (PyObject_DelItem(live.ptr(), key.ptr()) == 0) return;
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
    PyErr_Clear();
    py::object sanitize = py::reinterpret_borrow<py::object>(s.sanitizer).attr("sanitize_dotted_name");
    py::dict data;
    data["fullname"] = sanitize(record_of(self).attr("fullname"));
    data["obj"] = sanitize(record_of(child).attr("fullname"));
    data["key_type"] = py::type::of(key).attr("__qualname__");
    py::reinterpret_borrow<py::object>(s.logger).attr("warning")("Could not delete attr", data);
}

// The new value is evaluated in the scope the literal was written in, never with the
// dictionary's own entries as local names. Only the entry is written (and logged for the
// rollback): the dict's other entries are the program's.
void dictionary_item_update_apply(py::object self) {
    py::object symbol = self.attr("symbol");
    py::object dict_symbol = symbol.attr("parent");
    py::object new_symbol = self.attr("new_symbol");
    py::dict entry = evaluate_entry(literal_scope(dict_symbol), record_of(symbol).attr("key").attr("value"),
                                    node_of(new_symbol), new_symbol.attr("module"));
    for (auto item : entry) vexil::symbols::write_name(dict_symbol, self.attr("old_namespace"), item.first, item.second);
}

// A dictionary that the source builds other than by a literal (a call, a comprehension) has no
// entries to patch one by one: its new value is computed and the same dict object is made equal
// to it. A literal's changes arrive entry by entry and make no update of the whole.
py::list dictionary_make_update(py::object self, py::object change) {
    if (!is_source(change.attr("new_symbol"), "SourceVariable") || !is_source(record_of(self), "SourceVariable"))
        return py::list();
    return list_of({self.attr("Update")(self, change.attr("new_symbol"))});
}

void dictionary_update_post_init(py::object self) {
    super_of(s.DictionaryUpdate, self).attr("__post_init__")();
    self.attr("saved_entries") = copy_dict(self.attr("symbol").attr("py_obj"));
    self.attr("in_place") = false;
}

void dictionary_update_apply(py::object self) {
    py::object new_symbol = self.attr("new_symbol");
    py::object node = node_of(new_symbol);
    py::object value = py::none();
    bool assignment = py::hasattr(node, "value") && !node.attr("value").is_none();
    if (assignment)
        value = self.attr("parent").attr("eval_expr")(tree_copy(node.attr("value")), new_symbol.attr("module"));
    if (!assignment || !PyDict_Check(value.ptr())) {
        // No longer a dict: the name is bound anew, as for any other value.
        base_class("ObjectSymbol").attr("Update").attr("apply")(self);
        return;
    }
    self.attr("in_place") = true;
    py::object live = self.attr("symbol").attr("py_obj");
    apply_or_undo(self, [&] { base_class("ContainerSymbol").attr("merge_namespace")(self.attr("symbol"), value); });
}

void dictionary_update_rollback(py::object self) {
    if (!tk::truthy(self.attr("in_place"))) {
        base_class("ObjectSymbol").attr("Update").attr("rollback")(self);
        return;
    }
    base_class("ContainerSymbol").attr("merge_namespace")(self.attr("symbol"), self.attr("saved_entries"));
}

// --- imports ----------------------------------------------------------------------------------------

bool import_matches(py::object, py::args args, py::kwargs kw) {
    return tk::truthy(tk::module("inspect").attr("ismodule")(match_args(args, kw).py_obj));
}
bool imported_matches(py::object, py::args args, py::kwargs kw) {
    return is_source(match_args(args, kw).record, "SourceImported");
}

// --- iterables -----------------------------------------------------------------------------------------

py::dict iterable_get_namespace(py::object self) {
    py::dict ns;
    std::size_t i = 0;
    for (py::handle item : self.attr("py_obj")) ns[py::int_(i++)] = item;
    return ns;
}

// The new elements are gathered before the list is touched, so a value that cannot be iterated
// leaves the list as it was.
void list_set_items(py::object self, py::object values) {
    py::list items = copy_list(values);
    py::object live = self.attr("py_obj");
    if (PySequence_SetSlice(live.ptr(), 0, PY_SSIZE_T_MAX, items.ptr()) < 0) throw py::error_already_set();
}

void list_update_post_init(py::object self) {
    super_of(s.ListUpdate, self).attr("__post_init__")();
    self.attr("old_namespace") = self.attr("symbol").attr("get_namespace")();
}

void list_update_apply(py::object self) {
    py::object new_symbol = self.attr("new_symbol");
    py::object value_node = tree_copy(node_of(new_symbol).attr("value"));
    py::object value = self.attr("parent").attr("eval_expr")(value_node, new_symbol.attr("module"));
    self.attr("symbol").attr("set_items")(value);
}

void list_update_rollback(py::object self) {
    py::dict saved = self.attr("old_namespace");
    py::list values;
    for (std::size_t i = 0; i < py::len(saved); ++i) values.append(saved[py::int_(i)]);
    self.attr("symbol").attr("set_items")(values);
}

// A tuple is replaced: the dictionaries that really held it are rebound to the new one. The
// container's own namespace is rebound only under the tuple's name. When the old tuple is an
// object the interpreter shares between unrelated values (the empty tuple, a constant that the
// compiler gave to two names of the container), identity says nothing about who took it from
// this name, and only entries under the tuple's own name are rebound anywhere.
void tuple_replace_references(py::object self, py::object old_value, py::object new_value) {
    py::object symbol = self.attr("symbol");
    py::object name = name_of(record_of(symbol));
    py::object owner = symbol.attr("parent").attr("py_obj");
    PyObject* own = nullptr;
    if (PyType_Check(owner.ptr())) own = reinterpret_cast<PyTypeObject*>(owner.ptr())->tp_dict;
    else if (PyModule_Check(owner.ptr())) own = PyModule_GetDict(owner.ptr());
    bool shared = PyTuple_GET_SIZE(old_value.ptr()) == 0;
    if (own && !shared) {
        PyObject *k, *v;
        Py_ssize_t pos = 0;
        while (PyDict_Next(own, &pos, &k, &v))
            if (v == old_value.ptr() && PyObject_RichCompareBool(k, name.ptr(), Py_EQ) != 1) shared = true;
    }
    py::object ModuleSymbol = module_symbol_class();
    py::object deep = base_class("ObjectSymbol").attr("DeepUpdate");
    py::object Rewrite = py::hasattr(deep, "ReferenceRewrite") ? deep.attr("ReferenceRewrite") : base_class("Rewrite");
    py::list rewrites = self.attr("rewrites");
    for (py::handle ref : py::list(self.attr("find_referrers")(old_value))) {
        if (PyFrame_Check(ref.ptr())) continue;
        py::dict mapping;
        if (PyDict_Check(ref.ptr())) {
            mapping = py::reinterpret_borrow<py::dict>(ref);
        } else if (Py_TYPE(ref.ptr())->tp_dictoffset != 0 && !PyType_Check(ref.ptr()) && !PyModule_Check(ref.ptr())) {
            // An instance whose attributes live inline: the collector names the instance itself.
            PyObject* d = PyObject_GenericGetDict(ref.ptr(), nullptr);
            if (!d) {
                PyErr_Clear();
                continue;
            }
            mapping = py::reinterpret_steal<py::dict>(d);
        } else {
            continue;
        }
        if (mapping.contains("__file__") && vexil::misc::is_engine_file(vexil::misc::path_text(mapping["__file__"]))) continue;
        if (mapping.contains("mod") && py::isinstance(mapping["mod"], ModuleSymbol)) continue;
        bool by_name_only = shared || ref.ptr() == own;
        bool written = false;
        for (auto item : copy_dict(mapping)) {
            if (item.second.ptr() != old_value.ptr()) continue;
            if (std::string(py::str(item.first)).find("__py_debug_temp_var") != std::string::npos) continue;
            if (by_name_only && PyObject_RichCompareBool(item.first.ptr(), name.ptr(), Py_EQ) != 1) continue;
            mapping[item.first] = new_value;
            rewrites.append(Rewrite(mapping, mapping, item.first, old_value, self));
            written = true;
        }
        if (written) touch_owner_type(mapping);
    }
}

void tuple_deep_update_apply(py::object self) {
    apply_or_undo(self, [&] {
        py::object new_symbol = self.attr("new_symbol");
        py::object result =
            self.attr("parent").attr("exec_stmt")(tree_copy(node_of(new_symbol)), new_symbol.attr("module"));
        py::object fresh = result.attr("namespace")[name_of(record_of(self.attr("symbol")))];
        tuple_replace_references(self, self.attr("symbol").attr("py_obj"), fresh);
    });
}

// --- the kinds ------------------------------------------------------------------------------------



void build_callables(py::module_& m) {
    py::object ObjectSymbol = py::reinterpret_borrow<py::object>(s.ObjectSymbol);
    py::object ContainerSymbol = py::reinterpret_borrow<py::object>(s.ContainerSymbol);
    py::object abc = tk::module("abc").attr("ABC");

    auto callable = kind_record(m, "CallableSymbol", py::make_tuple(ObjectSymbol, abc));
    callable.field(tk::Field::with_default("function", py::none()).no_init());
    kind_words(callable, "Callable", "Function");
    callable.def("__post_init__", &callable_post_init);
    constant_priority(callable, 10);
    callable.def_classmethod("allowed_containers", [](py::object) { return list_of({module_symbol_class()}); });
    callable.def_classmethod("matches", [](py::object, py::args args, py::kwargs kw) {
        return is_source(match_args(args, kw).record, "SourceFunction");
    });
    callable.def("get_code", &callable_get_code);
    callable.def("build_function", &callable_build_function);
    callable.def("make_update", [](py::object, py::object) -> py::list { tk::raise_py(PyExc_NotImplementedError, ""); });
    callable.def("make_add", [](py::object, py::object) { return py::list(); });
    callable.def("make_move", [](py::object, py::object) { return py::list(); });
    s.CallableSymbol = finish(callable);

    auto update = action_record(m, "CallableSymbol", "Update", py::make_tuple(ObjectSymbol.attr("Update")));
    update.field(tk::Field::with_factory("old_attrs", tk::builtin("dict")).no_init());
    py::list patched;
    for (const char* a : kPatchedAttrs) patched.append(a);
    update.attr("patched_attrs", patched);
    update.def("__post_init__", &callable_update_post_init);
    update.def("new_function", &callable_update_new_function);
    update.def("apply", &callable_update_apply);
    update.def("rollback", &callable_update_rollback);
    update.def("after_apply", &callable_update_after_apply);
    update.def("refresh_lambdas", &callable_update_refresh_lambdas);
    s.CallableUpdate = finish_action(update);
    nest(s.CallableSymbol, "Update", s.CallableUpdate);

    auto deep = action_record(m, "CallableSymbol", "DeepUpdate", py::make_tuple(ObjectSymbol.attr("DeepUpdate")));
    // What the new definition made (set by apply).
    deep.field(tk::Field::with_default("new_object", py::none()).no_init().no_compare());
    deep.def("apply", &callable_deep_update_apply);
    s.CallableDeepUpdate = finish_action(deep);
    nest(s.CallableSymbol, "DeepUpdate", s.CallableDeepUpdate);

    // Functions.
    auto function = kind_record(m, "FunctionSymbol", py::make_tuple(s.CallableSymbol, ContainerSymbol));
    kind_words(function, "Function", "Function");
    function.def("make_update", &function_make_update);
    function.def("make_move", &function_make_move);
    function.def("get_child", &function_get_child);
    function.def("kind_text", &function_kind_text);
    s.FunctionSymbol = finish(function);

    auto fupdate = action_record(m, "FunctionSymbol", "Update", py::make_tuple(s.CallableUpdate));
    s.FunctionUpdate = finish_action(fupdate);
    nest(s.FunctionSymbol, "Update", s.FunctionUpdate);
    auto fmove = action_record(m, "FunctionSymbol", "Move", py::make_tuple(s.FunctionUpdate));
    move_overrides(fmove, s.logger);
    s.FunctionMove = finish_action(fmove);
    nest(s.FunctionSymbol, "Move", s.FunctionMove);

    // Closures: made only by code-object symbols, one per live function of a nested definition.
    auto closure = kind_record(m, "ClosureFunctionSymbol", py::make_tuple(s.FunctionSymbol));
    closure.def("build_function", &closure_build_function);
    s.ClosureFunctionSymbol = finish(closure);
    auto cupdate = action_record(m, "ClosureFunctionSymbol", "Update", py::make_tuple(s.FunctionUpdate));
    cupdate.def("apply", &closure_update_apply);
    cupdate.def("after_apply", [](py::object self) { closure_update_after_apply(self, true); });
    s.ClosureUpdate = finish_action(cupdate);
    nest(s.ClosureFunctionSymbol, "Update", s.ClosureUpdate);
    auto cmove = action_record(m, "ClosureFunctionSymbol", "Move", py::make_tuple(s.ClosureUpdate));
    move_overrides(cmove, s.logger);
    cmove.def("after_apply", [](py::object self) { closure_update_after_apply(self, false); });
    s.ClosureMove = finish_action(cmove);
    nest(s.ClosureFunctionSymbol, "Move", s.ClosureMove);

    // Code objects: a plain subclass of the container (its constructor is the container's).
    tk::ClassBuilder code(m, "CodeObjectSymbol", py::make_tuple(ContainerSymbol));
    code.def("__post_init__", &code_object_post_init);
    code.def("get_code", &code_object_get_code);
    code.def("make_update", &code_object_make_update);
    code.def("make_move", &code_object_make_move);
    code.def("get_namespace", [](py::object) { return py::dict(); });
    code.def("get_child", &code_object_get_child);
    s.CodeObjectSymbol = tk::keep(code.finish());

    // Lambdas.
    auto lambda = kind_record(m, "LambdaSymbol", py::make_tuple(s.CallableSymbol));
    kind_words(lambda, "Lambda", "Lambda");
    raised_priority(lambda, &s.LambdaSymbol);
    lambda.def_classmethod("matches", &lambda_matches);
    lambda.def("make_update", &lambda_make_update);
    lambda.def("make_move", [](py::object self, py::object change) { return move_of(self, change, "SourceLambda"); });
    s.LambdaSymbol = finish(lambda);
    auto lupdate = action_record(m, "LambdaSymbol", "Update", py::make_tuple(s.CallableUpdate));
    s.LambdaUpdate = finish_action(lupdate);
    nest(s.LambdaSymbol, "Update", s.LambdaUpdate);
    auto lmove = action_record(m, "LambdaSymbol", "Move", py::make_tuple(s.LambdaUpdate));
    move_overrides(lmove, s.logger);
    nest(s.LambdaSymbol, "Move", finish_action(lmove));
}

void build_values(py::module_& m) {
    py::object ObjectSymbol = py::reinterpret_borrow<py::object>(s.ObjectSymbol);
    py::object ContainerSymbol = py::reinterpret_borrow<py::object>(s.ContainerSymbol);
    py::object abc = tk::module("abc").attr("ABC");

    auto variable = kind_record(m, "VariableSymbol", py::make_tuple(ObjectSymbol));
    kind_words(variable, "Variable", "Variable");
    constant_priority(variable, 5);
    variable.def_classmethod("allowed_containers", [](py::object) {
        return list_of({module_symbol_class(), s.ListSymbol, s.TupleSymbol, s.DictionarySymbol, class_symbol_class()});
    });
    variable.def_classmethod("matches", [](py::object, py::args, py::kwargs) { return true; });
    s.VariableSymbol = finish(variable);

    auto all = kind_record(m, "AllSymbol", py::make_tuple(ObjectSymbol));
    kind_words(all, "All", "All");
    constant_priority(all, 1000);
    all.def_classmethod("allowed_containers", [](py::object) { return list_of({module_symbol_class()}); });
    all.def_classmethod("matches", [](py::object, py::args args, py::kwargs kw) {
        py::object key = tk::module("tessaly.fast.source_analysis.symbol_trace").attr("SymbolKey")("__all__");
        return equals(match_args(args, kw).record.attr("key"), key);
    });
    s.AllSymbol = finish(all);

    auto dictionary = kind_record(m, "DictionarySymbol", py::make_tuple(ContainerSymbol));
    kind_words(dictionary, "Dictionary", "Dictionary");
    constant_priority(dictionary, 1000);
    dictionary.def_classmethod("allowed_containers",
                [](py::object) { return list_of({s.ContainerSymbol}); });
    dictionary.def_classmethod("matches",
                [](py::object, py::args args, py::kwargs kw) { return PyDict_Check(match_args(args, kw).py_obj.ptr()) != 0; });
    dictionary.def("get_namespace", [](py::object self) { return self.attr("py_obj"); });
    dictionary.def("get_live_object", &dictionary_get_live_object);
    dictionary.def("set_attr", &dictionary_set_attr);
    dictionary.def("delete_attr", &dictionary_delete_attr);
    dictionary.def("make_update", &dictionary_make_update);
    s.DictionarySymbol = finish(dictionary);
    auto dupdate = action_record(m, "DictionarySymbol", "Update", py::make_tuple(ContainerSymbol.attr("Update")));
    dupdate.field(tk::Field::with_default("saved_entries", py::none()).no_init().no_compare());
    dupdate.field(tk::Field::with_default("in_place", py::bool_(false)).no_init().no_compare());
    dupdate.def("__post_init__", &dictionary_update_post_init);
    dupdate.def("apply", &dictionary_update_apply);
    dupdate.def("rollback", &dictionary_update_rollback);
    s.DictionaryUpdate = finish_action(dupdate);
    nest(s.DictionarySymbol, "Update", s.DictionaryUpdate);
    auto dadd = action_record(m, "DictionarySymbol", "Add", py::make_tuple(ContainerSymbol.attr("Add")));
    dadd.def("apply", &dictionary_add_apply);
    s.DictionaryAdd = finish_action(dadd);
    nest(s.DictionarySymbol, "Add", s.DictionaryAdd);

    auto item = kind_record(m, "DictionaryItemSymbol", py::make_tuple(ObjectSymbol));
    item.attr("kind_word", py::str("DictionaryItem"));
    constant_priority(item, 500);
    item.def_classmethod("allowed_containers", [](py::object) { return list_of({s.DictionarySymbol}); });
    item.def_classmethod("matches", [](py::object, py::args, py::kwargs) { return true; });
    s.DictionaryItemSymbol = finish(item);
    auto iupdate = action_record(m, "DictionaryItemSymbol", "Update", py::make_tuple(ObjectSymbol.attr("Update")));
    iupdate.def("apply", &dictionary_item_update_apply);
    s.DictionaryItemUpdate = finish_action(iupdate);
    nest(s.DictionaryItemSymbol, "Update", s.DictionaryItemUpdate);

    auto import = kind_record(m, "ImportSymbol", py::make_tuple(ObjectSymbol));
    kind_words(import, "Import", "Import");
    constant_priority(import, 20000);
    import.def_classmethod("allowed_containers", [](py::object) { return list_of({module_symbol_class()}); });
    import.def_classmethod("matches", &import_matches);
    import.def("make_delete", [](py::object, py::object) { return py::list(); });
    s.ImportSymbol = finish(import);

    auto imported = kind_record(m, "ImportedSymbol", py::make_tuple(ObjectSymbol));
    kind_words(imported, "Imported", "Imported");
    constant_priority(imported, 30000);
    imported.def_classmethod("allowed_containers", [](py::object) { return list_of({module_symbol_class()}); });
    imported.def_classmethod("matches", &imported_matches);
    s.ImportedSymbol = finish(imported);

    auto iterable = kind_record(m, "IterableSymbol", py::make_tuple(ContainerSymbol, abc));
    kind_words(iterable, "Iterable", "Iterable");
    iterable.def_classmethod("allowed_containers",
                [](py::object) { return list_of({module_symbol_class(), class_symbol_class()}); });
    iterable.def("get_namespace", &iterable_get_namespace);
    iterable.def("get_child", [](py::object, py::object) { return py::none(); });
    iterable.def("make_update",
                 [](py::object self, py::object change) { return list_of({self.attr("Update")(self, change.attr("new_symbol"))}); });
    iterable.def("make_add", [](py::object, py::object) { return py::list(); });
    s.IterableSymbol = finish(iterable);

    auto list = kind_record(m, "ListSymbol", py::make_tuple(s.IterableSymbol));
    kind_words(list, "List", "List");
    list.def_classmethod("matches",
                [](py::object, py::args args, py::kwargs kw) { return PyList_Check(match_args(args, kw).py_obj.ptr()) != 0; });
    list.def("set_items", &list_set_items);
    s.ListSymbol = finish(list);
    auto lupdate = action_record(m, "ListSymbol", "Update", py::make_tuple(s.IterableSymbol.attr("Update")));
    lupdate.def("__post_init__", &list_update_post_init);
    lupdate.def("apply", &list_update_apply);
    lupdate.def("rollback", &list_update_rollback);
    s.ListUpdate = finish_action(lupdate);
    nest(s.ListSymbol, "Update", s.ListUpdate);

    auto tuple = kind_record(m, "TupleSymbol", py::make_tuple(s.IterableSymbol));
    kind_words(tuple, "Tuple", "Tuple");
    tuple.def_classmethod("matches",
                [](py::object, py::args args, py::kwargs kw) { return PyTuple_Check(match_args(args, kw).py_obj.ptr()) != 0; });
    tuple.def("make_update", [](py::object self, py::object change) {
        return list_of({self.attr("DeepUpdate")(self, py::arg("new_symbol") = change.attr("new_symbol"))});
    });
    s.TupleSymbol = finish(tuple);
    auto tdeep = action_record(m, "TupleSymbol", "DeepUpdate", py::make_tuple(ObjectSymbol.attr("DeepUpdate")));
    tdeep.def("apply", &tuple_deep_update_apply);
    s.TupleDeepUpdate = finish_action(tdeep);
    nest(s.TupleSymbol, "DeepUpdate", s.TupleDeepUpdate);
}

}  // namespace

TESSALY_MODULE(symbols_module_symbols) {
    s.logger = tk::keep(m.attr("logger"));
    s.sanitizer = tk::keep(vexil::report_sanitizer::sanitizer());
    s.ObjectSymbol = tk::keep(base_class("ObjectSymbol"));
    s.ContainerSymbol = tk::keep(base_class("ContainerSymbol"));

    build_callables(m);
    build_values(m);

    export_names(m, {"FunctionSymbol", "LambdaSymbol", "DictionarySymbol", "DictionaryItemSymbol",
                             "VariableSymbol", "AllSymbol", "ImportSymbol", "IterableSymbol", "ListSymbol",
                             "TupleSymbol", "ImportedSymbol"});
}
