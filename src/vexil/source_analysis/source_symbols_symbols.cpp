// Source symbols: SourceSymbol, the containers and the symbol kinds (part of source_symbols).
#include "vexil/source_analysis/source_symbols_parts.h"

#include <algorithm>
#include <string>
#include <vector>

namespace py = pybind11;

namespace source_symbols {

// ---------------------------------------------------------------------------------------------
// Source symbols

py::object symbol_module(py::object self) {
    // Walks up the parent links to the first symbol whose parent is falsy and returns it. A symbol
    // without a parent is its own module, so the result is never None.
    py::object cur = self;
    for (;;) {
        py::object parent = tk::get_attr(cur, n.parent);
        if (!tk::truthy(parent)) return cur;
        cur = parent;
    }
}

// Fills the fields that are not constructor arguments. A symbol must have a parent here, otherwise
// AssertionError is raised, because its trace is the parent's trace plus its own key. The parent
// must therefore already have its trace when a child is constructed.
void symbol_post_init(py::object self) {
    py::object parent = tk::get_attr(self, n.parent);
    if (!tk::truthy(parent)) {
        PyErr_SetNone(PyExc_AssertionError);
        throw py::error_already_set();
    }
    py::object key = tk::get_attr(self, n.key);
    py::object trace = py::reinterpret_steal<py::object>(PyNumber_Add(tk::get_attr(parent, n.trace).ptr(), key.ptr()));
    if (!trace) throw py::error_already_set();
    tk::set_attr(self, n.trace, trace);
    // The trace after the module's own keys. The parent's relative trace followed by the key is
    // the same trace, without walking up to the module.
    PyObject* above = PyObject_GetAttr(parent.ptr(), n.relative_trace.ptr());
    py::object relative;
    if (above) {
        relative = py::reinterpret_steal<py::object>(PyNumber_Add(above, key.ptr()));
        Py_DECREF(above);
        if (!relative) throw py::error_already_set();
    } else {
        // The parent has no usable relative_trace, so the error is dropped and the value is cut
        // from the full trace instead. With a module trace of 2 keys and a symbol trace of 4, the
        // slice from 2 leaves the last 2 keys.
        PyErr_Clear();
        Py_ssize_t depth = PyObject_Size(tk::get_attr(symbol_module(self), n.trace).ptr());
        if (depth < 0) throw py::error_already_set();
        py::object cut = py::reinterpret_steal<py::object>(PySlice_New(py::int_(depth).ptr(), Py_None, Py_None));
        relative = py::reinterpret_steal<py::object>(PyObject_GetItem(trace.ptr(), cut.ptr()));
        if (!relative) throw py::error_already_set();
    }
    tk::set_attr(self, n.relative_trace, relative);
    // The starting trace and class are remembered here. symbol_derive overwrites both afterwards
    // with those of the symbol it derives from, which is what later makes symbol_trace_changed
    // true.
    tk::set_attr(self, n.initial_trace, trace);
    tk::set_attr(self, n.initial_type, py::handle(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr()))));
}

py::object symbol_typed_node(py::object self) { return tk::get_attr(self, n.source_node); }

py::str symbol_name(py::object self) { return py::str(tk::get_attr(self, n.key)); }

// Recurses through the parent's fullname attribute, so a class with its own fullname or name is
// respected at each level. With a root named m, a class C and a function f, the result is m.C.f.
py::str symbol_fullname(py::object self) {
    py::object parent = tk::get_attr(self, n.parent);
    py::str own = tk::get_attr(self, n.name);
    if (!tk::truthy(parent)) return own;
    return py::str(tk::get_attr(parent, n.fullname)) + py::str(".") + own;
}

// Like the full name, but a symbol without a parent contributes an empty string. Its child C first
// becomes ".C", and stripping the leading dots gives "C"; a function f inside that gives "C.f".
py::str symbol_dotted_name(py::object self) {
    py::object parent = tk::get_attr(self, n.parent);
    if (!tk::truthy(parent)) return py::str("");
    py::str joined = py::str(tk::get_attr(parent, n.dotted_name)) + py::str(".") + py::str(tk::get_attr(self, n.name));
    return joined.attr("lstrip")(".");
}

