// The reload of one loaded module (ReloadRun) and its two kinds: the module update of a changed
// file (ModuleUpdateAction) and the related-module update of a module that imports what another
// run changes (RelatedModuleUpdateAction).
//
// A run is built in its post-construction step: the changes between the module's registered
// source model and its new source become actions on the module's runtime symbols, and the
// loaded modules that import what changed get related runs of their own (built depth first).
// Executing it runs the module's before-reload functions, tells the IDE to clear the file's
// errors, applies the actions in ascending order, makes the new model current, executes the
// related runs, tells the IDE what changed and starts the after-reload functions. Every step
// that completes is appended to the transaction's list of executed steps (the run itself first,
// when its apply begins), so that a failed reload is undone last step first.
//
// What happens after the actions are applied (the IDE's events, the after-reload functions, a
// related module's model read again) never undoes them: a failure there is logged and the
// reload stands.
#include "common/calls.h"
#include "common/dependency_order.h"
#include "common/module_macros.h"
#include "common/paths.h"
#include "common/py.h"
#include "common/toolkit.h"
#include "vexil/symbols/deep_update.h"
#include "vexil/symbols/symbol_base.h"
#include "vexil/symbols/kind_support.h"
#include "vexil/constants.h"
#include "vexil/report_sanitizer.h"
#include "vexil/errors.h"
#include "vexil/utils/misc.h"
#include "vexil/path_map.h"
#include "vexil/source_analysis/source_analysis.h"
#include "vexil/symbols/symbols.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace py = pybind11;
using tk::Field;
using vexil::symbols::base_types;

namespace {

constexpr double kBeforeHookWait = 5.0;  // seconds a before-reload function is waited for

// Module state, immortal: the classes this module makes and its logger. `building` holds the
// traces of the modules whose runs are being built, root first: a module already on that path
// gets no related run again, which ends the tree where imports form a cycle. Only the thread
// that performs the reload touches it, under the GIL.
// `group`, while the reloads of several files are applied as one (vexil::symbols::GroupHold):
// the live modules of those files, owned by the scope.
struct State {
    py::handle logger;
    py::handle ReloadRun, ModuleUpdateAction, RelatedModuleUpdateAction;
    std::vector<py::object>* building = nullptr;
    py::list* group = nullptr;
    std::chrono::steady_clock::time_point held_since;  // see give_way
};
State S;

py::object logger() { return py::reinterpret_borrow<py::object>(S.logger); }
py::object sanitizer() { return vexil::report_sanitizer::sanitizer(); }

// A class of the IDE's events, or none while the IDE link is not part of the build.
py::object ide_event(const char* name) {
    py::object events = tk::optional_module("tessaly.vexil.ide.events");
    return events.is_none() ? events : py::getattr(events, name, py::none());
}

// Sends an IDE event through the Core's connection. The connection drops events while no IDE
// is connected; a Core without a connection sends nothing.
void send_event(py::handle core, py::handle event) {
    py::object ide = core.attr("ide");
    if (ide.is_none() || event.is_none()) return;
    ide.attr("send_event")(event);
}

// Runs `work`; an ordinary exception is logged with `what` and absorbed. For the steps after a
// run's actions have been applied: they report and keep books, and never undo the reload.
template <class F>
void after_the_fact(const char* what, F&& work) {
    tk::absorbing(work, [&](py::error_already_set&) {
        logger().attr("warning")(py::str(what), py::none(), py::arg("exc_info") = true);
    });
}

bool source_is(py::handle a, py::handle b) {
    if (a.is(b)) return true;
    return py::reinterpret_borrow<py::object>(a.attr("trace")).equal(b.attr("trace"));
}

// ---------------------------------------------------------------------------------------------
// Hook threads

// The body of a hook thread: the user's function, an ordinary exception printed as the user's
// traceback. The call may block for as long as the user's code likes.
py::object hook_body(py::object function, py::object args) {
    return py::cpp_function([function, args]() {
        try {
            PyObject* result = tk::call_parking(function.ptr(), args.ptr());
            if (!result) throw py::error_already_set();
            Py_DECREF(result);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            tk::attach_traceback(e);
            vexil::errors::print_user_traceback(e.value());
        }
    });
}

py::object start_hook_thread(const char* name, py::object function, py::object args) {
    py::object thread = tk::module("threading").attr("Thread")(
        py::arg("target") = hook_body(function, args), py::arg("name") = name, py::arg("daemon") = true);
    vexil::threads::leave_out_of_leak_checks(thread);
    thread.attr("start")();
    return thread;
}

// While a run is built the engine makes a whole new source model (syntax tree, symbols, lines)
// and compares it with the old one: many container objects at once, each batch of which would
// start a collection that walks the whole program's heap. The cyclic collector waits until the
// run is built (no user code runs while it is: building reads source and live objects only).
using CollectorPause = tk::GcPause;

// The build runs in C++ from start to end, which never lets the interpreter lock go by itself:
// at 10,000 lines it holds it for some 25 ms (the new model's read some 16, its analysis 3, the
// comparison 5), and every thread of the program would wait that long. Between those steps, once the
// build has held the lock for kHoldBeforeGivingWay, the threads that asked for it meanwhile get
// it, each its turn (vexil::misc::let_asking_threads_run); a small module's build goes through
// in one piece. They run on the old version: nothing is applied yet. The collector stays paused
// for that moment (resumed, it would walk the whole new model at the program's next allocation).
constexpr std::chrono::milliseconds kHoldBeforeGivingWay{5};

void give_way() {
    auto now = std::chrono::steady_clock::now();
    if (now - S.held_since < kHoldBeforeGivingWay) return;
    if (vexil::misc::let_asking_threads_run()) S.held_since = std::chrono::steady_clock::now();
}

// ---------------------------------------------------------------------------------------------
// ReloadRun

void run_post_init(py::object self) {
    CollectorPause pause;
    py::object module_symbol = self.attr("symbol");
    py::object source = module_symbol.attr("symbol");
    self.attr("source") = source;
    base_types().ReloadAction.attr("__post_init__")(self);
    module_symbol.attr("code_lookup").attr("index_module")();
    bool root = S.building == nullptr;
    std::vector<py::object> path;
    if (root) {
        S.building = &path;
        S.held_since = std::chrono::steady_clock::now();
    }
    S.building->push_back(source.attr("trace"));
    try {
        self.attr("build_actions")();
    } catch (...) {
        S.building->pop_back();
        if (root) S.building = nullptr;
        throw;
    }
    S.building->pop_back();
    if (root) S.building = nullptr;
    self.attr("collect_hooks")();
}

// The code objects that a run's actions replace or delete, those of its related runs too: the
// code of each function an action works on (through decorators' __wrapped__), of a class's
// functions, static and class methods and properties, and the code nested in them (lambdas,
// comprehensions, inner functions). A thread held in one of them would go on in the old code
// against the new names.
class ReplacedCodes {
public:
    py::list codes;

