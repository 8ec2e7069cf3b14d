// Parsing a module's whole text in steps, for a build that hands the interpreter lock back
// between them (the import watcher's, while the program idles): one parse of a 1,500-line module
// holds the lock for some 5 ms, past the wake-up of a program that sleeps a millisecond at a time.
//
// The text is cut before lines that start at the first column with a name or a decorator (not
// `else`, `elif`, `except`, `finally`, which go on a statement), about kStepChars apart. Each
// part is parsed alone behind as many empty lines as come before it, so that its nodes carry
// their lines in the file (a line's columns are its own), and the module is the parts' statements
// in order. A line at the first column ends every block, and the tokenizer holds no state from
// the text before it, unless the cut falls inside a bracket, a string or after a backslash: then
// the part before the cut does not parse on its own (the bracket, string or line is left open at
// its end), and it is parsed together with the next part instead. What cannot be read alike alone
// (lines broken otherwise than the tokenizer breaks them, a grammar switched by `from __future__
// import barry_as_FLUFL`) is parsed whole, and so is a text whose last part does not parse:
// the whole parse gives the user's error as it is.
#include "fast/module_processor_parts.h"

#include "common/toolkit.h"

#include <string>
#include <vector>

namespace module_processor {
namespace {

// About 0.5 ms of parsing here; a text shorter than two steps is parsed whole.
constexpr Py_ssize_t kStepChars = 2500;

bool is_name_start(Py_UCS4 c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '@'; }

// Whether the text from `at` reads `word` followed by a character that ends a name.
bool starts_with_word(int kind, const void* data, Py_ssize_t n, Py_ssize_t at, std::string_view word) {
    if (at + static_cast<Py_ssize_t>(word.size()) > n) return false;
    for (std::size_t i = 0; i < word.size(); ++i)
        if (PyUnicode_READ(kind, data, at + static_cast<Py_ssize_t>(i)) != static_cast<Py_UCS4>(word[i])) return false;
    Py_ssize_t after = at + static_cast<Py_ssize_t>(word.size());
    if (after == n) return true;
    Py_UCS4 c = PyUnicode_READ(kind, data, after);
    return !(is_name_start(c) || (c >= '0' && c <= '9') || c >= 0x80);
}

struct Cut {
    Py_ssize_t at;     // the index of the part's first character
    Py_ssize_t lines;  // the lines before it
};

// The parts' starts: the first at 0, then each line start that may begin a statement, at least
// kStepChars after the one before.
std::vector<Cut> cuts_of(py::handle text) {
    PyObject* s = text.ptr();
    const int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    std::vector<Cut> cuts{{0, 0}};
    Py_ssize_t lines = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c != '\n' && c != '\r') continue;
        bool backslash = i > 0 && PyUnicode_READ(kind, data, i - 1) == '\\';
        if (c == '\r' && i + 1 < n && PyUnicode_READ(kind, data, i + 1) == '\n') ++i;
        ++lines;
        Py_ssize_t start = i + 1;
        if (backslash || start >= n || start - cuts.back().at < kStepChars || n - start < kStepChars / 2) continue;
        if (!is_name_start(PyUnicode_READ(kind, data, start))) continue;
        bool goes_on = false;
        for (std::string_view word : {"else", "elif", "except", "finally"})
            goes_on = goes_on || starts_with_word(kind, data, n, start, word);
        if (!goes_on) cuts.push_back({start, lines});
    }
    return cuts;
}

}  // namespace

std::optional<py::object> parse_in_steps(py::handle text, py::handle path, const std::function<void()>& between) {
    py::handle module_type = tk::made_once([] { return py::object(tk::module("ast").attr("Module")); });
    if (!PyUnicode_Check(text.ptr()) || PyUnicode_GET_LENGTH(text.ptr()) < 2 * kStepChars) return std::nullopt;
    if (!plain_line_breaks(text)) return std::nullopt;
    Py_ssize_t flufl = PyUnicode_Find(text.ptr(), py::str("barry_as_FLUFL").ptr(), 0, PY_SSIZE_T_MAX, 1);
    if (flufl == -2) throw py::error_already_set();
    if (flufl >= 0) return std::nullopt;
    std::vector<Cut> cuts = cuts_of(text);
    if (cuts.size() < 2) return std::nullopt;
    py::object parse = tk::module("tessaly.vexil.utils.ast_utils").attr("parse_source_again");
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    py::list body;
    std::size_t first = 0;  // the cut the part begins at
    for (std::size_t next = 1;;) {
        const Py_ssize_t end = next < cuts.size() ? cuts[next].at : n;
        py::object part = py::reinterpret_steal<py::object>(PyUnicode_Substring(text.ptr(), cuts[first].at, end));
        if (!part) throw py::error_already_set();
        py::str padded = py::str(std::string(static_cast<std::size_t>(cuts[first].lines), '\n')) + py::str(part);
        py::object tree;
        try {
            tree = parse(padded, path);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            if (next == cuts.size()) return std::nullopt;
            // The cut fell inside a statement: the part grows to twice its length, so that a
            // statement over many cuts (a data literal of the whole file) costs a few parses of
            // its text, not one a cut.
            const Py_ssize_t goal = cuts[first].at + 2 * (end - cuts[first].at);
            while (next < cuts.size() && cuts[next].at < goal) ++next;
            between();
            continue;
        }
        for (py::handle stmt : tk::get_attr(tree, tk::intern("body"))) body.append(stmt);
        if (next == cuts.size()) break;
        first = next++;
        between();
    }
    return py::reinterpret_borrow<py::object>(module_type)(py::arg("body") = body, py::arg("type_ignores") = py::list());
}

}  // namespace module_processor