// Reads fullname as an attribute, so a kind's own name shows up here, and passes it through the
// sanitizer before it enters the dict. container_to_dict starts from this result.
py::dict symbol_to_dict(py::object self) {
    py::dict d;
    d["fullname"] = sanitizer().attr("sanitize_dotted_name")(tk::get_attr(self, n.fullname));
    return d;
}

bool symbol_trace_changed(py::object self) {
    return !tk::get_attr(self, n.initial_trace).equal(tk::get_attr(self, n.trace));
}

// py::list takes a new reference to an object that is already a list rather than copying it, so
// the append reaches the symbol's own linked list.
void symbol_link(py::object self, py::object symbol) { py::list(tk::get_attr(self, n.linked)).append(symbol); }

// Finds the symbol this one was derived from. The registry gives the module for the initial trace,
// and the keys left after that module's trace are looked up inside it. An unchanged trace, an
// unknown module or a failed lookup all give back the symbol itself, so callers never receive
// None.
py::object symbol_origin(py::object self) {
    if (!symbol_trace_changed(self)) return self;
    py::object registry = tk::get_attr(symbol_module(self), n.registry);
    py::object initial = tk::get_attr(self, n.initial_trace);
    py::object found_module = registry.attr("find_module_symbol")(initial);
    if (!tk::truthy(found_module)) return self;
    Py_ssize_t depth = PyObject_Size(tk::get_attr(found_module, n.trace).ptr());
    if (depth < 0) throw py::error_already_set();
    // Drops the module's keys from the initial trace. If the module's trace has 2 keys and the
    // initial trace has 3, find receives just the last one.
    py::object cut = py::reinterpret_steal<py::object>(PySlice_New(py::int_(depth).ptr(), Py_None, Py_None));
    py::object rest = py::reinterpret_steal<py::object>(PyObject_GetItem(initial.ptr(), cut.ptr()));
    if (!rest) throw py::error_already_set();
    py::object found = found_module.attr("find")(rest);
    return tk::truthy(found) ? found : self;
}

// Makes a symbol of another class, or in another place, that still remembers where it came from.
// It takes container as its parent but is not added to container's children here; the caller has
// to do that.
py::object symbol_derive(py::object self, py::object node, py::object container, py::object symbol_class,
                         py::object name) {
    py::object lines = tk::get_attr(tk::get_attr(container, n.typed_node), n.lines);
    // The new node shares the container's lines, not those of this symbol, and is a plain
    // SourceNode whatever node_class symbol_class declares.
    py::object source_node = py::reinterpret_borrow<py::object>(t.SourceNode)(node, lines);
    // Only a non-empty string gives a new key. None, an empty string or a value of another type
    // keeps this symbol's key.
    py::object key = (PyUnicode_Check(name.ptr()) && py::len(name) > 0) ? SymbolKey()(name) : tk::get_attr(self, n.key);
    py::object symbol =
        symbol_class(py::arg("source_node") = source_node, py::arg("key") = key, py::arg("parent") = container);
    // Must follow construction, since symbol_post_init has just set both fields from the new
    // position. Copying the initial values, not the current ones, means a symbol derived twice
    // still leads symbol_origin back to the first one.
    tk::set_attr(symbol, n.initial_trace, tk::get_attr(self, n.initial_trace));
    tk::set_attr(symbol, n.initial_type, tk::get_attr(self, n.initial_type));
    return symbol;
}

// A symbol of `kind` for a syntax-tree node under `parent`, keyed like this symbol and sharing
// the parent's lines.
py::object symbol_make_symbol(py::object self, py::object node, py::object parent, py::object kind) {
    py::object lines = tk::get_attr(tk::get_attr(parent, n.typed_node), n.lines);
    // The node class comes from the kind, by attribute lookup, so a kind that declares none uses
    // the one it inherits. Unlike symbol_derive, nothing of this symbol's initial trace is carried
    // over.
    py::object source_node = tk::get_attr(kind, py::str("node_class"))(node, py::arg("lines") = lines);
    return kind(py::arg("source_node") = source_node, py::arg("key") = tk::get_attr(self, n.key),
                py::arg("parent") = parent);
}