    void add_run(py::handle run) {
        for (py::handle action : py::list(run.attr("actions")))
            add_object(py::getattr(action.attr("symbol"), "py_obj", py::none()), true);
        for (py::handle related : py::list(run.attr("related_runs"))) add_run(related);
    }

    // What the module itself defines: its functions and classes (not what it imports).
    void add_module(py::handle module) {
        py::object namespace_ = py::getattr(module, "__dict__", py::none());
        if (!PyDict_Check(namespace_.ptr())) return;
        py::object name = py::getattr(module, "__name__", py::none());
        for (auto item : py::reinterpret_borrow<py::dict>(namespace_)) {
            py::handle value = item.second;
            if (PyFunction_Check(value.ptr())) {
                if (PyFunction_GET_GLOBALS(value.ptr()) == namespace_.ptr()) add_object(value, false);
            } else if (PyType_Check(value.ptr())) {
                if (py::getattr(value, "__module__", py::none()).equal(name)) add_object(value, true);
            }
        }
    }

private:
    std::unordered_set<PyObject*> seen_;

    void add_code(PyObject* code) {
        if (!PyCode_Check(code) || !seen_.insert(code).second) return;
        codes.append(py::handle(code));
        PyObject* consts = reinterpret_cast<PyCodeObject*>(code)->co_consts;
        for (Py_ssize_t i = 0; consts && i < PyTuple_GET_SIZE(consts); ++i) add_code(PyTuple_GET_ITEM(consts, i));
    }

