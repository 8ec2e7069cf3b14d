#include "vexil/ide/completion/describe.h"

#include "common/py.h"
#include "common/toolkit.h"
#include "vexil/ide/neighbours.h"

#include <pythread.h>

#include <set>
#include <string>

namespace py = pybind11;

namespace ide::completion {
namespace {

constexpr std::size_t kTailLimit = 128;

py::handle g_member_read_failed;


// ---------------------------------------------------------------------------------------------
// Warnings raised while a member is read
//
// warnings.warn is replaced, for as long as any thread reads a member, by a filter that drops
// the warnings of the reading threads and passes every other thread's on to the function it
// replaced; the last read to end puts that function back. The standard error stream is left
// alone: it belongs to the whole process, and the program's other threads keep writing to it
// while completion runs. Everything here runs with the interpreter lock held.

struct WarningFilter {
    std::multiset<unsigned long> readers;  // idents of the threads reading a member now
    py::handle replaced;                   // the warn function in place before the first read
    py::handle filter;                     // the filter, made once
};

WarningFilter& warning_filter() {
    static auto* state = new WarningFilter();  // for the life of the process
    return *state;
}

class QuietWarnings {
public:
    QuietWarnings() : warnings_(tk::module("warnings")) {
        WarningFilter& f = warning_filter();
        if (!f.filter) {
            f.filter = tk::keep(py::cpp_function(
                [](py::args args, py::kwargs kwargs) -> py::object {
                    WarningFilter& state = warning_filter();
                    if (state.readers.count(PyThread_get_thread_ident())) return py::none();
                    return py::reinterpret_borrow<py::object>(state.replaced)(*args, **kwargs);
                },
                py::name("warn")));
        }
        if (f.readers.empty()) {
            f.replaced = py::object(warnings_.attr("warn")).release();
            warnings_.attr("warn") = f.filter;
        }
        f.readers.insert(PyThread_get_thread_ident());
    }
    ~QuietWarnings() {
        WarningFilter& f = warning_filter();
        f.readers.erase(f.readers.find(PyThread_get_thread_ident()));
        if (!f.readers.empty()) return;
        // Put back what was replaced, unless the program has put a function of its own there
        // meanwhile.
        PyObject* current = PyObject_GetAttrString(warnings_.ptr(), "warn");
        if (!current) PyErr_Clear();
        if (current == f.filter.ptr()) PyObject_SetAttrString(warnings_.ptr(), "warn", f.replaced.ptr());
        Py_XDECREF(current);
        Py_DECREF(f.replaced.ptr());
        f.replaced = py::handle();
    }
    QuietWarnings(const QuietWarnings&) = delete;
    QuietWarnings& operator=(const QuietWarnings&) = delete;

private:
    py::module_ warnings_;
};

// The attribute's value, or null with the error cleared.
py::object attribute_or_null(py::handle value, const char* name) {
    PyObject* found = PyObject_GetAttrString(value.ptr(), name);
    if (!found) return py::object();
    return py::reinterpret_steal<py::object>(found);
}

// The value's documentation text, or none when it has none; only a missing attribute counts
// as no documentation, any other error of the read propagates.
py::object documentation(py::handle value) {
    PyObject* doc = PyObject_GetAttrString(value.ptr(), "__doc__");
    if (!doc) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return py::none();
    }
    return py::reinterpret_steal<py::object>(doc);
}

py::str join_nonempty(py::str signature, py::str doc) {
    if (py::len(signature) && py::len(doc)) return py::str(signature + py::str("; ") + doc);
    return signature;
}

}  // namespace

py::object member_read_failed() { return py::reinterpret_borrow<py::object>(g_member_read_failed); }
void set_member_read_failed(py::object marker) { g_member_read_failed = tk::keep(std::move(marker)); }

// The member's value, read with the reading thread's warnings dropped, or the marker when the
// read raised anything at all.
py::object get_member(py::object, py::object value, py::object name) {
    QuietWarnings quiet;
    PyObject* found = PyObject_GetAttr(value.ptr(), name.ptr());
    if (!found) {
        PyErr_Clear();
        return member_read_failed();
    }
    return py::reinterpret_steal<py::object>(found);
}

py::object safe_repr(py::object, py::object value) {
    PyObject* text = PyObject_Repr(value.ptr());
    if (!text) {
        PyErr_Clear();
        return py::none();
    }
    return py::reinterpret_steal<py::object>(text);
}

py::str type_name(py::object, py::object value) {
    try {
        py::handle type = py::type::handle_of(value);
        py::object name = attribute_or_null(type, "__name__");
        py::str text = name ? py::str(name) : py::repr(type);
        if (text.equal(py::str("builtin_function_or_method"))) return py::str("builtin_fun");
        return text;
    } catch (py::error_already_set&) {
        return py::str("");
    }
}