bool symbol_has_option(py::object self, py::object option_type) {
    for (py::handle option : tk::get_attr(tk::get_attr(self, n.typed_node), n.options))
        if (tk::is_instance(option, option_type)) return true;
    return false;
}

bool symbol_is_no_reload(py::object self) {
    return symbol_has_option(self, options_module().attr("NoReloadOption"));
}

// Replaces the lines on the typed node, not on the symbol. container_source_lines builds on this
// to reach a whole subtree.
void symbol_source_lines(py::object self, py::object lines) { tk::set_attr(tk::get_attr(self, n.typed_node), n.lines, lines); }

// Two symbols are equal when their syntax nodes match under ast_equal and their traces are equal.
// The kind is not compared. Anything that is not a SourceSymbol gives plain False rather than
// NotImplemented.
bool symbol_eq(py::object self, py::object other) {
    if (!tk::is_instance(other, t.SourceSymbol)) return false;
    py::object a = tk::get_attr(tk::get_attr(other, n.typed_node), n.ast_node);
    py::object b = tk::get_attr(tk::get_attr(self, n.typed_node), n.ast_node);
    if (!tk::truthy(ast_equal()(a, b))) return false;
    return tk::get_attr(self, n.trace).equal(tk::get_attr(other, n.trace));
}

// Hashes the trace alone. Equal symbols have equal traces, so they also hash alike, while symbols
// that differ only in their syntax nodes share a hash and are told apart by symbol_eq. A symbol
// used as a dict key must keep its trace.
Py_hash_t symbol_hash(py::object self) {
    Py_hash_t h = PyObject_Hash(tk::get_attr(self, n.trace).ptr());
    if (h == -1 && PyErr_Occurred()) throw py::error_already_set();
    return h;
}

py::str symbol_str(py::object self) { return py::str(tk::get_attr(self, n.trace)); }
py::str symbol_repr(py::object self) { return py::repr(tk::get_attr(self, n.trace)); }

// ---------------------------------------------------------------------------------------------
// Containers

void container_add_child(py::object self, py::object symbol) {
    // The parent is set before the lookup, so it also holds for a symbol that ends up linked to an
    // existing child instead of stored. The symbol's trace is not recomputed here.
    tk::set_attr(symbol, n.parent, self);
    py::object children = tk::get_attr(self, n.children);
    py::object key = tk::get_attr(symbol, n.key);
    // A borrowed reference, or null both for a missing key and for a failed lookup; the error
    // check that follows separates the two.
    PyObject* present = PyDict_Check(children.ptr()) ? PyDict_GetItemWithError(children.ptr(), key.ptr()) : nullptr;
    if (!present && PyErr_Occurred()) throw py::error_already_set();
    if (!PyDict_Check(children.ptr())) {
        if (children.contains(key)) {
            tk::call_method(children[key], n.link, symbol);
        } else {
            children[key] = symbol;
        }
        return;
    }
    if (present) {
        // The first symbol stored under a key keeps the place, and later ones with the same key
        // are handed to its link method. Two definitions of f leave one entry in children, with
        // the second in the first one's linked list.
        tk::call_method(py::handle(present), n.link, symbol);
        return;
    }
    if (PyDict_SetItem(children.ptr(), key.ptr(), symbol.ptr()) != 0) throw py::error_already_set();
}

// dotted name as code points, for ordering by character code
std::u32string code_points(py::handle text) {
    // Python orders strings by code point, and comparing char32_t values gives the same order. The
    // buffer is a fresh copy that must go back through PyMem_Free, and the length is passed
    // explicitly so that embedded null characters survive.
    Py_UCS4* buf = PyUnicode_AsUCS4Copy(text.ptr());
    if (!buf) throw py::error_already_set();
    std::u32string out(reinterpret_cast<char32_t*>(buf), static_cast<size_t>(PyUnicode_GET_LENGTH(text.ptr())));
    PyMem_Free(buf);
    return out;
}

