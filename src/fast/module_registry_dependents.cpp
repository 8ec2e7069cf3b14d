// The registry's dependency queries, asked by every reload: which modules copied a changed
// variable by a from-import (directly, through a chain of re-exports, or by a star import), and
// which star-import a module whose exports changed.
//
// A model the import road left for later (a stand-in) is made full by the first read of its
// import records, and a full build of every module at the first save would cost that save the
// whole deferred work. A stand-in is asked only when its text could hold such an import: a
// from-import binds a name only where that name is written in the list after its `import`, and
// a star import is written `import *`. The names a variable goes by grow as the models that do import
// it are read (`from a import X as Y` makes Y one of them), until no stand-in left out could
// name any of them. The answers are the same as from every model made full.
#include "common/py.h"
#include "common/toolkit.h"
#include "fast/module_processor.h"
#include "fast/module_registry_parts.h"

#include <vector>

namespace py = pybind11;

namespace {

bool name_char(Py_UCS4 c) { return c == '_' || (c < 128 && std::isalnum(static_cast<int>(c))); }

// The text as the parser reads its names: identifiers are read in NFKC form, so a text that is
// not in that form is searched in it.
py::object as_parsed(py::handle text) {
    if (PyUnicode_IS_ASCII(text.ptr())) return py::reinterpret_borrow<py::object>(text);
    py::object unicodedata = tk::module("unicodedata");
    if (tk::truthy(unicodedata.attr("is_normalized")("NFKC", text))) return py::reinterpret_borrow<py::object>(text);
    return unicodedata.attr("normalize")("NFKC", text);
}

// Where `word` stands in `text` at or after `from` with no ASCII name character on either side
// (a character beyond ASCII counts as a border: a doubt counts as a find), or -1.
Py_ssize_t find_word(py::handle text, py::handle word, Py_ssize_t from) {
    Py_ssize_t end = PyUnicode_GET_LENGTH(text.ptr()), size = PyUnicode_GET_LENGTH(word.ptr());
    int kind = PyUnicode_KIND(text.ptr());
    const void* data = PyUnicode_DATA(text.ptr());
    for (Py_ssize_t at = from;;) {
        Py_ssize_t found = PyUnicode_Find(text.ptr(), word.ptr(), at, end, 1);
        if (found == -2) throw py::error_already_set();
        if (found < 0) return -1;
        bool left = found == 0 || !name_char(PyUnicode_READ(kind, data, found - 1));
        bool right = found + size >= end || !name_char(PyUnicode_READ(kind, data, found + size));
        if (left && right) return found;
        at = found + 1;
    }
}

// Whether one of the text's import lists may bind a star or one of `words`. Every word `import`
// starts a list, read as far as it goes: names, `as`, commas, one parenthesis, blanks, line
// continuations, and inside the parenthesis line ends and comments. A list that a string or a
// comment holds is read as well (a doubt counts as a find); a real one is never missed.
bool may_import(py::handle text, const py::set& words) {
    static py::handle import_word = tk::intern("import");
    Py_ssize_t end = PyUnicode_GET_LENGTH(text.ptr());
    int kind = PyUnicode_KIND(text.ptr());
    const void* data = PyUnicode_DATA(text.ptr());
    auto at = [&](Py_ssize_t i) { return i < end ? PyUnicode_READ(kind, data, i) : Py_UCS4(0); };
    for (Py_ssize_t start = find_word(text, import_word, 0); start >= 0; start = find_word(text, import_word, start + 1)) {
        int depth = 0;
        for (Py_ssize_t i = start + PyUnicode_GET_LENGTH(import_word.ptr()); i < end;) {
            Py_UCS4 c = at(i);
            if (c == ' ' || c == '\t' || c == '\f' || c == ',' || c == '\\') {
                ++i;
                if (c == '\\' && at(i) == '\r') ++i;
                if (c == '\\' && at(i) == '\n') ++i;
            } else if ((c == '\r' || c == '\n') && depth > 0) {
                ++i;
            } else if (c == '#' && depth > 0) {
                while (i < end && at(i) != '\n' && at(i) != '\r') ++i;
            } else if (c == '(' && depth == 0) {
                depth = 1;
                ++i;
            } else if (c == '*') {
                return true;
            } else if (name_char(c) || c >= 128) {
                Py_ssize_t from = i;
                while (i < end && (name_char(at(i)) || at(i) >= 128)) ++i;
                py::object name = py::reinterpret_steal<py::object>(PyUnicode_Substring(text.ptr(), from, i));
                if (!name) throw py::error_already_set();
                if (words.contains(name)) return true;
            } else {
                break;  // the list ends: its statement's end, a closing parenthesis, anything else
            }
        }
    }
    return false;
}

// The name a variable goes by at the end of its trace, or none when its last key is no text.
py::object last_name(py::handle trace) {
    py::tuple keys(trace.attr("key_tuple"));
    if (keys.empty()) return py::none();
    py::object value = keys[keys.size() - 1].attr("value");
    return PyUnicode_Check(value.ptr()) ? value : py::object(py::none());
}

py::list models_of(py::handle self) { return py::list(tk::get_attr(self, tk::name("module_symbols")).attr("values")()); }

// The nodes of `model` that copied the variable of `trace`; with `every_kind`, also those that
// copied the name whatever it held (a function, a class, ...). A model read from an older
// analysis cache has no record of the other kinds.
py::object copying_nodes(py::handle model, py::handle trace, bool every_kind) {
    py::object nodes = model.attr("variable_imports")[trace];
    if (!every_kind) return nodes;
    py::object names = py::getattr(model, "name_imports", py::none());
    if (names.is_none() || !names.contains(trace)) return nodes;
    py::set both(nodes);
    both.attr("update")(names[trace]);
    return std::move(both);
}

}  // namespace