    void add_object(py::handle obj, bool class_members) {
        if (obj.is_none()) return;
        if (PyFunction_Check(obj.ptr())) {
            add_code(PyFunction_GET_CODE(obj.ptr()));
        } else if (PyType_Check(obj.ptr())) {
            if (!class_members) return;
            for (auto item : py::reinterpret_borrow<py::dict>(reinterpret_cast<PyTypeObject*>(obj.ptr())->tp_dict))
                add_object(item.second, false);
            return;
        } else if (tk::is_instance(obj, tk::builtin("property"))) {
            for (const char* part : {"fget", "fset", "fdel"}) add_object(py::getattr(obj, part, py::none()), false);
            return;
        } else if (tk::is_instance(obj, tk::builtin("staticmethod")) || tk::is_instance(obj, tk::builtin("classmethod"))) {
            add_object(py::getattr(obj, "__func__", py::none()), false);
            return;
        } else if (!PyCallable_Check(obj.ptr())) {
            return;
        }
        py::object wrapped = py::getattr(obj, "__wrapped__", py::none());
        if (!wrapped.is(obj)) add_object(wrapped, false);
    }
};

// The threads that the debugger holds suspended: they leave no code before the user or a frame
// update resumes them, so the hold does not wait for them to.
py::set stopped_threads(py::handle core) {
    py::set stopped;
    if (core.attr("frame_contexts").is_none()) return stopped;
    for (py::handle thread : tk::module("threading").attr("enumerate")())
        if (vexil::pydevd::is_suspended(thread)) stopped.add(thread.attr("ident"));
    return stopped;
}

// From the first action to the last (and, should one fail, to the end of the rollback: the
// patcher ends the hold then), the program's other threads are held (vexil::misc::hold_open):
// they never run on a mix of old and new definitions. Each action takes the hold up again
// where a blocking call of the reload's own code (a statement run again, a hook) let it go.
// The outermost run ends the hold once it has applied everything; a related run's apply runs
// inside its root's hold. Before the hold begins, the other threads leave the code that the
// reload replaces (at most for a short while).
void run_apply(py::object self) {
    py::object executed = self.attr("executed");
    py::object core = self.attr("core");
    executed.attr("append")(self);
    ReplacedCodes replaced;
    py::set stopped;
    if (!vexil::misc::hold_is_open()) {
        replaced.add_run(self);
        // The files applied with this one: a thread held in their code would go on in it once
        // their runs, later in the same hold, replaced it.
        if (S.group)
            for (py::handle module : *S.group) replaced.add_module(module);
        stopped = stopped_threads(core);
    }
    bool outermost = vexil::misc::hold_open(replaced.codes.ptr(), stopped.ptr());
    // Written with the run's other lines as the hold ends (see vexil::misc::hold_defer).
    core.attr("print_action")(self);
    py::object planner = core.attr("frame_contexts");
    py::object held_before = outermost && !planner.is_none() ? planner.attr("held_errors")() : py::object(py::none());
    py::list actions(self.attr("actions"));
    std::vector<std::pair<long, py::object>> ordered;
    for (py::handle action : actions)
        ordered.emplace_back(action.attr("order")().cast<long>(), py::reinterpret_borrow<py::object>(action));
    std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // Deep updates applied one after another share one walk of the heap: their replacements are
    // rewritten together before the next other action runs (it may read what they replaced).
    py::handle deep_update = base_types().DeepUpdate;
    std::optional<vexil::symbols::ReferenceBatch> batch;
    for (auto& [order, action] : ordered) {
        bool deep = tk::is_instance(action, deep_update);
        if (!deep && batch) {
            batch->flush();
            batch.reset();
        }
        if (deep && !batch) batch.emplace();
        vexil::misc::hold_open();
        action.attr("execute")();
        executed.attr("append")(action);
    }
    if (batch) batch->flush();
    batch.reset();
    for (py::handle text : py::list(py::getattr(self, "not_found", py::list()))) kinds::tell_user(text);
    self.attr("commit")();
    for (py::handle run : py::list(self.attr("related_runs"))) run.attr("execute")();
    // The frame updates come once the code actions stand, outside the hold: a held thread must
    // run its debugger's wait loop to move its frame. Files applied as one end the hold after
    // the last of them (GroupHold).
    if (outermost && !S.group) vexil::misc::hold_close();
    if (core.attr("frame_contexts").is_none()) return;
    self.attr("update_frames")();
    if (!held_before.is_none()) planner.attr("tell_held_errors")(held_before);
}

void run_update_frames(py::object self) {
    py::object core = self.attr("core");
    py::object planner = core.attr("frame_contexts");
    if (planner.is_none()) tk::raise_py(PyExc_AssertionError, "");
    py::list updates(planner.attr("updates_for_symbol")(py::arg("actions") = self.attr("actions")));
    py::object actions = self.attr("actions");
    for (py::handle update : updates) actions.attr("append")(update);
    // Line ranges per path, in the order in which the paths first appear.
    py::dict ranges;
    for (py::handle update : updates) {
        py::object symbol = update.attr("symbol");
        py::object path = symbol.attr("path");
        if (!ranges.contains(path)) ranges[path] = py::set();
        py::object node = symbol.attr("symbol").attr("typed_node");
        ranges[path].attr("add")(py::make_tuple(node.attr("start_line"), node.attr("end_line")));
        ranges[path].attr("add")(py::make_tuple(update.attr("start_line"), update.attr("end_line")));
    }
    if (vexil::misc::profiling_enabled()) {
        py::object event_cls = ide_event("LineProfileClearEvent");
        for (auto item : ranges) {
            if (event_cls.is_none()) break;
            py::object sorted = tk::builtin("sorted")(item.second);
            send_event(core, event_cls(py::arg("path") = item.first, py::arg("ranges") = sorted));
        }
    }
    // A frame update is never undone and never undoes the reload: one that fails is reported,
    // its frame goes on with the old code, and the next updates still run. Only the frames that
    // were restarted stay among the run's actions and join the executed steps (the reload's
    // report and the hooks read those; a frame update's rollback does nothing).
    py::object executed = self.attr("executed");
    for (py::handle update : updates) {
        if (tk::truthy(update.attr("execute_reported")()))
            executed.attr("append")(update);
        else
            actions.attr("remove")(update);
    }
}

void run_commit(py::object) {}

// The live function of a runtime symbol that carries a reload option, or none (reported) when
// the option stands on something that is not a function: such an option is skipped rather than
// breaking every reload of the file.
py::object option_function(py::handle runtime, py::handle source, py::handle option) {
    py::object function = py::getattr(runtime, "function", py::none());
    if (!function.is_none() && PyCallable_Check(function.ptr())) return function;
    std::string option_name = py::str(py::getattr(option, "name", py::getattr(option, "__name__", py::str(""))));
    py::dict data;
    data["option"] = option_name;
    data["symbol"] = sanitizer().attr("sanitize_dotted_name")(source.attr("fullname"));
    logger().attr("warning")("Reload option on something that is not a function", data);
    vexil::terminal::print_warning(
        py::str("{} is set on {}, which is not a function; it is not called").format(option_name,
                                                                                      source.attr("fullname")));
    return py::none();
}

// Whether any comment of the module names the option at all (the option table of the source
// model): most modules have none, and their symbols need not be visited.
bool module_has_option(py::handle source, py::handle option) {
    py::object groups = py::getattr(py::getattr(source, "option_groups", py::none()), "groups", py::none());
    if (groups.is_none()) return true;
    for (py::handle options : groups.attr("values")())
        for (py::handle found : options)
            if (tk::is_instance(found, option)) return true;
    return false;
}

void run_collect_option_functions(py::object self, py::object option, py::object target) {
    target.attr("clear")();
    if (!module_has_option(self.attr("source"), option)) return;
    for (py::handle source : self.attr("source").attr("iter_symbols")()) {
        if (!tk::truthy(source.attr("has_option")(option))) continue;
        py::list found(self.attr("find_symbol")(source));
        if (py::len(found) == 0) continue;
        py::object function = option_function(found[0], source, option);
        if (!function.is_none()) target.attr("add")(function);
    }
}

void run_collect_hooks(py::object self) {
    self.attr("collect_option_functions")(vexil::source_analysis::options("BeforeReloadOption"), self.attr("before_hooks"));
    self.attr("collect_option_functions")(vexil::source_analysis::options("AfterReloadOption"), self.attr("after_hooks"));
}

py::object run_get_start_line(py::object self) { return self.attr("source").attr("typed_node").attr("start_line"); }
py::object run_get_end_line(py::object self) { return self.attr("source").attr("typed_node").attr("end_line"); }

void run_before_apply(py::object self) {
    for (py::handle function : py::list(self.attr("before_hooks"))) {
        logger().attr("info")("Executing before reload hook");
        py::object thread = start_hook_thread("before-reload-hook", py::reinterpret_borrow<py::object>(function),
                                              py::tuple());
        tk::call_parking(thread.attr("join"), py::float_(kBeforeHookWait));
    }
    py::object core = self.attr("core");
    py::object path = self.attr("source").attr("path");
    after_the_fact("Could not tell the IDE to clear the errors", [&] {
        py::object cls = ide_event("ClearErrorsEvent");
        if (!cls.is_none()) send_event(core, cls(path));
    });
}

bool e2e_run() {
    py::object kind = tk::module("tessaly.vexil.settings").attr("get_settings")().attr("test_kind");
    if (kind.is_none()) return false;
    if (kind.equal(py::str("e2e"))) return true;
    return py::hasattr(kind, "value") && py::object(kind.attr("value")).equal(py::str("e2e"));
}

void run_after_apply(py::object self) {
    if (e2e_run()) vexil::misc::sleep_seconds(py::float_(0.5));
    py::object core = self.attr("core");
    py::object actions = self.attr("actions");
    after_the_fact("Could not tell the IDE about the module update", [&] {
        py::object cls = ide_event("ModuleUpdateEvent");
        if (!cls.is_none()) send_event(core, cls(self.attr("source").attr("path"), py::arg("actions") = actions));
    });
    py::list hooks(self.attr("after_hooks"));
    if (py::len(hooks) == 0) return;
    after_the_fact("Could not start the after reload hooks", [&] {
        // One list for every after-reload function, built before any of them starts.
        py::list publics;
        for (py::handle action : py::list(actions)) publics.append(action.attr("to_public")());
        for (py::handle function : hooks) {
            logger().attr("info")("Executing after reload hook");
            start_hook_thread("after-reload-hook", py::reinterpret_borrow<py::object>(function), py::make_tuple(publics));
        }
    });
}

py::object run_collect_changes(py::object) { tk::raise_py(PyExc_NotImplementedError, ""); }

py::object run_find_symbol(py::object self, py::object symbol) {
    py::dict cache = self.attr("symbol_cache");
    if (cache.contains(symbol)) {
        py::list known = cache[symbol];
        if (py::len(known) > 0) return std::move(known);
    }
    py::object parent = symbol.attr("parent");
    if (!parent.is_none()) {
        py::list answers;
        // The parent's name may hold an object of another kind by now (`class K` then `K = None`):
        // a member of it is then not found here, and the caller tells the user.
        for (py::handle container : py::list(self.attr("find_symbol")(parent)))
            if (tk::is_instance(container, base_types().ContainerSymbol)) answers.append(container.attr("get_child")(symbol));
        if (answers.contains(py::none())) answers.attr("remove")(py::none());
        cache[symbol] = answers;
        return std::move(answers);
    }
    py::object module_cls = vexil::source_analysis::source_symbols("SourceModule");
    if (!tk::is_instance(symbol, module_cls)) tk::raise_py(PyExc_AssertionError, "");
    py::object found = self.attr("core").attr("source_registry").attr("get_module_info")(
        py::arg("path") = symbol.attr("path"), py::arg("fullname") = symbol.attr("fullname"));
    py::list stored;
    stored.append(found);
    cache[symbol] = stored;
    py::list answer;
    answer.append(found);
    return std::move(answer);
}

// The export flag of collect_actions: does what the run changes reach the modules that import
// the run's module as a whole?
bool exports_changed(py::object self, py::list actions) {
    const auto& t = base_types();
    py::object source = self.attr("source");
    py::object exports = source.attr("exports");
    bool declares_all = tk::truthy(source.attr("all_declared"));
    // The __all__ kind, once the module-level kinds are built.
    py::object kinds = tk::optional_module("tessaly.vexil.symbols.module_symbols");
    py::object all_kind = kinds.is_none() ? kinds : py::getattr(kinds, "AllSymbol", py::none());
    for (py::handle action : actions) {
        if (tk::is_instance(action, t.ContainerAdd)) {
            if (!declares_all) return true;
            for (py::handle added : action.attr("added"))
                if (exports.contains(added)) return true;
        }
        bool update_or_delete = tk::is_instance(action, t.ObjectUpdate) || tk::is_instance(action, t.ObjectDelete);
        if (update_or_delete) {
            if (exports.contains(action.attr("symbol").attr("symbol"))) return true;
            // A change of __all__ itself changes what a star import takes.
            if (!all_kind.is_none() && tk::is_instance(action.attr("symbol"), all_kind)) return true;
        }
    }
    for (py::handle action : actions) {
        if (!tk::is_instance(action, t.ContainerAdd)) continue;
        for (py::handle added : action.attr("added"))
            if (std::string(py::str(added.attr("name"))) == "__all__") return true;
    }
    return false;
}

// The traces of the names that the run deletes and makes again as another kind (a function
// that becomes a variable, a class that becomes an import, ...). The name then holds a new
// object, so the modules that copied it by a from-import must take it again, as for a changed
// variable; a name only deleted or only added is left alone. The modules that copied a deleted
// import record it under the trace of what it stood for: that trace is given too.
py::list remade_traces(py::list actions) {
    const auto& t = base_types();
    py::dict deleted;  // trace -> the trace of what the deleted name stood for
    for (py::handle action : actions) {
        if (!tk::is_instance(action, t.ObjectDelete)) continue;
        py::object record = action.attr("symbol").attr("symbol");
        deleted[record.attr("trace")] = py::getattr(record, "initial_trace", py::none());
    }
    py::list remade;
    if (py::len(deleted) == 0) return remade;
    for (py::handle action : actions) {
        if (!tk::is_instance(action, t.ContainerAdd)) continue;
        for (py::handle added : action.attr("added")) {
            py::object trace = added.attr("trace");
            if (!deleted.contains(trace)) continue;
            py::object initial = deleted[trace];
            for (py::handle one : {py::handle(trace), py::handle(initial)})
                if (!one.is_none() && !remade.contains(one)) remade.append(one);
        }
    }
    return remade;
}

// The dotted name of the module that a from-import of `model` reads from.
py::str from_target(py::handle model, py::handle statement) {
    py::object name = statement.attr("module");
    py::str target = name.is_none() ? py::str("") : py::str(name);
    py::object level = statement.attr("level");
    if (!level.is_none() && tk::truthy(level))
        target = py::str(py::str(model.attr("relative_package")(level)) + py::str(".") + target).attr("strip")(".");
    return target;
}

// The from-imports among the statements of `block` (a module, or a compound statement, handler
// or match case in it) that hold one of the aliases. Function and class bodies are passed over:
// the import records never name what they import.
void statements_holding(py::handle block, py::handle aliases, py::handle import_from, py::handle scopes, py::list& out) {
    for (const char* field : {"body", "orelse", "finalbody", "handlers", "cases"}) {
        py::object items = py::getattr(block, field, py::none());
        if (!PyList_Check(items.ptr())) continue;
        for (py::handle item : items) {
            if (py::isinstance(item, import_from)) {
                for (py::handle name : py::list(item.attr("names")))
                    for (py::handle alias : aliases)
                        if (name.is(alias)) out.append(item);
            } else if (!py::isinstance(item, scopes)) {
                statements_holding(item, aliases, import_from, scopes, out);
            }
        }
    }
}

// The dotted names of the modules that a dependent's import nodes read from: each node is an
// alias of a from-import or a whole (star) from-import of the dependent's own syntax tree.
py::set import_sources(py::handle model, py::handle nodes) {
    py::module_ ast = tk::module("ast");
    py::object import_from = ast.attr("ImportFrom");
    py::list statements;
    py::list aliases;
    for (py::handle node : nodes)
        (py::isinstance(node, import_from) ? statements : aliases).append(node);
    if (py::len(aliases) > 0) {
        py::tuple scopes = py::make_tuple(ast.attr("FunctionDef"), ast.attr("AsyncFunctionDef"), ast.attr("ClassDef"));
        statements_holding(model.attr("typed_node").attr("ast_node"), aliases, import_from, scopes, statements);
    }
    py::set sources;
    for (py::handle statement : statements) sources.add(from_target(model, statement));
    return sources;
}

// The from-import statements of `model` that hold the node (an alias of a from-import, or a
// whole from-import).
py::list holding_statements(py::handle model, py::handle node) {
    py::module_ ast = tk::module("ast");
    py::object import_from = ast.attr("ImportFrom");
    py::list statements;
    if (py::isinstance(node, import_from)) {
        statements.append(node);
        return statements;
    }
    py::tuple scopes = py::make_tuple(ast.attr("FunctionDef"), ast.attr("AsyncFunctionDef"), ast.attr("ClassDef"));
    statements_holding(model.attr("typed_node").attr("ast_node"), py::make_tuple(node), import_from, scopes, statements);
    return statements;
}

// Of the registry's answer for the trace of what `source`'s name stood for, the import records
// that take it from `source`, or from a module that takes it from there (a package that
// re-exports it, and so on). The others take the original itself, from a module this run does
// not touch: that module's own changes reach them, and a save may be moving them to another.
py::dict relaying_importers(py::dict answer, py::handle source) {
    py::set relays;
    relays.add(source.attr("fullname"));
    py::dict kept;
    for (bool grew = true; grew;) {
        grew = false;
        for (auto item : answer) {
            py::list nodes = kept.contains(item.first) ? py::list(kept[item.first]) : py::list();
            for (py::handle node : item.second) {
                if (nodes.contains(node)) continue;
                for (py::handle statement : holding_statements(item.first, node))
                    if (relays.contains(from_target(item.first, statement))) {
                        nodes.append(node);
                        grew = true;
                        break;
                    }
            }
            if (py::len(nodes) == 0) continue;
            kept[item.first] = nodes;
            relays.add(item.first.attr("fullname"));
        }
    }
    return kept;
}

// The dependents in the order their statements must run again: a module that takes the name
// from another dependent (a package's `__init__` that re-exports it, say) after that one, or
// it would copy the value the other still holds from before. Where the imports go round, the
// registry's order decides. A model with no such statement is left out unread: the registry's
// answer names every model, and one the import road left for later would be made full.
std::vector<std::pair<py::object, py::object>> in_import_order(py::dict dependencies) {
    std::vector<std::pair<py::object, py::object>> waiting, ordered;
    std::vector<py::set> sources;
    for (auto item : dependencies) {
        if (py::len(item.second) == 0) continue;
        waiting.emplace_back(py::reinterpret_borrow<py::object>(item.first), py::reinterpret_borrow<py::object>(item.second));
        sources.push_back(import_sources(item.first, item.second));
    }
    // after[i][j]: dependent i takes the name from dependent j, so it runs after it. Worked out
    // once: the ordering below then reads no Python object.
    std::size_t count = waiting.size();
    std::vector<py::object> names;
    for (const auto& item : waiting) names.push_back(item.first.attr("fullname"));
    std::vector<std::vector<bool>> after(count, std::vector<bool>(count, false));
    for (std::size_t i = 0; i < count; ++i)
        for (std::size_t j = 0; j < count; ++j) after[i][j] = j != i && sources[i].contains(names[j]);
    for (std::size_t pick : tk::dependency_order(after)) ordered.push_back(waiting[pick]);
    return ordered;
}

bool is_import(py::handle record) {
    for (const char* kind : {"SourceImported", "SourceImport"})
        if (tk::is_instance(record, vexil::source_analysis::source_symbols(kind))) return true;
    return false;
}

// Whether the update of the name binds another object to it, rather than changing the object
// in place (as a function's or a class's update does).
bool rebinds(py::handle record) {
    return is_import(record) || tk::is_instance(record, vexil::source_analysis::source_symbols("SourceVariable"));
}

bool has_unapplied_edit(py::object self, py::object source);

// The importing statements of a dependent whose own edit waits (its reload comes later), less
// the star imports its text on disk no longer holds. Run again now, such a statement would bind
// what its source exports now into a module whose running model records only the names it bound
// before; the module's own reload, which drops the statement, deletes those and would leave the
// new ones behind, where a fresh run of the new text binds none of them. A text that does not
// parse keeps every statement (its reload fails and waits; the names stay as they run now).
py::list without_dropped_star_imports(py::object self, py::handle model, py::list nodes) {
    py::handle import_from = tk::made_once([] { return py::object(tk::module("ast").attr("ImportFrom")); });
    auto is_star = [](py::handle node) {
        py::list names(node.attr("names"));
        return !names.empty() && py::str(names[0].attr("name")).equal(py::str("*"));
    };
    bool any_star = false;
    for (py::handle node : nodes) any_star = any_star || (tk::is_instance(node, import_from) && is_star(node));
    if (!any_star || !has_unapplied_edit(self, py::reinterpret_borrow<py::object>(model))) return nodes;
    py::object tree;
    try {
        tree = tk::module("ast").attr("parse")(vexil::path_map::text_of(model.attr("path")));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return nodes;
    }
    auto key = [](py::handle node) { return py::make_tuple(node.attr("module"), node.attr("level")); };
    py::set kept_on_disk;
    for (py::handle node : tk::module("ast").attr("walk")(tree))
        if (tk::is_instance(node, import_from) && is_star(node)) kept_on_disk.add(key(node));
    py::list kept;
    for (py::handle node : nodes)
        if (!tk::is_instance(node, import_from) || !is_star(node) || kept_on_disk.contains(key(node))) kept.append(node);
    return kept;
}

// A dependent whose file was deleted keeps what its module bound (a deleted file changes nothing
// that is loaded): its statements are not run again. A fresh run has no such module, and the run
// would fail where the names it took are gone, undoing the save that took them away.
bool file_gone(py::handle path) {
    if (!vexil::path_map::stored_text(path).is_none()) return false;
    struct stat info;
    return ::stat(tk::fs_string(tk::path_text(path)).c_str(), &info) != 0 && errno == ENOENT;
}

void run_collect_actions(py::object self) {
    const auto& t = base_types();
    py::object core = self.attr("core");
    py::object source = self.attr("source");
    py::list actions(self.attr("actions"));
    // The symbols whose objects were updated, in the order of their actions.
    py::list updated;
    py::set seen;
    for (py::handle action : actions) {
        if (!tk::is_instance(action, t.ObjectUpdate) || tk::is_instance(action, t.ContainerUpdate)) continue;
        py::object symbol = action.attr("symbol");
        if (seen.contains(symbol)) continue;
        seen.add(symbol);
        updated.append(symbol);
    }
    // Source model -> the statements of that module that import what changed; keys in the order
    // of the fast registry's models.
    py::dict dependencies;
    auto add_nodes = [&](py::handle model, py::handle nodes) {
        if (!dependencies.contains(model)) dependencies[model] = py::list();
        py::list entry = dependencies[model];
        for (py::handle node : nodes) {
            bool known = false;
            for (py::handle n : entry)
                if (n.is(node)) known = true;
            if (!known) entry.append(node);
        }
    };
    py::object registry = core.attr("module_registry");
    // Whether what the importers' records name changes: an import that now stands for something
    // else, a name made anew as another kind. Their related runs then read them from their texts.
    bool records_change = false;
    for (py::handle symbol : updated) {
        // The update of a name that then holds another object (a variable's new value, an import
        // of something else) reaches its importers whatever kind their records name: a
        // dependent's model read again from the analysis cache records the kind the name had
        // when that text was first analysed, which a remade name no longer has.
        py::object record = symbol.attr("symbol");
        bool every_kind = rebinds(record);
        records_change = records_change || is_import(record);
        py::list traces;
        traces.append(record.attr("trace"));
        // The importers of an imported name are recorded under the trace of what it stood for.
        py::object initial = py::getattr(record, "initial_trace", py::none());
        if (every_kind && !initial.is_none() && !initial.equal(traces[0])) traces.append(initial);
        for (std::size_t i = 0; i < py::len(traces); ++i) {
            py::dict answer = registry.attr("dependencies")(traces[i], py::arg("every_kind") = every_kind);
            // Under the trace of what the name stood for, the importers of this module's name
            // share their records with those that import the original itself.
            if (i > 0) answer = relaying_importers(answer, source);
            for (auto item : answer) add_nodes(item.first, item.second);
        }
    }
    for (py::handle trace : remade_traces(actions)) {
        records_change = true;
        py::object answer = registry.attr("dependencies")(trace, py::arg("every_kind") = true);
        for (auto item : py::dict(answer)) add_nodes(item.first, item.second);
    }
    if (exports_changed(self, actions)) {
        // A star import's records are the names the module exported when its importer's text
        // was analysed: a cached model of that text would name the old ones.
        records_change = true;
        py::object answer = registry.attr("dependents")(source);
        for (auto item : py::dict(answer)) add_nodes(item.first, py::make_tuple(item.second));
    }
    py::object source_registry = core.attr("source_registry");
    py::object related = self.attr("related_runs");
    for (auto& item : in_import_order(dependencies)) {
        if (source_is(item.first, source)) continue;
        py::list nodes = without_dropped_star_imports(self, item.first, py::reinterpret_borrow<py::list>(item.second));
        if (py::len(nodes) == 0) continue;
        // A module already on the path of runs being built (an import cycle) is not entered again.
        bool on_path = false;
        if (S.building)
            for (const py::object& trace : *S.building)
                if (trace.equal(py::object(item.first.attr("trace")))) on_path = true;
        if (on_path) continue;
        if (file_gone(item.first.attr("path"))) continue;
        for (py::handle module_symbol : py::list(source_registry.attr("get_modules")(item.first.attr("path")))) {
            py::object run = py::reinterpret_borrow<py::object>(S.RelatedModuleUpdateAction)(
                py::arg("symbol") = module_symbol, py::arg("core") = core, py::arg("nodes") = py::list(nodes),
                py::arg("executed") = self.attr("executed"));
            run.attr("read_text") = py::bool_(records_change);
            related.attr("append")(run);
        }
    }
}

// The kind word the user reads for a function or class definition (the record's own kind), or
// null for another record.
const char* definition_word(py::handle record) {
    std::string kind = record.attr("kind").cast<std::string>();
    for (const char* word : {"Function", "Method", "Class"})
        if (kind == word) return word;
    return nullptr;
}

// A changed definition whose container is live but which holds nothing made by it (the program
// deleted it, or bound its name to something else, and nothing keeps the old object): the save
// applies the rest, and the user hears, after the actions' lines, that this one changed nothing.
// Where the container itself was not found, or its name holds an object of another kind, its own
// change says so; a container without a change of its own (`class K`, `KK = K`, `K = None`: the
// edit of a method would reach nothing) is told here, as no other line would say it.
void tell_definition_not_found(py::object self, py::handle change, const py::list& changes) {
    if (!tk::is_instance(change, vexil::source_analysis::changes("UpdateChange"))) return;
    py::object record = change.attr("symbol");
    const char* word = definition_word(record);
    if (!word) return;
    py::object parent = record.attr("parent");
    if (!parent.is_none() && !tk::is_instance(parent, vexil::source_analysis::source_symbols("SourceModule"))) {
        py::list containers(self.attr("find_symbol")(parent));
        bool live = py::len(containers) != 0;
        for (py::handle container : containers)
            if (!tk::is_instance(container, base_types().ContainerSymbol)) live = false;
        if (!live)
            for (py::handle other : changes)
                if (py::getattr(other, "symbol", py::none()).is(parent)) return;
    }
    py::list told = py::getattr(self, "not_found", py::list());
    told.append(vexil::constants::messages().attr("changes").attr("definition_not_found")(py::str(word),
                                                                                        record.attr("fullname"), py::none()));
    self.attr("not_found") = told;
}

void run_build_actions(py::object self) {
    py::list changes(self.attr("collect_changes")());
    py::object actions = self.attr("actions");
    py::object cannot_reload = vexil::errors::cannot_reload_error();
    for (py::handle change : changes) {
        // A change that a kind refuses (CannotReloadError, with its reason for the user) fails
        // the whole reload instead of being skipped: it passes the per-change guard.
        py::object refused;
        tk::within(vexil::errors::defensive_guard(), [&]() -> py::object {
            try {
                py::list found(self.attr("find_symbol")(change.attr("symbol")));
                if (py::len(found) == 0) tell_definition_not_found(self, change, changes);
                for (py::handle symbol : found)
                    for (py::handle action : py::list(symbol.attr("make_actions")(change))) actions.attr("append")(action);
            } catch (py::error_already_set& e) {
                if (!e.matches(cannot_reload)) throw;
                refused = e.value();
            }
            return py::none();
        });
        if (refused) tk::raise_instance(refused);
    }
    self.attr("collect_actions")();
}

// Puts back the source model that the module had before the run, in the fast registry and in
// the module's own symbol, so that the next save is compared with what is really running.
void run_rollback(py::object self) {
    py::object source = self.attr("source");
    self.attr("core").attr("module_registry").attr("register")(source);
    self.attr("symbol").attr("symbol") = source;
}

py::object run_describe(py::object self, const char* label, py::object sanitize) {
    py::object name = self.attr("source").attr("fullname");
    if (tk::truthy(sanitize)) name = sanitizer().attr("sanitize_dotted_name")(name);
    return py::str(label) + py::str(name);
}

// ---------------------------------------------------------------------------------------------
// ModuleUpdateAction

// Whether the module's file holds an edit that the running module does not have: its reload
// failed and waits (a pending path), or the file changed since the model was read.
bool has_unapplied_edit(py::object self, py::object source) {
    py::object path = source.attr("path");
    py::object patcher = py::getattr(self.attr("core"), "patcher", py::none());
    if (!patcher.is_none()) {
        py::object key = tk::module("pathlib").attr("Path")(path).attr("absolute")();
        for (py::handle pending : py::list(patcher.attr("pending_paths")))
            if (tk::module("pathlib").attr("Path")(pending).attr("absolute")().equal(key)) return true;
    }
    py::object current = vexil::path_map::text_of(path);
    py::object digest = vexil::hashing::md5_hex(current);
    return !digest.equal(py::getattr(source, "source_hash", py::none()));
}

// The model of the module's file as it reads now, analysed against the registry as it stands.
// The statements that `previous` holds unchanged keep its nodes.
py::object fresh_model(py::handle previous) {
    py::object fast = tk::module("tessaly.fast.module_processor")
                          .attr("StandaloneFastModule")(previous.attr("path"), previous.attr("fullname"));
    fast.attr("previous_model") = previous;
    fast.attr("process")();
    give_way();
    fast.attr("analyse")(py::arg("save") = false);
    return fast.attr("source_module");
}

// The modules that the model's from-imports read from and that the fast registry does not hold
// (the imports' records then name nothing they could follow).
py::list unloaded_sources(py::handle model, py::handle registry) {
    py::list unloaded;
    py::handle imported = vexil::source_analysis::source_symbols("SourceImported");
    py::handle star = vexil::source_analysis::source_symbols("SourceStarImport");
    py::handle import_from = tk::made_once([] { return py::object(tk::module("ast").attr("ImportFrom")); });
    for (auto item : py::dict(model.attr("children"))) {
        if (!tk::is_instance(item.second, imported) && !tk::is_instance(item.second, star)) continue;
        py::object node = item.second.attr("source_node").attr("ast_node");
        if (!tk::is_instance(node, import_from)) continue;
        py::str target = from_target(model, node);
        if (registry.attr("get_module_by_name")(target).is_none() && !unloaded.contains(target)) unloaded.append(target);
    }
    return unloaded;
}

// Building the new model and collecting its changes make many objects that all stay alive: the
// collector is paused meanwhile (see CollectorPause).
py::object update_collect_changes(py::object self) {
    CollectorPause paused;
    py::object source = self.attr("source");
    py::object new_model = fresh_model(source);
    give_way();
    self.attr("new_symbol") = new_model;
    self.attr("unloaded_sources") = unloaded_sources(new_model, self.attr("core").attr("module_registry"));
    py::object collector = vexil::source_analysis::changes("ChangeCollector")(py::arg("old_module") = source, py::arg("new_module") = new_model);
    return collector.attr("collect")();
}

void update_commit(py::object self) {
    run_commit(self);
    py::object new_model = self.attr("new_symbol");
    py::object registry = self.attr("core").attr("module_registry");
    registry.attr("register")(new_model);
    self.attr("symbol").attr("symbol") = new_model;
    // A from-import of a module that the save itself loaded (a new module, imported for the first
    // time by the statement the save added) was recorded as a name of unknown origin: later
    // changes of that module would never reach this one. Its model is read again, now that the
    // module is there, so that its records name what they import.
    bool loaded_since = false;
    for (py::handle target : py::list(py::getattr(self, "unloaded_sources", py::list())))
        if (!registry.attr("get_module_by_name")(target).is_none()) loaded_since = true;
    if (!loaded_since) return;
    after_the_fact("Could not read the module again", [&] {
        if (has_unapplied_edit(self, new_model)) return;
        py::object model = fresh_model(new_model);
        registry.attr("register")(model);
        self.attr("symbol").attr("symbol") = model;
        self.attr("new_symbol") = model;
    });
}

py::object update_to_public(py::object self) {
    return self.attr("build_public")(vexil::symbols::public_class("Update"));
}

// ---------------------------------------------------------------------------------------------
// RelatedModuleUpdateAction

// A star import run again binds what its module exports now, and leaves the names it bound
// before: those that the module no longer exports are deleted from the importer (a fresh run
// never binds them), each by a delete action of its own, undone with the reload. Made when the
// run applies: the module it imports from has its new model then.
void delete_names_no_longer_exported(py::object self) {
    py::object source = self.attr("source");
    py::object registry = self.attr("core").attr("module_registry");
    py::handle import_from = tk::made_once([] { return py::object(tk::module("ast").attr("ImportFrom")); });
    py::handle imported = vexil::source_analysis::source_symbols("SourceImported");
    py::object delete_change = vexil::source_analysis::changes("DeleteChange");
    py::object actions = self.attr("actions");
    for (py::handle node : py::list(self.attr("nodes"))) {
        if (!tk::is_instance(node, import_from)) continue;
        py::list names(node.attr("names"));
        if (names.empty() || !py::str(names[0].attr("name")).equal(py::str("*"))) continue;
        py::object model = registry.attr("get_module_symbol_by_name")(from_target(source, node));
        if (model.is_none()) continue;
        py::set exported;
        for (py::handle symbol : py::list(model.attr("exported_symbols"))) exported.add(symbol.attr("name"));
        for (auto item : py::dict(source.attr("children"))) {
            py::handle record = item.second;
            if (!tk::is_instance(record, imported) || py::len(record.attr("linked")) != 0) continue;
            if (!py::object(record.attr("source_node").attr("ast_node")).is(node) || exported.contains(record.attr("name"))) continue;
            py::object change = delete_change(py::arg("symbol") = record, py::arg("parent") = source);
            for (py::handle symbol : py::list(self.attr("find_symbol")(record)))
                for (py::handle action : py::list(symbol.attr("make_actions")(change))) actions.attr("append")(action);
        }
    }
}

// A module whose run is among the steps of the file being updated (its root module update and
// what followed it) was reloaded already. A module reloaded for a file before that one (the files
// of one change, a pending file retried after the saved one) is not: its imports ran against this
// module's old names, and take the new ones here.
void related_apply(py::object self) {
    py::object source = self.attr("source");
    py::handle run_cls = S.ReloadRun;
    py::list executed(self.attr("executed"));
    for (Py_ssize_t i = static_cast<Py_ssize_t>(executed.size()) - 1; i >= 0; --i) {
        py::handle step = executed[static_cast<size_t>(i)];
        if (!tk::is_instance(step, run_cls)) continue;
        if (source_is(step.attr("source"), source)) return;
        if (tk::is_instance(step, S.ModuleUpdateAction)) break;
    }
    delete_names_no_longer_exported(self);
    run_apply(self);
}

void related_after_apply(py::object self) {
    run_after_apply(self);
    after_the_fact("Could not read the related module again", [&] {
        py::object source = self.attr("source");
        // A file whose own edit is not applied yet keeps the model that is running: reading it
        // now would mark the edit as applied and the next reload would never see it.
        if (has_unapplied_edit(self, source)) return;
        py::object registry = self.attr("core").attr("module_registry");
        py::object fast = registry.attr("get_module")(source.attr("path"));
        // Where the run that led here changed what an imported name stands for, the model is read
        // from the text: a cached model's import records name what the imported names stood for
        // when the text was first analysed.
        if (tk::truthy(py::getattr(self, "read_text", py::bool_(false))))
            fast.attr("load")();
        else
            fast.attr("process")();
        fast.attr("analyse")(py::arg("save") = false);
        py::object model = fast.attr("source_module");
        registry.attr("register")(model);
        self.attr("symbol").attr("symbol") = model;
    });
}

// The names that the importing nodes of a related run bind in its module: an alias binds its
// `as` name or its own; a star import binds the names its records hold for that statement.
py::set names_bound_by(py::handle model, py::handle nodes) {
    py::handle alias_kind = tk::made_once([] { return py::object(tk::module("ast").attr("alias")); });
    py::set names;
    std::vector<PyObject*> statements;  // borrowed: the nodes live in the model's tree
    for (py::handle node : nodes) {
        if (!tk::is_instance(node, alias_kind)) {
            statements.push_back(node.ptr());
            continue;
        }
        py::object asname = node.attr("asname");
        names.add(asname.is_none() ? node.attr("name") : asname);
    }
    if (statements.empty()) return names;
    for (auto item : py::dict(model.attr("children"))) {
        py::object node = item.second.attr("source_node").attr("ast_node");
        if (std::find(statements.begin(), statements.end(), node.ptr()) != statements.end())
            names.add(item.second.attr("name"));
    }
    return names;
}

// Whether one of the default values of a function or lambda node reads one of `names`.
bool defaults_read(py::handle node, const py::set& names) {
    py::handle name_kind = tk::made_once([] { return py::object(tk::module("ast").attr("Name")); });
    py::object walk = tk::module("ast").attr("walk");
    py::object arguments = node.attr("args");
    for (const char* field : {"defaults", "kw_defaults"})
        for (py::handle value : py::list(arguments.attr(field))) {
            if (value.is_none()) continue;
            for (py::handle part : walk(value))
                if (tk::is_instance(part, name_kind) && names.contains(part.attr("id"))) return true;
        }
    return false;
}

// The definitions of the container (the module, its classes, theirs) whose default values read
// one of `names`: their values were taken when the definition ran, and a fresh run of the
// program takes the imported names' new values. Function bodies are not entered: an inner
// definition runs again with its outer function.
void definitions_reading(py::handle container, const py::set& names, py::list& out) {
    py::handle function = vexil::source_analysis::source_symbols("SourceFunction");
    py::handle lambda = vexil::source_analysis::source_symbols("SourceLambda");
    py::handle klass = vexil::source_analysis::source_symbols("SourceClass");
    py::handle lambda_kind = tk::made_once([] { return py::object(tk::module("ast").attr("Lambda")); });
    py::object walk = tk::module("ast").attr("walk");
    for (auto item : py::dict(container.attr("children"))) {
        py::handle child = item.second;
        py::object node = child.attr("source_node").attr("ast_node");
        if (tk::is_instance(child, klass)) {
            definitions_reading(child, names, out);
        } else if (tk::is_instance(child, function)) {
            if (defaults_read(node, names)) out.append(child);
        } else if (tk::is_instance(child, lambda)) {
            // The record stands on its assignment; the lambda is its value, or a part of it.
            for (py::handle part : walk(node.attr("value")))
                if (tk::is_instance(part, lambda_kind) && defaults_read(part, names)) {
                    out.append(child);
                    break;
                }
        }
    }
}

py::object related_collect_changes(py::object self) {
    py::object source = self.attr("source");
    py::object collector = vexil::source_analysis::changes("ChangeCollector")(py::arg("old_module") = source, py::arg("new_module") = source);
    py::list changes(collector.attr("collect_statements")(self.attr("nodes")));
    // Definitions whose default values read the names the statements bind again follow the
    // names' new values: they are updated after the statements run (the changes keep the order
    // of their lines, and the imports these names come from stand above what reads them).
    py::list reading;
    definitions_reading(source, names_bound_by(source, self.attr("nodes")), reading);
    py::object update = vexil::source_analysis::changes("UpdateChange");
    for (py::handle symbol : reading) {
        py::object node = symbol.attr("source_node").attr("ast_node");
        py::object change = update(py::arg("symbol") = symbol, py::arg("new_symbol") = symbol, py::arg("node") = node);
        change.attr("defaults_changed") = true;
        changes.append(change);
    }
    return changes;
}

void related_update_frames(py::object) {}

// ---------------------------------------------------------------------------------------------

tk::RecordOptions run_options() {
    tk::RecordOptions o;
    o.repr = false;  // the text form is the description
    return o;
}

py::object make_reload_run(py::module_& m) {
    tk::RecordBuilder b(m, "ReloadRun", py::make_tuple(base_types().ReloadAction));
    b.options(run_options());
    b.doc("The reload of one loaded module: its changes turned into actions and applied in order.");
    py::object list_t = tk::builtin("list"), dict_t = tk::builtin("dict"), set_t = tk::builtin("set");
    b.field(Field::required("core"));
    b.field(Field::required("executed"));
    b.field(Field::required("source").no_init());
    b.field(Field::with_factory("actions", list_t).no_init());
    b.field(Field::with_factory("related_runs", list_t).no_init());
    b.field(Field::with_factory("symbol_cache", dict_t).no_init());
    b.field(Field::with_factory("before_hooks", set_t).no_init());
    b.field(Field::with_factory("after_hooks", set_t).no_init());
    b.post_init(&run_post_init);
    b.def("apply", &run_apply);
    b.def("update_frames", &run_update_frames);
    b.def("commit", &run_commit);
    b.def("collect_option_functions", &run_collect_option_functions, py::arg("option"), py::arg("target"));
    b.def("collect_hooks", &run_collect_hooks);
    b.def("get_start_line", &run_get_start_line);
    b.def("get_end_line", &run_get_end_line);
    b.def("before_apply", &run_before_apply);
    b.def("after_apply", &run_after_apply);
    b.def("collect_changes", &run_collect_changes);
    b.def("find_symbol", &run_find_symbol, py::arg("symbol"));
    b.def("collect_actions", &run_collect_actions);
    b.def("build_actions", &run_build_actions);
    b.def("rollback", &run_rollback);
    return b.finish();
}

py::object make_module_update(py::module_& m) {
    tk::RecordBuilder b(m, "ModuleUpdateAction", py::make_tuple(S.ReloadRun));
    b.options(run_options());
    b.doc("The reload of a loaded module whose file changed.");
    b.field(Field::required("new_symbol").no_init());
    b.attr("name", py::str("Update"));
    b.post_init(&run_post_init);
    b.def("apply", &run_apply);
    b.def("commit", &update_commit);
    b.def("collect_changes", &update_collect_changes);
    b.def("describe", [](py::object self, py::object sanitize) { return run_describe(self, "Update Module: ", sanitize); },
          py::arg("sanitize") = false);
    b.def("to_public", &update_to_public);
    return b.finish();
}

py::object make_related_update(py::module_& m) {
    tk::RecordBuilder b(m, "RelatedModuleUpdateAction", py::make_tuple(S.ReloadRun));
    b.options(run_options());
    b.doc("The importing statements of a module that depends on a changed one, run again.");
    b.field(Field::required("nodes"));
    b.def("apply", &related_apply);
    b.def("after_apply", &related_after_apply);
    b.def("collect_changes", &related_collect_changes);
    b.def("describe",
          [](py::object self, py::object sanitize) { return run_describe(self, "Update RelatedModule: ", sanitize); },
          py::arg("sanitize") = false);
    b.def("update_frames", &related_update_frames);
    return b.finish();
}

}  // namespace