// The dotted name of a child of `container` whose parent it is, as the child's dotted_name
// gives it (the parent's dotted name, ".", the child's name, leading dots removed), from the
// container's own dotted name; a child whose class has its own dotted_name is asked.
std::u32string child_dotted_name(py::handle container, const std::u32string& prefix, py::handle child) {
    PyObject* found = _PyType_Lookup(Py_TYPE(child.ptr()), n.dotted_name.ptr());
    // The shortcut applies only if the class resolves dotted_name to SourceSymbol's own property
    // and the child's parent is this container. Otherwise the prefix could be the wrong one, and
    // the attribute is read instead.
    bool plain = found && found == t.dotted_name_property && tk::get_attr(child, n.parent).is(container);
    if (!plain) return code_points(tk::get_attr(child, n.dotted_name));
    std::u32string text = prefix + U"." + code_points(py::str(tk::get_attr(child, n.name)));
    // An empty prefix and the name C give ".C", which becomes "C". Text made up of dots alone
    // becomes empty, as lstrip would make it.
    size_t dots = text.find_first_not_of(U'.');
    return dots == std::u32string::npos ? std::u32string() : text.substr(dots);
}

// Sorts the children of this container, then those of each container below it. An empty table
// returns at once.
void container_sort_children(py::object self) {
    py::object children = tk::get_attr(self, n.children);
    if (!tk::truthy(children)) return;
    struct Entry {
        long start;
        // Owned references: the table on the container may be replaced further down, and the
        // entries are still used after that for the recursion.
        py::object key, child;
        std::u32string dotted;
    };
    std::vector<Entry> entries;
    for (auto item : py::reinterpret_borrow<py::dict>(children)) {
        py::object child = py::reinterpret_borrow<py::object>(item.second);
        py::object node = typed_node_of(child);
        // A child without a node gets -1, which puts it ahead of children with real line numbers.
        long start = node.is_none() ? -1 : tk::get_attr(node, n.start_line).cast<long>();
        entries.push_back({start, py::reinterpret_borrow<py::object>(item.first), child, {}});
    }
    // Ordered by start line (a child without a node first), then by dotted name, keeping the
    // previous order of children equal in both: one stable sort by line, then a stable sort
    // by name inside each run of equal lines (names are computed only where lines tie).
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.start < b.start; });
    std::optional<std::u32string> prefix;
    for (size_t i = 0; i < entries.size();) {
        size_t j = i + 1;
        while (j < entries.size() && entries[j].start == entries[i].start) ++j;
        if (j - i > 1) {
            // The container's own dotted name is computed at most once, at the first tie, and
            // serves for all later runs.
            if (!prefix) prefix = code_points(tk::get_attr(self, n.dotted_name));
            for (size_t k = i; k < j; ++k) entries[k].dotted = child_dotted_name(self, *prefix, entries[k].child);
            std::stable_sort(entries.begin() + static_cast<long>(i), entries.begin() + static_cast<long>(j),
                             [](const Entry& a, const Entry& b) { return a.dotted < b.dotted; });
        }
        i = j;
    }
    // Children collected in source order are mostly in order already: their table stays as it is.
    bool in_order = PyDict_Check(children.ptr());
    if (in_order) {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        for (const Entry& e : entries) {
            // Comparing key pointers is enough, because the entries were taken from this same
            // table. The first difference means the order has changed.
            if (!PyDict_Next(children.ptr(), &pos, &key, &value) || key != e.key.ptr()) {
                in_order = false;
                break;
            }
        }
    }
    if (!in_order) {
        // A dict keeps insertion order, so sorting means building a new one. The old table is left
        // untouched for whoever still holds it.
        py::dict ordered;
        for (const Entry& e : entries)
            if (PyDict_SetItem(ordered.ptr(), e.key.ptr(), e.child.ptr()) != 0) throw py::error_already_set();
        tk::set_attr(self, n.children, ordered);
    }
    for (const Entry& e : entries) {
        if (!tk::is_instance(e.child, t.SourceContainer)) continue;
        // The child's sort_children, as its attribute gives it: this very function, bound to the
        // child, is called directly.
        py::object method = tk::get_attr(e.child, n.sort_children);
        // If sort_children_function was never set, the comparison fails and the method is called
        // the ordinary way, with the same effect. A class that overrides sort_children also takes
        // that path.
        if (PyMethod_Check(method.ptr()) && PyMethod_GET_FUNCTION(method.ptr()) == t.sort_children_function &&
            PyMethod_GET_SELF(method.ptr()) == e.child.ptr())
            container_sort_children(e.child);
        else
            method();
    }
}

