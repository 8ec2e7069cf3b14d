// Reload options written in source comments: the option values, the parser of one-line option
// comments, the rewriting of option regions into marker statements, and the walk that records
// which options cover which syntax-tree node of a module.
#include "common/module_macros.h"
#include "common/toolkit.h"
#include "common/py.h"
#include "vexil/constants.h"
#include "vexil/injected_names.h"

#include <string>
#include <unordered_map>
#include <vector>

namespace py = pybind11;

namespace {

// Region comments are compared with a line's first characters, so an indented one stays an
// ordinary comment. Here the begin form ends with the colon, and whatever follows it is the option
// list.
constexpr const char* kBeginComment = "# tessaly begin:";
constexpr const char* kEndComment = "# tessaly end";
// The same two names are written by preprocess_option_comments and recognised by Walk::visit_expr,
// so both sides must go on using these constants.
constexpr const char* kStartCall = vexil::injected_names::kOptionGroupStart;
constexpr const char* kEndCall = vexil::injected_names::kOptionGroupEnd;

// Classes of this module and its neighbours, kept for the life of the process.
struct Types {
    // A py::handle holds no reference of its own; the module body fills these through tk::keep
    // before the functions above it are called from Python.
    py::handle option;
    py::handle option_parser;
    py::handle option_groups;
    py::handle option_error;
    py::handle unknown_option_error;
    py::handle unclosed_error;
    py::handle unopened_error;
    py::handle ast_module;
    py::handle ast_AST;
    py::handle ast_Expr;
    py::handle ast_Call;
    py::handle ast_Name;
    py::handle ast_Constant;
    py::handle re_compile;
};
Types g;

// The word goes into both the regular expression and the plain-text needle of Walk, so the quick
// line test and the full parser look for the same thing.
std::string product_word() {
    return vexil::constants::get("PRODUCT_NAME").cast<std::string>();
}

// The option comment pattern: "#", optional blanks, the product word, ":" and the options.
std::string option_pattern() { return std::string("\\s*#\\s*?") + product_word() + ":\\s*?(.*)"; }

// Matching against the base class covers the unknown, unclosed and unopened kinds alike.
bool is_option_error(py::error_already_set& e) { return e.matches(g.option_error); }

// Builds the exception without raising it; callers pass the result to tk::raise_instance.
py::object make_unknown(long line, py::object name) {
    return py::reinterpret_borrow<py::object>(g.unknown_option_error)(py::arg("line") = line, py::arg("name") = name);
}

// The first kind of OptionParser.option_types whose name begins `text`, made with text and line.
py::object option_by_name(py::handle text, long line) {
    // Read from the class at each call, so the list's current order decides which kind is tried
    // first.
    py::object kinds = py::reinterpret_borrow<py::object>(g.option_parser).attr("option_types");
    for (py::handle kind : kinds) {
        py::object name = kind.attr("name");
        // A prefix is enough: "before_reload now" gives a BeforeReloadOption that keeps the whole
        // text. A kind whose name is not a string, like the base Option with NotImplemented, is
        // passed over.
        if (py::isinstance<py::str>(name) && text.attr("startswith")(name).cast<bool>())
            return kind(py::arg("text") = text, py::arg("line") = line);
    }
    // Reached too for empty text, which begins with none of the three kind names. A trailing comma
    // in an option list therefore ends here, as an unknown option with an empty name.
    tk::raise_instance(make_unknown(line, py::reinterpret_borrow<py::object>(text)));
}

// Options of the first match's captured text, each piece between commas one option.
py::set options_of(py::object match, long option_line) {
    // Options compare by kind name, so "no_reload, no_reload" leaves one element, the first one
    // made.
    py::set result;
    // The blanks after the colon are matched lazily, so they land in this group: "a, b" after a
    // colon and a blank arrives as " a, b". The strip on each piece below removes them.
    py::object captured = match.attr("group")(1);
    for (py::handle piece : captured.attr("split")(",")) {
        py::object text = piece.attr("strip")();
        result.add(option_by_name(text, option_line));
    }
    return result;
}

py::set parse_comment(py::object lines, long line_number, py::object anywhere, py::object at_start) {
    long index = line_number - 1;
    py::object line = lines[py::int_(index)];
    // The first line has no line above it. Without this test, index -1 would make Python return
    // the last line of the module.
    py::object previous = index - 1 >= 0 ? py::object(lines[py::int_(index - 1)]) : py::object(py::str(""));
    py::object match = anywhere.attr("search")(line);
    if (!match.is_none()) return options_of(match, line_number);
    match = at_start.attr("match")(previous);
    // The options stand on the line above, so an unknown one is reported with that line's number.
    if (!match.is_none()) return options_of(match, line_number - 1);
    return py::set();
}

py::object compile_pattern(const std::string& pattern) {
    return py::reinterpret_borrow<py::object>(g.re_compile)(pattern);
}

// ---------------------------------------------------------------------------------------------
// Region rewriting

// For each line of `lines`: whether it begins inside a string literal that an earlier line
// opened (a triple-quoted string, or a quoted string continued with a backslash). Such lines are
// text of the program, never region comments.
std::vector<bool> lines_inside_strings(const std::vector<std::string>& lines) {
    // One scan carries the quote state from line to line. For the three lines x = """a, # tessaly
    // begin: no_reload and """ the flags come out false, true, true, so the middle line is left as
    // text.
    std::vector<bool> inside(lines.size(), false);
    char quote = 0;       // the quote character of the open string, 0 outside strings
    bool triple = false;  // whether the open string is triple-quoted
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string& s = lines[i];
        // Taken before the line's own characters are scanned: the line that opens a string is not
        // inside it, the line that closes it is.
        inside[i] = quote != 0;
        std::size_t n = s.size();
        for (std::size_t j = 0; j < n; ++j) {
            char c = s[j];
            if (quote == 0) {
                if (c == '#') break;  // a comment runs to the end of the line
                if (c == '\'' || c == '"') {
                    // Three equal quotes in a row open a triple-quoted string. An empty string
                    // such as '' fails this test and is opened by its first quote and closed by
                    // its second.
                    if (j + 2 < n && s[j + 1] == c && s[j + 2] == c) {
                        triple = true;
                        // Together with the loop's own step this moves past all three opening
                        // quotes, so none of them is taken for a closing one.
                        j += 2;
                    } else {
                        triple = false;
                    }
                    quote = c;
                }
            } else if (c == '\\') {
                // Skipping the next character keeps an escaped quote from closing the string, and
                // keeps an escaped newline from reaching the branch that ends one-line strings.
                ++j;  // the escaped character, a line end included
            } else if (c == quote) {
                // In a triple-quoted string a lone quote is plain text; three in a row are needed
                // to close it.
                if (!triple) {
                    quote = 0;
                } else if (j + 2 < n && s[j + 1] == c && s[j + 2] == c) {
                    quote = 0;
                    j += 2;
                }
            } else if ((c == '\n' || c == '\r') && !triple) {
                // An unterminated one-line string ends with its line (unless escaped, above).
                quote = 0;
            }
        }
    }
    return inside;
}