// symbols.h: for the core above.
py::object vexil::symbols::module_update_action_class() {
    return tk::module("tessaly.vexil.symbols.reload_run").attr("ModuleUpdateAction");
}

vexil::symbols::GroupHold::GroupHold(pybind11::list modules) : modules_(std::move(modules)) { S.group = &modules_; }

vexil::symbols::GroupHold::~GroupHold() { S.group = nullptr; }

void vexil::symbols::load_reload_modules() {
    for (const char* module : {"tessaly.vexil.symbols.reload_run", "tessaly.vexil.symbols.code_index"}) tk::module(module);
}

py::object vexil::symbols::reload_action_class() { return py::reinterpret_borrow<py::object>(base_types().ReloadAction); }

py::object vexil::symbols::function_symbol_class() {
    return tk::module("tessaly.vexil.symbols.module_symbols").attr("FunctionSymbol");
}

TESSALY_MODULE(symbols_reload_run) {
    S.logger = tk::keep(m.attr("logger"));
    S.ReloadRun = tk::keep(make_reload_run(m));
    S.ModuleUpdateAction = tk::keep(make_module_update(m));
    S.RelatedModuleUpdateAction = tk::keep(make_related_update(m));
    py::list all;
    all.append("ModuleUpdateAction");
    all.append("RelatedModuleUpdateAction");
    m.attr("__all__") = all;
}