// Follows the trace one key at a time through the children tables. An empty trace returns the
// container itself, and keys left over after reaching a symbol that is not a container give None.
// Symbols in a linked list are not searched, so the first one stored under a key is found.
py::object container_find(py::object self, py::object trace) {
    py::object cur = self;
    for (py::handle key : trace) {
        if (!tk::is_instance(cur, t.SourceContainer)) return py::none();
        py::object children = tk::get_attr(cur, n.children);
        PyObject* child = PyDict_Check(children.ptr()) ? PyDict_GetItemWithError(children.ptr(), key.ptr()) : nullptr;
        if (!child) {
            if (PyErr_Occurred()) throw py::error_already_set();
            // For a dict, the null result without an error already means the key is missing. Only
            // another kind of mapping is asked again through contains.
            if (PyDict_Check(children.ptr()) || !children.contains(key)) return py::none();
            cur = children[key];
            continue;
        }
        cur = py::reinterpret_borrow<py::object>(child);
    }
    return cur;
}

// Lazy walk: the direct children in order, then each container child's own walk, in order.
py::object container_iter_symbols(py::object self) {
    // One level of the walk. Each table is passed over twice: first to yield its children, then to
    // descend into those that are containers. A frame holds the table itself, so
    // container_sort_children installing a new one does not change a walk already under way.
    struct Frame {
        py::object container;
        py::object children;  // the dict
        Py_ssize_t pos = 0;   // PyDict_Next position
        bool yielding = true;
    };
    // The stack is shared by copies of the lambda, so they all continue the same walk. The
    // starting container itself is not yielded. With children A (holding x) and b, the order is A,
    // b, x.
    auto stack = std::make_shared<std::vector<Frame>>();
    stack->push_back({self, tk::get_attr(self, n.children)});
    return tk::make_lazy_iterator([stack]() -> std::optional<py::object> {
        while (!stack->empty()) {
            Frame& top = stack->back();
            PyObject *key, *value;
            if (top.yielding) {
                if (PyDict_Next(top.children.ptr(), &top.pos, &key, &value))
                    return py::reinterpret_borrow<py::object>(value);
                top.yielding = false;
                // Rewinds for the second pass. From here on the position records how far the
                // descent has come, so the frame resumes after the last container once that
                // container's frame is popped.
                top.pos = 0;
                continue;
            }
            bool pushed = false;
            while (PyDict_Next(top.children.ptr(), &top.pos, &key, &value)) {
                if (tk::is_instance(value, t.SourceContainer)) {
                    py::object child = py::reinterpret_borrow<py::object>(value);
                    py::object kids = tk::get_attr(child, n.children);
                    // Adding a frame may move the vector's storage and leave top dangling, so the
                    // loop is left at once and top is fetched again from the stack.
                    stack->push_back({child, kids});
                    pushed = true;
                    break;
                }
            }
            if (!pushed) stack->pop_back();
        }
        return std::nullopt;
    });
}

void container_source_lines(py::object self, py::object lines) {
    symbol_source_lines(self, lines);
    py::object children = tk::get_attr(self, n.children);
    // Goes through each child's source_lines method, so a nested container passes the lines on to
    // its own children. The loop covers the children table and not the linked symbols.
    for (py::handle child : py::reinterpret_borrow<py::dict>(children).attr("values")())
        tk::call_method(child, n.source_lines, lines);
}