// Each region comment is replaced by a single line and the other lines are kept as they are, so
// the line numbers of the parsed tree still point at the user's comments.
py::str preprocess_option_comments(py::str source) {
    std::string text = source.cast<std::string>();
    // A cheap test for the common case, which hands back the same string object. A hit may still
    // lie inside a string literal or in mid-line; the scan below decides that.
    if (text.find(kBeginComment) == std::string::npos && text.find(kEndComment) == std::string::npos)
        return source;
    // The line ends are kept, so joining the pieces restores untouched lines exactly.
    py::list pieces = source.attr("splitlines")(true);
    std::vector<std::string> lines;
    lines.reserve(py::len(pieces));
    for (py::handle piece : pieces) lines.push_back(piece.cast<std::string>());
    std::vector<bool> inside = lines_inside_strings(lines);
    const std::string begin = kBeginComment, end = kEndComment;
    py::list out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (!inside[i] && line.compare(0, begin.size(), begin) == 0) {
            // The options after the colon become the marker's argument as a string value, so no
            // text of the comment can become code.
            py::str stripped = py::str(pieces[i]).attr("strip")();
            // The comment starts in the first column, so stripping cannot shift the prefix, and
            // slicing by its length leaves the option list. "# tessaly begin: no_reload" yields "
            // no_reload", whose leading blank open_region strips later.
            py::object rest = stripped.attr("__getitem__")(
                tk::module("builtins").attr("slice")(py::len(py::str(begin)), py::none()));
            out.append(py::str(std::string(kStartCall) + "(" + py::repr(rest).cast<std::string>() + ")\n"));
        } else if (!inside[i] && line.compare(0, end.size(), end) == 0) {
            // Text after the end prefix is dropped, since the closing marker takes no argument.
            out.append(py::str(std::string(kEndCall) + "()\n"));
        } else {
            out.append(pieces[i]);
        }
    }
    return py::str("").attr("join")(out);
}

