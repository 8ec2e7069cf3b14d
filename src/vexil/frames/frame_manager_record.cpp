// ReloadableFrame: how a record is made from a Python frame, its identity and text, what it
// tells of the frame's state, the frame's last line inside its body and the frame's locals.
//
// The record's identity is its Python frame: two records of one frame are equal and hash alike.
// Its own logger is made when first used: a frame that logs nothing (every frame of a quiet
// run) costs no sanitized name.
#include "common/py.h"
#include "common/modules.h"
#include "common/paths.h"
#include "common/toolkit.h"
#include "vexil/constants.h"
#include "vexil/core_access.h"
#include "vexil/frames/frame_manager_parts.h"
#include "vexil/report_sanitizer.h"
#include "vexil/utils/misc.h"

#include <frameobject.h>

#include <string>

namespace py = pybind11;

namespace frames {

// Makes a record from a Python frame of instrumented code and answers questions about that frame.
// Creation rejects other code, finds the file's source model, module and symbol, then calls the
// class, whose post-init step fills in the fields derived from the code object. Accessors read the
// live frame through the record, so their answers change as it runs; the last line is a stored
// copy that moves only while the frame is inside its body. Staleness is kept in the frame's own
// locals: resetting the locals writes the marker there, and the stale test reads it back. The last
// function binds all this on the class.
bool is_reloadable_code(py::handle code) {
    if (!PyCode_Check(code.ptr())) return false;
    PyObject* consts = reinterpret_cast<PyCodeObject*>(code.ptr())->co_consts;
    Py_ssize_t n = PyTuple_GET_SIZE(consts);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* c = PyTuple_GET_ITEM(consts, i);
        // Constants can be of other types, such as numbers or code objects, and the comparison
        // takes only a str, so the type test must come first.
        if (PyUnicode_Check(c) && PyUnicode_CompareWithASCIIString(c, kModeLocal) == 0) return true;
    }
    return false;
}

// Reads the record's name, not its code, so the answer is valid only once post-init has set that
// field.
bool is_module_frame(py::handle record) { return tk::text_view(record.attr(tk::name("name"))) == kModuleName; }