py::dict container_to_dict(py::object self) {
    py::dict d = symbol_to_dict(self);
    d["file"] = sanitizer().attr("sanitize_path")(tk::get_attr(symbol_module(self), n.path));
    return d;
}

// ---------------------------------------------------------------------------------------------
// Kinds

py::str function_name(py::object self) { return tk::get_attr(tk::get_attr(tk::get_attr(self, n.typed_node), n.ast_node), n.name); }

bool function_is_coroutine(py::object self) {
    return tk::is_instance(tk::get_attr(tk::get_attr(self, n.typed_node), n.ast_node), ast_async_function_def());
}

// Rewrites the key before the usual initialisation. For the value size and the accessor setter,
// the key becomes size__setter__ and the kind PropertySetter. Accessors of one property thus get
// separate keys, and container_add_child stores them side by side instead of linking them.
void property_post_init(py::object self) {
    py::object key = tk::get_attr(self, n.key);
    py::object value = tk::get_attr(key, n.value);
    if (!PyUnicode_Check(value.ptr())) {
        PyErr_SetNone(PyExc_AssertionError);
        throw py::error_already_set();
    }
    py::object accessor = tk::get_attr(self, n.accessor);
    tk::set_attr(self, n.key, SymbolKey()(py::str("{}__{}__").attr("format")(value, accessor)));
    // Has to come after the key is replaced, because the traces are built from the key at this
    // point.
    symbol_post_init(self);
    // The accessor must be a string by now: the NotImplemented default has no capitalize method,
    // so leaving the argument out raises AttributeError.
    py::object word = accessor.attr("capitalize")();
    tk::set_attr(self, n.kind, py::str("Property") + py::str(word));
}

// Hashes the parent together with the key, so the parent's own hash method takes part, in place of
// the trace that symbol_hash uses.
Py_hash_t dictionary_item_hash(py::object self) {
    py::tuple pair = py::make_tuple(tk::get_attr(self, n.parent), tk::get_attr(self, n.key));
    Py_hash_t h = PyObject_Hash(pair.ptr());
    if (h == -1 && PyErr_Occurred()) throw py::error_already_set();
    return h;
}