namespace module_registry {

py::dict dependents(py::object self, py::object symbol) {
    py::dict result;
    py::object trace = symbol.attr("trace");
    for (py::handle model : models_of(self)) {
        py::object text = fast::module_processor::waiting_text(model);
        if (text && !may_import(as_parsed(text), py::set())) continue;  // its star-import record would be empty
        py::object imports = model.attr("from_imports");
        if (imports.contains(trace)) result[model] = imports[trace];
    }
    return result;
}

py::object dependencies(py::object self, py::object trace, bool every_kind) {
    py::list models = models_of(self);
    std::vector<py::object> found(models.size());  // the nodes of each model read so far
    py::object first = last_name(trace);
    py::set names;
    if (!first.is_none()) names.add(first);
    py::handle alias_kind = tk::made_once([] { return py::object(tk::module("ast").attr("alias")); });
    for (bool grew = true; grew;) {
        grew = false;
        for (std::size_t i = 0; i < models.size(); ++i) {
            if (found[i]) continue;
            py::handle model = models[i];
            py::object text = fast::module_processor::waiting_text(model);
            if (text && !first.is_none()) {
                py::object parsed = as_parsed(text);
                if (!may_import(parsed, names)) continue;
            }
            found[i] = copying_nodes(model, trace, every_kind);
            // The names under which this module binds the variable: another module may import it
            // from here by one of them.
            for (py::handle node : found[i]) {
                if (!tk::is_instance(node, alias_kind)) continue;
                for (const char* field : {"name", "asname"}) {
                    py::object name = node.attr(field);
                    if (!PyUnicode_Check(name.ptr()) || names.contains(name)) continue;
                    names.add(name);
                    grew = true;
                }
            }
        }
    }
    py::object result = tk::module("collections").attr("defaultdict")(tk::builtin("set"));
    for (std::size_t i = 0; i < models.size(); ++i) {
        py::object nodes = result[models[i]];
        if (found[i]) nodes.attr("update")(found[i]);
    }
    return result;
}

}  // namespace module_registry