namespace {

py::object py_obj(py::handle self) { return self.attr(tk::name("py_obj")); }
py::object code_of(py::handle frame) { return frame.attr(tk::name("f_code")); }
long lineno_of(py::handle frame) { return py::cast<long>(frame.attr(tk::name("f_lineno"))); }
// Asks the frame for f_locals on each call. For a function's frame that read also refills the
// dictionary from the variables, so changes not yet written back can be lost.
py::dict locals_of(py::handle self) { return py_obj(self).attr(tk::name("f_locals")); }

py::object sanitizer() { return vexil::report_sanitizer::sanitizer(); }

// The frame's locals entry, or None.
py::object local_value(py::handle self, const char* name) {
    py::dict locals = locals_of(self);
    // The lookup gives a borrowed reference, or null when the name is missing. Callers cannot tell
    // a missing local from one that holds None.
    PyObject* v = PyDict_GetItemString(locals.ptr(), name);
    return v ? py::reinterpret_borrow<py::object>(v) : py::object(py::none());
}

// The node lines of the record's source symbol.
struct NodeLines {
    long start, end;
};
NodeLines node_lines(py::handle self) {
    py::object node = self.attr(tk::name("symbol")).attr(tk::name("typed_node"));
    return {py::cast<long>(node.attr(tk::name("start_line"))), py::cast<long>(node.attr(tk::name("end_line")))};
}

bool line_in_body(py::handle self, long line) {
    NodeLines lines = node_lines(self);
    return line > lines.start && line <= lines.end;
}

// ---------------------------------------------------------------------------------------------
// Creation

py::object record_is_reloadable_code(py::object code) { return py::bool_(is_reloadable_code(code)); }
py::object record_is_reloadable_frame(py::object frame) { return py::bool_(is_reloadable_code(code_of(frame))); }
py::object record_allowed_containers() { return py::list(); }

// The module's name as the frame's globals give it, without surrounding quotes.
py::object module_name_of(py::handle frame) {
    // Globals without a __name__ entry end in a KeyError here, not in an empty name.
    py::object name = py::reinterpret_borrow<py::dict>(frame.attr(tk::name("f_globals")))["__name__"];
    return name.attr("strip")("\"").attr("strip")("'");
}

py::object record_create(py::object cls, py::object frame, py::object manager, py::object debugger, py::object thread) {
    py::object code = code_of(frame);
    // Tested before the path, model and symbol lookups, so a frame of uninstrumented code costs
    // none of them. The name is sanitized before it goes into the error text.
    if (!is_reloadable_code(code)) {
        py::object name = sanitizer().attr("sanitize_name")(code.attr(tk::name("co_name")));
        raise_frame_error("Code is not reloadable, cannot create a frame \"" + std::string(tk::text_view(name)) + "\"");
    }
    py::object path = tk::absolute_path(code.attr(tk::name("co_filename")));
    py::object core = vexil::core_access::core_accessor().attr(tk::name("core"));
    py::object model = module_symbol_of(code);
    py::object module = core.attr(tk::name("source_registry"))
                            .attr(tk::name("get_module_info"))(py::arg("path") = path,
                                                               py::arg("fullname") = module_name_of(frame));
    // The manager's cache answers while the file's model is the same object; after a reload has
    // made a new model the symbol is searched again.
    py::object symbol = cached_symbol(manager, model, code);
    return cls(py::arg("py_obj") = frame, py::arg("symbol") = symbol, py::arg("module") = module,
               py::arg("core") = manager.attr(tk::name("core")), py::arg("frame_manager") = manager,
               py::arg("debugger") = debugger, py::arg("thread") = thread);
}

// The key, function name and name all take the code's plain name, so methods of two classes can
// share them; the symbol's dotted name is what tells them apart.
void record_post_init(py::object self) {
    py::object code = code_of(py_obj(self));
    py::object name = code.attr(tk::name("co_name"));
    self.attr(tk::name("key")) = name;
    self.attr(tk::name("path")) = tk::absolute_path(code.attr(tk::name("co_filename")));
    self.attr(tk::name("func_name")) = name;
    self.attr(tk::name("name")) = name;
    // The starting value is taken as it is, even when the frame stands on its definition line;
    // later updates accept body lines only.
    self.attr(tk::name("last_lineno")) = py_obj(self).attr(tk::name("f_lineno"));
    py::object first = code.attr(tk::name("co_firstlineno"));
    self.attr(tk::name("first_lineno")) = first;
    // The name must already be set, because the module test reads it. A module body's handler line
    // is its first line; a function's is its first line plus the injected offset.
    self.attr(tk::name("handler_lineno")) =
        is_module_frame(self) ? first : py::object(first + vexil::constants::get("INJECTED_LINE_OFFSET"));
    // The module's logger is asked first, so the record's own logger, and the sanitized name it
    // needs, is not made here when debugging is off.
    if (tk::truthy(logger().attr("debug_on")())) self.attr(tk::name("logger")).attr("debug")("Creating");
}

// ---------------------------------------------------------------------------------------------
// Identity and text

py::object record_hash(py::object self) {
    Py_hash_t h = PyObject_Hash(py_obj(self).ptr());
    // A hash function returns -1 to signal failure, so that value is turned into the pending
    // Python exception.
    if (h == -1 && PyErr_Occurred()) throw py::error_already_set();
    return py::int_(h);
}

py::object record_eq(py::object self, py::object other) {
    // Comparison with another type gives False, so a record is not equal to its own bare frame.
    if (!tk::is_instance(other, record_class())) return py::bool_(false);
    return py::bool_(py_obj(self).equal(py_obj(other)));
}

// Both texts of a record carry the same frame hash, so a plain and a sanitized one can be matched:
// name load with hash 1234 gives load<1234>.
py::str text_with_hash(py::handle name, py::handle self) {
    return py::str("{}<{}>").format(name, record_hash(py::reinterpret_borrow<py::object>(self)));
}

py::object record_repr(py::object self) { return text_with_hash(self.attr(tk::name("symbol")).attr(tk::name("name")), self); }

py::object record_sanitized_repr(py::object self) {
    return text_with_hash(sanitizer().attr("sanitize_name")(self.attr(tk::name("name"))), self);
}

// The record's own logger, named after its sanitized text; made on first use, then kept in the
// instance (the class attribute is a cached property).
py::object record_logger(py::object self) {
    return tk::logger_named(py::str("Frame(") + py::str(self.attr("sanitized_repr")()) + py::str(")"));
}

// ---------------------------------------------------------------------------------------------
// Accessors

py::object record_py_frame(py::object self) { return py_obj(self); }
py::object record_lineno(py::object self) { return py_obj(self).attr(tk::name("f_lineno")); }
py::object record_code(py::object self) { return code_of(py_obj(self)); }
py::object record_frame_id(py::object self) {
    // The frame's address as an integer, the same number as id() gives in CPython. It cannot pass
    // to another frame while the record holds this one.
    return py::reinterpret_steal<py::object>(PyLong_FromVoidPtr(py_obj(self).ptr()));
}
py::object record_fullname(py::object self) { return self.attr(tk::name("symbol")).attr(tk::name("fullname")); }
py::object record_dotted_name(py::object self) { return self.attr(tk::name("symbol")).attr(tk::name("dotted_name")); }
py::object record_last_lineno_if_moved(py::object self) {
    py::object last = self.attr(tk::name("last_lineno"));
    // With a first line of 10, a last line of 10 gives None and a last line of 12 gives 12.
    return last.equal(self.attr(tk::name("first_lineno"))) ? py::object(py::none()) : last;
}
// A module body's handler takes the mode local out of its globals (which the new body shares)
// and keeps it on the record.
py::object record_mode(py::object self) {
    // The frame's local wins; the record's handler_mode is read only when the local is missing or
    // None, and having neither gives None.
    py::object mode = local_value(self, kModeLocal);
    return mode.is_none() ? py::getattr(self, "handler_mode", py::none()) : mode;
}

// ---------------------------------------------------------------------------------------------
// State tests

py::object record_mementos(py::object self) {
    py::object held = local_value(self, kMementosLocal);
    // The empty list is new and is not put into the frame, so appending to it leaves the frame
    // unchanged.
    return held.is_none() ? py::object(py::list()) : held;
}

py::object record_is_stale(py::object self) { return py::bool_(is_stale(self)); }

py::object record_errored(py::object self) { return py::bool_(!self.attr(tk::name("error")).is_none()); }

void record_mark_errored(py::object self, py::object error) {
    self.attr(tk::name("logger")).attr("debug")("Marking errored");
    self.attr(tk::name("error")) = error;
}

// Looks at the whole walk that starts at this frame, so a plain function called from a coroutine
// also answers true. The flag marks async def functions; an async generator carries a different
// one.
py::object record_is_coroutine(py::object self) {
    for (py::handle frame : vexil::frame_utils::iter_frames(py_obj(self))) {
        long flags = py::cast<long>(code_of(frame).attr(tk::name("co_flags")));
        if (flags & CO_COROUTINE) return py::bool_(true);
    }
    return py::bool_(false);
}

py::object record_is_module_frame(py::object self) { return py::bool_(is_module_frame(self)); }

py::object record_is_suspended_in_debugger(py::object self) {
    py::object held = self.attr(tk::name("debugger")).attr("thread_state")(self.attr(tk::name("thread")));
    // Compares with this frame's address, so a caller further out on the same held thread answers
    // false.
    return py::bool_(held.equal(record_frame_id(self)));
}

py::object record_is_top_frame(py::object self) {
    // Finished frames are skipped by default, so a finished frame does not count as a top frame.
    // The call also registers records for the frames it finds.
    py::object tops = self.attr(tk::name("frame_manager")).attr("thread_frames")();
    for (py::handle top : tops.attr("values")())
        if (tk::truthy(record_eq(self, py::reinterpret_borrow<py::object>(top)))) return py::bool_(true);
    return py::bool_(false);
}

py::object record_callee(py::object self) { return self.attr(tk::name("frame_manager")).attr("callee_of")(self); }

py::object record_expect_back_frame(py::object self, py::object skip_stale) {
    py::object back = back_frame(self, tk::truthy(skip_stale));
    if (back.is_none())
        tk::raise_py(PyExc_RuntimeError,
                     "Expecting back frame for \"" + std::string(py::str(record_fullname(self))) + "\" got None");
    return back;
}

// The oldest of the consecutive stale frames of this frame's function below it, or itself.
py::object record_oldest_stale_caller(py::object self) {
    py::object current = self;
    for (;;) {
        // Stale callers must not be skipped here, since they are the ones sought. If load was
        // called by a stale load, itself called by a stale load under main, the outermost load is
        // returned.
        py::object caller = back_frame(current, false);
        if (caller.is_none()) return current;
        if (!is_stale(caller) || !record_fullname(caller).equal(record_fullname(current))) return current;
        current = caller;
    }
}

// Standing on the first line is not enough: an errored or stale frame there is not at its entry.
py::object record_is_at_entry(py::object self) {
    if (!record_lineno(self).equal(self.attr(tk::name("first_lineno")))) return py::bool_(false);
    if (tk::truthy(record_errored(self))) return py::bool_(false);
    return py::bool_(!is_stale(self));
}

py::object record_is_in_body(py::object self) { return py::bool_(line_in_body(self, lineno_of(py_obj(self)))); }

py::object record_is_past_end(py::object self) { return py::bool_(lineno_of(py_obj(self)) > node_lines(self).end); }

void record_update_last_lineno(py::object self) {
    py::object line = record_lineno(self);
    // Lines outside the body, such as the reload handler's, must not replace the last line the
    // user's code reached. With a body of 11 to 14, moving from 12 to 20 leaves 12 stored.
    if (!line_in_body(self, py::cast<long>(line))) return;
    py::object last = self.attr(tk::name("last_lineno"));
    if (last.equal(line)) return;
    py::object log = self.attr(tk::name("logger"));
    if (tk::truthy(logger().attr("debug_on")()))
        log.attr("debug")(py::str("Updating last_lineno {} -> {}").format(last, line));
    self.attr(tk::name("last_lineno")) = record_lineno(self);
}

void record_clear_trace(py::object self) { py_obj(self).attr(tk::name("f_trace")) = py::none(); }

void record_update_locals(py::object self, py::object values) {
    locals_of(self).attr("update")(values);
    // Changing the dictionary alone does not reach a function's variables; the write-back carries
    // the new values over. Names absent from the given values are left as they were.
    vexil::frame_utils::write_back_locals(py_obj(self));
}

// Resets the frame's locals to those of its no-reload children (and its class cell), then
// marks the frame stale. The locals dictionary is asked of the frame again before each change:
// the interpreter writes it back into the frame only after it was filled from the frame (a
// second write-back of one filling does nothing).
void record_apply_locals(py::object self) {
    py::object frame = py_obj(self);
    py::list retained_names;
    for (py::handle child : self.attr(tk::name("symbol")).attr(tk::name("children")).attr("values")())
        if (tk::truthy(child.attr("is_no_reload")())) retained_names.append(child.attr(tk::name("name")));
    // The values to keep are copied out before the clear below, which empties the dictionary they
    // come from.
    py::dict retained;
    for (auto item : locals_of(self))
        if (retained_names.contains(item.first)) retained[item.first] = item.second;
    // Also taken before the clear: zero-argument super() needs __class__ in a method.
    py::object class_cell = local_value(self, "__class__");
    locals_of(self).clear();
    vexil::frame_utils::write_back_locals(frame);
    py::dict locals = locals_of(self);
    locals.attr("update")(retained);
    if (tk::truthy(class_cell)) locals["__class__"] = class_cell;
    vexil::frame_utils::write_back_locals(frame);
    // Runs once the old locals are gone from the frame, so objects kept alive only by reference
    // cycles among them are freed now.
    tk::module("gc").attr("collect")();
    // Set last, because the clear would have removed it. From the write-back on, the stale test
    // answers true for this frame.
    locals_of(self)[kModeLocal] = py::str(kStaleMode);
    vexil::frame_utils::write_back_locals(frame);
}

}  // namespace