// The source symbols: SourceSymbol and its kinds.
void define_symbols(py::module_& m, Classes& c) {
    FieldTypes ft;
    auto& [list_t, set_t, dict_t, int_t, str_t] = ft;
    py::object NotImplemented = py::reinterpret_borrow<py::object>(t.NotImplemented);
    py::object SourceNode = c.SourceNode;
    py::object BlockNode = c.BlockNode;
    py::object ScopeNode = c.ScopeNode;

    tk::RecordBuilder symbol(m, "SourceSymbol");
    symbol.options(symbol_opts());
    symbol.attr("node_class", SourceNode);
    symbol.field(Field::required("source_node"));
    symbol.field(Field::required("key"));
    symbol.field(Field::required("trace").no_init());
    symbol.field(Field::required("relative_trace").no_init());
    symbol.field(Field::required("parent"));
    // A factory gives each symbol a list of its own; a shared default would mix the links of
    // unrelated symbols.
    symbol.field(Field::with_factory("linked", list_t, list_t).no_init());
    symbol.field(Field::required("kind", str_t).no_init());
    symbol.field(Field::required("initial_trace").no_init());
    symbol.field(Field::required("initial_type").no_init());
    symbol.ns()["__post_init__"] = fast_method0<&symbol_post_init>("__post_init__");
    // Set directly rather than through typed(), so it is not among typed_properties(). For a class
    // that inherits this one, typed_node_of reads the attribute normally and gets the same
    // source_node.
    symbol.ns()["typed_node"] = fast_property<&symbol_typed_node>("typed_node");
    symbol.def("to_dict", &symbol_to_dict);
    symbol.def("trace_changed", &symbol_trace_changed);
    symbol.ns()["link"] = fast_method1<&symbol_link>("link");
    symbol.def("origin", &symbol_origin);
    symbol.def("derive", &symbol_derive, py::arg("node"), py::arg("container"), py::arg("symbol_class"),
               py::arg("name") = py::none());
    symbol.def("make_symbol", &symbol_make_symbol, py::arg("node"), py::arg("parent"), py::arg("kind"));
    symbol.def("is_no_reload", &symbol_is_no_reload);
    symbol.def("has_option", &symbol_has_option, py::arg("option_type"));
    symbol.def("source_lines", &symbol_source_lines, py::arg("lines"));
    symbol.def_property("module", &symbol_module);
    symbol.def_property("fullname", &symbol_fullname);
    symbol.def_property("dotted_name", &symbol_dotted_name);
    symbol.def_property("name", &symbol_name);
    symbol.def("__str__", &symbol_str);
    symbol.def("__repr__", &symbol_repr);
    symbol_protocol(symbol);
    py::object SourceSymbol = symbol.finish();
    t.SourceSymbol = SourceSymbol.ptr();
    // The lookup returns a borrowed reference, so one is added to keep the property alive.
    // child_dotted_name compares against this exact object.
    t.dotted_name_property = _PyType_Lookup(reinterpret_cast<PyTypeObject*>(SourceSymbol.ptr()), n.dotted_name.ptr());
    Py_XINCREF(t.dotted_name_property);


    auto container = symbol_kind(m, "SourceContainer", py::make_tuple(SourceSymbol), BlockNode);
    // Here kind is a constructor argument, unlike in SourceSymbol. Subclasses that use kind_word
    // fix it again, which lets symbol_derive and symbol_make_symbol construct them without passing
    // a kind.
    container.field(Field::required("kind", str_t));
    container.field(Field::with_factory("children", dict_t, dict_t).no_init());
    typed(container);
    container.ns()["add_child"] = fast_method1<&container_add_child>("add_child");
    container.def("sort_children", &container_sort_children);
    container.def("find", &container_find, py::arg("trace"));
    container.def("iter_symbols", &container_iter_symbols);
    container.def("source_lines", &container_source_lines, py::arg("lines"));
    container.def("to_dict", &container_to_dict);
    py::object SourceContainer = container.finish();
    t.SourceContainer = SourceContainer.ptr();
    // Reads the class's own dict to get the stored wrapper, not a bound method, and keeps the
    // function inside it. That function is what a bound method reports in container_sort_children.
    PyObject* sorter = PyDict_GetItemString(reinterpret_cast<PyTypeObject*>(SourceContainer.ptr())->tp_dict, "sort_children");
    if (sorter && PyInstanceMethod_Check(sorter)) t.sort_children_function = Py_NewRef(PyInstanceMethod_GET_FUNCTION(sorter));

    py::object SourceCodeSymbol = symbol_kind(m, "SourceCodeSymbol", py::make_tuple(SourceSymbol), py::none()).finish();

    // SourceContainer comes first among the bases, so its find, to_dict and source_lines win over
    // the versions from SourceSymbol.
    auto scope_sym = symbol_kind(m, "SourceScope", py::make_tuple(SourceContainer, SourceCodeSymbol), ScopeNode);
    typed(scope_sym);
    py::object SourceScope = scope_sym.finish();
    c.SourceSymbol = SourceSymbol;
    c.SourceContainer = SourceContainer;
    c.SourceCodeSymbol = SourceCodeSymbol;
    c.SourceScope = SourceScope;
}

