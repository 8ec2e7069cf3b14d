// tessaly.fast.frame_injector: rewrites a watched module's syntax tree, before it is compiled
// while frame contexts are on, so that the engine's frame guard sees every call of its functions
// and every ordinary exception that leaves one, and so that a frame can later be restarted or
// dropped by a jump to the dispatch block written at the function's first line + 10000.
//
// What the written code does at run time is the program's own behaviour: the function's body
// runs inside the guard's context, an Exception leaving it is offered to the guard inside an
// except handler and re-raised there with a bare `raise` (python's own traceback, no entry of
// the frame added), BaseExceptions pass untouched, and the only names bound are `__qz_` names.
//
// The written blocks are parsed once per process from their texts (templates holding
// placeholder names `__qz_T_<KEY>__`) and copied per function by a native copy that fills the
// placeholders in: no text is parsed per function.
//
// State: immortal (the templates, the node classes, the names; made on first use, kept for the
// process). The classes are made by the module body and owned by the module.
#include "common/injected_code.h"
#include "common/module_macros.h"
#include "common/modules.h"
#include "common/node_fields.h"
#include "common/py.h"
#include "common/toolkit.h"
#include "fast/frame_injector_parts.h"
#include "fast/running_core.h"

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <unordered_map>

namespace py = pybind11;