bool is_stale(py::handle record) {
    py::object mode = local_value(record, kModeLocal);
    // A missing local comes back as None, so the type test guards the text comparison and such a
    // frame is not stale. Only the frame's local counts here, not the record's handler_mode.
    return PyUnicode_Check(mode.ptr()) && tk::text_view(mode) == kStaleMode;
}

void define_record(tk::RecordBuilder& b) {
    b.post_init(&record_post_init);
    b.ns()["create"] = tk::classmethod("create", &record_create, py::arg("cls"), py::arg("py_obj"),
                                       py::arg("frame_manager"), py::arg("debugger"), py::arg("thread"));
    b.def_staticmethod("is_reloadable_code", &record_is_reloadable_code, py::arg("code"));
    b.def_staticmethod("is_reloadable_frame", &record_is_reloadable_frame, py::arg("frame"));
    b.def_staticmethod("allowed_containers", &record_allowed_containers);
    // What the record's operations raise when a frame cannot be moved as asked: callers in other
    // subsystems (the IDE's drop command) tell it from a failure of the engine by it.
    b.attr("FrameError", py::reinterpret_borrow<py::object>(state().frame_error));

    // Bound together on purpose: a Python class that defines __eq__ without __hash__ becomes
    // unhashable.
    b.def("__hash__", &record_hash).def("__eq__", &record_eq, py::arg("other"));
    b.def("__repr__", &record_repr).def("__str__", &record_repr).def("sanitized_repr", &record_sanitized_repr);
    py::object cached = tk::module("functools").attr("cached_property");
    // A cached property stores its result in the instance's __dict__, so the class cannot do with
    // slots alone.
    b.attr("logger", cached(tk::method("logger", &record_logger)));

    b.def_property("py_frame", &record_py_frame).def_property("frame", &record_py_frame);
    b.def_property("lineno", &record_lineno).def_property("code", &record_code);
    b.def_property("frame_id", &record_frame_id).def_property("fullname", &record_fullname);
    b.def_property("dotted_name", &record_dotted_name).def_property("last_lineno_if_moved", &record_last_lineno_if_moved);
    b.def_property("mode", &record_mode);

    // These are methods, unlike the properties above: without the call, record.is_stale is a bound
    // method and counts as true.
    b.def("mementos", &record_mementos).def("is_stale", &record_is_stale).def("errored", &record_errored);
    b.def("mark_errored", &record_mark_errored, py::arg("error"));
    b.def("is_coroutine", &record_is_coroutine).def("is_module_frame", &record_is_module_frame);
    b.def("is_suspended_in_debugger", &record_is_suspended_in_debugger).def("is_top_frame", &record_is_top_frame);
    b.def("callee", &record_callee);
    // The argument has no default here, unlike that of back_frame, so each caller must choose.
    b.def("expect_back_frame", &record_expect_back_frame, py::arg("skip_stale"));
    b.def("oldest_stale_caller", &record_oldest_stale_caller);
    b.def("is_at_entry", &record_is_at_entry).def("is_in_body", &record_is_in_body).def("is_past_end", &record_is_past_end);
    // Two names for one operation; the registry calls update whenever it is asked for a frame it
    // already knows.
    b.def("update", &record_update_last_lineno).def("update_last_lineno", &record_update_last_lineno);
    b.def("clear_trace", &record_clear_trace);
    b.def("update_locals", &record_update_locals, py::arg("values"));
    b.def("apply_locals", &record_apply_locals);
}

}  // namespace frames