// ---------------------------------------------------------------------------------------------
// The walk of one tree

py::object node_key(py::handle node) {
    // Nodes without a position, such as a Module, have no key, and callers must check for None.
    // The node type is part of the key because an expression statement and the call inside it can
    // start at the same line and column.
    PyObject* col = PyObject_GetAttrString(node.ptr(), "col_offset");
    if (!col) {
        PyErr_Clear();
        return py::none();
    }
    PyObject* line = PyObject_GetAttrString(node.ptr(), "lineno");
    if (!line) {
        // The column reference is already owned here and has to be released on this early exit.
        Py_DECREF(col);
        PyErr_Clear();
        return py::none();
    }
    py::tuple key(3);
    // PyTuple_SET_ITEM takes over a reference. The line and column are owned already, but the type
    // is borrowed from the node and needs a new one.
    PyTuple_SET_ITEM(key.ptr(), 0, Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(node.ptr()))));
    PyTuple_SET_ITEM(key.ptr(), 1, line);
    PyTuple_SET_ITEM(key.ptr(), 2, col);
    return std::move(key);
}

// Works directly on the visitor's own collections: py::list and py::set made from an object that
// already has that type share it instead of copying. Results and open regions thus outlive a Walk,
// while the two caches belong to one Walk.
class Walk {
public:
    explicit Walk(py::handle visitor)
        : lines_(visitor.attr("lines")),
          groups_(visitor.attr("option_groups").attr("groups")),
          errors_(visitor.attr("option_errors")),
          active_(visitor.attr("active_options")),
          open_groups_(visitor.attr("open_groups")) {
        std::string pattern = option_pattern();
        anywhere_ = compile_pattern(pattern);
        at_start_ = compile_pattern("^" + pattern);
        // The pattern has this word and colon side by side as well, so a line without the needle
        // need not go through the regular expression.
        needle_ = py::str(product_word() + ":");
    }

    // Whether the walk can find anything: no option is active yet, and no line holds an option
    // comment or a region marker. Without one the walk records no group and no error.
    bool has_work() {
        // Options or regions left active on the visitor, for instance by an open options() scope,
        // must be recorded even if no line mentions an option.
        if (py::len(active_) != 0 || py::len(open_groups_) != 0) return true;
        if (!PyList_Check(lines_.ptr())) return true;
        // Regions are looked for by marker name, so for this test to see them the lines must come
        // from the rewritten source, not from the source with the region comments.
        py::str start_call(kStartCall), end_call(kEndCall);
        for (py::ssize_t i = 0; i < PyList_GET_SIZE(lines_.ptr()); ++i) {
            PyObject* line = PyList_GET_ITEM(lines_.ptr(), i);
            if (!PyUnicode_Check(line)) return true;
            for (PyObject* word : {needle_.ptr(), start_call.ptr(), end_call.ptr()}) {
                Py_ssize_t found = PyUnicode_Find(line, word, 0, PyUnicode_GET_LENGTH(line), 1);
                // PyUnicode_Find returns -1 for no match and -2 for a Python error, which must not
                // be taken for "not found".
                if (found == -2) throw py::error_already_set();
                if (found >= 0) return true;
            }
        }
        return false;
    }