// "(a, b: int) -> str": the positional parameters, then the annotated ones, without "self",
// defaults or stars; a variadic or keyword parameter shows only when it is annotated.
py::str signature_text(py::object, py::object value) {
    py::object spec;
    try {
        spec = tk::module("inspect").attr("getfullargspec")(value);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TypeError)) throw;
        return py::str("");
    }
    py::object none_yet = tk::builtin("object")();  // a parameter without annotation
    py::dict table;
    for (auto name : spec.attr("args")) table[name] = none_yet;
    for (auto item : py::dict(spec.attr("annotations"))) table[item.first] = item.second;
    if (table.contains("self")) PyDict_DelItemString(table.ptr(), "self");
    py::object returns = none_yet;
    if (table.contains("return")) {
        returns = table["return"];
        PyDict_DelItemString(table.ptr(), "return");
    }
    py::list parts;
    for (auto item : table) {
        py::handle annotation = item.second;
        py::object shown;
        if (!annotation.is(none_yet) && tk::truthy(annotation)) shown = attribute_or_null(annotation, "__name__");
        if (!shown) PyErr_Clear();
        parts.append(shown ? py::str(py::str(item.first) + py::str(": ") + py::str(shown)) : py::str(item.first));
    }
    py::str text = py::str("(") + py::str(", ").attr("join")(parts) + py::str(")");
    if (!returns.is(none_yet) && tk::truthy(returns)) {
        py::object name = attribute_or_null(returns, "__name__");
        if (!name) PyErr_Clear();
        text = py::str(text + py::str(" -> ") + (name ? py::str(name) : py::str("None")));
    }
    return text;
}

// The documentation in one line: blank lines dropped, a sentence end joined with a blank,
// other line breaks written "; ".
py::str doc_text(py::object, py::object value) {
    py::object doc = documentation(value);
    if (doc.is_none() || !PyUnicode_Check(doc.ptr()) || !py::len(doc)) return py::str("");
    py::list kept;
    for (auto line : doc.attr("strip")().attr("splitlines")())
        if (py::len(line)) kept.append(line);
    py::object text = py::str("\n").attr("join")(kept);
    text = text.attr("replace")(".\n", ". ").attr("replace")("\n", "; ");
    return text;
}

// The signature a builtin's documentation states ("S.join(iterable) -> str" gives
// "(iterable) -> str ..."), or "()" when it states none.
py::str builtin_signature(py::object self, py::object value) {
    py::object doc = documentation(value);
    if (doc.is_none() || !tk::truthy(doc)) return py::str("()");
    py::object re = tk::module("re");
    py::object text = doc_text(self, value);
    py::str pattern = py::str("^(?:.*?\\.)?") + py::str(value.attr("__name__")) + py::str("\\s*(\\(.*\\).*)");
    text = re.attr("sub")(pattern, "\\1", text).attr("strip")();
    text = re.attr("sub")(" +", " ", text);
    if (!text.contains(py::str("(")) && !text.contains(py::str(")"))) return py::str("()");
    if (!tk::truthy(text.attr("startswith")("("))) text = py::str(" ") + text;
    return text;
}

py::object describe(py::object self, py::object value, py::object key) {
    if (!key.is_none() && tk::truthy(key) && key.equal(py::str("self"))) return py::none();
    py::module_ types = tk::module("types");
    py::object text;
    if (py::isinstance(value, types.attr("FunctionType")) || py::isinstance(value, types.attr("MethodType"))) {
        text = join_nonempty(signature_text(self, value), doc_text(self, value));
    } else if (py::isinstance(value, types.attr("ModuleType"))) {
        text = py::str(" ") + doc_text(self, value);
    } else if (PyType_Check(value.ptr())) {
        py::object init = attribute_or_null(value, "__init__");
        if (!init) PyErr_Clear();
        py::str signature = init ? signature_text(self, init) : py::str("");
        if (signature.equal(py::str("()"))) signature = py::str("");
        py::str doc = doc_text(self, value);
        if (py::len(signature))
            text = join_nonempty(signature, doc);
        else
            text = py::str(" ") + doc;
    } else if (py::isinstance(value, types.attr("BuiltinFunctionType")) ||
               py::isinstance(value, types.attr("MethodWrapperType"))) {
        text = builtin_signature(self, value);
    } else {
        py::object shown = safe_repr(self, value);
        if (shown.is_none()) return py::none();
        text = py::str("=") + shown;
    }
    if (py::len(text) > kTailLimit) text = py::object(text[py::slice(0, kTailLimit, 1)]) + py::str("...");
    if (!ide::settings().attr("test_kind").is_none())
        text = tk::module("re").attr("sub")("(object at )(:?0x.*?)>", "\\1HASH>", text);
    return text;
}

}  // namespace ide::completion