namespace frame_injector {

const Ast& ast() {
    return tk::value_made_once([] {
        tk::nodes::init_node_fields();
        py::module_ m = tk::module("ast");
        auto k = [&](const char* name) { return tk::keep(m.attr(name)); };
        return Ast{k("Name"), k("Constant"), k("List"), k("Dict"), k("Starred"), k("Call"), k("Attribute"),
                       k("Expr"), k("Assign"), k("AnnAssign"), k("Return"), k("Pass"), k("If"), k("Try"),
                       k("TryStar"), k("For"), k("FunctionDef"), k("AsyncFunctionDef"), k("ClassDef"), k("Lambda"),
                       k("Module"), k("ImportFrom"), k("Yield"), k("YieldFrom"), k("Await"), k("Break"),
                       k("Tuple"), k("ListComp"), k("SetComp"), k("DictComp"), k("GeneratorExp"), k("arguments"),
                       k("arg"), k("ExceptHandler"), k("stmt"), tk::keep(m.attr("Load")()), tk::keep(m.attr("Store")()),
                       k("dump"), k("unparse")};
    });
}

bool is_type(py::handle node, py::handle type) { return reinterpret_cast<PyObject*>(Py_TYPE(node.ptr())) == type.ptr(); }

bool is_function(py::handle node) { return is_type(node, ast().FunctionDef) || is_type(node, ast().AsyncFunctionDef); }

py::object field(py::handle node, const char* name) {
    py::object value;
    int got = tk::nodes::read_field(node.ptr(), tk::name(name).ptr(), value);
    if (got < 0) throw py::error_already_set();
    return got ? value : py::object(py::none());
}

// The statement lists of a compound statement (its body, else and finally blocks, the bodies
// of its handlers and match cases), in order; empty for a simple statement.
std::vector<py::object> statement_lists(py::handle stmt) {
    std::vector<py::object> lists;
    for (const char* name : {"body", "orelse", "finalbody"}) {
        py::object value = field(stmt, name);
        if (PyList_Check(value.ptr())) lists.push_back(value);
    }
    for (const char* name : {"handlers", "cases"}) {
        py::object value = field(stmt, name);
        if (!PyList_Check(value.ptr())) continue;
        for (py::handle part : value) {
            py::object body = field(part, "body");
            if (PyList_Check(body.ptr())) lists.push_back(body);
        }
    }
    return lists;
}

namespace {

// A node's attributes live in its instance dictionary (the node classes define no slots), which
// is written directly here: the copies and placements of the templates are most of the
// injection's work, and a dictionary store spares the generic attribute road (the class's
// resolution order searched for a descriptor at every store).
PyObject* node_dict(PyObject* node) {
    PyObject** slot = _PyObject_GetDictPtr(node);
    if (!slot) return nullptr;
    if (!*slot) {
        *slot = PyDict_New();
        if (!*slot) throw py::error_already_set();
    }
    return *slot;
}

void store(PyObject* dict, py::handle name, py::handle value) {
    if (PyDict_SetItem(dict, name.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

struct PositionNames {
    py::handle lineno = tk::intern("lineno"), end_lineno = tk::intern("end_lineno"), col = tk::intern("col_offset"),
               end_col = tk::intern("end_col_offset"), zero = tk::keep(py::int_(0));
};
const PositionNames& position_names() {
    static const PositionNames names;
    return names;
}

// The positions of a copy's dictionary: both lines `line`, both columns 0. The templates' own
// columns are 0 already (see `parsed`), so the columns are stored only where they are not.
void place_copy(PyObject* dict, py::handle line) {
    const PositionNames& n = position_names();
    store(dict, n.lineno, line);
    store(dict, n.end_lineno, line);
    for (py::handle column : {n.col, n.end_col})
        if (PyDict_GetItemWithError(dict, column.ptr()) != n.zero.ptr()) {
            if (PyErr_Occurred()) throw py::error_already_set();
            store(dict, column, n.zero);
        }
}

void place_at(py::handle node, py::handle line, py::handle end_line) {
    const PositionNames& n = position_names();
    py::handle lineno = n.lineno, end_lineno = n.end_lineno, col = n.col, end_col = n.end_col, zero = n.zero;
    PyObject* dict = node_dict(node.ptr());
    if (!dict) {
        tk::set_attr(node, lineno, line);
        tk::set_attr(node, end_lineno, end_line);
        tk::set_attr(node, col, zero);
        tk::set_attr(node, end_col, zero);
        return;
    }
    store(dict, lineno, line);
    store(dict, end_lineno, end_line);
    store(dict, col, zero);
    store(dict, end_col, zero);
}

}  // namespace

bool has_line(py::handle node) {
    PyObject** dict = _PyObject_GetDictPtr(node.ptr());
    if (!dict) return py::hasattr(node, "lineno");
    if (!*dict) return false;
    int in = PyDict_Contains(*dict, position_names().lineno.ptr());
    if (in < 0) throw py::error_already_set();
    return in == 1;
}

void place(py::handle node, long line, long end_line) {
    py::int_ first(line);
    place_at(node, first, line == end_line ? py::int_(first) : py::int_(end_line));
}

namespace {

// Whether a node class carries positions (its `_attributes` name `lineno`). Node classes are
// the interpreter's own and live for the process; the map holds no reference.
bool positioned(PyTypeObject* type) {
    static auto* known = new std::unordered_map<PyTypeObject*, bool>();  // for the process
    auto it = known->find(type);
    if (it != known->end()) return it->second;
    py::object attributes = py::getattr(reinterpret_cast<PyObject*>(type), "_attributes", py::tuple());
    bool has = false;
    for (py::handle a : attributes)
        if (py::str(a).cast<std::string>() == "lineno") has = true;
    (*known)[type] = has;
    return has;
}

// The key of a placeholder name `__qz_T_<KEY>__`, or empty.
std::string_view placeholder_key(py::handle node) {
    if (!is_type(node, ast().Name)) return {};
    static py::handle id = tk::intern("id");
    py::object name = tk::get_attr(node, id);
    std::string_view text = tk::text_view(name);
    if (text.size() < 10 || text.substr(0, 7) != "__qz_T_" || text.substr(text.size() - 2) != "__") return {};
    return text.substr(7, text.size() - 9);
}

const Fill* find_fill(const Fills& fills, std::string_view key) {
    for (const Fill& f : fills)
        if (f.key == key) return &f;
    return nullptr;
}

py::object copy_value(py::handle value, py::handle line, const Fills& fills);
py::object copy_at(py::handle node, py::handle line, const Fills& fills);

// A statement list: a placeholder statement (`__qz_T_<KEY>__` alone) whose fill is a list is
// replaced by that list's items, as they are (they are the program's own statements).
py::object copy_list(py::handle items, py::handle line, const Fills& fills) {
    py::list out;
    for (py::handle item : items) {
        if (is_type(item, ast().Expr)) {
            std::string_view key = placeholder_key(field(item, "value"));
            const Fill* fill = key.empty() ? nullptr : find_fill(fills, key);
            if (fill && PyList_Check(fill->value.ptr())) {
                for (py::handle stmt : fill->value) out.append(stmt);
                continue;
            }
        }
        out.append(copy_value(item, line, fills));
    }
    return std::move(out);
}

py::object copy_value(py::handle value, py::handle line, const Fills& fills) {
    if (PyList_Check(value.ptr())) return copy_list(value, line, fills);
    if (!tk::nodes::is_node(value.ptr())) return py::reinterpret_borrow<py::object>(value);
    return copy_at(value, line, fills);
}

py::object copy_at(py::handle node, py::handle line, const Fills& fills) {
    std::string_view key = placeholder_key(node);
    if (!key.empty())
        if (const Fill* fill = find_fill(fills, key)) return fill->value;
    PyTypeObject* type = Py_TYPE(node.ptr());
    // The node classes' __init__ does nothing without arguments: the copy is only made.
    static py::handle no_args = tk::keep(py::tuple());
    py::object fresh = py::reinterpret_steal<py::object>(type->tp_new(type, no_args.ptr(), nullptr));
    if (!fresh) throw py::error_already_set();
    PyObject** from = _PyObject_GetDictPtr(node.ptr());
    PyObject** to = _PyObject_GetDictPtr(fresh.ptr());
    if (from && *from && to) {
        // A parsed template node's dictionary holds its fields and its positions, nothing else:
        // the copy starts as a copy of it (made whole, with no growing), and its nodes and lists
        // are then copied in turn.
        py::object into = py::reinterpret_steal<py::object>(PyDict_Copy(*from));
        if (!into) throw py::error_already_set();
        Py_ssize_t pos = 0;
        PyObject *name, *value;
        while (PyDict_Next(*from, &pos, &name, &value))
            if (PyList_Check(value) || tk::nodes::is_node(value)) store(into.ptr(), name, copy_value(value, line, fills));
        if (positioned(type)) place_copy(into.ptr(), line);
        Py_XSETREF(*to, into.release().ptr());
        return fresh;
    }
    {
        for_each_field(node, [&](py::handle name, py::handle value) {
            if (PyObject_SetAttr(fresh.ptr(), name.ptr(), copy_value(value, line, fills).ptr()) < 0)
                throw py::error_already_set();
        });
    }
    if (positioned(type)) place_at(fresh, line, line);
    return fresh;
}

}  // namespace

py::object copy_node(py::handle node, long line, const Fills& fills) { return copy_at(node, py::int_(line), fills); }

py::object constant(py::handle value, long line) {
    py::object node = ast().Constant(value);
    place(node, line, line);
    return node;
}

py::object name_node(py::handle id, bool store, long line) {
    py::object node = ast().Name(id, store ? ast().store : ast().load);
    place(node, line, line);
    return node;
}

// ---------------------------------------------------------------------------------------------
// Templates

namespace {

std::string injected(const char* attribute) {
    py::handle names = tk::made_once([] { return py::object(tk::module("tessaly.vexil.injected_names").attr("InjectedNames")); });
    return "__qz__." + py::str(names.attr(attribute)).cast<std::string>();
}

// The frame's own locals() whatever the user's code binds to the name.
std::string own_locals() { return injected("locals") + "()"; }

// Every column of a template set to 0, as its copies have them.
void zero_columns(py::handle tree) {
    const PositionNames& n = position_names();
    each_node(tree, [&](py::handle node) {
        if (!positioned(Py_TYPE(node.ptr()))) return;
        tk::set_attr(node, n.col, n.zero);
        tk::set_attr(node, n.end_col, n.zero);
    });
}

// The statements of a text, parsed inside an `async def` so that `async with`, `await` and a
// bare `return` parse wherever the block goes.
py::handle parsed(const std::string& text) {
    std::string indented = "async def __qz_t__():\n";
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        indented += "    " + text.substr(start, end - start) + "\n";
        start = end + 1;
    }
    py::object tree = tk::module("ast").attr("parse")(indented);
    py::object body = tree.attr("body")[py::int_(0)].attr("body");
    zero_columns(body);
    return tk::keep(body);
}

std::string capture_text(const char* context) {
    std::string head = context ? std::string(context) + "(__qz_T_PATH__, __qz_T_F__, __qz_T_E__, __qz_T_NAME__):\n"
                                     "        __qz_T_BODY__\n"
                                     "        __qz_T_TAIL__\n"
                               : "    __qz_T_BODY__\n    __qz_T_TAIL__\n";
    return "try:\n" + std::string(context ? "    " : "") + head +
           "except Exception as __qz_exception__:\n"
           "    if " + injected("on_exception") +
           "(__qz_T_F__, __qz_T_E__, __qz_T_NAME__, __qz_exception__, __qz_exception__.__traceback__):\n"
           "        while True:\n"
           "            " + injected("sleep") + "()\n"
           "            if " + injected("is_exception_accepted") + "(__qz_exception__):\n"
           "                raise\n"
           "    raise\n";
}

// The function dispatch: `restart` is the statement(s) of the restart branch, `drop` the word
// before the stub.
std::string dispatch_text(const std::string& restart, const char* drop) {
    return "if '__qz_mode__' in " + own_locals() + ":\n"
           "    if " + own_locals() + "['__qz_mode__'] == 'Restart':\n" + restart +
           "    elif " + own_locals() + "['__qz_mode__'] == 'Drop':\n"
           "        " + std::string(drop) + " " + injected("stub") + "(__qz_T_N__)\n";
}

std::string handler_call(const char* handler) {
    return injected(handler) + "(__qz_T_ARGS__, __qz_T_KW__, " + own_locals() + ".get('__mementos__', []))";
}

}  // namespace

const std::string& yield_call_name(bool delegation) {
    const std::string& passed = tk::value_made_once([] { return injected("yield_passed").substr(std::string("__qz__.").size()); });
    const std::string& through = tk::value_made_once([] { return injected("yield_through").substr(std::string("__qz__.").size()); });
    return delegation ? through : passed;
}

const Templates& templates() {
    return tk::value_made_once([] {
        Templates made;
        made.capture_sync = parsed(capture_text(("with " + injected("frame_context")).c_str()));
        made.capture_async = parsed(capture_text(("async with " + injected("frame_context_async")).c_str()));
        made.capture_module = parsed(capture_text(nullptr));
        made.dispatch_plain = parsed(dispatch_text("        return " + handler_call("method_frame_reload_handler") + "\n", "return"));
        made.dispatch_coroutine = parsed(
            dispatch_text("        return await " + handler_call("method_frame_reload_handler_async") + "\n", "return"));
        // A restarted generator goes on where its consumer stands: the new call's first items,
        // as many as the old frame handed out, are passed over.
        std::string handed_out = injected("yielded") + "()";
        made.dispatch_generator = parsed(dispatch_text(
            "        return (yield from " + injected("skip_yields") + "(" + handler_call("method_frame_reload_handler") +
                ", " + handed_out + "))\n",
            "yield"));
        made.dispatch_async_generator = parsed(dispatch_text(
            "        __qz_left__ = " + handed_out + "\n"
            "        async for __qz_item__ in " + handler_call("method_frame_reload_handler") + ":\n"
            "            if __qz_left__:\n"
            "                __qz_left__ -= 1\n"
            "                continue\n"
            "            yield __qz_item__\n"
            "        return\n",
            "yield"));
        made.module_start = parsed(injected("on_module_frame_start") + "(__qz_T_PATH__, 0, __qz_T_E__)\n");
        made.module_dispatch = parsed(
            "if '__qz_mode__' in " + own_locals() + ":\n"
            "    if " + own_locals() + "['__qz_mode__'] == 'Restart':\n"
            "        __qz_result__ = " + injected("module_frame_reload_handler") + "()\n"
            "        if __qz_result__ is None:\n"
            "            while True:\n"
            "                " + injected("sleep") + "()\n"
            "        " + injected("globals") + "().update(__qz_result__.__dict__)\n"
            "        del __qz_result__\n"
            "        " + injected("return_from_module") + "()\n"
            "    elif " + own_locals() + "['__qz_mode__'] == 'Drop':\n"
            "        " + injected("return_from_module") + "()\n");
        made.marker = parsed("if " + injected("should_execute_no_reload") + "(__qz_T_ID__):\n    __qz_T_BODY__\n");
        made.marker_else = parsed("if " + injected("should_execute_no_reload") + "(__qz_T_ID__):\n    __qz_T_BODY__\n"
                                   "else:\n    __qz_T_RESTORE__\n");
        made.restore = parsed("__qz_T_TARGET__ = " + injected("get_root_assign_target") + "(__qz_T_TEXT__)\n");
        made.pass_statement = parsed("__qz_pass__ = True\n");
        made.scope_call = parsed(injected("eval") + "(__qz_T_TEXT__, " + injected("get_frame_scope") + "(__qz_T_SCOPE__))\n");
        made.loop_guard = parsed("try:\n    __qz_T_BODY__\nexcept IndentationError:\n    pass\n");
        return made;
    });
}

py::list copy_block(py::handle block, long line, const Fills& fills) {
    return py::reinterpret_steal<py::list>(copy_list(block, py::int_(line), fills).release());
}

long injected_line_offset() {
    return tk::value_made_once(
        [] { return py::int_(tk::module("tessaly.vexil.constants").attr("INJECTED_LINE_OFFSET")).cast<long>(); });
}

}  // namespace frame_injector

TESSALY_MODULE(frame_injector) {
    frame_injector::define_marker(m);
    frame_injector::define_visitors(m);
    frame_injector::define_injector(m);
    py::list all;
    all.append("FrameInjector");
    m.attr("__all__") = all;
}