    // The recursion stays in C++: nodes reached through here do not go back to the visitor's
    // Python visit methods. Expression statements are split off because a region marker can only
    // be one of them.
    void dispatch(py::handle node) {
        if (Py_TYPE(node.ptr()) == reinterpret_cast<PyTypeObject*>(g.ast_Expr.ptr()))
            visit_expr(node);
        else
            handle_node(node, true);
    }

    // The marker takes effect before the node itself is handled, so an opening marker is covered
    // by its own region and a closing marker is already outside it.
    void visit_expr(py::handle node) {
        py::object value = getattr_or_none(node, "value");
        if (!value.is_none() && py::isinstance(value, g.ast_Call)) {
            py::object func = value.attr("func");
            if (py::isinstance(func, g.ast_Name)) {
                std::string id = func.attr("id").cast<std::string>();
                if (id == kStartCall) {
                    open_region(node, value);
                } else if (id == kEndCall) {
                    if (py::len(open_groups_) == 0) {
                        // A closing comment with no open region is the user's mistake, reported
                        // with the others; the module still loads.
                        errors_.append(py::reinterpret_borrow<py::object>(g.unopened_error)(
                            py::arg("line") = node.attr("lineno"), py::arg("name") = kEndComment));
                    } else {
                        // Regions nest: the last one opened is the first one closed.
                        open_groups_.attr("pop")();
                    }
                }
            }
        }
        handle_node(node, true);
    }

    // Makes the node's own options and those of the open regions active while the node and its
    // children are handled, which is how nested nodes inherit them. On return or exception, what
    // this call added is taken out again. Open regions are not undone, because a marker among the
    // children affects the siblings that follow it.
    void handle_node(py::handle node, bool visit_children) {
        py::set options = comment_options(node);
        for (py::handle group : open_groups_) options.attr("update")(group);
        // Remembers just the options that were missing. An option of the same kind inherited from
        // an outer node is kept in place and must survive the cleanup here.
        py::list added;
        for (py::handle option : options)
            if (!active_.contains(option)) added.append(option);
        for (py::handle option : added) active_.add(option);
        try {
            // Skipping the update while nothing is active keeps empty sets out of the defaultdict.
            if (py::len(active_) != 0) update_groups(node);
            if (visit_children) visit_children_of(node);
        } catch (...) {
            // A parent node may catch the error and the walk go on elsewhere, so the active set
            // has to be restored first.
            remove_added(added);
            throw;
        }
        remove_added(added);
    }

    // Gives an empty set for nodes without a usable line number and for lines past the end of the
    // source; raises the unknown-option error for a bad comment.
    py::set comment_options(py::handle node) {
        PyObject* raw = PyObject_GetAttrString(node.ptr(), "lineno");
        if (!raw) {
            PyErr_Clear();
            return py::set();
        }
        py::object lineno = py::reinterpret_steal<py::object>(raw);
        if (!PyLong_Check(lineno.ptr())) return py::set();
        long line = PyLong_AsLong(lineno.ptr());
        if (line <= 0) return py::set();
        // Many nodes share a line, so the outcome for a line, an error included, is worked out
        // once per Walk.
        auto it = cache_.find(line);
        if (it == cache_.end()) it = cache_.emplace(line, read_line(line)).first;
        const Cached& c = it->second;
        if (c.out_of_range) return py::set();
        if (c.error_line) tk::raise_instance(make_unknown(*c.error_line, c.error_name));
        // A fresh set for each call, because handle_node adds the region options to it and the
        // cached ones must stay those of the line.
        py::set result;
        for (py::handle option : c.options) result.add(option);
        return result;
    }

    void update_groups(py::handle node) {
        py::object key = node_key(node);
        if (key.is_none()) return;
        // The first access creates the set. The active options are copied into it, so their later
        // removal from active_ leaves the record intact.
        groups_[key].attr("update")(active_);
    }

private:
    // The outcome for one line: out of range, a list of options, or an unknown option. error_name
    // has a value only when error_line is set.
    struct Cached {
        bool out_of_range = false;
        py::list options;
        std::optional<long> error_line;
        py::object error_name;
    };