// The kinds of symbol below the module (variables, definitions, lambdas, dictionaries, imports,
// classes), on the nodes define_node_kinds made.
void define_symbol_kinds(py::module_& m, Classes& c) {
    FieldTypes ft;
    auto& [list_t, set_t, dict_t, int_t, str_t] = ft;
    py::object NotImplemented = py::reinterpret_borrow<py::object>(t.NotImplemented);
    py::object SourceSymbol = c.SourceSymbol, SourceContainer = c.SourceContainer, SourceCodeSymbol = c.SourceCodeSymbol,
               SourceScope = c.SourceScope;
    py::object BlockNode = c.BlockNode;
    py::object VariableNode = c.VariableNode;
    py::object DefinitionNode = c.DefinitionNode;
    py::object FunctionNode = c.FunctionNode;
    py::object LambdaNode = c.LambdaNode;
    py::object ImportNode = c.ImportNode;
    py::object StarImportNode = c.StarImportNode;
    py::object ImportedNode = c.ImportedNode;
    py::object ClassNode = c.ClassNode;

    auto variable = symbol_kind(m, "SourceVariable", py::make_tuple(SourceSymbol), VariableNode);
    variable.field(kind_word("Variable"));
    typed(variable);
    t.SourceVariable = variable.finish().inc_ref().ptr();  // kept for the process

    auto def_sym = symbol_kind(m, "SourceDefinition", py::make_tuple(SourceScope), DefinitionNode);
    typed(def_sym);
    py::object SourceDefinition = def_sym.finish();

    auto func = symbol_kind(m, "SourceFunction", py::make_tuple(SourceDefinition), FunctionNode);
    func.field(kind_word("Function"));
    typed(func);
    func.def_property("name", &function_name);
    func.def("is_coroutine", &function_is_coroutine);
    py::object SourceFunction = func.finish();

    // No node class and no typed_node of its own: both are inherited from SourceFunction, and only
    // the kind word differs.
    auto method = symbol_kind(m, "SourceMethod", py::make_tuple(SourceFunction), py::none());
    method.field(kind_word("Method"));
    method.finish();

    // A lambda is a code symbol but not a container, so sorting, walking and container_find all
    // stop at it.
    auto lam = symbol_kind(m, "SourceLambda", py::make_tuple(SourceCodeSymbol), LambdaNode);
    lam.field(kind_word("Lambda"));
    typed(lam);
    lam.finish();

    auto prop = symbol_kind(m, "SourceProperty", py::make_tuple(SourceFunction), py::none());
    // Has neither a default nor a constructor argument, because property_post_init derives it from
    // the accessor.
    prop.field(Field::required("kind", str_t).no_init());
    prop.field(Field::with_default("accessor", NotImplemented, str_t));
    // Replaces the inherited initialiser, so property_post_init has to call symbol_post_init
    // itself.
    prop.ns()["__post_init__"] = fast_method0<&property_post_init>("__post_init__");
    prop.finish();

    // Declared in this order: the item, the dictionary's node, the dictionary.
    auto item = symbol_kind(m, "SourceDictionaryItem", py::make_tuple(SourceContainer), py::none());
    item.field(kind_word("DictionaryItem"));
    item.def("__hash__", &dictionary_item_hash);
    item.finish();

    auto dict_node = node_kind(m, "DictionaryNode", BlockNode);
    py::object DictionaryNode = dict_node.finish();
    // DictionaryNode adds no behaviour beyond the ast_node property from node_kind, which is the
    // condition for treating it as a plain node.
    own_plain_node(DictionaryNode);

    auto dictionary = symbol_kind(m, "SourceDictionary", py::make_tuple(SourceContainer), DictionaryNode);
    dictionary.field(Field::with_factory("children", dict_t, dict_t).no_init());
    dictionary.field(kind_word("Dictionary"));
    typed(dictionary);
    dictionary.finish();

    // The three import kinds differ only in name, node class and kind word. They derive from
    // SourceSymbol directly, so they have no children.
    for (auto [name, node_class, word] :
         {std::tuple{"SourceImport", ImportNode, "Import"}, std::tuple{"SourceStarImport", StarImportNode, "StarImport"},
          std::tuple{"SourceImported", ImportedNode, "Imported"}}) {
        auto b = symbol_kind(m, name, py::make_tuple(SourceSymbol), node_class);
        b.field(kind_word(word));
        typed(b);
        b.finish();
    }

    // A class is a definition and hence a container for its members. It declares no name property,
    // so its name comes from the key.
    auto cls = symbol_kind(m, "SourceClass", py::make_tuple(SourceDefinition), ClassNode);
    cls.field(kind_word("Class"));
    typed(cls);
    cls.finish();
    c.SourceDefinition = SourceDefinition;
    c.SourceFunction = SourceFunction;
}

}  // namespace source_symbols