    static py::object getattr_or_none(py::handle obj, const char* name) {
        PyObject* v = PyObject_GetAttrString(obj.ptr(), name);
        if (!v) {
            PyErr_Clear();
            return py::none();
        }
        return py::reinterpret_steal<py::object>(v);
    }

    // The index must be valid, since PyList_GET_ITEM does no bounds check; read_line tests the
    // range before calling.
    bool mentions_options(py::ssize_t index) {
        PyObject* line = PyList_GET_ITEM(lines_.ptr(), index);
        if (!PyUnicode_Check(line)) return true;  // leave odd input to the full parser
        Py_ssize_t found = PyUnicode_Find(line, needle_.ptr(), 0, PyUnicode_GET_LENGTH(line), 1);
        if (found == -2) throw py::error_already_set();
        return found >= 0;
    }

    Cached read_line(long line) {
        Cached c;
        // The list macros below need a real list. The copy replaces lines_ in this Walk and leaves
        // the visitor's attribute alone.
        if (!PyList_Check(lines_.ptr())) lines_ = py::list(lines_);
        py::ssize_t count = PyList_GET_SIZE(lines_.ptr());
        py::ssize_t index = line - 1;
        if (index >= count) {
            c.out_of_range = true;
            return c;
        }
        // Most lines hold no option comment, nor does the line above: no pattern to run.
        if (!mentions_options(index) && (index == 0 || !mentions_options(index - 1))) return c;
        try {
            py::set found = parse_comment(lines_, line, anywhere_, at_start_);
            for (py::handle option : found) c.options.append(option);
        } catch (py::error_already_set& e) {
            // Only an unknown option is stored as the line's outcome; other exceptions leave at
            // once and nothing is cached.
            if (!e.matches(g.unknown_option_error)) throw;
            py::object err = e.value();
            c.error_line = err.attr("line").cast<long>();
            c.error_name = err.attr("name");
        }
        return c;
    }

    // The region is appended after all its options have been resolved, so an unknown option raises
    // before the region opens.
    void open_region(py::handle node, py::handle call) {
        py::list args = call.attr("args");
        py::object value;
        if (py::len(args) > 0 && py::isinstance(args[0], g.ast_Constant)) value = args[0].attr("value");
        // The null test comes first, as value is unset when there is no constant argument. This
        // RuntimeError is not an option error, so visit_children_of does not collect it and it
        // ends the walk.
        if (!value || !py::isinstance<py::str>(value)) tk::raise_py(PyExc_RuntimeError, "Unknown arg type");
        long line = node.attr("lineno").cast<long>();
        py::set region;
        for (py::handle piece : value.attr("split")(",")) region.add(option_by_name(piece.attr("strip")(), line));
        open_groups_.attr("append")(region);
    }

    // Visits child nodes in the order of the type's _fields, which are looked up once per node
    // type. A type without _fields is treated as having no children.
    void visit_children_of(py::handle node) {
        PyTypeObject* type = Py_TYPE(node.ptr());
        auto it = fields_.find(type);
        if (it == fields_.end()) {
            PyObject* f = PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "_fields");
            py::object fields = f ? py::reinterpret_steal<py::object>(f) : py::tuple();
            if (!f) PyErr_Clear();
            it = fields_.emplace(type, py::tuple(fields)).first;
        }
        PyTypeObject* ast_type = reinterpret_cast<PyTypeObject*>(g.ast_AST.ptr());
        try {
            // A nested dispatch can insert into fields_ and rehash it, which invalidates the
            // iterator. The loop holds a reference to the tuple, which a rehash leaves valid, so
            // the iterator must not be used again after a dispatch.
            for (py::handle field : it->second) {
                PyObject* raw = PyObject_GetAttr(node.ptr(), field.ptr());
                if (!raw) {
                    PyErr_Clear();
                    continue;
                }
                py::object value = py::reinterpret_steal<py::object>(raw);
                if (PyObject_TypeCheck(value.ptr(), ast_type)) {
                    dispatch(value);
                } else if (PyList_Check(value.ptr())) {
                    py::list items = py::reinterpret_borrow<py::list>(value);
                    for (py::ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
                        // Holds its own reference, so the item stays alive while it is visited
                        // even if the list changes.
                        py::object item = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(items.ptr(), i));
                        if (PyObject_TypeCheck(item.ptr(), ast_type)) dispatch(item);
                    }
                }
            }
        } catch (py::error_already_set& e) {
            // An option error below this node ends the visit of its remaining children.
            if (!is_option_error(e)) throw;
            // The try surrounds the whole loop: if the second of three statements in a function
            // fails, the third is not visited, but the walk continues with the function's next
            // sibling. An error of the starting node itself has no parent here and reaches the
            // caller.
            errors_.append(e.value());
        }
    }

    void remove_added(py::list& added) {
        // discard accepts an option that is already gone, where remove would raise.
        for (py::handle option : added) active_.attr("discard")(option);
    }

    py::object lines_;
    py::object groups_;
    py::list errors_;
    py::set active_;
    py::object open_groups_;
    py::object anywhere_, at_start_;
    py::str needle_;
    std::unordered_map<long, Cached> cache_;
    // Keyed by borrowed type pointers, which stay valid because the nodes being walked keep their
    // types alive.
    std::unordered_map<PyTypeObject*, py::tuple> fields_;
};

// The scope `OptionGroupVisitor.options(options)`: adds the missing kinds to the active options
// while it is open.
struct ActiveOptionsScope {
    // The visitor's own set, so entering the scope changes what a later walk sees.
    py::set active;
    py::set options;
    py::list added;
};

// Equality and hash are set as a pair, since Python makes a class that defines only __eq__
// unhashable and the options live in sets.
py::object option_class_methods(tk::RecordBuilder& b, py::object eq, py::object hash) {
    b.attr("__eq__", eq);
    b.attr("__hash__", hash);
    return py::none();
}

}  // namespace

TESSALY_MODULE(source_analysis_options) {
    py::module_ errors = tk::module("tessaly.vexil.source_analysis.option_errors");
    py::module_ ast = tk::module("ast");
    g.option_error = tk::keep(errors.attr("OptionError"));
    g.unknown_option_error = tk::keep(errors.attr("UnknownOptionError"));
    g.unclosed_error = tk::keep(errors.attr("UnclosedOptionGroupError"));
    g.unopened_error = tk::keep(errors.attr("UnopenedOptionGroupError"));
    g.ast_module = tk::keep(ast);
    g.ast_AST = tk::keep(ast.attr("AST"));
    g.ast_Expr = tk::keep(ast.attr("Expr"));
    g.ast_Call = tk::keep(ast.attr("Call"));
    g.ast_Name = tk::keep(ast.attr("Name"));
    g.ast_Constant = tk::keep(ast.attr("Constant"));
    g.re_compile = tk::keep(tk::module("re").attr("compile"));

    py::object typing = tk::module("typing");
    py::object int_t = tk::builtin("int"), str_t = tk::builtin("str");

    // Equality and hash of every option kind: by the kind's name only.
    py::object eq = tk::method("__eq__", [](py::object self, py::object other) -> py::object {
        // NotImplemented lets Python ask the other operand and finally fall back to identity.
        if (!py::isinstance(other, g.option)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
        return py::bool_(self.attr("name").equal(other.attr("name")));
    });
    // Must depend on the name alone, as equality does, or equal options could sit side by side in
    // one set.
    py::object hash = tk::method("__hash__", [](py::object self) { return py::hash(self.attr("name")); });
    // The same prefix test as in option_by_name, which does its own check and does not call this
    // method.
    py::object matches = tk::classmethod("matches", [](py::object cls, py::str text) {
        py::object name = cls.attr("name");
        return py::isinstance<py::str>(name) && text.attr("startswith")(name).cast<bool>();
    });

    tk::RecordBuilder option(m, "Option");
    option.field(tk::Field::required("line", int_t)).field(tk::Field::required("text", str_t));
    option.attr("name", py::reinterpret_borrow<py::object>(Py_NotImplemented));
    option.attr("Hook", py::none());
    option.attr("matches", matches);
    option_class_methods(option, eq, hash);
    py::object option_cls = option.finish();
    g.option = tk::keep(option_cls);

    py::object no_args_hook = typing.attr("Callable")[py::make_tuple(py::list(), py::none())];
    // "Action" is passed as a string, which typing turns into a forward reference, so the class
    // need not be imported here.
    py::object actions_hook =
        typing.attr("Callable")[py::make_tuple(py::make_tuple(typing.attr("List")[py::str("Action")]), py::none())];
    struct Kind {
        const char* cls;
        const char* name;
        py::object hook;
    };
    // This order becomes the order in which option_by_name tries the kinds. None of the three
    // names is a prefix of another, so at present the order does not affect the result.
    const Kind kinds[] = {{"NoReloadOption", "no_reload", py::none()},
                          {"BeforeReloadOption", "before_reload", no_args_hook},
                          {"AfterReloadOption", "after_reload", actions_hook}};
    py::list option_types;
    for (const Kind& k : kinds) {
        tk::RecordBuilder b(m, k.cls, py::make_tuple(option_cls));
        // The text defaults to the kind's name, so an option can be made from a line number alone.
        b.field(tk::Field::required("line", int_t)).field(tk::Field::with_default("text", py::str(k.name), str_t));
        b.attr("name", py::str(k.name));
        b.attr("Hook", k.hook);
        option_class_methods(b, eq, hash);
        option_types.append(b.finish());
    }

    tk::ClassBuilder parser(m, "OptionParser");
    parser.attr("option_types", option_types);
    parser.def_classmethod("option_by_name", [](py::object, py::object text, long line) {
        return option_by_name(text, line);
    }, py::arg("cls"), py::arg("text"), py::arg("line"));
    // Compiles both patterns at each call, whereas a Walk does so once and reuses them for its
    // lines.
    parser.def_classmethod("parse_comment", [](py::object, py::object lines, long line_number) {
        std::string pattern = option_pattern();
        return parse_comment(lines, line_number, compile_pattern(pattern), compile_pattern("^" + pattern));
    }, py::arg("cls"), py::arg("lines"), py::arg("line_number"));
    // option_by_name reads the kinds through this handle, so it works only from here on. The class
    // methods ignore cls, so a subclass with its own option_types does not change the lookup.
    g.option_parser = tk::keep(parser.finish());

    m.attr("OPTION_GROUP_BEGIN_COMMENT") = kBeginComment;
    m.attr("OPTION_GROUP_END_COMMENT") = kEndComment;
    m.attr("OPTION_GROUP_START_CALL") = kStartCall;
    m.attr("OPTION_GROUP_END_CALL") = kEndCall;

    // The marker functions that region lines become; rewritten modules call them as builtins.
    m.attr("option_group_start") = vexil::injected_names::option_group_marker(kStartCall);
    m.attr("option_group_end") = vexil::injected_names::option_group_marker(kEndCall);

    m.def("preprocess_option_comments", &preprocess_option_comments, py::arg("source"));

    // OptionGroups: the options that cover each positioned node, by (node type, line, column).
    py::object defaultdict = tk::module("collections").attr("defaultdict");
    py::object set_t = tk::builtin("set");
    tk::RecordBuilder groups(m, "OptionGroups");
    // The partial gives each instance its own defaultdict of sets, so add and update need not
    // check whether a key exists.
    groups.field(tk::Field::with_factory("groups", tk::module("functools").attr("partial")(defaultdict, set_t),
                                         tk::builtin("dict"))
                     .no_init());
    groups.attr("Key", typing.attr("Tuple")[py::make_tuple(tk::builtin("type"), int_t, int_t)]);
    groups.def("node_key", [](py::object, py::object node) { return node_key(node); }, py::arg("node"));
    groups.def("add", [](py::object self, py::object node, py::object option) {
        py::object key = node_key(node);
        if (!key.is_none()) self.attr("groups")[key].attr("add")(option);
    }, py::arg("node"), py::arg("option"));
    groups.def("update", [](py::object self, py::object node, py::object options) {
        py::object key = node_key(node);
        if (!key.is_none()) self.attr("groups")[key].attr("update")(options);
    }, py::arg("node"), py::arg("options"));
    // For a node with a position this returns the stored set itself, creating an empty entry if
    // there was none, so changing the result changes the record. A node without a position gets a
    // separate empty set.
    groups.def("get", [](py::object self, py::object node) -> py::object {
        py::object key = node_key(node);
        if (key.is_none()) return py::set();
        return self.attr("groups")[key];
    }, py::arg("node"));
    g.option_groups = tk::keep(groups.finish());

    auto scope = py::class_<ActiveOptionsScope>(m, "_ActiveOptionsScope", py::module_local());
    scope.def("__enter__", [](ActiveOptionsScope& s) {
        // What is missing is worked out on entry, not when the scope is made, so options activated
        // in between are not counted as added here.
        s.added = py::list();
        for (py::handle option : s.options)
            if (!s.active.contains(option)) s.added.append(option);
        for (py::handle option : s.added) s.active.add(option);
        return s.active;
    });
    scope.def("__exit__", [](ActiveOptionsScope& s, py::object type, py::object, py::object) {
        if (type.is_none())
            for (py::handle option : s.added) s.active.attr("discard")(option);
        // A false result lets an exception from the with block propagate.
        return false;
    });
    py::delattr(m, "_ActiveOptionsScope");

    // OptionGroupVisitor: one walk of one module tree.
    py::object list_t = tk::builtin("list");
    py::object deque = tk::module("collections").attr("deque");
    tk::RecordBuilder visitor(m, "OptionGroupVisitor", py::make_tuple(ast.attr("NodeVisitor")));
    visitor.field(tk::Field::required("lines", list_t))
        .field(tk::Field::with_factory("option_groups", m.attr("OptionGroups")).no_init())
        .field(tk::Field::with_factory("option_errors", list_t).no_init())
        .field(tk::Field::with_factory("active_options", set_t).no_init())
        .field(tk::Field::with_factory("open_groups", deque).no_init());
    // One Walk serves the whole tree, so its caches are shared by all nodes. Regions still open
    // afterwards are reported once per option: an unclosed region with two kinds gives two errors,
    // both with the line of its opening marker.
    visitor.def("start", [](py::object self, py::object node) {
        Walk walk(self);
        if (walk.has_work()) walk.dispatch(node);
        py::list errors = self.attr("option_errors");
        for (py::handle region : self.attr("open_groups"))
            for (py::handle option : region)
                errors.append(py::reinterpret_borrow<py::object>(g.unclosed_error)(
                    py::arg("line") = option.attr("line"), py::arg("name") = option.attr("name")));
    }, py::arg("node"));
    // Each direct call gets its own Walk with empty caches, while active options and open regions
    // carry over through the visitor. Unlike start, these entries do not report unclosed regions.
    visitor.def("visit_Expr", [](py::object self, py::object node) { Walk(self).visit_expr(node); });
    auto handle = [](py::object self, py::object node) { Walk(self).handle_node(node, true); };
    visitor.def("visit_FunctionDef", handle);
    visitor.def("visit_AsyncFunctionDef", handle);
    visitor.def("generic_visit", handle);
    // With visit_children false, just this node is recorded and its subtree is left alone.
    visitor.def("handle_node", [](py::object self, py::object node, bool visit_children) {
        Walk(self).handle_node(node, visit_children);
    }, py::arg("node"), py::arg("visit_children") = true);
    visitor.def("comment_options", [](py::object self, py::object node) { return Walk(self).comment_options(node); },
                py::arg("node"));
    visitor.def("options", [](py::object self, py::set options) {
        // Nothing becomes active until __enter__ runs. The scope is allocated here and
        // take_ownership hands its deletion to the Python object.
        auto* s = new ActiveOptionsScope{self.attr("active_options"), options, py::list()};
        return py::cast(s, py::return_value_policy::take_ownership);
    }, py::arg("options"));
    visitor.finish();

    m.attr("__all__") = py::make_tuple("Option", "NoReloadOption", "BeforeReloadOption", "AfterReloadOption",
                                       "OptionParser", "OptionGroups", "OptionGroupVisitor",
                                       "preprocess_option_comments", "OPTION_GROUP_BEGIN_COMMENT",
                                       "OPTION_GROUP_END_COMMENT", "OPTION_GROUP_START_CALL", "OPTION_GROUP_END_CALL");
}
